// Dialogs and notices in the real window when the start picks the low-power tier. A first run is killed with
// SIGKILL once its session has begun; its probe's cache is then set to the eco tier, as a machine with a
// rotational disk, few processors or little memory gets it. The second run takes its stillness (no animations)
// and must still show «Vornix no se cerró correctamente» to a person (laid out, opaque, on top) and take its
// answer; a reload of its page asks nothing again (its own session is no crash); then a refused import's
// notice shows too.

import fs from "node:fs";
import path from "node:path";
import { runWindowScenario, until } from "./window_driver.mjs";

const DATA = "com.lumdo.vornix";

runWindowScenario(async ({ home, step, startWindow }) => {
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, DATA);
  const runtimeFile = path.join(dataDir, "vornix-runtime.json");
  const runtime = () => JSON.parse(fs.readFileSync(runtimeFile, "utf8"));
  let win = null;

  await step("primera ejecución: la bienvenida, la sesión empieza; SIGKILL", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    // The page has begun its session: an end without a clean shutdown from here on is a crash.
    await until("la sesión empezada", () => fs.existsSync(runtimeFile) && runtime().cleanShutdown === false);
    // The run's own session is not offered back to it.
    if ((await win.invoke("get_crash_recovery_cmd")).detected) throw new Error("el programa ofrece recuperar su propia sesión");
    await win.kill("SIGKILL");
  });

  await step("el nivel de arranque queda en eco (la caché de la sonda)", async () => {
    const cacheFile = path.join(dataDir, "tiv-cache.json");
    await until("la caché de la sonda escrita", () => fs.existsSync(cacheFile));
    const cache = JSON.parse(fs.readFileSync(cacheFile, "utf8"));
    cache.boot_tier = "eco";
    fs.writeFileSync(cacheFile, JSON.stringify(cache));
  });

  await step("segunda ejecución, quieta: el aviso de cierre incorrecto se ve y responde", async () => {
    win = await startWindow();
    await until("la raíz sin animaciones (arranque eco)", () =>
      win.script('return document.documentElement.classList.contains("vornix-opt-no-animations")'),
    );
    const status = await win.invoke("get_crash_recovery_cmd");
    if (!status.detected) throw new Error(`el programa no ve el cierre incorrecto: ${JSON.stringify(status)}`);
    const dialog = await win.seen("crash-recovery");
    await win.expectText(dialog, "Vornix no se cerró correctamente");
    await win.shot("window-dialogs-crash.png");
    await win.click("crash-recovery-dismiss");
    await until("el aviso se cierra", async () => (await win.findAll("crash-recovery")).length === 0);
  });

  await step("la página se recarga: no vuelve a preguntar por un cierre que ya no lo es", async () => {
    await until("la sesión de esta ejecución empezada", () => runtime().cleanShutdown === false);
    const before = runtime().lastStartedAt;
    await win.cmd("POST", "/refresh", {});
    await win.seen("app-frame");
    // The reloaded page begins its session (stamping a new start) only once it was told there is nothing to recover.
    await until("la página recargada empieza su sesión", () => runtime().lastStartedAt !== before);
    if ((await win.findAll("crash-recovery")).length !== 0) throw new Error("la recarga muestra «Vornix no se cerró correctamente»");
  });

  await step("una importación rechazada avisa, y el aviso se ve", async () => {
    await win.click("nav-biblioteca");
    await win.click('css:[data-testid="library-tab"] label:has(input[value="importar"])');
    await win.type('css:input[aria-label="Ruta de la carpeta"]', path.join(home.home, "no-existe"));
    await win.click(() => win.button("Importar", "page-biblioteca"));
    await win.seen("notice-error");
    await win.expectText("notice-error", "No se pudo importar la carpeta");
    await win.shot("window-dialogs-notice.png");
  });

  await step("salir desde la página: el programa termina", async () => {
    await win.quit();
  });
});
