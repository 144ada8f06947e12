import { invoke } from "../../shell/client";
import type { DeletedProfile, DualOnboardingState, DualState, LocalProfile, ProfileCard, ProfileSummary, UpdateProfileInput } from "./types";
import { EULA_VERSION } from "./types";

export const SWITCH_PHASE_EVENT = "profile-switch-phase";

export const profilesApi = {
  dualState: () => invoke<DualState>("get_dual_state"),

  activate: (profileId: string, pin?: string) =>
    invoke<ProfileSummary>("activate_dual_profile", pin ? { profileId, pin } : { profileId }),

  onboardingState: () => invoke<DualOnboardingState>("get_dual_onboarding_state_cmd"),

  /** Records the first-run answer; with `enableDual` it also turns profiles on. */
  completeOnboarding: (enableDual: boolean) => invoke<null>("complete_dual_onboarding_cmd", { enableDual }),

  returnToGate: () => invoke<null>("return_to_identity_gate_cmd"),

  create: (input: { displayName: string; accentColor: string; pin?: string; acceptEula: boolean }) =>
    invoke<ProfileCard>("create_dual_profile_cmd", {
      displayName: input.displayName,
      accentColor: input.accentColor,
      ...(input.pin ? { pin: input.pin } : {}),
      ...(input.acceptEula ? { eulaVersion: EULA_VERSION } : {}),
    }),

  createGuest: () => invoke<ProfileCard>("create_guest_profile_cmd"),

  remove: (profileId: string, pin?: string) =>
    invoke<DeletedProfile>("delete_dual_profile_cmd", pin ? { profileId, pin } : { profileId }),

  dismissGhostRecovery: () => invoke<null>("dismiss_ghost_recovery_cmd"),

  localProfile: () => invoke<LocalProfile | null>("get_profile"),

  createLocalProfile: (displayName: string, accentColor: string) =>
    invoke<LocalProfile>("create_profile", { input: { display_name: displayName, accent_color: accentColor } }),

  updateLocalProfile: (input: UpdateProfileInput) => invoke<LocalProfile>("update_profile", { input }),

  saveAvatar: (bytes: Uint8Array) => invoke<string>("save_profile_avatar_cmd", { imageBytes: Array.from(bytes) }),

  saveBanner: (bytes: Uint8Array) => invoke<string>("save_profile_banner_cmd", { imageBytes: Array.from(bytes) }),

  /** The file a vornix:// reference stands for. */
  resolveReference: (uri: string) => invoke<string>("resolve_vornix_uri_cmd", { uri }),
};
