// End-to-end test of updates inside the application: the real program and its updater copied into a
// temporary install folder, a release made here by the real release tools (vornix-manifest-tool keygen
// and sign, vornix-delta-tool bsdiff of this build's program against the 0.1.87 build, Info-ZIP's zip)
// and served from 127.0.0.1. The page checks, downloads the patch with its progress and hands over to
// vornix-updater; the next start runs 0.1.87 and tells so. A plain restart execs the same process and
// keeps the single-instance lock. A broken 0.1.88 package, cut once and resumed, is installed, fails its
// check and is rolled back; the next start shows the recovery view.
//
//   node update.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]
//
// The tools' paths come from VORNIX_E2E_MANIFEST_TOOL, VORNIX_E2E_DELTA_TOOL, VORNIX_E2E_UPDATER and
// VORNIX_E2E_NEXT_RELEASE, else from their places in the build folder.

import { spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { expectCleanExit, expectText, expectVisible, runScenario, until } from "./harness.mjs";

// The installer's own waits (the process to end, the new version's check) bound these, not a measurement.
const INSTALL_PATIENCE_MS = 90_000;
const BANNER = /^vornix-test-bridge (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/gm;

function buildPaths(app) {
  const bin = path.dirname(app);
  const build = path.resolve(bin, "..", "..");
  return {
    manifestTool: process.env.VORNIX_E2E_MANIFEST_TOOL ?? path.join(bin, "vornix-manifest-tool"),
    deltaTool: process.env.VORNIX_E2E_DELTA_TOOL ?? path.join(bin, "vornix-delta-tool"),
    updater: process.env.VORNIX_E2E_UPDATER ?? path.join(build, "updater", "vornix-updater"),
    nextRelease: process.env.VORNIX_E2E_NEXT_RELEASE ?? path.join(build, "release-0.1.87", "vornix"),
  };
}

function run(program, args, options = {}) {
  const r = spawnSync(program, args, { encoding: "utf8", ...options });
  if (r.status !== 0) throw new Error(`${path.basename(program)} ${args[0]} terminó con ${r.status}: ${(r.stderr ?? "").slice(-400)}`);
  return r.stdout;
}

const sha256 = (file) => createHash("sha256").update(fs.readFileSync(file)).digest("hex");
const mib = (file) => fs.statSync(file).size / 1_048_576;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The release folder over HTTP: ranges honoured; a file may be cut once after some bytes, or sent slowly.
class ReleaseServer {
  constructor(dir) {
    this.dir = dir;
    this.requests = [];
    this.cut = null; // { suffix, after }
    this.slow = null; // { suffix, pieces, pauseMs }
    this.server = http.createServer((req, res) => void this.answer(req, res));
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
  }

  close() {
    this.server.closeAllConnections();
    this.server.close();
  }

  async answer(req, res) {
    const rel = decodeURIComponent(new URL(req.url, this.base).pathname).replace(/^\/+/, "");
    const file = path.resolve(this.dir, rel);
    if (!file.startsWith(this.dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    this.requests.push({ path: `/${rel}`, range: req.headers.range ?? null });
    let body = fs.readFileSync(file);
    const headers = { "Content-Type": rel.endsWith(".json") ? "application/json" : "application/octet-stream" };
    let status = 200;
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
    if (range) {
      const from = Math.min(Number(range[1]), body.length);
      headers["Content-Range"] = `bytes ${from}-${body.length - 1}/${body.length}`;
      body = body.subarray(from);
      status = 206;
    }
    headers["Content-Length"] = body.length;
    res.writeHead(status, headers);
    if (this.cut && rel.endsWith(this.cut.suffix)) {
      const { after } = this.cut;
      this.cut = null;
      res.write(body.subarray(0, after), () => setTimeout(() => req.socket.destroy(), 50));
      return;
    }
    if (this.slow && rel.endsWith(this.slow.suffix)) {
      const piece = Math.ceil(body.length / this.slow.pieces);
      for (let at = 0; at < body.length; at += piece) {
        res.write(body.subarray(at, at + piece));
        await sleep(this.slow.pauseMs);
      }
      res.end();
      return;
    }
    res.end(body);
  }
}

// Signs a manifest with the release key the way a release is signed: the tool rewrites the file.
function publish(tools, releaseDir, key, manifest) {
  const file = path.join(releaseDir, "releases", "update", "stable.json");
  fs.writeFileSync(file, `${JSON.stringify(manifest, null, 2)}\n`);
  run(tools.manifestTool, ["sign", file], { env: { ...process.env, VORNIX_MANIFEST_SECRET_KEY_HEX: key.secret } });
}

function makeKey(tools, dir) {
  const keyFile = path.join(dir, "release.key");
  const out = run(tools.manifestTool, ["keygen", keyFile]);
  const pub = /VORNIX_MANIFEST_PUBKEY_HEX=([0-9a-f]{64})/.exec(out);
  const secret = /=([0-9a-f]{64})/.exec(fs.readFileSync(keyFile, "utf8"));
  if (!pub || !secret) throw new Error(`claves de la versión ilegibles: ${out}`);
  return { public: pub[1], secret: secret[1] };
}

// The journal of the updater's last run once it reached an end phase (completed, rolled back or failed).
function finishedJournal(dataDir) {
  const file = path.join(dataDir, "vornix-updates", "update-journal.json");
  if (!fs.existsSync(file)) return null;
  const journal = JSON.parse(fs.readFileSync(file, "utf8"));
  return ["completed", "rolled_back", "failed"].includes(journal.phase) ? journal : null;
}

const installedVersion = (program) => run(program, ["--vornix-smoke-check"], { env: { PATH: "/usr/bin:/bin" } }).trim();

async function openUpdates(page) {
  await page.getByTestId("nav-actualizaciones").click();
  await expectVisible(page.getByTestId("updates-page"), "la página Vornix Update");
}

runScenario(async ({ opts, home, step, start }) => {
  const tools = buildPaths(opts.app);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vornix-e2e-update-"));
  const install = path.join(work, "install");
  const releaseDir = path.join(work, "release");
  const program = path.join(install, "vornix");
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  const lockFile = path.join(home.dirs.XDG_STATE_HOME, "com.lumdo.vornix", "vornix.instance.lock");
  const server = new ReleaseServer(releaseDir);
  let app;
  let page;

  try {
    await step("una carpeta de instalación con 0.1.86 y una versión 0.1.87 hecha por las herramientas", async () => {
      fs.mkdirSync(install);
      fs.copyFileSync(opts.app, program);
      fs.copyFileSync(tools.updater, path.join(install, "vornix-updater"));
      fs.chmodSync(program, 0o755);
      fs.chmodSync(path.join(install, "vornix-updater"), 0o755);
      for (const d of ["releases/update", "releases/linux-x86_64/patches"]) fs.mkdirSync(path.join(releaseDir, d), { recursive: true });
      await server.listen();
      const patch = path.join(releaseDir, "releases/linux-x86_64/patches/0.1.86-to-0.1.87-vornix.bspatch");
      run(tools.deltaTool, ["bsdiff", opts.app, tools.nextRelease, patch]);
      server.key = makeKey(tools, work);
      publish(tools, releaseDir, server.key, {
        version: "0.1.87",
        channel: "stable",
        critical: false,
        size_mb: mib(tools.nextRelease),
        release_date: "2026-12-17",
        notes: ["Actualización de prueba"],
        changelog: { features: ["Novedad de la 0.1.87"], improvements: [], fixes: [] },
        patches: [
          {
            from_version: "0.1.86",
            url: `${server.base}/releases/linux-x86_64/patches/0.1.86-to-0.1.87-vornix.bspatch`,
            size_mb: mib(patch),
            sha256: sha256(patch),
            output_sha256: sha256(tools.nextRelease),
            target: "vornix",
            format: "bsdiff",
          },
        ],
      });
      opts.app = program; // every start below runs the installed copy
    });

    const env = {
      VORNIX_UPDATE_FEED_BASE: `${server.base}/releases/update`,
      VORNIX_E2E_MANIFEST_KEY_HEX: server.key.public,
    };

    await step("0.1.86 descarga el parche con su progreso y reinicia para instalar", async () => {
      ({ app, page } = await start(1, env));
      await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida del primer arranque");
      await page.getByTestId("dual-onboarding-skip").click();
      await expectVisible(page.getByTestId("app-frame"), "la aplicación");
      await openUpdates(page);
      await expectText(page.getByTestId("updates-version"), "0.1.86", "la versión instalada");
      // A manifest changed after signing (another download address) is a failed check, never «al día».
      const feed = path.join(releaseDir, "releases/update/stable.json");
      const signed = fs.readFileSync(feed, "utf8");
      const forged = JSON.parse(signed);
      forged.download_urls = { es: `${server.base}/releases/linux-x86_64/otro.zip` };
      fs.writeFileSync(feed, JSON.stringify(forged, null, 2));
      await page.getByTestId("updates-check").click();
      await expectText(page.getByTestId("updates-check-error"), "No se pudo comprobar si hay actualizaciones", "el motivo del fallo");
      await expectText(page.getByTestId("updates-check-error"), "firma ed25519 del manifest no válida", "la firma rechazada");
      if ((await page.getByText("Vornix está al día").count()) !== 0) throw new Error("un manifest alterado dio «Vornix está al día»");
      fs.writeFileSync(feed, signed);
      await page.getByTestId("updates-check").click();
      await expectText(page.getByTestId("updates-available"), "Novedad de la 0.1.87", "el registro de cambios");
      await expectText(page.getByTestId("updates-plan"), "ahorra", "el plan de descarga con su ahorro");
      server.slow = { suffix: ".bspatch", pieces: 24, pauseMs: 150 };
      await page.getByTestId("updates-download").click();
      await expectText(page.getByTestId("updates-progress"), "MB/s", "el progreso de la descarga");
      await expectVisible(page.getByTestId("updates-restart"), "«Reiniciar para instalar»");
      server.slow = null;
      if (!server.requests.some((r) => r.path.endsWith(".bspatch"))) throw new Error("no se pidió el parche");
      if (server.requests.some((r) => r.path.endsWith(".zip"))) throw new Error("se pidió el paquete completo");
      await page.getByTestId("updates-restart").click();
      await expectCleanExit(app, "«Reiniciar para instalar»");
      await page.close();
    });

    await step("vornix-updater instala 0.1.87", async () => {
      await until("el actualizador termina", () => finishedJournal(dataDir) !== null, INSTALL_PATIENCE_MS);
      const journal = finishedJournal(dataDir);
      if (journal.phase !== "completed") throw new Error(`el actualizador terminó en ${journal.phase}: ${journal.message}`);
      const version = installedVersion(program);
      if (version !== "0.1.87") throw new Error(`el programa instalado dice ${version}`);
    });

    await step("el siguiente arranque es 0.1.87 y lo dice", async () => {
      ({ app, page } = await start(2, env));
      await expectText(page.getByTestId("updates-changelog-dialog"), "Vornix se actualizó a 0.1.87", "el aviso de la actualización");
      await page.getByTestId("updates-changelog-close").click();
      await openUpdates(page);
      await expectText(page.getByTestId("updates-version"), "0.1.87", "la versión instalada");
    });

    await step("un reinicio sin nada que instalar vuelve a ser el mismo proceso con su bloqueo", async () => {
      const pid = app.child.pid;
      await page.evaluate(async () => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
        await new Promise((resolve, reject) => {
          ws.onopen = resolve;
          ws.onerror = () => reject(new Error("no se pudo abrir el WebSocket"));
        });
        // The process execs: the answer is the socket closing.
        const closed = new Promise((resolve) => (ws.onclose = resolve));
        ws.send(JSON.stringify({ id: 1, cmd: "restart_app_cmd", args: {} }));
        await closed;
      });
      let url = null;
      await until("el programa reiniciado anuncia su puente", () => {
        const banners = [...fs.readFileSync(app.logPath, "utf8").matchAll(BANNER)];
        url = banners.length >= 2 ? banners[banners.length - 1][1] : null;
        return url !== null;
      }, 60_000);
      if (app.exitInfo) throw new Error(`el proceso terminó en el reinicio (${JSON.stringify(app.exitInfo)})`);
      const owner = fs.readFileSync(lockFile, "utf8").trim();
      if (owner !== String(pid)) throw new Error(`el bloqueo nombra ${owner}, el proceso es ${pid}`);
      // flock(1) opens the file anew: it must find the lock held.
      const probe = spawnSync("flock", ["-n", lockFile, "true"]);
      if (probe.status !== 1) throw new Error(`el bloqueo de instancia única quedó libre (flock ${probe.status})`);
      page = await page.context().newPage();
      await page.goto(url);
      await expectVisible(page.getByTestId("app-frame"), "la aplicación tras el reinicio");
      await openUpdates(page);
      await expectText(page.getByTestId("updates-version"), "0.1.87", "la versión tras el reinicio");
    });

    await step("un paquete 0.1.88 cortado a medias se reanuda y se entrega al actualizador", async () => {
      const pkgDir = path.join(work, "broken");
      fs.mkdirSync(pkgDir);
      // Its program fails the updater's start check; stored padding keeps the package past the size test.
      fs.writeFileSync(path.join(pkgDir, "vornix"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
      fs.writeFileSync(path.join(pkgDir, "share.dat"), randomBytes(700_000));
      const pkg = path.join(releaseDir, "releases/linux-x86_64/vornix-0.1.88.zip");
      run("zip", ["-q", "-X", "-0", pkg, "vornix", "share.dat"], { cwd: pkgDir });
      publish(tools, releaseDir, server.key, {
        version: "0.1.88",
        channel: "stable",
        critical: true,
        size_mb: mib(pkg),
        release_date: "2026-12-18",
        notes: ["Versión rota a propósito"],
        download_url: `${server.base}/releases/linux-x86_64/vornix-0.1.88.zip`,
        sha256: sha256(pkg),
      });
      server.cut = { suffix: ".zip", after: 300_000 };
      await page.getByTestId("updates-check").click();
      await expectText(page.getByTestId("updates-available"), "Versión rota a propósito", "la versión 0.1.88");
      await page.getByTestId("updates-download").click();
      await expectText(page.getByTestId("notice-area"), "No se pudo descargar la actualización", "el aviso del corte");
      await page.getByTestId("updates-download").click();
      await expectVisible(page.getByTestId("updates-restart"), "«Reiniciar para instalar» tras reanudar");
      const zips = server.requests.filter((r) => r.path.endsWith(".zip"));
      if (zips.length !== 2 || zips[0].range !== null || zips[1].range !== "bytes=300000-")
        throw new Error(`peticiones del paquete: ${JSON.stringify(zips)}`);
      await page.getByTestId("updates-restart").click();
      await expectCleanExit(app, "«Reiniciar para instalar» 0.1.88");
      await page.close();
    });

    await step("la 0.1.88 no supera su comprobación y se vuelve a 0.1.87", async () => {
      // The flags are the failed install's last write, after the program was put back.
      const flag = path.join(dataDir, "safe-mode.flag");
      await until("el actualizador deja safe-mode.flag", () => {
        const journal = finishedJournal(dataDir);
        return fs.existsSync(flag) || (journal?.version === "0.1.88" && journal.phase === "completed");
      }, INSTALL_PATIENCE_MS);
      const journal = finishedJournal(dataDir);
      if (journal?.version !== "0.1.88" || journal.phase === "completed") throw new Error(`diario del actualizador: ${JSON.stringify(journal)}`);
      const version = installedVersion(program);
      if (version !== "0.1.87") throw new Error(`tras la vuelta atrás el programa dice ${version}`);
    });

    await step("el siguiente arranque muestra la vista de recuperación", async () => {
      ({ app, page } = await start(3, env));
      await expectVisible(page.getByTestId("safe-mode"), "la vista del modo seguro");
      await expectText(page.getByTestId("safe-mode"), "Falló", "la instalación fallida");
      await expectVisible(page.getByTestId("safe-mode-updater"), "la última fase del actualizador");
      await page.getByTestId("safe-mode-exit").click();
      await expectCleanExit(app, "«Cerrar Vornix»");
    });
  } finally {
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
