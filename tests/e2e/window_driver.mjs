// The real window driven through WebKit's own WebDriver: the `vornix` program, started by WebKitWebDriver
// (Debian's webkit2gtk-driver) with --automation, hands the driver its window's view, so what a scenario
// finds, clicks, types and reads is the page people use, in the engine they use.
//
//   import { runWindowScenario } from "./window_driver.mjs";
//   runWindowScenario(async ({ home, step, startWindow, artifacts }) => {
//     const win = await startWindow({ env: {}, args: [] });   // a driver of its own and the program on this home
//     await win.seen("app-frame");                   // by data-testid: laid out, opaque, on top, as a person sees it
//     await win.click("nav-biblioteca");             // a data-testid, a CSS selector ("css:…") or an element
//     await win.type("lib-path", "/ruta");           // keys into a field
//     await win.invoke("get_playback_state", {});    // a command, sent as the page sends it
//     await win.script("return document.title");     // a script in the page (args as arguments[i])
//     await win.shot("name.png");                    // the window's picture, kept with the artifacts
//     await win.quit(); / await win.kill("SIGKILL"); // exit_app_cmd, or a signal to the program
//   });
//
// Run it on a display of its own (tests/support/with_display.sh): the home (HOME and every XDG folder), the
// driver's port (a free one, asked of the system) and the program are the run's alone, so runs side by side
// share nothing. Every program started is ended at the end; a failed step leaves a picture of the window and
// the program's last lines. The process ends with 0 when every step passed and the page threw nothing.
//
// Command line: --app PATH_OF_VORNIX [--artifacts DIR] [--driver PATH_OF_WEBKITWEBDRIVER]

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { appEnv } from "./harness.mjs";
import { makeHome } from "./home.mjs";

// Guards against a hung run, not measurements.
export const PATIENCE_MS = 20_000;
const START_PATIENCE_MS = 90_000;
const EXIT_PATIENCE_MS = 30_000;
const COMMAND_PATIENCE_MS = 90_000;
const SHOT_PATIENCE_MS = 15_000;
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

const t0 = Date.now();
export function log(msg) {
  console.log(`[ventana ${((Date.now() - t0) / 1000).toFixed(1).padStart(5)}s] ${msg}`);
}

function parseArgs(argv) {
  const out = { app: null, artifacts: null, driver: "WebKitWebDriver" };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--app") out.app = argv[++i];
    else if (a === "--artifacts") out.artifacts = argv[++i];
    else if (a === "--driver") out.driver = argv[++i];
    else throw new Error(`argumento desconocido: ${a}`);
  }
  if (!out.app) throw new Error("falta --app RUTA_DEL_PROGRAMA");
  out.app = path.resolve(out.app);
  out.artifacts = path.resolve(out.artifacts ?? path.join(os.tmpdir(), "vornix-window-artifacts"));
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` until it gives a true value (returned), or fails after `patience` with the last error. */
export async function until(what, check, patience = PATIENCE_MS) {
  const end = Date.now() + patience;
  let last = null;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`no se cumplió: ${what}${last ? ` (${last.message})` : ""}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Processes whose parent is `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid && fields[0] !== "Z") out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function descendantsOf(pid) {
  const out = [];
  for (let todo = [pid]; todo.length > 0; ) {
    const children = childrenOf(todo.pop());
    out.push(...children);
    todo.push(...children);
  }
  return out;
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// The answer of one WebDriver command; a WebDriver error becomes an Error with its name and message.
async function wd(base, method, route, body, patience = COMMAND_PATIENCE_MS) {
  if (process.env.VORNIX_WINDOW_TRACE) log(`→ ${method} ${route} ${body === undefined ? "" : JSON.stringify(body).slice(0, 160)}`);
  // A command the driver never answers fails the step instead of hanging the run.
  const res = await fetch(`${base}${route}`, {
    signal: AbortSignal.timeout(patience),
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let answer = null;
  try {
    answer = JSON.parse(text);
  } catch {
    throw new Error(`WebDriver ${method} ${route}: ${res.status} ${text.slice(0, 200)}`);
  }
  const value = answer?.value;
  if (!res.ok || (value && typeof value === "object" && typeof value.error === "string")) {
    const err = new Error(`WebDriver ${method} ${route}: ${value?.error ?? res.status}: ${value?.message ?? text.slice(0, 200)}`);
    err.webdriver = value?.error;
    throw err;
  }
  return value;
}

// What a person sees of an element: laid out with a size, inside the view, not hidden, opaque through every
// ancestor (a running or held fade counts as what it shows now) and on top at its centre. Runs in the page.
const SEEN = `
  const el = arguments[0];
  if (!el || !el.isConnected) return "no está en la página";
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return "no tiene tamaño";
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return "queda fuera de la vista";
  let opacity = 1;
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (s.display === "none") return "display: none";
    opacity *= Number(s.opacity);
  }
  if (getComputedStyle(el).visibility !== "visible") return "visibility: " + getComputedStyle(el).visibility;
  if (opacity < 0.99) return "opacidad " + opacity.toFixed(3);
  const top = document.elementFromPoint(x, y);
  if (top && top !== el && !el.contains(top)) return "lo tapa " + (top.dataset?.testid || top.className || top.tagName);
  return "";
`;

// A button by its text or label, as a person names it.
const BUTTON = `
  const [name, scope] = arguments;
  const named = (b) => (b.getAttribute("aria-label") || b.textContent || "").trim() === name;
  return [...(scope || document).querySelectorAll("button")].find(named) || null;
`;

// The page's command channel, as the front-end's own client uses it.
const INVOKE = `
  const [cmd, args, done] = arguments;
  const handler = window.webkit?.messageHandlers?.vornix;
  if (!handler) return done({ ok: false, error: "sin canal de comandos" });
  Promise.resolve(handler.postMessage({ cmd, args })).then(
    (result) => done({ ok: true, result: result ?? null }),
    (err) => done({ ok: false, error: String(err && err.message ? err.message : err) }),
  );
`;

const WATCH_MEDIA = `
  if (!window.__vornixE2eMedia) {
    window.__vornixE2eMedia = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...args) {
      if (!window.__vornixE2eMedia.includes(this)) window.__vornixE2eMedia.push(this);
      return play.apply(this, args);
    };
  }
  return true;
`;

// Frames keep coming while the driver takes its picture: a pixel in a corner changes on every frame (a script's
// frames, which a still page's styles cannot stop) until DRAWN is run.
const NUDGE = `
  if (window.__vornixE2eDrawing) return true;
  window.__vornixE2eDrawing = true;
  const dot = document.createElement("div");
  dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:#000;opacity:0.01;z-index:2147483647;pointer-events:none";
  document.documentElement.appendChild(dot);
  const tick = () => {
    if (!window.__vornixE2eDrawing) return dot.remove();
    dot.style.opacity = dot.style.opacity === "0.01" ? "0.02" : "0.01";
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;
`;
const DRAWN = "window.__vornixE2eDrawing = false; return true;";

// Errors the page throws from now on, kept in the page for the end of the run.
const WATCH_ERRORS = `
  if (!window.__vornixE2eErrors) {
    window.__vornixE2eErrors = [];
    // A resize observer's delivery that left notifications for the next frame is the engine's notice, not a fault
    // of the page: nothing is lost, the rest are delivered then.
    addEventListener("error", (e) => {
      const text = String(e.message || e.error);
      if (!/^ResizeObserver loop/.test(text)) window.__vornixE2eErrors.push(text);
    });
    addEventListener("unhandledrejection", (e) => window.__vornixE2eErrors.push("promesa: " + String(e.reason && e.reason.message ? e.reason.message : e.reason)));
  }
  return true;
`;

export class Window {
  constructor(opts, home, run, { env = {}, args = [], nofile = null } = {}) {
    this.opts = opts;
    this.home = home;
    this.run = run;
    this.env = env;
    this.args = args;
    this.nofile = nofile; // a descriptor limit (soft and hard) for the driver and so the program, as a desktop sets one
    this.logPath = path.join(opts.artifacts, `window-run${run}.log`);
    this.driver = null;
    this.base = null;
    this.session = null;
    this.pid = null;
  }

  async start() {
    fs.writeFileSync(this.logPath, "");
    // The port is free when asked for; another program may take it before the driver does, so a driver that
    // cannot listen is started again on another one.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      const ready = await this.startDriver(port);
      if (ready) break;
      if (attempt === 3) throw new Error(`WebKitWebDriver no respondió en 127.0.0.1:${port}\n${this.tail()}`);
    }
    const caps = {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: this.opts.app, args: ["--automation", ...this.args] } },
      },
    };
    const started = await Promise.race([
      wd(this.base, "POST", "/session", caps),
      sleep(START_PATIENCE_MS).then(() => {
        throw new Error(`el programa no abrió su sesión de automatización a tiempo\n${this.tail()}`);
      }),
    ]);
    this.session = `/session/${started.sessionId}`;
    // On a loaded machine the driver may start the program a second time while the first is slow to answer;
    // the second finds the first running and gives way.
    const apps = await until("un solo programa bajo el controlador", () => {
      const found = childrenOf(this.driver.pid);
      return found.length === 1 ? found : null;
    }, 30_000).catch(() => {
      throw new Error(`el controlador tiene ${childrenOf(this.driver.pid).length} programas hijos\n${this.tail()}`);
    });
    this.pid = apps[0];
    await this.cmd("POST", "/timeouts", { script: PATIENCE_MS * 3, pageLoad: START_PATIENCE_MS, implicit: 0 });
    return this;
  }

  async startDriver(port) {
    const out = fs.openSync(this.logPath, "a");
    // The driver starts the program with its own environment, the inspector's address added.
    const driverArgs = [`--port=${port}`, "--host=127.0.0.1"];
    const [command, args] = this.nofile
      ? ["prlimit", [`--nofile=${this.nofile}:${this.nofile}`, "--", this.opts.driver, ...driverArgs]]
      : [this.opts.driver, driverArgs];
    this.driver = spawn(command, args, {
      env: { ...appEnv(this.home, this.env, true), GDK_BACKEND: "x11" },
      cwd: this.home.home,
      stdio: ["ignore", out, out],
    });
    fs.closeSync(out);
    const exited = new Promise((resolve) => this.driver.once("exit", () => resolve(false)));
    this.driverExited = exited;
    this.base = `http://127.0.0.1:${port}`;
    const status = until(
      "el controlador responde",
      async () => (await wd(this.base, "GET", "/status"))?.ready !== undefined,
      10_000,
    ).then(() => true, () => false);
    const ok = await Promise.race([status, exited]);
    if (!ok) await this.stopDriver();
    return ok;
  }

  async stopDriver() {
    if (!this.driver || this.driver.exitCode !== null || this.driver.signalCode !== null) return;
    this.driver.kill("SIGTERM");
    const done = await Promise.race([this.driverExited.then(() => true), sleep(5_000).then(() => false)]);
    if (!done) this.driver.kill("SIGKILL");
  }

  cmd(method, route, body, patience) {
    return wd(this.base, method, `${this.session}${route}`, body, patience);
  }

  tail(lines = 40) {
    try {
      return fs.readFileSync(this.logPath, "utf8").split("\n").slice(-lines).join("\n");
    } catch {
      return "";
    }
  }

  // ---- elements ----

  selector(target) {
    return target.startsWith("css:") ? target.slice(4) : `[data-testid="${target}"]`;
  }

  /** The element of a data-testid or "css:" selector, once the page has it; an element is returned as it is. */
  async find(target, patience = PATIENCE_MS) {
    if (typeof target !== "string") return target;
    const value = await until(`«${target}» en la página`, () =>
      this.cmd("POST", "/element", { using: "css selector", value: this.selector(target) }).catch((err) => {
        if (err.webdriver === "no such element") return null;
        throw err;
      }), patience);
    return value;
  }

  /** The element a page script returns (`body` ends in `return el` or `return null`), once it returns one. */
  async findBy(what, body, ...args) {
    return until(what, () => this.script(body, ...args));
  }

  /** The row of the list `list` (a data-testid) with a cell that reads `cell` (a painted list's cells included). */
  async row(list, cell) {
    return this.findBy(`la fila «${cell}» de «${list}»`, `
      const [list, cell] = arguments;
      return [...document.querySelectorAll('[data-testid="' + list + '"] [role=row]')]
        .find((r) => [...r.querySelectorAll("[role=gridcell]")].some((c) => c.textContent.trim() === cell)) || null;
    `, list, cell);
  }

  /** The button whose text or label is `name`, inside the element of `within` (a data-testid) or anywhere. */
  async button(name, within = null) {
    const scope = within ? await this.find(within) : null;
    return this.findBy(`el botón «${name}»`, BUTTON, name, scope);
  }

  async findAll(target) {
    return this.cmd("POST", "/elements", { using: "css selector", value: this.selector(target) });
  }

  /** Why a person would not see the element now ("" when they would). */
  async whyUnseen(target) {
    const el = await this.find(target);
    return this.script(SEEN, el);
  }

  /** Waits until a person would see the element (see SEEN) and returns it. */
  async seen(target, patience = PATIENCE_MS) {
    const el = await this.find(target, patience);
    let why = "";
    let stale = null;
    try {
      await until(`se ve «${typeof target === "string" ? target : "el elemento"}»`, async () => {
        try {
          why = await this.script(SEEN, el);
        } catch (err) {
          // An element drawn anew is gone for good: the caller finds it again.
          if (!/stale element/.test(err.message)) throw err;
          stale = err;
          return true;
        }
        return why === "";
      }, patience);
    } catch (err) {
      throw new Error(`${err.message}: ${why}`);
    }
    if (stale) throw stale;
    return el;
  }

  async scrollTo(target) {
    const el = await this.find(target);
    await this.script('arguments[0].scrollIntoView({ block: "center", inline: "center" })', el);
    return el;
  }

  /**
   * Clicks the element once a person would see it. `target` may also be a function that finds the element
   * (win.row, win.button): a list drawn anew meanwhile gets the element found again.
   */
  async click(target) {
    if (typeof target === "function") {
      return until("el clic llega a su elemento", async () => {
        try {
          return await this.click(await target());
        } catch (err) {
          if (/stale element/.test(err.message)) return null;
          throw err;
        }
      });
    }
    await this.scrollTo(target);
    const el = await this.seen(target);
    await this.cmd("POST", `/element/${el[ELEMENT]}/click`, {});
    return el;
  }

  async type(target, text, { clear = true } = {}) {
    await this.scrollTo(target);
    const el = await this.seen(target);
    if (clear) await this.cmd("POST", `/element/${el[ELEMENT]}/clear`, {});
    await this.cmd("POST", `/element/${el[ELEMENT]}/value`, { text });
    return el;
  }

  /** The element's text as laid out (innerText: what is hidden by display or visibility is left out). */
  async text(target) {
    const el = await this.find(target);
    return this.script("return arguments[0].innerText", el);
  }

  /** Waits until the element's text holds `wanted` (a string or a RegExp) and returns the text. */
  async expectText(target, wanted, patience = PATIENCE_MS) {
    let seenText = "";
    try {
      await until(`el texto de «${target}»`, async () => {
        seenText = await this.text(target);
        return typeof wanted === "string" ? seenText.includes(wanted) : wanted.test(seenText);
      }, patience);
    } catch (err) {
      throw new Error(`${err.message}: se esperaba ${wanted}, se lee «${seenText}»`);
    }
    return seenText;
  }

  // ---- the page ----

  script(body, ...args) {
    return this.cmd("POST", "/execute/sync", { script: body, args });
  }

  asyncScript(body, ...args) {
    return this.cmd("POST", "/execute/async", { script: body, args });
  }

  async invoke(cmd, args = {}) {
    const reply = await this.asyncScript(INVOKE, cmd, args);
    if (!reply.ok) throw new Error(`${cmd} falló: ${reply.error}`);
    return reply.result;
  }

  /**
   * From now on the page's media elements are kept as they start to play (they live outside the document);
   * media() reads them: { src, currentTime, paused, error } each, in the order they first played.
   */
  watchMedia() {
    return this.script(WATCH_MEDIA);
  }

  media() {
    return this.script(`return (window.__vornixE2eMedia || []).map((m) => ({ src: m.currentSrc || m.src,
      currentTime: m.currentTime, paused: m.paused, error: m.error ? m.error.code + " " + m.error.message : null }))`);
  }

  watchErrors() {
    return this.script(WATCH_ERRORS);
  }

  async pageErrors() {
    return (await this.script("return window.__vornixE2eErrors || []").catch(() => [])) ?? [];
  }

  /** The window's picture, kept with the artifacts; null (and a line in the log) when the driver gives none. */
  async shot(name) {
    const file = path.join(this.opts.artifacts, name);
    // The driver's picture waits for the view's next frame: a page at rest draws none until something changes.
    try {
      await this.script(NUDGE);
      const png = await this.cmd("GET", "/screenshot", undefined, SHOT_PATIENCE_MS);
      fs.writeFileSync(file, Buffer.from(png, "base64"));
      return file;
    } catch (err) {
      log(`sin captura ${name}: ${err.message}`);
      return null;
    } finally {
      await this.script(DRAWN).catch(() => {});
    }
  }

  /** Sizes the window so that its page is `width`×`height` CSS pixels, and waits until the page has that size. */
  async setViewport({ width, height }) {
    const inner = () => this.script("return [window.innerWidth, window.innerHeight]");
    let [w, h] = await inner();
    for (let attempt = 0; attempt < 3 && (w !== width || h !== height); attempt++) {
      const rect = await this.cmd("GET", "/window/rect");
      // What the window holds beside its page (none without a window manager) is kept as it is.
      await this.cmd("POST", "/window/rect", { width: rect.width + width - w, height: rect.height + height - h });
      [w, h] = await until(`la página mide ${width}×${height}`, async () => {
        const got = await inner();
        return got[0] === width && got[1] === height ? got : null;
      }, 5_000).catch(inner);
    }
    if (w !== width || h !== height) throw new Error(`la página mide ${w}×${h}, no ${width}×${height}`);
  }

  // ---- the program ----

  /** Asks the program to end as its menu does and waits for it to be gone. */
  async quit() {
    // The answer may never come: the program ends first.
    this.asyncScript(INVOKE, "exit_app_cmd", { code: 0 }).catch(() => {});
    await until("el programa termina", () => !alive(this.pid), EXIT_PATIENCE_MS);
    await this.end();
  }

  /**
   * Sends `signal` to the program and waits for it, and for the WebKit processes it started, to be gone: the
   * next start on this home finds nothing of this one still running.
   */
  async kill(signal = "SIGKILL") {
    const family = this.pid ? [this.pid, ...descendantsOf(this.pid)] : [];
    if (this.pid && alive(this.pid)) process.kill(this.pid, signal);
    await until("el programa y sus procesos terminan", () => family.every((pid) => !alive(pid)), EXIT_PATIENCE_MS);
    await this.end();
  }

  // The session and the driver go; a program still there goes with them (the driver kills it).
  async end() {
    if (this.session) {
      await this.cmd("DELETE", "").catch(() => {});
      this.session = null;
    }
    await this.stopDriver();
    if (this.pid && alive(this.pid)) process.kill(this.pid, "SIGKILL");
  }
}

/**
 * Runs `scenario(run)` on a fresh home; `run` holds `opts`, `home`, `artifacts`, `step(name, fn)` and
 * `startWindow({ env, args, nofile })`, which starts the program in its window (the n-th start on this home) and
 * returns its Window once the page is there.
 */
export function runWindowScenario(scenario) {
  main(scenario).then(
    () => process.exit(0),
    (err) => {
      console.error(`[ventana] FALLÓ: ${err.message}`);
      process.exit(1);
    },
  );
}

async function main(scenario) {
  const opts = parseArgs(process.argv.slice(2));
  if (!process.env.DISPLAY) throw new Error("hace falta una pantalla X (tests/support/with_display.sh)");
  if (!fs.existsSync(opts.app)) throw new Error(`no existe el programa ${opts.app}`);
  fs.mkdirSync(opts.artifacts, { recursive: true });
  const home = makeHome("vornix-window-home-");
  const windows = [];
  let current = null;
  const run = {
    opts,
    home,
    artifacts: opts.artifacts,
    step: async (name, fn) => {
      log(name);
      await fn();
    },
    startWindow: async (options = {}) => {
      current = new Window(opts, home, windows.length + 1, options);
      windows.push(current);
      await current.start();
      await current.find("css:#root");
      await current.watchErrors();
      return current;
    },
  };
  try {
    await scenario(run);
    for (const w of windows) {
      const errors = w.session ? await w.pageErrors() : [];
      if (errors.length > 0) throw new Error(`la página lanzó errores:\n${errors.join("\n")}`);
    }
    log(`correcto (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (err) {
    if (current?.session) {
      const shot = await current.shot("failure.png").catch(() => null);
      if (shot) console.error(`captura: ${shot}`);
      const errors = await current.pageErrors();
      if (errors.length > 0) console.error(`errores de la página:\n${errors.join("\n")}`);
    }
    if (current) console.error(`últimas líneas del programa (${current.logPath}):\n${current.tail()}`);
    throw err;
  } finally {
    for (const w of windows) await w.end().catch(() => {});
    // WebKit's own processes may still be writing into the home for a moment after the program went.
    fs.rmSync(home.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}
