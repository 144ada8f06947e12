// The program without a window, stopped by each signal a terminal sends: after it announced its bridge, and while it
// still sets itself up. Every stop runs the shutdown (a clean exit recorded, the start-up beacon gone) and ends with
// code 0; none kills the process. No browser is needed.
//
//   node stop_signals.mjs --app PATH [--artifacts DIR]

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { makeHome } from "./home.mjs";

const PATIENCE_MS = 60_000;

function parseArgs(argv) {
  const out = { app: null, artifacts: path.join(os.tmpdir(), "vornix-e2e-stop-signals") };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--app") out.app = path.resolve(argv[++i]);
    else if (argv[i] === "--artifacts") out.artifacts = path.resolve(argv[++i]);
    else if (argv[i] === "--chromium") i++; // the browser scenarios' option, not needed here
    else throw new Error(`argumento desconocido: ${argv[i]}`);
  }
  if (!out.app) throw new Error("falta --app RUTA_DEL_PROGRAMA");
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function start(opts, home, name) {
  const log = fs.openSync(path.join(opts.artifacts, `${name}.log`), "w");
  const env = { ...process.env, HOME: home.home, ...home.dirs, VORNIX_E2E: "1", VORNIX_TEST_NO_IDLE_CLASS: "1" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(opts.app, ["--test-bridge", "--no-window"], { env, cwd: home.home, stdio: ["ignore", "pipe", log] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  let seen = "";
  const announced = new Promise((resolve) => {
    child.stdout.on("data", (chunk) => {
      fs.writeSync(log, chunk);
      seen += chunk.toString("utf8");
      if (/^vornix-test-bridge http:\/\/127\.0\.0\.1:\d+\//m.test(seen)) resolve(true);
    });
    exited.then(() => resolve(false));
  });
  return { child, exited, announced };
}

async function within(what, promise) {
  let timer;
  const limit = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: sin respuesta a tiempo`)), PATIENCE_MS)));
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

function dataDir(home) {
  return path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
}

// What a run that went through its shutdown leaves: code 0, no signal, a clean exit recorded and no beacon.
async function expectCleanStop(home, run, what) {
  const { code, signal } = await within(what, run.exited);
  if (code !== 0 || signal) throw new Error(`${what}: terminó con ${signal ? `la señal ${signal}` : `el código ${code}`}`);
  const dir = dataDir(home);
  if (fs.existsSync(path.join(dir, "session_heartbeat.flag"))) throw new Error(`${what}: quedó la baliza de arranque`);
  const runtime = JSON.parse(fs.readFileSync(path.join(dir, "vornix-runtime.json"), "utf8"));
  if (runtime.cleanShutdown !== true) throw new Error(`${what}: no se registró un cierre limpio: ${JSON.stringify(runtime)}`);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.artifacts, { recursive: true });
  const homes = [];
  try {
    for (const sig of ["SIGTERM", "SIGINT", "SIGHUP"]) {
      const home = makeHome();
      homes.push(home);
      const ready = start(opts, home, `ready-${sig}`);
      if (!(await within(`${sig} tras el anuncio`, ready.announced))) throw new Error(`${sig}: no anunció el puente`);
      ready.child.kill(sig);
      await expectCleanStop(home, ready, `${sig} tras el anuncio`);

      // Stopped while it sets itself up: the beacon stands from the first steps until the start is healthy.
      const early = start(opts, home, `setup-${sig}`);
      const beacon = path.join(dataDir(home), "session_heartbeat.flag");
      await within(`${sig} durante el arranque`, (async () => {
        while (!fs.existsSync(beacon)) await sleep(2);
      })());
      early.child.kill(sig);
      await expectCleanStop(home, early, `${sig} durante el arranque`);
      console.log(`[stop_signals] ${sig}: limpio tras el anuncio y durante el arranque`);
    }
  } finally {
    for (const h of homes) fs.rmSync(h.home, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`[stop_signals] FALLÓ: ${err.message}`);
    process.exit(1);
  },
);
