// End-to-end test: the performance page through the real program's test bridge. The shown profile
// follows a replaced rules file after "Recargar reglas"; a main-thread recovery shows in the state with
// a lower tier; a playing track takes the player's accent from its cover, whose palette the page measures
// and stores; a start whose boot-tier cache says eco gives the page root the eco classes.
//
//   node performance.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectText, expectVisible, invokeDirect, runProgram, runScenario, until } from "./harness.mjs";
import { expectTrackCount, makeTracks, selectTrack } from "./steps.mjs";

const RULES = JSON.stringify({
  profiles: {
    Sereno: {
      max_cache_items: 3000,
      disable_blur: true,
      disable_shadows: false,
      fps_limit: 50,
      library_overscan: 7,
      library_preload_rows: 14,
      animation_rate: 0.7,
      audio_priority_boost: false,
      idle_precompute: true,
    },
  },
  resolution_order: ["Sereno"],
  triggers: { Sereno: { default: true } },
});

runScenario(async ({ home, step, start }) => {
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  let app;
  let page;

  await step("la página muestra el estado; recargar reglas cambia el perfil", async () => {
    ({ app, page } = await start(1));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida del primer arranque");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await page.getByTestId("nav-rendimiento").click();
    await expectVisible(page.getByTestId("optimizer-state"), "el estado del optimizador");
    if (!fs.existsSync(path.join(dataDir, "optimizations.json"))) throw new Error("no se escribió optimizations.json");
    fs.writeFileSync(path.join(dataDir, "optimizations.json"), RULES);
    await page.getByTestId("reload-rules").click();
    await expectText(page.getByTestId("optimizer-state"), "Sereno", "el perfil de las reglas nuevas");
  });

  await step("la pista que suena da su color de portada al reproductor, y su paleta queda guardada", async () => {
    // Inside the music folder: a folder elsewhere is imported only once the user chooses it in the dialog.
    const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Portadas");
    await makeTracks(folder, [{ title: "Azur", hz: 330 }, { title: "Bruma", hz: 440 }], { artist: "Mar Claro", album: "Orilla" });
    await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x2060c0:s=96x96",
      "-frames:v", "1", path.join(folder, "cover.jpg")]);
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-biblioteca").click();
    await expectTrackCount(page, 2);
    await selectTrack(page, "Azur");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(page.getByTestId("player-bar").getByTestId("player-title"), "Azur", "«Azur» en la barra");
    await until("la paleta medida en la página, guardada", async () => {
      const { track_id: trackId } = await invokeDirect(page, "get_playback_state", {});
      if (!trackId) return false;
      const row = await invokeDirect(page, "get_track_precompute_cmd", { trackId });
      return row?.cover_palette?.[0] === "#2060c0";
    });
    const accent = () =>
      page.evaluate(() => ({
        root: getComputedStyle(document.documentElement).getPropertyValue("--vornix-now-playing-accent").trim(),
        range: getComputedStyle(document.querySelector(".pl-range")).accentColor,
      }));
    await until("el acento del reproductor es el de la portada", async () => {
      const a = await accent();
      return a.root === "#2060c0" && a.range === "rgb(32, 96, 192)";
    }).catch(async (err) => {
      throw new Error(`${err.message}: ${JSON.stringify(await accent())}`);
    });
    await page.getByTestId("nav-rendimiento").click();
  });

  await step("una recuperación del hilo principal se ve con un nivel más bajo", async () => {
    const before = await invokeDirect(page, "get_optimizer_state_cmd", {});
    await invokeDirect(page, "trigger_main_thread_recovery_cmd", {});
    await expectVisible(page.getByTestId("main-thread-recovery"), "main_thread_recovery en la página");
    const after = await invokeDirect(page, "get_optimizer_state_cmd", {});
    if (!after.main_thread_recovery) throw new Error("el estado no dice main_thread_recovery");
    const order = ["ultra", "balanced", "eco"];
    const boot = order.indexOf(before.tiv_boot_tier);
    if (boot < 2 && order.indexOf(after.tiv_effective_tier) <= boot) throw new Error(`nivel ${after.tiv_effective_tier} con arranque ${before.tiv_boot_tier}`);
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });

  await step("un arranque eco (por el archivo de caché) pone las clases en la raíz", async () => {
    const cacheFile = path.join(dataDir, "tiv-cache.json");
    const cache = JSON.parse(fs.readFileSync(cacheFile, "utf8"));
    cache.boot_tier = "eco";
    fs.writeFileSync(cacheFile, JSON.stringify(cache));
    ({ app, page } = await start(2));
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await until("las clases eco en la raíz", async () =>
      page.evaluate(() => document.documentElement.classList.contains("vornix-tiv-eco") && document.documentElement.dataset.tivBoot === "eco"),
    );
    const state = await invokeDirect(page, "get_optimizer_state_cmd", {});
    if (state.tiv_boot_tier !== "eco" || !state.startup_saver_mode) throw new Error(`arranque ${state.tiv_boot_tier}`);
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
