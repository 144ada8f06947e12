// End-to-end check of the player's sound layer in a real browser: the page's processing chain (the front-end's
// own module, bundled for this run) plays an Ogg file of the library that the test bridge serves in byte ranges
// from the page's own origin. The element joins the chain, its sound reaches the output (measured behind the
// master gain), the route decision sends the .ogg to the web view once the listener turned the engine off (by
// default the engine plays it, the equaliser applied there), and a source of another origin is refused.
//
//   node sound.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { invokeDirect, runProgram, runScenario, until } from "./harness.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FRONTEND = path.resolve(HERE, "../../frontend");
const SOUND = path.join(FRONTEND, "src/features/player/sound");

/** The sound modules as one browser script that defines `VornixSound` (the front-end's own esbuild). */
function bundleSound() {
  const esbuild = path.join(FRONTEND, "node_modules/.bin/esbuild");
  if (!fs.existsSync(esbuild)) throw new Error(`falta ${esbuild}: la compilación del front-end instala sus paquetes`);
  const entry = ['export * from "./chain";', 'export * from "./profile";', 'export * from "./playback";', 'export * from "./gain";', 'export { DEFAULT_SOUND_SETTINGS } from "./settings";'].join("\n");
  const r = spawnSync(esbuild, ["--bundle", "--format=iife", "--global-name=VornixSound", "--platform=browser", "--target=es2022", "--loader=ts", "--sourcefile=sound-entry.ts", "--define:process.env.NODE_ENV=\"production\""], {
    input: entry,
    cwd: SOUND, // the entry's imports are read from here
    encoding: "utf8",
    maxBuffer: 16 << 20,
  });
  if (r.status !== 0) throw new Error(`esbuild falló: ${r.stderr}`);
  return r.stdout;
}

runScenario(async ({ step, start, home }) => {
  // The program's music folder inside the home's music folder.
  const music = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix");
  fs.mkdirSync(music, { recursive: true });
  const script = bundleSound();
  let page;
  let track;

  await step("una pista .ogg hecha por ffmpeg, importada", async () => {
    await runProgram("ffmpeg", [
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20",
      "-c:a", "libvorbis", "-q:a", "4",
      "-metadata", "title=Tono", "-metadata", "artist=Prueba", "-metadata", "album=Sonido",
      path.join(music, "Tono.ogg"),
    ]);
    ({ page } = await start(1));
    const root = await invokeDirect(page, "get_music_root", {});
    if (path.resolve(root) !== music) throw new Error(`la carpeta de música es ${root}`);
    await invokeDirect(page, "scan_library_cmd", {});
    await until("la pista importada", async () => {
      const tracks = (await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 10 })).tracks;
      track = tracks.find((t) => t.file_path.endsWith("Tono.ogg"));
      return !!track;
    });
  });

  await step("la cadena de la página reproduce la pista con el ecualizador", async () => {
    await page.evaluate(script);
    // The audio system starts only after a gesture, as in the window.
    await page.mouse.click(2, 2);
    const result = await page.evaluate(async (track) => {
      const S = window.VornixSound;
      const ctx = new AudioContext();
      // What reaches the output, measured behind the chain's master gain.
      const tap = ctx.createAnalyser();
      tap.fftSize = 2048;
      tap.connect(ctx.destination);
      Object.defineProperty(ctx, "destination", { value: tap });
      const chain = new S.SoundChain({ createContext: () => ctx, pageUrl: () => location.href });

      const settings = { ...S.DEFAULT_SOUND_SETTINGS, oxeEnabled: false, eqEnabled: true, eqGains: [...S.eqPreset("rock").gains] };
      const plan = S.planTrackSound(track, settings);
      const onEngine = S.planTrackSound(track, { ...settings, oxeEnabled: true }).route;
      const el = new Audio();
      S.prepareElement(el);
      el.src = `/vornix-asset/${encodeURIComponent(track.file_path)}`;
      document.body.append(el);
      await el.play();
      const taken = await chain.route(el, plan.profile, S.webGain(track, settings, plan.profile));
      await chain.ensureRunning();
      const samples = new Float32Array(tap.fftSize);
      let peak = 0;
      for (let i = 0; i < 50 && (peak < 0.05 || el.currentTime < 0.5); i++) {
        await new Promise((r) => setTimeout(r, 100));
        tap.getFloatTimeDomainData(samples);
        for (const v of samples) peak = Math.max(peak, Math.abs(v));
      }

      let refused = "";
      const foreign = new Audio();
      foreign.preload = "none"; // judged by its address, never fetched
      foreign.src = "http://127.0.0.1:9/otra.ogg";
      try {
        await chain.attach(foreign);
      } catch (err) {
        refused = err.message;
      }
      el.pause();
      return { route: plan.route, onEngine, taken, peak, position: el.currentTime, state: ctx.state, refused, latency: chain.outputLatency() };
    }, track);

    // The engine reads Ogg and plays it, equaliser and all; with the engine off the page's own audio plays it through the chain.
    if (result.onEngine.engine !== "oxe" || result.onEngine.eqPath !== "oxe-dsp") throw new Error(`ruta con el motor: ${JSON.stringify(result.onEngine)}`);
    if (result.route.engine !== "html" || result.route.reason !== "oxe_disabled" || result.route.eqPath !== "webaudio")
      throw new Error(`ruta inesperada: ${JSON.stringify(result.route)}`);
    if (result.taken !== "chain") throw new Error(`el elemento no pasó por la cadena (${result.taken})`);
    if (result.state !== "running") throw new Error(`el sistema de audio quedó «${result.state}»`);
    if (!(result.position >= 0.5)) throw new Error(`la pista no avanzó (${result.position} s)`);
    if (!(result.peak > 0.05)) throw new Error(`no llega sonido a la salida (pico ${result.peak})`);
    if (result.refused !== "El EQ requiere recargar la pista (formato incompatible con Web Audio)")
      throw new Error(`una fuente de otro origen no se rechazó: «${result.refused}»`);
  });
});
