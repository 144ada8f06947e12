// Shapes of the profile commands' arguments and answers, keyed exactly as the back-end writes them.

/** The active profile session (`activate_dual_profile`, `get_dual_state.session`). */
export interface ProfileSummary {
  profileId: string;
  slug: string;
  displayName: string;
  accentColor: string;
  isGuest: boolean;
}

/** One registry profile as the identity gate shows it. */
export interface ProfileCard {
  id: string;
  slug: string;
  displayName: string;
  accentColor: string;
  avatarRel?: string | null;
  /** A vornix://data/ reference when the profile has a picture. */
  avatarPath?: string | null;
  isPrimary: boolean;
  pinRequired: boolean;
  kind: "standard" | "guest" | string;
  isLastActive: boolean;
  updatedAt?: string | null;
  /** The registry entry names no usable folder: shown, never entered. */
  broken?: boolean;
}

export interface GhostRecoveryInfo {
  targetProfileId: string;
  fromProfileId?: string | null;
  lastPhase: string;
}

export interface DualState {
  dualEnabled: boolean;
  needsIdentityGate: boolean;
  session: ProfileSummary | null;
  profiles: ProfileCard[];
  ghostRecovery: GhostRecoveryInfo | null;
}

/** `get_dual_onboarding_state_cmd`: whether the first-run question about profiles is still open. */
export interface DualOnboardingState {
  showWizard: boolean;
  dualOnboardingComplete: boolean;
  dualEnabled: boolean;
}

export interface DeletedProfile {
  profileId: string;
  displayName: string;
}

/** The library's local profile row (`get_profile`, `update_profile`); snake_case on the wire. */
export interface LocalProfile {
  id: string;
  display_name: string;
  accent_color: string;
  bio: string | null;
  avatar_path: string | null;
  banner_path: string | null;
  created_at: string;
}

export interface UpdateProfileInput {
  display_name?: string;
  accent_color?: string;
  bio?: string;
}

export type SwitchPhase = "fading_audio" | "sealing_vault" | "loading_profile" | "unlocking_vault" | "complete" | "error";

export interface SwitchPhasePayload {
  phase: SwitchPhase | string;
  detail?: string;
}

/** The terms version the back-end accepts. */
export const EULA_VERSION = "2.1";
