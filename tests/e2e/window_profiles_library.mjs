// The real window through its WebDriver: a library built without profiles (five tracks made by ffmpeg imported in
// «Importar», a playlist and three plays) is still the library after «Mi perfil» › «Activar perfiles» and a restart,
// now the first profile's, and again after the profiles are turned off and the program restarted.

import fs from "node:fs";
import path from "node:path";
import { runProgram } from "./harness.mjs";
import { runWindowScenario } from "./window_driver.mjs";

const TITLES = ["Faro", "Bruma", "Marea", "Niebla", "Ola"];

runWindowScenario(async ({ home, step, startWindow }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  let win = null;

  // What the page's own commands answer about the library the window shows.
  const library = async () => {
    const page = await win.invoke("get_tracks_page", { offset: 0, limit: 50 });
    const playlists = await win.invoke("get_playlists", {});
    const played = await win.invoke("get_recently_played_tracks", { limit: 50 });
    return { tracks: page.total, playlists: playlists.length, played: played.length };
  };
  const expectLibrary = async (when) => {
    const got = await library();
    if (got.tracks !== 5 || got.playlists !== 1 || got.played < 1)
      throw new Error(`${when}: la biblioteca tiene ${JSON.stringify(got)}, no las 5 pistas, la lista y lo escuchado`);
    await win.click("nav-biblioteca");
    await win.click('css:[data-testid="library-tab"] label:has(input[value="pistas"])');
    await win.expectText("track-count", "5 pistas");
  };

  await step("cinco pistas hechas por ffmpeg en la carpeta de música", async () => {
    fs.mkdirSync(folder, { recursive: true });
    for (const [i, title] of TITLES.entries())
      await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        `sine=frequency=${300 + 50 * i}:duration=3`, "-c:a", "flac", "-metadata", `title=${title}`, "-metadata",
        "artist=Costa Norte", "-metadata", "album=Luces", path.join(folder, `${title}.flac`)]);
  });

  await step("sin perfiles: «Continuar sin perfiles», las cinco pistas importadas, una lista y tres escuchas", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    await win.click("nav-biblioteca");
    await win.click('css:[data-testid="library-tab"] label:has(input[value="importar"])');
    await win.type('css:input[aria-label="Ruta de la carpeta"]', folder);
    await win.click(() => win.button("Importar", "page-biblioteca"));
    await win.expectText("import-summary", "5 añadidas");
    const page = await win.invoke("get_tracks_page", { offset: 0, limit: 50 });
    await win.invoke("create_playlist", { input: { name: "Favoritas" } });
    for (const t of page.tracks.slice(0, 3)) await win.invoke("record_play", { trackId: t.id });
    await expectLibrary("antes de los perfiles");
  });

  await step("«Mi perfil» › «Activar perfiles», y se cierra", async () => {
    await win.click("nav-perfil");
    await win.expectText("profiles-mode", "desactivados");
    await win.click("profiles-toggle");
    await win.expectText("profiles-mode", "activados");
    await win.quit();
  });

  await step("tras reiniciar, el primer perfil tiene la biblioteca", async () => {
    win = await startWindow();
    const state = await win.invoke("get_dual_state", {});
    if (!state.dualEnabled) throw new Error("los perfiles no siguen activados");
    if (state.profiles.length !== 1) throw new Error(`hay ${state.profiles.length} perfiles, no el primero con la biblioteca`);
    if (state.needsIdentityGate) {
      await win.seen("identity-gate");
      await win.click(() => win.button(`Entrar en ${state.profiles[0].displayName}`));
    }
    await win.seen("app-frame");
    await expectLibrary("con los perfiles activados");
  });

  await step("perfiles desactivados y otro reinicio: la misma biblioteca", async () => {
    await win.click("nav-perfil");
    await win.click("profiles-toggle");
    await win.expectText("profiles-mode", "desactivados");
    await win.quit();
    win = await startWindow();
    await win.seen("app-frame");
    await expectLibrary("con los perfiles desactivados otra vez");
    await win.quit();
  });
});
