import { createHandoff } from "../../shared/handoff";

/** A section of the settings page to show when it opens (or at once, when it is open). */
export const settingsSectionRequest = createHandoff<string | null>();
