// Import and rescan of a 10,000-file folder by the real program, beside MPD updating the same folder in
// the same run. The program runs without a window behind its loopback test bridge; its commands are
// sent from a headless Chromium tab over the bridge's own socket, so the figures are the program's
// whole command (import_folder_cmd, scan_library_cmd) as the page would see it. MPD runs with
// `--no-daemon` on a config of our own: bound to 127.0.0.1, zeroconf off, a null output.
//
//   node bench/library_import.mjs [--app build/dev/app/bin/vornix] [--files 10000] [--base 300]
//                                 [--corpus DIR] [--chromium /usr/bin/chromium] [--idle 5] [--corpus-only] [--runs 5]
//
// The corpus is made once and kept (~/.cache/vornix-bench/corpus-<files>): a few hundred files encoded
// by ffmpeg (MP3, FLAC, Ogg Vorbis, M4A), then copies retagged with TagLib, one artist/album folder per
// twelve tracks. Peers the benchmark installs when missing: mpd (its service masked) and TagLib's
// development files (to build bench/corpus_retag.cpp).
//
// "cold" is the first import into an empty library right after the kernel's page cache was dropped
// (when this user may drop it; the line says so otherwise); "warm" a second import into another empty
// library with the files cached, `--runs` times (the figures are the median run's; the spread of the ratio is
// printed beside them). MPD's update runs cold and warm the same way, each of ours beside one of its.
//
// Ends with: RESULT import_10k_s, mpd_import_10k_s, import_vs_mpd_ratio (ours ÷ MPD's, warm, same
// run; the median run, with import_vs_mpd_ratio_min and _max over the runs), the parts of ours (import_walk_10k_s, import_tag_read_10k_s, import_probe_10k_s,
// import_database_10k_s: as the program reports them, when it does), rescan_10k_s, mpd_rescan_10k_s,
// backend_rss_after_import_mb, and the at-rest memory of both. Pin it to cores with `taskset -c` to
// compare runs: MPD and the program inherit the set.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeHome } from "../tests/e2e/home.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "..");
const E2E_DIR = path.join(REPO, "tests", "e2e");
const BANNER = /^vornix-test-bridge (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/;
const PATIENCE_MS = 60 * 60 * 1000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.now();

function parseArgs(argv) {
  const out = {
    app: path.join(REPO, "build", "dev", "app", "bin", "vornix"),
    files: 10000,
    base: 300,
    corpus: null,
    chromium: "/usr/bin/chromium",
    idle: 5,
    corpusOnly: false,
    runs: 5,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--app") out.app = path.resolve(argv[++i]);
    else if (a === "--files") out.files = Number(argv[++i]);
    else if (a === "--base") out.base = Number(argv[++i]);
    else if (a === "--corpus") out.corpus = path.resolve(argv[++i]);
    else if (a === "--chromium") out.chromium = argv[++i];
    else if (a === "--idle") out.idle = Number(argv[++i]);
    else if (a === "--corpus-only") out.corpusOnly = true;
    else if (a === "--runs") out.runs = Math.max(1, Number(argv[++i]));
    else throw new Error(`unknown argument: ${a}`);
  }
  out.corpus ??= path.join(os.homedir(), ".cache", "vornix-bench", `corpus-${out.files}`);
  return out;
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: ["pipe", "pipe", "pipe"], maxBuffer: 1 << 28, ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.slice(0, 6).join(" ")}… failed: ${r.stderr?.toString().slice(-800)}`);
  return r.stdout.toString();
}

// ---- peers ---------------------------------------------------------------------------------------

function havePackage(name) {
  return spawnSync("dpkg-query", ["-W", "-f=${Status}", name]).stdout?.toString().includes("install ok installed");
}

function ensurePeers() {
  const missing = ["mpd", "libtag1-dev"].filter((p) => !havePackage(p));
  if (missing.length === 0) return;
  console.log(`installing ${missing.join(" ")}`);
  // The package must not start its service: a policy that refuses every start while it installs.
  const policy = "/usr/sbin/policy-rc.d";
  const hadPolicy = fs.existsSync(policy);
  if (!hadPolicy) fs.writeFileSync(policy, "#!/bin/sh\nexit 101\n", { mode: 0o755 });
  try {
    run("apt-get", ["install", "-y", "--no-install-recommends", ...missing], {
      env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" },
    });
  } finally {
    if (!hadPolicy) fs.rmSync(policy, { force: true });
  }
  spawnSync("systemctl", ["mask", "--now", "mpd.service", "mpd.socket"], { stdio: "ignore" });
}

// ---- corpus --------------------------------------------------------------------------------------

const FORMATS = [
  { ext: "mp3", args: ["-c:a", "libmp3lame", "-b:a", "128k"] },
  { ext: "flac", args: ["-c:a", "flac"] },
  { ext: "ogg", args: ["-c:a", "libvorbis", "-q:a", "3"] },
  { ext: "m4a", args: ["-c:a", "aac", "-b:a", "128k"] },
];

function makeCorpus(opts) {
  const stamp = path.join(opts.corpus, ".complete");
  const want = `${opts.files} ${opts.base}\n`;
  if (fs.existsSync(stamp) && fs.readFileSync(stamp, "utf8") === want) return;
  fs.rmSync(opts.corpus, { recursive: true, force: true });
  const baseDir = path.join(opts.corpus, "..", `base-${opts.base}`);
  fs.mkdirSync(baseDir, { recursive: true });
  const tool = path.join(opts.corpus, "..", "corpus_retag");
  const flags = run("pkg-config", ["--cflags", "--libs", "taglib"]).trim().split(/\s+/);
  run("g++", ["-O2", "-std=c++17", path.join(HERE, "corpus_retag.cpp"), "-o", tool, ...flags]);

  console.log(`encoding ${opts.base} base files`);
  const bases = [];
  for (let i = 0; i < opts.base; i++) {
    const f = FORMATS[i % FORMATS.length];
    const out = path.join(baseDir, `base-${i}.${f.ext}`);
    bases.push(out);
    if (fs.existsSync(out)) continue;
    const secs = 8 + (i % 7) * 4;
    run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      `sine=frequency=${220 + i}:duration=${secs}:sample_rate=44100`, "-ac", "2", ...f.args, out]);
  }

  console.log(`retagging ${opts.files} copies`);
  const lines = [];
  for (let i = 0; i < opts.files; i++) {
    const src = bases[i % bases.length];
    const ext = path.extname(src);
    const artist = `Artista ${String(Math.floor(i / 120)).padStart(3, "0")}`;
    const album = `Álbum ${String(Math.floor(i / 12)).padStart(4, "0")}`;
    const track = (i % 12) + 1;
    const title = `Canción ${i}`;
    const dst = path.join(opts.corpus, artist, album, `${String(track).padStart(2, "0")} - ${title}${ext}`);
    lines.push([src, dst, title, artist, album, track, 1970 + (i % 50), ["Rock", "Jazz", "Pop", "Folk"][i % 4]].join("\t"));
  }
  run(tool, [], { input: lines.join("\n") + "\n" });
  fs.writeFileSync(stamp, want);
}

function dropCaches() {
  try {
    spawnSync("sync");
    fs.writeFileSync("/proc/sys/vm/drop_caches", "3\n");
    return true;
  } catch {
    return false;
  }
}

// ---- memory --------------------------------------------------------------------------------------

function rssMb(pid) {
  try {
    const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : NaN;
  } catch {
    return NaN;
  }
}

// ---- MPD -----------------------------------------------------------------------------------------

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

class MpdClient {
  constructor(port) {
    this.port = port;
  }
  async connect(patienceMs = 30_000) {
    const until = Date.now() + patienceMs;
    for (;;) {
      try {
        this.sock = await new Promise((resolve, reject) => {
          const s = net.connect(this.port, "127.0.0.1", () => resolve(s));
          s.on("error", reject);
        });
        break;
      } catch (err) {
        if (Date.now() > until) throw err;
        await sleep(20);
      }
    }
    this.buf = "";
    this.waiters = [];
    const greeting = new Promise((resolve) => (this.onGreeting = resolve));
    this.sock.on("data", (d) => {
      this.buf += d.toString("utf8");
      if (this.onGreeting) {
        const nl = this.buf.indexOf("\n");
        if (nl < 0) return;
        this.buf = this.buf.slice(nl + 1); // "OK MPD <version>"
        const done = this.onGreeting;
        this.onGreeting = null;
        done();
      }
      this.pump();
    });
    await greeting;
  }
  pump() {
    while (this.waiters.length) {
      const m = /(^|\n)(OK|ACK[^\n]*)(\n)/.exec(this.buf);
      if (!m) return;
      const end = m.index + m[0].length;
      const text = this.buf.slice(0, end);
      this.buf = this.buf.slice(end);
      this.waiters.shift()(text);
    }
  }
  reply() {
    return new Promise((resolve) => {
      this.waiters.push(resolve);
      this.pump();
    });
  }
  async command(line) {
    const p = this.reply();
    this.sock.write(`${line}\n`);
    const text = await p;
    if (/\nACK|^ACK/.test(text)) throw new Error(`mpd: ${line}: ${text.trim()}`);
    return text;
  }
  close() {
    this.sock?.destroy();
  }
}

async function mpdUpdate(opts, cold) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vornix-bench-mpd-"));
  const port = await freePort();
  const conf = path.join(dir, "mpd.conf");
  fs.writeFileSync(
    conf,
    [
      `music_directory "${opts.corpus}"`,
      `db_file "${path.join(dir, "database")}"`,
      `log_file "${path.join(dir, "log")}"`,
      `bind_to_address "127.0.0.1"`,
      `port "${port}"`,
      `zeroconf_enabled "no"`,
      `auto_update "no"`,
      `audio_output {`,
      `  type "null"`,
      `  name "null"`,
      `}`,
      "",
    ].join("\n"),
  );
  const dropped = cold ? dropCaches() : false;
  const child = spawn("mpd", ["--no-daemon", conf], { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const client = new MpdClient(port);
  try {
    await client.connect();
    const t0 = now();
    // Without a database file MPD starts its first update by itself; "update" then just queues or joins it.
    await client.command("update");
    await waitMpdIdle(client, opts.files);
    const importS = (now() - t0) / 1000;
    const afterImport = rssMb(child.pid);
    const t1 = now();
    await client.command("update");
    await waitMpdIdle(client, opts.files);
    const rescanS = (now() - t1) / 1000;
    await sleep(opts.idle * 1000);
    const atRest = rssMb(child.pid);
    return { importS, rescanS, afterImport, atRest, dropped };
  } catch (err) {
    err.message += `\n--- mpd ---\n${stderr.slice(-2000)}`;
    throw err;
  } finally {
    client.close();
    child.kill("SIGTERM");
    await new Promise((r) => child.on("exit", r));
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function waitMpdIdle(client, files) {
  for (;;) {
    const status = await client.command("status");
    if (!/^updating_db:/m.test(status)) {
      const stats = await client.command("stats");
      const songs = Number(/^songs: (\d+)/m.exec(stats)?.[1] ?? 0);
      if (songs >= files) return;
    }
    await sleep(10);
  }
}

// ---- the program ---------------------------------------------------------------------------------

async function openChromium(opts) {
  const require = createRequire(path.join(E2E_DIR, "package.json"));
  if (!fs.existsSync(path.join(E2E_DIR, "node_modules", "playwright-core"))) {
    run("npm", ["ci", "--no-audit", "--no-fund"], { cwd: E2E_DIR, env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1" } });
  }
  const playwright = require("playwright-core");
  return playwright.chromium.launch({
    executablePath: opts.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
  });
}

// The program on a home of its own, and a tab whose socket sends commands to it.
async function startProgram(opts, browser) {
  const home = makeHome("vornix-import-bench-");
  const env = { ...process.env, HOME: home.home, ...home.dirs, XDG_MUSIC_DIR: opts.corpus };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // The test mode only for the bridge's scripted dialogs: the import takes a folder the user chose in the folder dialog.
  env.VORNIX_E2E = "1";
  // The import says what its time went to (walk, tag read, probe, database) on standard error.
  env.VORNIX_IMPORT_PARTS = "1";
  const child = spawn(opts.app, ["--test-bridge", "--no-window"], { env, cwd: home.home, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stderr.on("data", (d) => (out += d));
  const url = await new Promise((resolve, reject) => {
    let pending = "";
    child.stdout.on("data", (d) => {
      out += d;
      pending += d;
      for (const line of pending.split("\n")) {
        const m = BANNER.exec(line.trim());
        if (m) resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the program ended (${code}) before its banner:\n${out.slice(-2000)}`)));
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  await page.evaluate(() => {
    const token = new URLSearchParams(location.search).get("token");
    const ws = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
    const pending = new Map();
    let next = 1;
    window.__bench = {
      ready: new Promise((r) => (ws.onopen = r)),
      call(cmd, args) {
        const id = next++;
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          ws.send(JSON.stringify({ id, cmd, args }));
        });
      },
    };
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      const p = typeof m.id === "number" ? pending.get(m.id) : null;
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.result ?? null);
      else p.reject(new Error(typeof m.error === "string" ? m.error : JSON.stringify(m.error)));
    };
  });
  await page.evaluate(() => window.__bench.ready);
  const call = async (cmd, args = {}) => {
    const t0 = now();
    const result = await page.evaluate(([c, a]) => window.__bench.call(c, a), [cmd, args]);
    return { result, s: (now() - t0) / 1000 };
  };
  const stop = async () => {
    await context.close().catch(() => {});
    child.kill("SIGTERM");
    await Promise.race([new Promise((r) => child.on("exit", r)), sleep(30_000)]);
    child.kill("SIGKILL");
    fs.rmSync(home.home, { recursive: true, force: true });
  };
  // The user chooses `folder` in the folder dialog (the bridge answers it as the script says).
  const pickFolder = async (folder) => {
    const u = new URL(url);
    const res = await fetch(`${u.origin}/e2e/dialog?token=${u.searchParams.get("token")}`, {
      method: "POST",
      body: JSON.stringify({ kind: "folder", paths: [folder] }),
    });
    if (res.status !== 204) throw new Error(`the bridge refused the dialog answer (${res.status}): ${await res.text()}`);
    await call("plugin:dialog|open", { options: { directory: true } });
  };
  return { pid: child.pid, call, pickFolder, stop, output: () => out };
}

async function ourImport(opts, browser, cold) {
  const prog = await startProgram(opts, browser);
  try {
    await prog.pickFolder(opts.corpus);
    const dropped = cold ? dropCaches() : false;
    const imp = await prog.call("import_folder_cmd", { folderPath: opts.corpus });
    const afterImport = rssMb(prog.pid);
    const parts = importParts(prog.output());
    const count = (await prog.call("get_track_count", {})).result;
    if (Number(count) < opts.files) throw new Error(`the library holds ${count} tracks after the import, not ${opts.files}`);
    const rescan = await prog.call("scan_library_cmd", {});
    await sleep(opts.idle * 1000);
    const atRest = rssMb(prog.pid);
    return { importS: imp.s, rescanS: rescan.s, afterImport, atRest, dropped, parts };
  } catch (err) {
    err.message += `\n--- program ---\n${prog.output().slice(-3000)}`;
    throw err;
  } finally {
    await prog.stop();
  }
}

// The import's own account of its parts: "vornix-import-parts files=… workers=… walk_s=… probing_s=… tag_read_s=…
// probe_s=… database_s=…" (the tag reads and probes as thread time shared over the workers). Nothing from a program
// that does not say it.
function importParts(output) {
  const line = output.split("\n").reverse().find((l) => l.startsWith("vornix-import-parts "));
  if (!line) return null;
  const parts = {};
  for (const m of line.matchAll(/(\w+)=([\d.]+)/g)) parts[m[1]] = Number(m[2]);
  return parts;
}

// ---- report --------------------------------------------------------------------------------------

const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : "-");
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : "-");

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  ensurePeers();
  makeCorpus(opts);
  if (opts.corpusOnly) return;
  console.log(`machine: ${os.cpus().length} × ${os.cpus()[0]?.model ?? "?"}, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB`);
  console.log(`corpus: ${opts.files} files in ${opts.corpus}`);
  const browser = await openChromium(opts);
  try {
    const rows = [];
    for (const cold of [true, ...Array(opts.runs).fill(false)]) {
      const mpd = await mpdUpdate(opts, cold);
      const ours = await ourImport(opts, browser, cold);
      rows.push({ cold, mpd, ours });
      const label = cold ? (mpd.dropped && ours.dropped ? "cold" : "cold (page cache not dropped)") : "warm";
      if (ours.parts)
        console.log(`${label.padEnd(32)} parts of ours: walk ${f2(ours.parts.walk_s)} s, tag read ${f2(ours.parts.tag_read_s)} s,` +
          ` probe ${f2(ours.parts.probe_s)} s (probing ${f2(ours.parts.probing_s)} s on ${ours.parts.workers} workers),` +
          ` database ${f2(ours.parts.database_s)} s`);
      console.log(`${label.padEnd(32)} import: ours ${f2(ours.importS)} s, mpd ${f2(mpd.importS)} s;` +
        ` rescan: ours ${f2(ours.rescanS)} s, mpd ${f2(mpd.rescanS)} s;` +
        ` RSS after import: ours ${f1(ours.afterImport)} MB, mpd ${f1(mpd.afterImport)} MB;` +
        ` at rest: ours ${f1(ours.atRest)} MB, mpd ${f1(mpd.atRest)} MB`);
    }
    // The median warm run by its ratio; the spread of all of them beside it.
    const warmRows = rows.filter((r) => !r.cold).map((r) => ({ ...r, ratio: r.ours.importS / r.mpd.importS }));
    warmRows.sort((a, b) => a.ratio - b.ratio);
    const warm = warmRows[Math.floor((warmRows.length - 1) / 2)];
    const ratios = warmRows.map((r) => r.ratio.toFixed(3));
    console.log(`warm ratio over ${warmRows.length} runs: ${ratios.join(", ")} (min ${ratios[0]}, median ${warm.ratio.toFixed(3)}, max ${ratios[ratios.length - 1]})`);
    const tagReads = warmRows.map((r) => r.ours.parts?.tag_read_s).filter(Number.isFinite).sort((a, b) => a - b);
    if (tagReads.length) console.log(`warm tag read over ${tagReads.length} runs: ${tagReads.map(f2).join(", ")} s`);
    console.log(`RESULT import_10k_s=${f2(warm.ours.importS)} s`);
    console.log(`RESULT mpd_import_10k_s=${f2(warm.mpd.importS)} s`);
    console.log(`RESULT import_vs_mpd_ratio=${warm.ratio.toFixed(3)} ratio`);
    console.log(`RESULT import_vs_mpd_ratio_min=${ratios[0]} ratio`);
    console.log(`RESULT import_vs_mpd_ratio_max=${ratios[ratios.length - 1]} ratio`);
    if (warm.ours.parts) {
      console.log(`RESULT import_walk_10k_s=${f2(warm.ours.parts.walk_s)} s`);
      console.log(`RESULT import_tag_read_10k_s=${f2(warm.ours.parts.tag_read_s)} s`);
      console.log(`RESULT import_probe_10k_s=${f2(warm.ours.parts.probe_s)} s`);
      console.log(`RESULT import_database_10k_s=${f2(warm.ours.parts.database_s)} s`);
    }
    console.log(`RESULT import_cold_10k_s=${f2(rows[0].ours.importS)} s`);
    console.log(`RESULT mpd_import_cold_10k_s=${f2(rows[0].mpd.importS)} s`);
    console.log(`RESULT rescan_10k_s=${f2(warm.ours.rescanS)} s`);
    console.log(`RESULT mpd_rescan_10k_s=${f2(warm.mpd.rescanS)} s`);
    console.log(`RESULT backend_rss_after_import_mb=${f1(warm.ours.afterImport)} MB`);
    console.log(`RESULT mpd_rss_after_import_mb=${f1(warm.mpd.afterImport)} MB`);
    console.log(`RESULT backend_rss_at_rest_mb=${f1(warm.ours.atRest)} MB`);
    console.log(`RESULT mpd_rss_at_rest_mb=${f1(warm.mpd.atRest)} MB`);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err.stack ?? String(err));
  process.exit(1);
});
