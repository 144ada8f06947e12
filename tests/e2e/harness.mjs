// What every browser-driven end-to-end scenario shares: the application started with its loopback test
// bridge on a home of its own, headless Chromium from the system, and one run skeleton that keeps a
// screenshot and the application's last lines when a step fails.

import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeHome } from "./home.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const BANNER = /^vornix-test-bridge (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64})$/;
// Guards against a hung run, not measurements.
const START_PATIENCE_MS = 60_000;
const EXIT_PATIENCE_MS = 30_000;
export const ACTION_PATIENCE_MS = 20_000;
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function parseArgs(argv) {
  const out = { app: null, artifacts: null, chromium: "/usr/bin/chromium" };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--app") out.app = argv[++i];
    else if (a === "--artifacts") out.artifacts = argv[++i];
    else if (a === "--chromium") out.chromium = argv[++i];
    else throw new Error(`argumento desconocido: ${a}`);
  }
  if (!out.app) throw new Error("falta --app RUTA_DEL_PROGRAMA");
  out.app = path.resolve(out.app);
  out.artifacts = path.resolve(out.artifacts ?? path.join(os.tmpdir(), "vornix-e2e-artifacts"));
  return out;
}

// ---- dependencies -------------------------------------------------------------------------

export function ensureDependencies() {
  const lock = fs.readFileSync(path.join(HERE, "package-lock.json"));
  const digest = createHash("sha256").update(lock).digest("hex");
  const stamp = path.join(HERE, "node_modules", ".vornix-lock-sha256");
  const current = fs.existsSync(stamp) ? fs.readFileSync(stamp, "utf8").trim() : "";
  if (current === digest && fs.existsSync(path.join(HERE, "node_modules", "playwright-core"))) return;
  log("npm ci (tests/e2e)");
  const r = spawnSync("npm", ["ci", "--no-audit", "--no-fund"], {
    cwd: HERE,
    stdio: ["ignore", "inherit", "inherit"],
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1" },
  });
  if (r.status !== 0) throw new Error(`npm ci falló (código ${r.status})`);
  fs.writeFileSync(stamp, `${digest}\n`);
}

// ---- the application ------------------------------------------------------------------------

const t0 = Date.now();
function log(msg) {
  console.log(`[e2e ${((Date.now() - t0) / 1000).toFixed(1).padStart(5)}s] ${msg}`);
}

export function appEnv(home, extra, window) {
  // The online lyrics services answer from a closed loopback port unless a test gives its stand-in.
  const lyricsOffline = Object.fromEntries(
    ["VORNIX_LRCLIB_BASE", "VORNIX_GENIUS_BASE", "VORNIX_LYRICS_OVH_BASE", "VORNIX_MUSIXMATCH_BASE"].map((k) => [k, "http://127.0.0.1:9"]),
  );
  // Idle-class work stands still while other programs hold every processor: the program's background
  // threads keep their class so that a run does not depend on what else the machine does.
  // The downloader's repair, should a run ask for it, never reaches GitHub either.
  const offline = { ...lyricsOffline, VORNIX_YTDLP_RELEASE_BASE: "https://127.0.0.1:9/" };
  const env = { ...process.env, HOME: home.home, ...home.dirs, VORNIX_E2E: "1", VORNIX_TEST_NO_IDLE_CLASS: "1", ...offline, ...extra };
  // A test names a variable as undefined to start the program without it.
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  // Without a display nothing can open a window by mistake.
  if (!window) delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

class RunningApp {
  constructor(opts, home, run, extraEnv = {}, window = false, args = []) {
    this.logPath = path.join(opts.artifacts, `app-run${run}.log`);
    this.logFile = fs.openSync(this.logPath, "w");
    this.child = spawn(opts.app, [...(window ? ["--test-bridge"] : ["--test-bridge", "--no-window"]), ...args], {
      env: appEnv(home, extraEnv, window),
      cwd: home.home,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => resolve({ code, signal }));
      this.child.on("error", (err) => resolve({ code: null, signal: null, error: err }));
    });
    this.exitInfo = null;
    this.exited.then((info) => (this.exitInfo = info));
    let pending = "";
    this.url = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("la aplicación no anunció el puente de pruebas a tiempo")), START_PATIENCE_MS);
      this.child.stdout.on("data", (chunk) => {
        fs.writeSync(this.logFile, chunk);
        pending += chunk.toString("utf8");
        let nl;
        while ((nl = pending.indexOf("\n")) >= 0) {
          const line = pending.slice(0, nl).trim();
          pending = pending.slice(nl + 1);
          const m = BANNER.exec(line);
          if (m) {
            clearTimeout(timer);
            resolve(m[1]);
          }
        }
      });
      this.exited.then((info) => {
        clearTimeout(timer);
        reject(new Error(`la aplicación terminó antes de anunciar el puente (${describeExit(info)})`));
      });
    });
    this.url.catch(() => {});
    this.child.stderr.on("data", (chunk) => fs.writeSync(this.logFile, chunk));
  }

  async waitExit(patience = EXIT_PATIENCE_MS) {
    const timeout = new Promise((resolve) => setTimeout(() => resolve(null), patience));
    return Promise.race([this.exited, timeout]);
  }

  // Ends the process if it is still running; never leaves it behind.
  async kill() {
    if (this.exitInfo) return;
    this.child.kill("SIGKILL");
    await this.exited;
  }

  tail(lines = 40) {
    try {
      return fs.readFileSync(this.logPath, "utf8").split("\n").slice(-lines).join("\n");
    } catch {
      return "";
    }
  }
}

function describeExit(info) {
  if (!info) return "sigue en marcha";
  if (info.error) return `no arrancó: ${info.error.message}`;
  return info.signal ? `señal ${info.signal}` : `código ${info.code}`;
}

/** Every bridge address the application announced so far, in order (a restart execs and announces again). */
export function announcedUrls(app) {
  const log = fs.readFileSync(app.logPath, "utf8");
  return log.split("\n").map((line) => BANNER.exec(line.trim())?.[1]).filter(Boolean);
}

/** Waits for the application to end after `what` and expects it to end with code 0. */
export async function expectCleanExit(app, what) {
  const info = await app.waitExit();
  if (!info) throw new Error(`la aplicación no terminó tras ${what}`);
  if (info.code !== 0) throw new Error(`la aplicación terminó con ${describeExit(info)}`);
}

// ---- the browser ----------------------------------------------------------------------------

async function openBrowser(opts) {
  const { chromium } = await import("playwright-core");
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vornix-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: opts.chromium,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 960, height: 640 }, // the window's minimum size
    locale: "es-ES",
  });
  context.setDefaultTimeout(ACTION_PATIENCE_MS);
  return { context, userDataDir };
}

async function newPage(context, problems) {
  const page = await context.newPage();
  page.on("pageerror", (err) => problems.push(`error de la página: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`consola: ${msg.text()}`);
  });
  return page;
}

// ---- the user's steps -----------------------------------------------------------------------

export async function expectVisible(locator, what, patience = ACTION_PATIENCE_MS) {
  try {
    await locator.waitFor({ state: "visible", timeout: patience });
  } catch (err) {
    throw new Error(`no aparece ${what}: ${err.message.split("\n")[0]}`);
  }
}


// ---- shared steps of the scenarios ------------------------------------------------------------

export function runProgram(program, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (c) => (err += c));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${program} terminó con ${code}: ${err.slice(-400)}`))));
  });
}

/** Queues the answer of the next dialog the program opens (the bridge's scripted dialogs). */
export async function answerNextDialog(pageUrl, answer) {
  const url = new URL(pageUrl);
  const token = url.searchParams.get("token");
  const res = await fetch(`${url.origin}/e2e/dialog?token=${token}`, { method: "POST", body: JSON.stringify(answer) });
  if (res.status !== 204) throw new Error(`el puente no aceptó la respuesta del diálogo (${res.status}): ${await res.text()}`);
}

/** One command over a WebSocket of its own, as a second page would send it (the page's cookie carries the token). */
export async function invokeDirect(page, cmd, args) {
  const reply = await page.evaluate(
    async ({ cmd, args }) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error("no se pudo abrir el WebSocket"));
      });
      const answer = await new Promise((resolve) => {
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.id === 1) resolve(m);
        };
        ws.send(JSON.stringify({ id: 1, cmd, args }));
      });
      ws.close();
      return answer;
    },
    { cmd, args },
  );
  if (!reply.ok) throw new Error(`${cmd} falló: ${JSON.stringify(reply.error)}`);
  return reply.result;
}

export async function until(what, check, patience = ACTION_PATIENCE_MS) {
  const end = Date.now() + patience;
  let last = null;
  for (;;) {
    try {
      if (await check()) return;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`no se cumplió: ${what}${last ? ` (${last.message})` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function expectText(locator, text, what, patience = ACTION_PATIENCE_MS) {
  try {
    await locator.filter({ hasText: text }).first().waitFor({ state: "visible", timeout: patience });
  } catch {
    const seen = (await locator.allInnerTexts().catch(() => [])).join(" | ");
    throw new Error(`${what}: se esperaba «${text}», se ve «${seen}»`);
  }
}

/** Waits until the picture has really been loaded and decoded. */
export async function expectPicture(img, what) {
  await expectVisible(img, what);
  await until(`${what} cargada`, () => img.evaluate((el) => el.complete && el.naturalWidth > 0));
}

export async function notice(page, text) {
  const shown = page.getByTestId("notice-area").getByText(text, { exact: false }).first();
  await expectVisible(shown, `el aviso «${text}»`);
  // Present is not seen: an entry animation held at its first frame leaves the notice transparent.
  await until(`el aviso «${text}» a la vista`, () =>
    shown.evaluate((el) => {
      for (let e = el; e; e = e.parentElement) if (Number(getComputedStyle(e).opacity) < 0.99) return false;
      return true;
    }),
  );
}

// ---- the run --------------------------------------------------------------------------------

/**
 * Runs `scenario(run)` once on a fresh home; `run` holds `opts`, `home`, `step(name, fn)`, `otherHome()`,
 * which makes one more home (a second installation, removed at the end), and `start(n, env, { window,
 * home })`, which starts the application (its n-th run on this home or the given one, `env` added to its
 * environment; with `window`, its own window on the current display beside the bridge) and opens a page on
 * it. Every program started is ended at the end. The process ends with 0 when every step passed.
 */
export function runScenario(scenario) {
  main(scenario).then(
    () => process.exit(0),
    (err) => {
      console.error(`[e2e] FALLÓ: ${err.message}`);
      process.exit(1);
    },
  );
}

async function main(scenario) {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.artifacts, { recursive: true });
  if (!fs.existsSync(opts.app)) throw new Error(`no existe el programa ${opts.app}`);
  if (!fs.existsSync(opts.chromium)) throw new Error(`no existe Chromium en ${opts.chromium}`);
  ensureDependencies();

  const home = makeHome();
  const homes = [home];
  const apps = [];
  const problems = [];
  let app = null;
  let browser = null;
  let page = null;
  const run = {
    opts,
    home,
    step: async (name, fn) => {
      log(name);
      await fn();
    },
    otherHome: () => {
      const other = makeHome();
      homes.push(other);
      return other;
    },
    start: async (n, env = {}, { window = false, home: where = home, args = [] } = {}) => {
      app = new RunningApp(opts, where, n, env, window, args);
      apps.push(app);
      page = await newPage(browser.context, problems);
      await page.goto(await app.url);
      return { app, page };
    },
  };
  try {
    browser = await openBrowser(opts);
    await scenario(run);
    const pageErrors = problems.filter((p) => p.startsWith("error de la página"));
    if (pageErrors.length > 0) throw new Error(`la página lanzó errores:\n${pageErrors.join("\n")}`);
    log(`correcto (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (err) {
    if (page && !page.isClosed()) {
      const shot = path.join(opts.artifacts, "failure.png");
      await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
      console.error(`captura: ${shot}`);
    }
    if (problems.length > 0) console.error(`avisos del navegador:\n${problems.join("\n")}`);
    if (app) console.error(`últimas líneas de la aplicación (${app.logPath}):\n${app.tail()}`);
    throw err;
  } finally {
    for (const a of apps) await a.kill();
    if (browser) {
      await browser.context.close().catch(() => {});
      fs.rmSync(browser.userDataDir, { recursive: true, force: true });
    }
    for (const h of homes) fs.rmSync(h.home, { recursive: true, force: true });
  }
}
