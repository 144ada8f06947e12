// The real window through its WebDriver: a first run past the welcome, a folder imported by typing its path in
// «Importar» (two tracks made by ffmpeg reach the list), then every entry of the side bar opens its view, with
// its title, without the error a failed page shows and without an error thrown by the page.

import fs from "node:fs";
import path from "node:path";
import { runProgram } from "./harness.mjs";
import { runWindowScenario, until } from "./window_driver.mjs";

const TRACKS = [
  { title: "Faro", hz: 440 },
  { title: "Bruma", hz: 550 },
];

runWindowScenario(async ({ home, step, startWindow }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  let win = null;

  await step("dos pistas hechas por ffmpeg en la carpeta de música", async () => {
    fs.mkdirSync(folder, { recursive: true });
    for (const t of TRACKS)
      await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        `sine=frequency=${t.hz}:duration=4`, "-c:a", "flac", "-metadata", `title=${t.title}`, "-metadata", "artist=Costa Norte",
        "-metadata", "album=Luces", path.join(folder, `${t.title}.flac`)]);
  });

  await step("primera ejecución en la ventana: la bienvenida, «Ahora no»", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
  });

  await step("«Importar»: la ruta escrita a mano importa las dos pistas, que llegan a la lista", async () => {
    await win.click("nav-biblioteca");
    await win.click('css:[data-testid="library-tab"] label:has(input[value="importar"])');
    await win.type('css:input[aria-label="Ruta de la carpeta"]', folder);
    await win.click(() => win.button("Importar", "page-biblioteca"));
    await win.seen("import-summary");
    await win.expectText("import-summary", "2 añadidas");
    await win.click('css:[data-testid="library-tab"] label:has(input[value="pistas"])');
    await win.expectText("track-count", "2 pistas");
    for (const t of TRACKS) await win.row("track-list", t.title);
  });

  await step("cada entrada de la barra lateral abre su vista sin error", async () => {
    const ids = await win.script(
      'return [...document.querySelectorAll(".sidebar [data-testid^=\\"nav-\\"]")].map((b) => [b.dataset.testid.slice(4), b.textContent.trim()])',
    );
    if (ids.length < 10) throw new Error(`la barra lateral tiene ${ids.length} entradas`);
    for (const [id, label] of ids) {
      await win.click(`nav-${id}`);
      await win.seen(`page-${id}`);
      await win.expectText("page-title", label);
      // Its code has arrived (no loading state in its place) and it did not fail.
      const state = await until(`la vista «${label}» cargada`, () =>
        win.script(`
          const main = document.querySelector('[data-testid="page-${id}"]');
          const first = main && main.firstElementChild;
          if (!first || (first.matches(".state") && first.getAttribute("role") === "status")) return null;
          const failed = main.querySelector(":scope > .state-error .state-title");
          return { failed: failed ? failed.textContent + ": " + main.querySelector(".state-detail")?.textContent : "" };
        `),
      );
      if (state.failed) throw new Error(`la vista «${label}» falló: ${state.failed}`);
      const errors = await win.pageErrors();
      if (errors.length > 0) throw new Error(`la vista «${label}» lanzó errores:\n${errors.join("\n")}`);
    }
    await win.shot("window-views-last.png");
  });

  await step("salir desde la página: el programa termina", async () => {
    await win.quit();
  });
});
