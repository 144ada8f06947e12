// Start-up figures of the real program: time from process start to the front-end's first view, and
// resident memory once the view is up and the program has been idle ten seconds, past the start's delayed work
// (the background workers from 5.4 s, the telemetry's start-up count at 8 s). Every start on the
// empty data folder gets a fresh temporary home (data, state, config, cache, runtime and music folders
// inside it), so each one is a first start; the end-to-end flag VORNIX_E2E is removed from the
// environment. The window is also started on a library (--library, 100,000 tracks unless 0): one home
// whose data folder holds a profile without a PIN, reopened at start over a seeded library
// (bench's startup_library), used by every start of that series as a user's home would be.
//
//   node bench/startup.mjs [--app build/dev/app/bin/vornix] [--runs 5] [--warmup 1] [--idle 10]
//                          [--only window|bridge] [--no-compositing] [--chromium /usr/bin/chromium]
//                          [--frames PATH] [--library 100000] [--seeder PATH] [--no-session-bus]
//
// Ends with the headline figures: RESULT first_view_ms (window, empty data folder), first_view_library_ms,
// and, at rest on the library:
//   pss_at_rest_mb          the PSS of the window's three processes (the program, its WebKit web and network
//                           processes) as it is when nothing outside the three maps any of their pages: every
//                           resident page of the three counted once. It does not move with what else runs on the
//                           machine, so it is the figure the bound is on.
//   pss_at_rest_while_shared_mb the same PSS as the kernel reports it. A page shared with a program outside the
//                           three counts only in part, so this figure falls while other programs map the same
//                           pages: Xvfb's software GL (libLLVM) and its shared-memory images, other WebKit programs
//                           running on the machine at the same time (their libwebkit2gtk and JavaScriptCore pages).
//                           The parts printed beside it name them.
//   backend_private_mb      the program's resident pages that its WebKit processes do not map, each counted once,
//                           whatever other programs on the machine map: the kernel's Private_Clean +
//                           Private_Dirty, the pages of the database files that both SQLite connections map (the
//                           kernel calls a page two mappings share "shared"), and the pages the program shares
//                           only with programs outside the three (shared libraries that other programs on the
//                           machine have loaded too, the X server's shared-memory images). The figure the bound is
//                           on. Its parts: backend_anonymous_mb (anonymous pages: heaps, stacks, libraries' written
//                           data), backend_database_mb (pages of the database files mapped by SQLite's memory map),
//                           backend_private_less_db_mmap_mb (all but those), and the program file, shared
//                           libraries, other files and the largest mappings (a library's written data with it) in
//                           the summary line.
//   backend_private_while_shared_mb the same less the pages that some other process on the machine maps too: it
//                           falls as other programs running at the time load more of the same libraries.
//   backend_private_dirty_mb the kernel's Private_Dirty of the program's process, for comparison.
//   cpu_at_rest_percent     the CPU time of the window's three processes over the second half of the idle
//                           wait, in percent of one core.
// The page figures read /proc/PID/pagemap and /proc/kpagecount, which need root; without it they print "-".
//
// The window series run in a session bus of their own (dbus-run-session) whose accessibility bus is
// started before the first start, as under a desktop session; --no-session-bus leaves both out, and GTK
// then autolaunches dbus-launch while the program starts.
//
// window  The real window under Xvfb (the script runs itself under xvfb-run). "first command" is the
//         window's log line "primer comando de la página", written when the page sends its first command,
//         which it does from an effect of its first React render; its time comes from the line's own
//         timestamp. The window's pixels are watched all along by bench's x11_frames: "first paint" is
//         the first frame with more than one flat colour, "first view" the first frame of the picture the
//         window still shows at rest, so after any fade-in of the view (both at the grab that saw them:
//         late by at most one poll, a few ms).
//         Memory: the program's process, and the program with its WebKit web and network processes.
//         Xvfb has no GPU, so WebKit's accelerated compositing runs on software GL and paints few, late
//         frames; --no-compositing starts the window with WEBKIT_DISABLE_COMPOSITING_MODE=1 to show how
//         much of the time that is.
// bridge  The program without a window (--test-bridge --no-window) and headless Chromium through the
//         loopback bridge: until the bridge's banner, until React's first output (the splash) is painted,
//         and until the first view (first-run onboarding, identity gate or application frame) is first
//         painted, fade-in still running; the page marks the frames itself. The tab is open before the
//         program starts. Memory: the program's process alone (the page lives in Chromium).
//
// Figures are medians over the counted starts. PSS shares each shared page among the processes that map
// it, so the PSS sum is the honest total; the RSS sum counts shared libraries once per process.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeHome } from "../tests/e2e/home.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "..");
const E2E_DIR = path.join(REPO, "tests", "e2e");
const FIRST_COMMAND = /^\[([^\]]+)\] (?:\[Profile-[^\]]*\] )?INFO \(window\): primer comando de la página: (\S+)/m;
const BANNER = /^vornix-test-bridge (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/;
// The first view with content: the first-run onboarding, the identity gate, or the application frame.
const FIRST_VIEW = '[data-testid="dual-onboarding"], [data-testid="identity-gate"], [data-testid="app-frame"]';

// Runs in the page before its own scripts: notes the frame in which React's first output (the splash)
// and the first view are painted, on the wall clock (the page's time origin plus its clock).
function pageMarks(firstView) {
  const marks = (window.__vornixBenchMarks = {});
  const stamp = (key, extra) => {
    requestAnimationFrame(() => {
      marks[key] = performance.timeOrigin + performance.now();
      Object.assign(marks, extra);
    });
  };
  let renderSeen = false;
  let viewSeen = false;
  const check = () => {
    const root = document.getElementById("root");
    if (!renderSeen && root && root.firstElementChild) {
      renderSeen = true;
      stamp("firstRender", { firstRenderId: root.firstElementChild.getAttribute("data-testid") });
    }
    const view = viewSeen ? null : document.querySelector(firstView);
    if (view) {
      viewSeen = true;
      stamp("firstView", { firstViewId: view.getAttribute("data-testid") });
    }
  };
  new MutationObserver(check).observe(document, { subtree: true, childList: true });
}

// Guards against a hung start, not measurements.
const START_PATIENCE_MS = 60_000;
const EXIT_PATIENCE_MS = 15_000;

function parseArgs(argv) {
  const out = {
    app: path.join(REPO, "build", "dev", "app", "bin", "vornix"),
    runs: 5,
    warmup: 1,
    idle: 10,
    only: null,
    noCompositing: false,
    chromium: "/usr/bin/chromium",
    frames: path.join(REPO, "build", "dev", "bench", "x11_frames"),
    library: 100_000,
    seeder: path.join(REPO, "build", "dev", "bench", "startup_library"),
    sessionBus: true,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--app") out.app = path.resolve(value());
    else if (a === "--runs") out.runs = Math.max(1, Number.parseInt(value(), 10) || 0);
    else if (a === "--warmup") out.warmup = Math.max(0, Number.parseInt(value(), 10) || 0);
    else if (a === "--idle") out.idle = Math.max(0, Number.parseFloat(value()) || 0);
    else if (a === "--only") out.only = value();
    else if (a === "--no-compositing") out.noCompositing = true;
    else if (a === "--chromium") out.chromium = value();
    else if (a === "--frames") out.frames = path.resolve(value());
    else if (a === "--library") out.library = Math.max(0, Number.parseInt(value(), 10) || 0);
    else if (a === "--seeder") out.seeder = path.resolve(value());
    else if (a === "--no-session-bus") out.sessionBus = false;
    else throw new Error(`unknown argument: ${a}`);
  }
  if (out.only && out.only !== "window" && out.only !== "bridge") throw new Error("--only takes window or bridge");
  return out;
}

// ---- clocks and processes ----------------------------------------------------------------------

// Wall-clock milliseconds with sub-millisecond digits, comparable with the log's timestamps.
const wallMs = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

function readKb(file, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(fs.readFileSync(file, "utf8"));
    return m ? Number(m[1]) : NaN;
  } catch {
    return NaN;
  }
}

function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

// Clock ticks (user + system) a process and its descendants have used so far.
function cpuTicks(pid) {
  let ticks = 0;
  for (const p of [pid, ...descendants(pid)]) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks;
}
// The kernel counts those ticks at USER_HZ, 100 a second on Linux.
const TICKS_PER_S = 100;

function descendants(root) {
  const parentOf = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      // The name may hold spaces and parentheses: the fields start after the last ")".
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parentOf.set(Number(entry), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (pid) => {
    for (const [child, parent] of parentOf) {
      if (parent === pid) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(root);
  return out;
}

// Private pages (clean + dirty, kB) of the process's mappings of SQLite database files: the library's
// memory-mapped reads, clean file pages the kernel can drop and read again at any time.
function databaseMappedKb(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return NaN;
  }
  let inDb = false;
  let kb = 0;
  for (const line of text.split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) inDb = /\.db$/.test(head[1]);
    else if (inDb) {
      const m = /^Private_(?:Clean|Dirty):\s+(\d+) kB/.exec(line);
      if (m) kb += Number(m[1]);
    }
  }
  return kb;
}

// ---- resident pages ------------------------------------------------------------------------------

const PAGE = 4096;
const pagesMb = (n) => (n * PAGE) / 2 ** 20;

// The mappings of a process that have resident pages: { start, end, name }.
function residentMappings(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return [];
  }
  const out = [];
  let cur = null;
  for (const line of text.split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      cur = { start: Number.parseInt(head[1], 16), end: Number.parseInt(head[2], 16), name: head[3], rss: 0 };
      out.push(cur);
    } else if (cur) {
      const m = /^Rss:\s+(\d+) kB/.exec(line);
      if (m) cur.rss = Number(m[1]);
    }
  }
  return out.filter((m) => m.rss > 0);
}

// The resident pages of a process: Map of page frame number to { name, anon, times } (times: how often the
// process maps that frame). Null when the frame numbers cannot be read (they read as 0 without root).
function residentPages(pid) {
  let fd;
  try {
    fd = fs.openSync(`/proc/${pid}/pagemap`, "r");
  } catch {
    return null;
  }
  const pages = new Map();
  let present = 0;
  try {
    const chunk = Buffer.alloc(8 * 65536);
    for (const m of residentMappings(pid)) {
      for (let page = m.start / PAGE; page < m.end / PAGE; ) {
        const n = Math.min(65536, m.end / PAGE - page);
        const got = fs.readSync(fd, chunk, 0, n * 8, page * 8);
        for (let i = 0; i + 8 <= got; i += 8) {
          const hi = chunk.readUInt32LE(i + 4);
          if (hi >>> 31 === 0) continue; // not present
          present++;
          const pfn = chunk.readUInt32LE(i) + (hi & 0x7fffff) * 2 ** 32;
          if (pfn === 0) continue;
          const seen = pages.get(pfn);
          if (seen) seen.times++;
          else pages.set(pfn, { name: m.name, anon: ((hi >>> 29) & 1) === 0, times: 1 });
        }
        page += n;
      }
    }
  } catch {
    return null; // gone meanwhile
  } finally {
    fs.closeSync(fd);
  }
  return present > 0 && pages.size === 0 ? null : pages;
}

// How many mappings of any process on the machine map each frame, or null without /proc/kpagecount.
function machineMapCounts(frames) {
  let fd;
  try {
    fd = fs.openSync("/proc/kpagecount", "r");
  } catch {
    return null;
  }
  const counts = new Map();
  try {
    const sorted = [...frames].sort((a, b) => a - b);
    const block = Buffer.alloc(8 * 4096);
    let base = -1;
    for (const pfn of sorted) {
      const want = Math.floor(pfn / 4096) * 4096;
      if (want !== base) {
        fs.readSync(fd, block, 0, block.length, want * 8);
        base = want;
      }
      counts.set(pfn, Number(block.readBigUInt64LE((pfn - base) * 8)));
    }
  } catch {
    return null;
  } finally {
    fs.closeSync(fd);
  }
  return counts;
}

// What the page figures of the header count, for the program `main` and its WebKit processes `children`.
function pageFigures(main, children, app) {
  const mainPages = residentPages(main);
  const childPages = children.map(residentPages);
  if (!mainPages || childPages.some((p) => !p)) return null;
  const family = new Map(); // frame → mappings within the three
  for (const pages of [mainPages, ...childPages]) for (const [pfn, p] of pages) family.set(pfn, (family.get(pfn) ?? 0) + p.times);
  const counts = machineMapCounts(family.keys());
  if (!counts) return null;
  const kind = (p) => {
    if (p.anon) return "anonymous";
    if (/\.db$/.test(p.name)) return "database";
    if (p.name === app) return "program";
    if (/\.so(\.[0-9.]+)?$/.test(p.name)) return "libraries";
    return "other";
  };
  const parts = { anonymous: 0, database: 0, program: 0, libraries: 0, other: 0 };
  const privateFiles = new Map(); // file → its pages in backend, anonymous pages of a library's data included
  let backend = 0;
  let backendAlone = 0;
  for (const [pfn, p] of mainPages) {
    if (childPages.some((pages) => pages.has(pfn))) continue;
    backendAlone++;
    if (counts.get(pfn) > p.times) continue; // some other process maps it too
    backend++;
    parts[kind(p)]++;
    const name = path.basename(p.name) || "[anonymous]";
    privateFiles.set(name, (privateFiles.get(name) ?? 0) + 1);
  }
  // Pages that some program outside the three maps too, by file: what the kernel's PSS shares out.
  const outside = new Map();
  for (const pages of [mainPages, ...childPages])
    for (const [pfn, p] of pages) {
      if (counts.get(pfn) <= family.get(pfn)) continue;
      const name = p.anon ? "[anonymous]" : path.basename(p.name) || p.name;
      const set = outside.get(name) ?? new Set();
      set.add(pfn);
      outside.set(name, set);
    }
  const outsideTotal = new Set([...outside.values()].flatMap((set) => [...set])).size;
  return {
    aloneMb: pagesMb(family.size),
    outsideMb: pagesMb(outsideTotal),
    outsideTop: [...outside.entries()]
      .sort((a, b) => b[1].size - a[1].size)
      .slice(0, 4)
      .map(([name, set]) => [name, pagesMb(set.size)]),
    backendMb: pagesMb(backend),
    backendParts: Object.fromEntries(Object.entries(parts).map(([k, v]) => [k, pagesMb(v)])),
    backendTop: [...privateFiles.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 6)
      .map(([name, n]) => [name, pagesMb(n)]),
    backendAloneMb: pagesMb(backendAlone),
  };
}

// Memory of a process and of its descendants, in MB (2^20 bytes). For the program itself also the
// parts of its private memory: dirty pages, anonymous pages, and the database files' mapped pages.
function memory(pid, app) {
  const one = (p) => ({
    pid: p,
    name: processName(p),
    rss: readKb(`/proc/${p}/status`, "VmRSS") / 1024,
    pss: readKb(`/proc/${p}/smaps_rollup`, "Pss") / 1024,
    priv: (readKb(`/proc/${p}/smaps_rollup`, "Private_Clean") + readKb(`/proc/${p}/smaps_rollup`, "Private_Dirty")) / 1024,
    dirty: readKb(`/proc/${p}/smaps_rollup`, "Private_Dirty") / 1024,
    anon: readKb(`/proc/${p}/smaps_rollup`, "Anonymous") / 1024,
    db: p === pid ? databaseMappedKb(p) / 1024 : NaN,
  });
  const main = one(pid);
  const children = descendants(pid).map(one);
  const all = [main, ...children];
  const sum = (k) => all.reduce((s, p) => s + (Number.isFinite(p[k]) ? p[k] : 0), 0);
  const pages = pageFigures(
    pid,
    children.map((c) => c.pid),
    app,
  );
  return { main, children, rssTotal: sum("rss"), pssTotal: sum("pss"), pages };
}

function appEnv(home, { display, noCompositing = false }) {
  const env = { ...process.env, HOME: home.home, ...home.dirs };
  if (noCompositing) env.WEBKIT_DISABLE_COMPOSITING_MODE = "1";
  delete env.VORNIX_E2E;
  delete env.VORNIX_E2E_PIN;
  delete env.WAYLAND_DISPLAY;
  if (!display) delete env.DISPLAY;
  return env;
}

class Started {
  constructor(app, args, home, env) {
    this.logPath = path.join(home.home, "app-output.log");
    this.log = fs.openSync(this.logPath, "w");
    this.t0 = wallMs();
    this.child = spawn(app, args, { env, cwd: home.home, stdio: ["ignore", "pipe", "pipe"] });
    this.exitInfo = null;
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => resolve((this.exitInfo = { code, signal })));
      this.child.on("error", (error) => resolve((this.exitInfo = { code: null, signal: null, error })));
    });
    this.stdoutLines = [];
    let pending = "";
    this.child.stdout.on("data", (chunk) => {
      const at = wallMs();
      fs.writeSync(this.log, chunk);
      pending += chunk.toString("utf8");
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        this.stdoutLines.push({ at, line: pending.slice(0, nl).trim() });
        pending = pending.slice(nl + 1);
      }
    });
    this.child.stderr.on("data", (chunk) => fs.writeSync(this.log, chunk));
  }

  get pid() {
    return this.child.pid;
  }

  tail(lines = 30) {
    try {
      return fs.readFileSync(this.logPath, "utf8").split("\n").slice(-lines).join("\n");
    } catch {
      return "";
    }
  }

  async waitExit(patience = EXIT_PATIENCE_MS) {
    return Promise.race([this.exited, sleep(patience).then(() => null)]);
  }

  // Never leaves the program or its WebKit processes behind.
  async stop(askFirst) {
    if (this.stopped) return this.exitInfo;
    this.stopped = true;
    const family = descendants(this.pid);
    if (!this.exitInfo) {
      if (askFirst) await askFirst();
      else this.child.kill("SIGTERM");
      if (!(await this.waitExit())) {
        this.child.kill("SIGKILL");
        await this.exited;
      }
    }
    for (const pid of family) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    fs.closeSync(this.log);
    return this.exitInfo;
  }
}

function describeExit(info) {
  if (!info) return "still running";
  if (info.error) return `did not start: ${info.error.message}`;
  return info.signal ? `signal ${info.signal}` : `code ${info.code}`;
}

function findFiles(dir, name, out = []) {
  let entries = [];
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) findFiles(p, name, out);
    else if (e.name === name) out.push(p);
  }
  return out;
}

// The window's first-command line of this start (written at or after `sinceMs`) in any crash log of the
// data folder: { atMs, command } or null. A reused home keeps the lines of its earlier starts.
function firstCommandLine(home, sinceMs) {
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  for (const file of findFiles(dataDir, "crash_log.txt")) {
    for (const m of fs.readFileSync(file, "utf8").matchAll(new RegExp(FIRST_COMMAND.source, "gm"))) {
      const atMs = Date.parse(m[1]); // keeps milliseconds only; add the rest back
      const fraction = /\.(\d+)/.exec(m[1]);
      const extra = fraction && fraction[1].length > 3 ? Number(`0.${fraction[1].slice(3)}`) : 0;
      if (atMs + 1 >= sinceMs) return { atMs: atMs + extra, command: m[2] };
    }
  }
  return null;
}

// Polls every 5 ms; the figures come from the events' own times, not from the poll.
async function until(what, patienceMs, probe, started) {
  const deadline = Date.now() + patienceMs;
  for (;;) {
    const got = probe();
    if (got) return got;
    if (started.exitInfo) throw new Error(`the program ended before ${what} (${describeExit(started.exitInfo)})`);
    if (Date.now() > deadline) throw new Error(`no ${what} after ${patienceMs / 1000} s`);
    await sleep(5);
  }
}

// The window's visual timeline until stop() (see x11_frames.cpp); figures in wall-clock ms.
class Frames {
  constructor(tool) {
    // "close": stopping the watcher also closes the window the way a window manager would.
    this.child = spawn(tool, ["Vornix", String(START_PATIENCE_MS / 1000 + 120), "close"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    this.text = "";
    this.child.stdout.on("data", (chunk) => (this.text += chunk.toString("utf8")));
    this.done = new Promise((resolve) => {
      this.child.on("exit", () => resolve());
      this.child.on("error", () => resolve());
    });
  }

  async stop() {
    if (!this.stopped) this.child.kill("SIGTERM");
    this.stopped = true;
    await this.done;
    const out = {};
    for (const line of this.text.split("\n")) {
      const [key, value] = line.trim().split(" ");
      if (key) out[key] = Number(value);
    }
    return out;
  }
}

// ---- the window under Xvfb ---------------------------------------------------------------------

// A home whose data folder holds a profile reopened at start over a library of `tracks` tracks.
function libraryHome(opts, tracks) {
  if (!fs.existsSync(opts.seeder)) throw new Error(`no ${opts.seeder} (cmake --build --preset dev --target startup_library)`);
  const home = makeHome("vornix-startup-library-");
  const r = spawnSync(opts.seeder, [path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix"), String(tracks)], {
    encoding: "utf8",
    env: { ...process.env, HOME: home.home, ...home.dirs },
  });
  if (r.status !== 0) {
    fs.rmSync(home.home, { recursive: true, force: true });
    throw new Error(`startup_library: ${r.stderr || r.error?.message || `code ${r.status}`}`);
  }
  console.log(`  ${r.stdout.trim()}`);
  return home;
}

// One start of the window: on a fresh home of its own unless a home is given (then kept).
async function windowStart(opts, sharedHome = null) {
  const home = sharedHome ?? makeHome("vornix-startup-bench-");
  const frames = new Frames(opts.frames);
  await sleep(100); // the watcher is connected and looking before the program starts
  const started = new Started(opts.app, [], home, appEnv(home, { display: true, noCompositing: opts.noCompositing }));
  try {
    const first = await until("first-command log line", START_PATIENCE_MS, () => firstCommandLine(home, started.t0), started);
    await sleep((opts.idle * 1000) / 2);
    const restFrom = { ticks: cpuTicks(started.pid), at: performance.now() };
    await sleep((opts.idle * 1000) / 2);
    const cpuPercent = ((cpuTicks(started.pid) - restFrom.ticks) / TICKS_PER_S / ((performance.now() - restFrom.at) / 1000)) * 100;
    if (started.exitInfo) throw new Error(`the program ended while idle (${describeExit(started.exitInfo)})`);
    const mem = memory(started.pid, opts.app);
    const seen = await frames.stop();
    const since = (at) => (Number.isFinite(at) && at > 0 ? at - started.t0 : NaN);
    const exit = await started.stop(() => {}); // the watcher asked the window to close
    return {
      firstCommandMs: first.atMs - started.t0,
      command: first.command,
      firstPaintMs: since(seen["first-paint"]),
      firstViewMs: since(seen["settled"]),
      grabMs: seen["grab-ms-mean"],
      distinct: seen.distinct,
      cpuPercent,
      mem,
      exit,
    };
  } catch (err) {
    await frames.stop();
    await started.stop();
    err.message += `\n--- program output ---\n${started.tail()}`;
    throw err;
  } finally {
    if (!sharedHome) fs.rmSync(home.home, { recursive: true, force: true });
  }
}

// ---- the bridge with headless Chromium ---------------------------------------------------------

async function openChromium(opts) {
  const require = createRequire(path.join(E2E_DIR, "package.json"));
  let playwright;
  try {
    playwright = require("playwright-core");
  } catch {
    throw new Error(`playwright-core is not installed in ${E2E_DIR} (npm ci there)`);
  }
  return playwright.chromium.launch({
    executablePath: opts.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
  });
}

async function bridgeStart(opts, browser) {
  const home = makeHome("vornix-startup-bench-");
  // The browser's tab is ready before the program starts, so its own start-up is not counted.
  const context = await browser.newContext({ viewport: { width: 960, height: 640 }, locale: "es-ES" });
  const page = await context.newPage();
  await page.addInitScript(pageMarks, FIRST_VIEW);
  const started = new Started(opts.app, ["--test-bridge", "--no-window"], home, appEnv(home, { display: false }));
  try {
    const banner = await until(
      "bridge banner",
      START_PATIENCE_MS,
      () => started.stdoutLines.find((l) => BANNER.test(l.line)),
      started,
    );
    const url = BANNER.exec(banner.line)[1];
    const asked = wallMs();
    await page.goto(url);
    try {
      await page.waitForSelector(FIRST_VIEW, { state: "visible", timeout: START_PATIENCE_MS });
    } catch (err) {
      const html = await page.evaluate(() => document.getElementById("root")?.innerHTML.slice(0, 400) ?? "");
      throw new Error(`${err.message.split("\n")[0]}; the page shows: ${html}`);
    }
    const visibleAt = wallMs();
    const marks = await page.waitForFunction(() => window.__vornixBenchMarks?.firstView && window.__vornixBenchMarks);
    const m = await marks.jsonValue();
    await sleep(opts.idle * 1000);
    if (started.exitInfo) throw new Error(`the program ended while idle (${describeExit(started.exitInfo)})`);
    const mem = memory(started.pid, opts.app);
    await context.close();
    const exit = await started.stop();
    return {
      bannerMs: banner.at - started.t0,
      renderMs: m.firstRender - started.t0,
      renderId: m.firstRenderId,
      viewMs: m.firstView - started.t0,
      viewId: m.firstViewId,
      pageMs: m.firstView - asked,
      visibleMs: visibleAt - started.t0,
      mem,
      exit,
    };
  } catch (err) {
    await context.close().catch(() => {});
    await started.stop();
    err.message += `\n--- program output ---\n${started.tail()}`;
    throw err;
  } finally {
    fs.rmSync(home.home, { recursive: true, force: true });
  }
}

// ---- printing ----------------------------------------------------------------------------------

const f0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : "-");
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : "-");

function machineLine() {
  const cpu = os.cpus()[0]?.model ?? "?";
  const load = os.loadavg().map((x) => x.toFixed(2)).join(" ");
  return `machine: nproc ${os.availableParallelism()}, ${cpu}, ${(os.totalmem() / 2 ** 30).toFixed(1)} GiB, load average ${load}`;
}

async function measureSeries(label, opts, once) {
  const results = [];
  for (let i = 0; i < opts.warmup + opts.runs; i++) {
    const counted = i >= opts.warmup;
    const r = await once();
    results.push(r);
    console.log(`  ${counted ? `start ${i - opts.warmup + 1}` : "warm-up"}: ${label(r)}`);
    if (r.exit && (r.exit.signal || r.exit.code !== 0)) console.log(`    (the program ended with ${describeExit(r.exit)})`);
  }
  return results.slice(opts.warmup);
}

function memLine(m) {
  const children = m.children.map((c) => `${c.name} ${f1(c.pss)}`).join(", ");
  const p = m.pages;
  const pages = !p
    ? ""
    : `; pages: alone ${f1(p.aloneMb)} MB, also mapped outside ${f1(p.outsideMb)} MB (${p.outsideTop.map(([n, mb]) => `${n} ${f1(mb)}`).join(", ")}), ` +
      `back end private ${f1(p.backendMb)} MB (${Object.entries(p.backendParts).map(([k, v]) => `${k} ${f1(v)}`).join(", ")}; ` +
      `by mapping: ${p.backendTop.map(([n, mb]) => `${n} ${f1(mb)}`).join(", ")}), alone ${f1(p.backendAloneMb)} MB`;
  return `RSS ${f1(m.main.rss)} MB, PSS ${f1(m.main.pss)} MB, kernel's private ${f1(m.main.priv)} MB ` +
    `(dirty ${f1(m.main.dirty)}, anonymous ${f1(m.main.anon)}, database mappings ${f1(m.main.db)})` + (m.children.length ? `; with [${children}] PSS ${f1(m.pssTotal)} MB, RSS sum ${f1(m.rssTotal)} MB` : "") + pages;
}

// Medians of one window series: the first view and the memory figures at rest.
async function windowSeries(opts, tracks = 0) {
  const mode = opts.noCompositing ? ", WEBKIT_DISABLE_COMPOSITING_MODE=1" : "";
  const where = tracks > 0 ? `library of ${tracks} tracks, one home for every start` : "empty data folder, fresh home each";
  console.log(`\nwindow (Xvfb, WebKitGTK${mode}), ${where}: ${opts.warmup} warm-up + ${opts.runs} starts, idle ${opts.idle} s before memory`);
  if (!fs.existsSync(opts.frames)) throw new Error(`no ${opts.frames} (cmake --build --preset dev --target x11_frames)`);
  const home = tracks > 0 ? libraryHome(opts, tracks) : null;
  try {
    return await windowSeriesIn(opts, home);
  } finally {
    if (home) fs.rmSync(home.home, { recursive: true, force: true });
  }
}

async function windowSeriesIn(opts, home) {
  const rs = await measureSeries(
    (r) =>
      `first command ${f0(r.firstCommandMs)} ms (${r.command}), first paint ${f0(r.firstPaintMs)} ms, ` +
      `first view ${f0(r.firstViewMs)} ms (${r.distinct} distinct frames, grab ${f1(r.grabMs)} ms); at rest CPU ${f1(r.cpuPercent)} %, ${memLine(r.mem)}`,
    opts,
    () => windowStart(opts, home),
  );
  const med = (f) => median(rs.map(f));
  console.log(`  median of ${rs.length}:`);
  console.log(`    process start → page's first command (first render)   ${f0(med((r) => r.firstCommandMs))} ms`);
  console.log(`    process start → first paint in the window              ${f0(med((r) => r.firstPaintMs))} ms`);
  console.log(`    process start → first view in the window (settled)     ${f0(med((r) => r.firstViewMs))} ms`);
  console.log(`    at rest, CPU of the three processes: ${f1(med((r) => r.cpuPercent))} % of a core`);
  console.log(`    at rest, vornix process: VmRSS ${f1(med((r) => r.mem.main.rss))} MB, PSS ${f1(med((r) => r.mem.main.pss))} MB, private ${f1(med((r) => r.mem.main.priv))} MB`);
  console.log(`    at rest, vornix process private: dirty ${f1(med((r) => r.mem.main.dirty))} MB, anonymous ${f1(med((r) => r.mem.main.anon))} MB, database mappings ${f1(med((r) => r.mem.main.db))} MB, private less database mappings ${f1(med((r) => r.mem.main.priv - r.mem.main.db))} MB`);
  console.log(`    at rest, with WebKit processes: PSS ${f1(med((r) => r.mem.pssTotal))} MB (RSS sum ${f1(med((r) => r.mem.rssTotal))} MB)`);
  const page = (f) => med((r) => (r.mem.pages ? f(r.mem.pages) : NaN));
  const part = (k) => page((p) => p.backendParts[k]);
  console.log(`    at rest, with WebKit processes, every page once: ${f1(page((p) => p.aloneMb))} MB; of their pages ${f1(page((p) => p.outsideMb))} MB are also mapped outside the three`);
  console.log(`    at rest, the program's pages no other process maps: ${f1(page((p) => p.backendMb))} MB (anonymous ${f1(part("anonymous"))}, database files ${f1(part("database"))}, program file ${f1(part("program"))}, shared libraries ${f1(part("libraries"))}, other files ${f1(part("other"))}); ${f1(page((p) => p.backendAloneMb))} MB with those only programs outside the three share`);
  return {
    firstViewMs: med((r) => r.firstViewMs),
    pssTotal: med((r) => r.mem.pssTotal),
    pssAlone: page((p) => p.aloneMb),
    backendPrivate: page((p) => p.backendMb),
    backendAlone: page((p) => p.backendAloneMb),
    backendAnonymous: part("anonymous"),
    backendDatabase: part("database"),
    backendLessDb: page((p) => p.backendAloneMb - p.backendParts.database),
    dirtyMain: med((r) => r.mem.main.dirty),
    cpuPercent: med((r) => r.cpuPercent),
  };
}

async function bridgeSeries(opts) {
  console.log(`\nbridge (--test-bridge --no-window, headless Chromium): ${opts.warmup} warm-up + ${opts.runs} starts, fresh home each, idle ${opts.idle} s before memory`);
  if (!fs.existsSync(opts.chromium)) {
    console.log(`  skipped: no Chromium at ${opts.chromium}`);
    return;
  }
  const browser = await openChromium(opts);
  try {
    const rs = await measureSeries(
      (r) =>
        `banner ${f0(r.bannerMs)} ms, first render (${r.renderId}) ${f0(r.renderMs)} ms, ${r.viewId} ${f0(r.viewMs)} ms ` +
        `(page ${f0(r.pageMs)} ms; seen visible by Playwright ${f0(r.visibleMs)} ms); at rest ${memLine(r.mem)}`,
      opts,
      () => bridgeStart(opts, browser),
    );
    const med = (f) => median(rs.map(f));
    console.log(`  median of ${rs.length}:`);
    console.log(`    process start → bridge banner                          ${f0(med((r) => r.bannerMs))} ms`);
    console.log(`    process start → first render painted (splash)          ${f0(med((r) => r.renderMs))} ms`);
    console.log(`    process start → first view painted in Chromium         ${f0(med((r) => r.viewMs))} ms (from page request ${f0(med((r) => r.pageMs))} ms)`);
    console.log(`    at rest, vornix process (no web view): VmRSS ${f1(med((r) => r.mem.main.rss))} MB, PSS ${f1(med((r) => r.mem.main.pss))} MB`);
  } finally {
    await browser.close();
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!fs.existsSync(opts.app)) throw new Error(`no program at ${opts.app} (cmake --build --preset dev)`);
  const wantWindow = opts.only !== "bridge";

  // The window part needs a display of its own: run the whole script once more under xvfb-run.
  // A desktop session has a session bus; without one GTK autolaunches dbus-launch several times during
  // the start. dbus-run-session gives the run one, unless --no-session-bus.
  if (wantWindow && !process.env.VORNIX_STARTUP_BENCH_XVFB) {
    const xvfb = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp", process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)];
    const command = opts.sessionBus ? ["dbus-run-session", "--", ...xvfb] : xvfb;
    const r = spawnSync(command[0], command.slice(1), {
      stdio: "inherit",
      env: { ...process.env, VORNIX_STARTUP_BENCH_XVFB: "1", VORNIX_STARTUP_BENCH_BUS: opts.sessionBus ? "dbus-run-session" : "none" },
    });
    if (r.error) throw new Error(`${command[0]}: ${r.error.message}`);
    process.exit(r.status ?? 1);
  }

  console.log(machineLine());
  console.log(`program: ${opts.app}`);
  if (wantWindow) {
    const bus = process.env.VORNIX_STARTUP_BENCH_BUS === "dbus-run-session";
    // A desktop session also has its accessibility bus running before any program starts.
    const a11y =
      bus &&
      spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"], {
        stdio: "ignore",
        timeout: 10_000,
      }).status === 0;
    console.log(`session bus: ${bus ? `dbus-run-session (as in a desktop session)${a11y ? ", accessibility bus started first" : ""}` : "none (GTK autolaunches dbus-launch)"}`);
  }
  let empty = null;
  let library = null;
  if (wantWindow) {
    empty = await windowSeries(opts);
    if (opts.library > 0) library = await windowSeries(opts, opts.library);
  }
  if (opts.only !== "window") await bridgeSeries(opts);
  console.log(`\n${machineLine()}`);
  if (empty) console.log(`RESULT first_view_ms=${f0(empty.firstViewMs)} ms`);
  if (library) console.log(`RESULT first_view_library_ms=${f0(library.firstViewMs)} ms`);
  const rest = library ?? empty;
  if (rest) {
    console.log(`RESULT pss_at_rest_mb=${f1(rest.pssAlone)} MB`);
    console.log(`RESULT pss_at_rest_while_shared_mb=${f1(rest.pssTotal)} MB`);
    console.log(`RESULT backend_private_mb=${f1(rest.backendAlone)} MB`);
    console.log(`RESULT backend_private_while_shared_mb=${f1(rest.backendPrivate)} MB`);
    console.log(`RESULT backend_anonymous_mb=${f1(rest.backendAnonymous)} MB`);
    console.log(`RESULT backend_database_mb=${f1(rest.backendDatabase)} MB`);
    console.log(`RESULT backend_private_less_db_mmap_mb=${f1(rest.backendLessDb)} MB`);
    console.log(`RESULT backend_private_dirty_mb=${f1(rest.dirtyMain)} MB`);
    console.log(`RESULT cpu_at_rest_percent=${f1(rest.cpuPercent)} %`);
  }
}

main().catch((err) => {
  console.error(`startup bench: ${err.message}`);
  process.exit(1);
});
