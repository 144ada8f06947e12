import { invoke } from "../../shell/client";
import type { DeletedProfile, DualOnboardingState, DualState, LocalProfile, ProfileCard, ProfileSummary, UpdateProfileInput } from "./types";
import { EULA_VERSION } from "./types";

declare module "../../shell/commands" {
  interface Commands {
    get_dual_state: { args: NoArgs; result: DualState };
    activate_dual_profile: { args: { profileId: string; pin?: string }; result: ProfileSummary };
    get_dual_onboarding_state_cmd: { args: NoArgs; result: DualOnboardingState };
    complete_dual_onboarding_cmd: { args: { enableDual: boolean }; result: null };
    return_to_identity_gate_cmd: { args: NoArgs; result: null };
    create_dual_profile_cmd: {
      args: { displayName: string; accentColor?: string; pin?: string; eulaVersion?: string };
      result: ProfileCard;
    };
    create_guest_profile_cmd: { args: NoArgs; result: ProfileCard };
    delete_dual_profile_cmd: { args: { profileId: string; pin?: string }; result: DeletedProfile };
    dismiss_ghost_recovery_cmd: { args: NoArgs; result: null };
    get_profile: { args: NoArgs; result: LocalProfile | null };
    create_profile: { args: { input: { display_name: string; accent_color?: string } }; result: LocalProfile };
    update_profile: { args: { input: UpdateProfileInput }; result: LocalProfile };
    save_profile_avatar_cmd: { args: { imageBytes: number[] }; result: string };
    save_profile_banner_cmd: { args: { imageBytes: number[] }; result: string };
    resolve_vornix_uri_cmd: { args: { uri: string }; result: string };
  }
}

export const SWITCH_PHASE_EVENT = "profile-switch-phase";

export const profilesApi = {
  dualState: () => invoke("get_dual_state"),

  activate: (profileId: string, pin?: string) => invoke("activate_dual_profile", pin ? { profileId, pin } : { profileId }),

  onboardingState: () => invoke("get_dual_onboarding_state_cmd"),

  /** Records the first-run answer; with `enableDual` it also turns profiles on. */
  completeOnboarding: (enableDual: boolean) => invoke("complete_dual_onboarding_cmd", { enableDual }),

  returnToGate: () => invoke("return_to_identity_gate_cmd"),

  create: (input: { displayName: string; accentColor: string; pin?: string; acceptEula: boolean }) =>
    invoke("create_dual_profile_cmd", {
      displayName: input.displayName,
      accentColor: input.accentColor,
      ...(input.pin ? { pin: input.pin } : {}),
      ...(input.acceptEula ? { eulaVersion: EULA_VERSION } : {}),
    }),

  createGuest: () => invoke("create_guest_profile_cmd"),

  remove: (profileId: string, pin?: string) => invoke("delete_dual_profile_cmd", pin ? { profileId, pin } : { profileId }),

  dismissGhostRecovery: () => invoke("dismiss_ghost_recovery_cmd"),

  localProfile: () => invoke("get_profile"),

  createLocalProfile: (displayName: string, accentColor: string) =>
    invoke("create_profile", { input: { display_name: displayName, accent_color: accentColor } }),

  updateLocalProfile: (input: UpdateProfileInput) => invoke("update_profile", { input }),

  saveAvatar: (bytes: Uint8Array) => invoke("save_profile_avatar_cmd", { imageBytes: Array.from(bytes) }),

  saveBanner: (bytes: Uint8Array) => invoke("save_profile_banner_cmd", { imageBytes: Array.from(bytes) }),

  /** The file a vornix:// reference stands for. */
  resolveReference: (uri: string) => invoke("resolve_vornix_uri_cmd", { uri }),
};
