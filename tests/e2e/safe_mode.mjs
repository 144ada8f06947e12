// End-to-end test: a start in safe mode. The data folder holds "safe-mode.flag" as an update that
// failed to start leaves it; the application starts without its library, the page shows the recovery
// view, the user leaves safe mode and quits, and the next start is a normal one.
//
//   node safe_mode.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";

const FLAG_TEXT = "Vornix no pudo arrancar correctamente 2 veces seguidas. Modo seguro activo.";

runScenario(async ({ home, step, start }) => {
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  const flag = path.join(dataDir, "safe-mode.flag");
  const counter = path.join(dataDir, "vornix-updates", "boot_failure_count.json");
  fs.mkdirSync(path.dirname(counter), { recursive: true });
  fs.writeFileSync(flag, FLAG_TEXT);
  fs.writeFileSync(counter, '{\n  "consecutive_failures": 2,\n  "last_failure_at": null\n}');

  let app = null;
  let page = null;
  await step("arranque con safe-mode.flag en la carpeta de datos", async () => {
    ({ app, page } = await start(1));
  });
  await step("la vista de recuperación en lugar de la aplicación", async () => {
    await expectVisible(page.getByTestId("safe-mode"), "la vista del modo seguro");
    if ((await page.getByTestId("app-frame").count()) > 0) throw new Error("la aplicación se abrió en modo seguro");
  });
  await step("«Salir del modo seguro» quita la marca", async () => {
    await page.getByTestId("safe-mode-leave").click();
    await expectVisible(page.getByText("Listo. Cierra Vornix y vuelve a abrirlo para arrancar con normalidad."), "la confirmación");
    if (fs.existsSync(flag)) throw new Error("safe-mode.flag sigue en la carpeta de datos");
    const saved = JSON.parse(fs.readFileSync(counter, "utf8"));
    if (saved.consecutive_failures !== 0) throw new Error(`el contador de arranques fallidos quedó en ${saved.consecutive_failures}`);
  });
  await step("«Cerrar Vornix»", async () => {
    await page.getByTestId("safe-mode-exit").click();
    await expectCleanExit(app, "«Cerrar Vornix»");
    await page.close();
  });
  await step("el siguiente arranque es normal", async () => {
    ({ app, page } = await start(2));
    const normal = page.getByTestId("dual-onboarding").or(page.getByTestId("identity-gate")).or(page.getByTestId("app-frame"));
    await expectVisible(normal.or(page.getByTestId("safe-mode")), "la primera vista");
    if (await page.getByTestId("safe-mode").isVisible()) throw new Error("el modo seguro sigue tras salir de él");
  });
});
