// A home of its own for one run of the program: the data, state, config, cache, runtime and music
// folders all inside one temporary folder, so nothing touches the real home.
import { spawn, spawnSync } from "node:child_process";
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

/**
 * A sound server of this run's own, as a desktop has one: PulseAudio with a 48 kHz float null sink, which
 * plays at its own clock, so a gap between two tracks is recorded as the silence a listener hears. The
 * program reaches it through `address` (PULSE_SERVER); `record(file)` records the sink's monitor as raw
 * 32-bit floats, stereo, and returns a function that stops the recording.
 */
export async function startSoundServer(dir, until) {
  const run = path.join(dir, "pulse-run");
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const socket = path.join(run, "native");
  const config = path.join(dir, "pulse.pa");
  fs.writeFileSync(
    config,
    "load-module module-null-sink sink_name=rec rate=48000 channels=2 format=float32le\nset-default-sink rec\n" +
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n`,
  );
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(dir, "pulse-config") };
  const server = spawn("pulseaudio", ["-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr"], {
    env,
    stdio: ["ignore", "ignore", "ignore"],
  });
  const address = `unix:${socket}`;
  await until("el servidor de sonido responde", () => spawnSync("pactl", ["info"], { env: { ...env, PULSE_SERVER: address } }).status === 0);
  return {
    address,
    record(file) {
      const out = fs.openSync(file, "w");
      const rec = spawn("parec", ["-d", "rec.monitor", "--format=float32le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=10"], {
        env: { ...env, PULSE_SERVER: address },
        stdio: ["ignore", out, "ignore"],
      });
      return async () => {
        rec.kill("SIGTERM");
        await new Promise((r) => rec.once("exit", r));
        fs.closeSync(out);
      };
    },
    stop: () => server.kill("SIGTERM"),
  };
}
