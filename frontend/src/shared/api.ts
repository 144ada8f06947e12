// Commands of the application shell that the frame and several features share.
import type { BuildInfo } from "./buildInfo";
import type { SavePreferencesInput, StoredPreferences } from "./preferences";

declare module "../shell/commands" {
  interface Commands {
    get_app_build_info_cmd: { args: NoArgs; result: BuildInfo };
    get_app_preferences_cmd: { args: NoArgs; result: StoredPreferences };
    save_app_preferences_cmd: { args: { input: SavePreferencesInput }; result: null };
    exit_app_cmd: { args: NoArgs; result: null };
  }
}
