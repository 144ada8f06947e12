// End-to-end test: two starts killed during set-up lead to safe mode. Each killed start leaves its
// start-up beacon; the next start counts it as a failed start, and at two the start runs in safe mode
// with the recovery view. Leaving safe mode and quitting gives a normal start again.
//
//   node update_safe_mode.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the program and kills it as soon as its beacon exists, so set-up never reaches its end.
// A start that finished set-up first (its beacon gone again) is tried once more.
async function killedStart(opts, home, beacon) {
  for (let attempt = 0; attempt < 10; attempt++) {
    const env = { ...process.env, HOME: home.home, ...home.dirs, VORNIX_E2E: "1", VORNIX_TEST_NO_IDLE_CLASS: "1" };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const before = fs.existsSync(beacon) ? fs.readFileSync(beacon, "utf8") : null;
    const child = spawn(opts.app, ["--test-bridge", "--no-window"], { env, cwd: home.home, stdio: "ignore" });
    const exited = new Promise((resolve) => child.on("exit", resolve));
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      const now = fs.existsSync(beacon) ? fs.readFileSync(beacon, "utf8") : null;
      if (now !== null && now !== before && now.includes(`"pid": ${child.pid}`)) break;
      await sleep(1);
    }
    child.kill("SIGKILL");
    await exited;
    if (fs.existsSync(beacon) && fs.readFileSync(beacon, "utf8").includes(`"pid": ${child.pid}`)) return;
  }
  throw new Error("ningún arranque quedó interrumpido durante la preparación");
}

runScenario(async ({ opts, home, step, start }) => {
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  const beacon = path.join(dataDir, "session_heartbeat.flag");
  const flag = path.join(dataDir, "safe-mode.flag");
  const counter = path.join(dataDir, "vornix-updates", "boot_failure_count.json");

  await step("primer arranque interrumpido durante la preparación", () => killedStart(opts, home, beacon));
  await step("segundo arranque interrumpido: cuenta el primero", async () => {
    await killedStart(opts, home, beacon);
    const saved = JSON.parse(fs.readFileSync(counter, "utf8"));
    if (saved.consecutive_failures !== 1) throw new Error(`contador de arranques fallidos ${saved.consecutive_failures}, se esperaba 1`);
  });

  let app = null;
  let page = null;
  await step("el tercer arranque cuenta el segundo y entra en modo seguro", async () => {
    ({ app, page } = await start(3));
    await expectVisible(page.getByTestId("safe-mode"), "la vista del modo seguro");
    const text = fs.readFileSync(flag, "utf8");
    if (text !== "Vornix no pudo arrancar correctamente 2 veces seguidas. Modo seguro activo.")
      throw new Error(`safe-mode.flag dice: ${text}`);
    const log = fs.readFileSync(path.join(dataDir, "update-install.log"), "utf8");
    if (!log.includes("Beacon: arranque previo no cerró limpio (fallos consecutivos: 2)")) throw new Error(`registro: ${log}`);
  });
  await step("salir del modo seguro y cerrar", async () => {
    await page.getByTestId("safe-mode-leave").click();
    await expectVisible(page.getByText("Listo. Cierra Vornix y vuelve a abrirlo para arrancar con normalidad."), "la confirmación");
    await page.getByTestId("safe-mode-exit").click();
    await expectCleanExit(app, "«Cerrar Vornix»");
    await page.close();
  });
  await step("el siguiente arranque es normal y termina sin baliza", async () => {
    ({ app, page } = await start(4));
    const normal = page.getByTestId("dual-onboarding").or(page.getByTestId("identity-gate")).or(page.getByTestId("app-frame"));
    await expectVisible(normal.or(page.getByTestId("safe-mode")), "la primera vista");
    if (await page.getByTestId("safe-mode").isVisible()) throw new Error("el modo seguro sigue tras salir de él");
    const saved = JSON.parse(fs.readFileSync(counter, "utf8"));
    if (saved.consecutive_failures !== 0) throw new Error(`contador ${saved.consecutive_failures} tras un arranque sano`);
    if (fs.existsSync(beacon)) throw new Error("la baliza de arranque sigue tras un arranque sano");
  });
});
