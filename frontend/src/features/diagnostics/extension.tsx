import { useEffect, type ReactNode } from "react";
import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { DiagnosticsPage } from "./DiagnosticsPage";
import { PendingCrashOffer } from "./PendingCrashOffer";
import { installDiagnosticsWiring } from "./wiring";

function DiagnosticsFrame({ children }: { children: ReactNode }) {
  useEffect(() => installDiagnosticsWiring(), []);
  return (
    <>
      {children}
      <PendingCrashOffer />
    </>
  );
}

const diagnostics: AppExtension = {
  routes: [
    { id: "diagnostico", label: "Privacidad y diagnóstico", icon: <Icon name="shield" />, group: "sistema", order: 110, component: DiagnosticsPage },
  ],
  frameWrapper: DiagnosticsFrame,
};

export default diagnostics;
