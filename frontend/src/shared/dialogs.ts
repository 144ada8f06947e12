// The window's file and folder choosers (the dialog plug-in's commands), used by every feature that asks for
// a place on disk.
import { invoke } from "../shell/client";
import { PLAYABLE_AUDIO_EXTENSIONS } from "./audioTypes";

/** Options of the dialog plug-in's choosers. */
export interface ChooserOptions {
  title?: string;
  filters?: { name: string; extensions: string[] }[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

declare module "../shell/commands" {
  interface Commands {
    "plugin:dialog|open": { args: { options?: ChooserOptions }; result: string | string[] | null };
    "plugin:dialog|save": { args: { options?: ChooserOptions }; result: string | null };
  }
}

/** Asks the user for audio files, several at once; an empty list when cancelled. */
export async function chooseAudioFiles(title: string): Promise<string[]> {
  const picked = await invoke("plugin:dialog|open", {
    options: { title, multiple: true, filters: [{ name: "Audio", extensions: [...PLAYABLE_AUDIO_EXTENSIONS] }] },
  });
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

/** Asks the user for a folder (the window's chooser, or the test's script under the bridge); null when cancelled. */
export async function chooseFolder(title: string): Promise<string | null> {
  const picked = await invoke("plugin:dialog|open", { options: { title, directory: true } });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}
