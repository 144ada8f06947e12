// Files handed to the program, as a file manager's «Abrir con Vornix» hands them (the desktop entry's %U):
// a first start given a file:// URI adds that file to the library; a later start given a path, while the
// first one runs, hands it over and the running program adds it too.

import { spawn } from "node:child_process";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { appEnv, expectVisible, runScenario } from "./harness.mjs";
import { expectText, makeTracks, until } from "./steps.mjs";

const TRACKS = [
  { title: "Marea", hz: 330 },
  { title: "Niebla", hz: 550 },
];

runScenario(async ({ opts, home, step, start }) => {
  // Outside the music folder, where a download or a USB stick leaves them.
  const folder = path.join(home.home, "Descargas");
  const [first, second] = TRACKS.map((t) => path.join(folder, `${t.title}.flac`));
  let page = null;

  await step("un primer arranque con un URI file:// añade ese archivo a la biblioteca", async () => {
    await makeTracks(folder, TRACKS, { artist: "Faro", album: "Costa" });
    // A window of its own (on the test's display): a later start hands over to a program with a window.
    ({ page } = await start(1, {}, { window: true, args: [pathToFileURL(first).href] }));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await page.getByTestId("nav-biblioteca").click();
    await expectText(page.getByTestId("track-count"), "1 pista", "la pista abierta en la biblioteca");
  });

  await step("un arranque posterior con una ruta se la entrega al que ya corre", async () => {
    const later = spawn(opts.app, [second], { env: appEnv(home, {}, true), cwd: home.home, stdio: "ignore" });
    const gone = new Promise((resolve) => later.on("exit", (code) => resolve(code)));
    try {
      await until(
        "la segunda pista en la biblioteca",
        async () => {
          // The library view reads the library again when it is opened.
          await page.getByTestId("nav-inicio").click();
          await page.getByTestId("nav-biblioteca").click();
          await expectText(page.getByTestId("track-count"), "2 pistas", "las dos pistas", 2_000);
          return true;
        },
        60_000,
      );
      // It focused the running window, handed its file over and gave way.
      const code = await Promise.race([gone, new Promise((r) => setTimeout(() => r("still running"), 30_000))]);
      if (code !== 0) throw new Error(`el arranque posterior terminó con ${code}`);
    } finally {
      later.kill("SIGKILL");
    }
  });
});
