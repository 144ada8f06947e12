// The identity feature in the frame: its page under "cuenta".
//
// Stable test ids: "identity-card"; protection "identity-password", "identity-password-again",
// "identity-protect", then "identity-recovery-key" and "identity-recovery-confirm"; "identity-check-key",
// "identity-new-password", "identity-check", "identity-protection-message"; transfer
// "identity-export-password", "identity-export", "identity-import-password", "identity-import-key",
// "identity-import", "identity-import-result", "identity-signature-warning", "identity-transfer-message".
import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import "./identity.css";

const identity: AppExtension = {
  routes: [{ id: "identidad", label: "Identidad", icon: <Icon name="shield" />, group: "cuenta", order: 20, component: lazyPage(() => import("./IdentityPage").then((m) => m.IdentityPage)) }],
};

export default identity;
