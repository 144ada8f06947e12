// A home of its own for one run of the program: the data, state, config, cache, runtime and music
// folders all inside one temporary folder, so nothing touches the real home.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export function makeHome(prefix = "vornix-e2e-home-") {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    XDG_STATE_HOME: path.join(home, ".local", "state"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: path.join(home, ".runtime"),
    XDG_MUSIC_DIR: path.join(home, "Music"),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return { home, dirs };
}

/**
 * The default ALSA device of this home: an ALSA "file" PCM over "null" whose bytes (S16_LE, 48 kHz, stereo)
 * go to `sink`, a shell command reading them from its standard input. No sound card is needed.
 */
export function writePipeSoundDevice(home, sink) {
  fs.writeFileSync(
    path.join(home, ".asoundrc"),
    `pcm.!default { type plug slave { pcm "vornix_pipe" format S16_LE rate 48000 channels 2 } }\n` +
      `pcm.vornix_pipe { type file slave.pcm "null" format "raw" file "|${sink}" }\n`,
  );
}
