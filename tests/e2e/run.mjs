// End-to-end test: the real application, started without its window, driven through its loopback test
// bridge by headless Chromium. On the first start a user answers the welcome question by choosing
// profiles, creates a PIN-protected profile, enters it, saves a preference, quits; the application
// starts again on the same data folder, does not ask again, and the preference is still there.
//
//   node run.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]
//
// Installs its own dependencies (npm ci) when they are missing or older than package-lock.json.
// Never downloads a browser: Chromium comes from the system.

import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeHome } from "./home.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PROFILE_NAME = "Ana";
const PIN = "4826";
const WRONG_PIN = "1111";
const BANNER = /^vornix-test-bridge (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64})$/;
// Guards against a hung run, not measurements.
const START_PATIENCE_MS = 60_000;
const EXIT_PATIENCE_MS = 30_000;
const ACTION_PATIENCE_MS = 20_000;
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

function ensureDependencies() {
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

function appEnv(home) {
  const env = { ...process.env, HOME: home.home, ...home.dirs, VORNIX_E2E: "1" };
  // Without a display nothing can open a window by mistake.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

class RunningApp {
  constructor(opts, home, run) {
    this.logPath = path.join(opts.artifacts, `app-run${run}.log`);
    this.logFile = fs.openSync(this.logPath, "w");
    this.child = spawn(opts.app, ["--test-bridge", "--no-window"], {
      env: appEnv(home),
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

async function expectVisible(locator, what) {
  try {
    await locator.waitFor({ state: "visible" });
  } catch (err) {
    throw new Error(`no aparece ${what}: ${err.message.split("\n")[0]}`);
  }
}

async function chooseProfilesOnFirstStart(page) {
  const wizard = page.getByTestId("dual-onboarding");
  await expectVisible(wizard, "la bienvenida del primer arranque");
  // The keyboard starts on the first answer; Enter takes it.
  try {
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "dual-onboarding-enable", null, {
      timeout: ACTION_PATIENCE_MS,
    });
  } catch {
    throw new Error("el foco no empieza en «Usar perfiles»");
  }
  await page.keyboard.press("Enter");
  await wizard.waitFor({ state: "detached" });
}

async function createProfileWithPin(page) {
  await expectVisible(page.getByTestId("identity-gate"), "la puerta de perfiles");
  await page.getByTestId("profile-create-open").click();
  const dialog = page.getByTestId("profile-create-dialog");
  await expectVisible(dialog, "el diálogo «Nuevo perfil»");
  await dialog.getByTestId("profile-create-name").fill(PROFILE_NAME);
  await dialog.getByRole("switch", { name: "Proteger con PIN" }).click();
  await dialog.getByTestId("profile-create-pin").fill(PIN);
  await dialog.getByTestId("profile-create-pin-confirm").fill(PIN);
  await dialog.getByTestId("profile-create-eula").check();
  await dialog.getByRole("button", { name: "Crear perfil" }).click();
  await expectVisible(page.getByText(`Perfil «${PROFILE_NAME}» creado.`), "el aviso de perfil creado");
  await dialog.waitFor({ state: "detached" });
}

function profileCard(page) {
  return page.getByRole("button", { name: `Entrar en ${PROFILE_NAME} (protegido con PIN)` });
}

async function enterProfileWithPin(page, { tryWrongPinFirst }) {
  await expectVisible(profileCard(page), `la tarjeta del perfil ${PROFILE_NAME} con candado`);
  await profileCard(page).click();
  const dialog = page.getByTestId("profile-pin-dialog");
  await expectVisible(dialog, "el diálogo del PIN");
  if (tryWrongPinFirst) {
    await dialog.getByTestId("profile-pin-input").fill(WRONG_PIN);
    await dialog.getByRole("button", { name: "Entrar" }).click();
    // Refused either in the dialog itself or by the switch overlay, which leads back to the gate.
    const inDialog = dialog.getByTestId("profile-pin-input-error");
    const inOverlay = page.getByTestId("profile-switch-error");
    await expectVisible(inDialog.or(inOverlay), "el rechazo del PIN equivocado");
    if (await page.getByTestId("app-frame").isVisible()) throw new Error("un PIN equivocado abrió el perfil");
    if (await inOverlay.isVisible()) {
      await page.getByTestId("profile-switch-back").click();
      await expectVisible(profileCard(page), "la puerta de perfiles tras el rechazo");
      await profileCard(page).click();
      await expectVisible(dialog, "el diálogo del PIN otra vez");
    }
  }
  await dialog.getByTestId("profile-pin-input").fill(PIN);
  await dialog.getByRole("button", { name: "Entrar" }).click();
  await expectVisible(page.getByTestId("app-frame"), `la aplicación dentro del perfil ${PROFILE_NAME}`);
}

function densityGroup(page) {
  return page.getByRole("radiogroup", { name: "Densidad de las cuadrículas" });
}

async function openSettings(page) {
  await page.getByTestId("nav-ajustes").click();
  await expectVisible(page.getByTestId("settings-form"), "el formulario de ajustes");
}

async function savePreference(page) {
  await openSettings(page);
  const spacious = densityGroup(page).getByRole("radio", { name: "Amplia" });
  if (await spacious.isChecked()) throw new Error("la densidad «Amplia» ya estaba elegida en un perfil nuevo");
  await densityGroup(page).locator("label", { hasText: "Amplia" }).click();
  if (!(await spacious.isChecked())) throw new Error("la densidad «Amplia» no quedó elegida");
  await page.getByTestId("settings-save").click();
  // Saved: the save bar leaves once nothing is pending.
  await page.waitForFunction(
    () => !document.querySelector('[data-testid="settings-save-bar"]')?.classList.contains("is-visible"),
    null,
    { timeout: ACTION_PATIENCE_MS },
  );
}

async function expectPreferenceKept(page) {
  await openSettings(page);
  const spacious = densityGroup(page).getByRole("radio", { name: "Amplia" });
  if (!(await spacious.isChecked())) {
    const chosen = await densityGroup(page).locator("input:checked").getAttribute("value");
    throw new Error(`la densidad guardada se perdió tras reiniciar (elegida: ${chosen})`);
  }
}

// ---- the run --------------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.artifacts, { recursive: true });
  if (!fs.existsSync(opts.app)) throw new Error(`no existe el programa ${opts.app}`);
  if (!fs.existsSync(opts.chromium)) throw new Error(`no existe Chromium en ${opts.chromium}`);
  ensureDependencies();

  const home = makeHome();
  const problems = [];
  let app = null;
  let browser = null;
  let page = null;
  const step = async (name, fn) => {
    log(name);
    await fn();
  };
  try {
    browser = await openBrowser(opts);

    await step("primer arranque: --test-bridge --no-window", async () => {
      app = new RunningApp(opts, home, 1);
      page = await newPage(browser.context, problems);
      await page.goto(await app.url);
    });
    await step("la bienvenida: elegir «Usar perfiles»", () => chooseProfilesOnFirstStart(page));
    await step(`crear el perfil «${PROFILE_NAME}» con PIN`, () => createProfileWithPin(page));
    await step("entrar en el perfil (un PIN equivocado, luego el bueno)", () =>
      enterProfileWithPin(page, { tryWrongPinFirst: true }),
    );
    await step("guardar la densidad «Amplia» en Ajustes", () => savePreference(page));
    await step("salir con «Salir de Vornix»", async () => {
      await page.getByTestId("settings-exit").click();
      const info = await app.waitExit();
      if (!info) throw new Error("la aplicación no terminó tras «Salir de Vornix»");
      if (info.code !== 0) throw new Error(`la aplicación terminó con ${describeExit(info)}`);
      await page.close();
    });

    await step("segundo arranque sobre la misma carpeta de datos", async () => {
      app = new RunningApp(opts, home, 2);
      page = await newPage(browser.context, problems);
      await page.goto(await app.url);
    });
    await step("sin bienvenida: la puerta de perfiles, y volver a entrar con el PIN", async () => {
      const wizard = page.getByTestId("dual-onboarding");
      const gate = page.getByTestId("identity-gate");
      const frame = page.getByTestId("app-frame");
      await expectVisible(wizard.or(gate).or(frame), "la puerta de perfiles");
      if (await wizard.isVisible()) throw new Error("la bienvenida volvió a aparecer tras reiniciar");
      if (await frame.isVisible()) throw new Error("la aplicación se abrió sin pasar por la puerta de perfiles");
      await enterProfileWithPin(page, { tryWrongPinFirst: false });
      if ((await wizard.count()) > 0) throw new Error("la bienvenida apareció tras entrar en el perfil");
    });
    await step("la preferencia sigue guardada", () => expectPreferenceKept(page));
    await step("terminar con SIGTERM", async () => {
      app.child.kill("SIGTERM");
      const info = await app.waitExit();
      if (!info) throw new Error("la aplicación no terminó con SIGTERM");
      if (info.code !== 0) throw new Error(`la aplicación terminó con ${describeExit(info)}`);
    });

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
    if (app) await app.kill();
    if (browser) {
      await browser.context.close().catch(() => {});
      fs.rmSync(browser.userDataDir, { recursive: true, force: true });
    }
    fs.rmSync(home.home, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`[e2e] FALLÓ: ${err.message}`);
    process.exit(1);
  },
);
