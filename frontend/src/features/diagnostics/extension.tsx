import { useEffect, type ReactNode } from "react";
import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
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
    { id: "diagnostico", label: "Privacidad y diagnóstico", icon: <Icon name="shield" />, group: "sistema", order: 110, component: lazyPage(() => import("./DiagnosticsPage").then((m) => m.DiagnosticsPage)) },
  ],
  frameWrapper: DiagnosticsFrame,
};

export default diagnostics;
