// The profiles feature in the frame: the first-run question and the identity gate before it, the
// local profile page, and the header's profile menu.
//
// Stable test ids of the main road (create a protected profile, enter it with its PIN):
//   first start only: "dual-onboarding" → "dual-onboarding-enable" (profiles on, then the gate) or
//   "dual-onboarding-skip" (the frame); a failed answer shows "dual-onboarding-error" with
//   "dual-onboarding-later";
//   header "profile-menu" → "profile-menu-switch" opens the gate ("identity-gate");
//   "profile-create-open" → "profile-create-name", "profile-create-use-pin", "profile-create-pin",
//   "profile-create-pin-confirm", "profile-create-eula", "profile-create-submit";
//   card "profile-card-<slug>" (lock mark "profile-lock-<slug>") → "profile-pin-input",
//   "profile-pin-submit"; the switch shows "profile-switch-overlay" (data-status running/done/failed)
//   and the frame returns once it is done. Guest: "profile-guest". Delete: "profile-delete-<slug>",
//   "profile-delete-pin", "profile-delete-confirm".
import { Icon } from "../../shared/ui";
import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { IdentityGate } from "./IdentityGate";
import { PROFILE_ROUTE, ProfileMenu } from "./ProfileMenu";

const extension: AppExtension = {
  identityGate: IdentityGate,
  routes: [
    {
      id: PROFILE_ROUTE,
      label: "Mi perfil",
      icon: <Icon name="user" size={18} />,
      group: "cuenta",
      order: 10,
      component: lazyPage(() => import("./LocalProfilePage").then((m) => m.LocalProfilePage)),
    },
  ],
  headerItems: [ProfileMenu],
};

export default extension;
