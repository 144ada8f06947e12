// The player in the real window under Xvfb: a track left paused by an earlier run comes back in the
// window's player bar; clicks through XTest set the window's own sound settings to play tracks as they are
// (the native engine is on from the start, nothing switches it), then play, pause and resume it. The engine's transport, read through the test bridge
// that runs beside the window, shows each step.
//
// Where to click comes from the same front-end laid out by headless Chromium at the window's size
// (1280×800): the two engines lay the page out alike, and each click lands on an element's centre.
// Runs under xvfb-run; VORNIX_X11_WINDOW names the X11 helper that clicks.

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { centreOf, expectText, invokeDirect, runProgram, selectTrack, until, useNativeEngine, windowDriver } from "./steps.mjs";

const WINDOW = { width: 1280, height: 800 };
const TITLE = "Vornix";
const helper = process.env.VORNIX_X11_WINDOW;


runScenario(async ({ home, step, start }) => {
  if (!helper || !process.env.DISPLAY) throw new Error("hace falta VORNIX_X11_WINDOW y una pantalla X (xvfb-run)");
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const recording = path.join(home.home, "grabacion.raw");
  let app = null;
  let page = null;
  const spots = {};
  let saved = 0;
  const bar = () => page.getByTestId("player-bar");
  const transport = () => invokeDirect(page, "get_playback_transport_cmd", {});
  const engine = () => invokeDirect(page, "get_oxe_status_cmd", {});
  const centre = async (locator, name) => (spots[name] = await centreOf(locator, name));
  // What a click or a scroll changes has been drawn before the next one is aimed.
  const { x11, click: clickAt, changing } = windowDriver(helper, TITLE, path.join(home.home, "antes.rgb"));
  const click = (name) => clickAt(spots[name]);

  await step("una pista hecha por ffmpeg; un dispositivo ALSA que graba lo que suena", async () => {
    fs.mkdirSync(folder, { recursive: true });
    await runProgram("ffmpeg", [
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=40",
      "-c:a", "flac", "-metadata", "title=Faro", "-metadata", "artist=Costa Norte", "-metadata", "album=Luces",
      path.join(folder, "Faro.flac"),
    ]);
    writePipeSoundDevice(home.home, `ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f s16le pipe:1 >> ${recording}`);
  });

  await step("primera ejecución, sin ventana: importar, tocar «Faro», pausar pasados 3 s; medir la página a 1280×800", async () => {
    ({ app, page } = await start(1));
    await page.setViewportSize(WINDOW);
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-biblioteca").click();
    await useNativeEngine(page);
    // The side bar is taller than the window: both engines measure and click it scrolled to its end.
    await page.locator("nav.nav").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await centre(page.locator("nav.nav"), "barra");
    await centre(page.getByTestId("nav-sonido"), "sonido");
    await centre(page.getByTestId("sound-enhance-original"), "original");
    await page.getByTestId("nav-biblioteca").click();
    await selectTrack(page, "Faro");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(bar().getByTestId("player-title"), "Faro", "«Faro» en la barra");
    await until("el motor pasa de 3 s", async () => (await transport()).position_secs >= 3);
    await bar().getByRole("button", { name: "Pausar" }).click();
    await expectVisible(bar().getByRole("button", { name: "Reproducir" }), "«Reproducir» en pausa");
    await centre(bar().getByTestId("player-play-pause"), "reproducir");
    // The page pauses at the position it shows, which may trail the engine's by a moment.
    await until("el estado guardado", async () => {
      const s = await invokeDirect(page, "get_playback_state", {});
      saved = s.position_secs;
      return s.track_id && s.position_secs >= 2 && !s.is_playing;
    });
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
  });

  await step("segunda ejecución, con ventana: la ventana muestra la vista; el puente solo para leer el motor", async () => {
    ({ app, page } = await start(2, {}, { window: true }));
    // The bridge's own page would be a second player: the test keeps only its cookie, on a page that is no app.
    await page.goto(new URL("/sin-pagina", page.url()).href);
    await x11("wait-painted", TITLE, "90");
    await x11("wait-view", TITLE, "90");
    if ((await transport()).playing) throw new Error("suena sin pedirlo");
  });

  let paused = 0;
  await step("en la ventana, sin encender nada: el motor nativo toca; «Reproducir» reanuda «Faro» desde la posición guardada", async () => {
    await changing(() => x11("scroll", TITLE, String(spots["barra"][0]), String(spots["barra"][1]), "60"));
    await changing(() => click("sonido"));
    await changing(() => click("original"));
    await click("reproducir");
    await until("el motor toca «Faro» desde la posición guardada", async () => {
      const t = await transport();
      return t.playing && t.position_secs >= saved;
    });
    const status = await engine();
    if (!status.current_path?.endsWith("Faro.flac")) throw new Error(`el motor toca ${status.current_path}`);
    await x11("shot", TITLE, path.join(app.logPath, "..", "window-playing.png"));
  });

  await step("en la ventana: pausar pasados 5 s; el motor calla", async () => {
    await until("pasados 5 s", async () => (await transport()).position_secs >= 5);
    // The engine has no pause: it stops, and the page keeps the position to play from.
    paused = (await transport()).position_secs;
    await click("reproducir");
    await until("el motor calla", async () => !(await transport()).playing);
  });

  await step("en la ventana: reanudar desde donde quedó", async () => {
    const before = fs.existsSync(recording) ? fs.statSync(recording).size : 0;
    await click("reproducir");
    await until("reanuda desde la pausa", async () => {
      const t = await transport();
      return t.playing && t.position_secs >= paused;
    });
    await until("la grabación crece", async () => fs.existsSync(recording) && fs.statSync(recording).size > before);
  });

  await step("cerrar la ventana como un gestor de ventanas", async () => {
    await x11("close", TITLE);
    await expectCleanExit(app, "el cierre de la ventana");
  });
});
