// The player end to end, in headless Chromium through the test bridge, on tracks made by ffmpeg: an album
// queue, next and previous, a seek on the native engine, a native crossfade heard in what the sound device
// recorded, a volume change, repeat one, shuffle of two tracks, an .ogg on the native engine, and the
// player kept, paused, across a restart.
//
// The sound device is an ALSA "file" PCM whose bytes go to an ffmpeg that reads them at the speed of sound
// and appends them to a recording; each track is a sine of its own pitch, so the recording tells which
// track sounded when, and a crossfade shows as both pitches at once.

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { expectText, expectTrackCount, invokeDirect, runProgram, selectTrack, until, useNativeEngine } from "./steps.mjs";

const RATE = 48_000;
const TRACKS = [
  { title: "Agua", artist: "Mar Azul", album: "Olas", ext: "flac", secs: 20, hz: 440 },
  { title: "Brisa", artist: "Mar Azul", album: "Olas", ext: "flac", secs: 20, hz: 660 },
  { title: "Calma", artist: "Mar Azul", album: "Olas", ext: "flac", secs: 20, hz: 880 },
  { title: "Par A", artist: "Dúo Sal", album: "Pares", ext: "flac", secs: 20, hz: 330 },
  { title: "Par B", artist: "Dúo Sal", album: "Pares", ext: "flac", secs: 20, hz: 990 },
  { title: "Bruma", artist: "Niebla Sur", album: "Gris", ext: "ogg", secs: 12, hz: 550 },
];
const CROSSFADE_MS = 2000;

async function makeTracks(folder) {
  fs.mkdirSync(folder, { recursive: true });
  await Promise.all(
    TRACKS.map((t, i) =>
      runProgram("ffmpeg", [
        "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `sine=frequency=${t.hz}:duration=${t.secs}`,
        ...(t.ext === "ogg" ? ["-c:a", "libvorbis", "-q:a", "2"] : ["-c:a", "flac"]),
        "-metadata", `title=${t.title}`, "-metadata", `artist=${t.artist}`, "-metadata", `album=${t.album}`,
        "-metadata", `album_artist=${t.artist}`, "-metadata", `track=${(i % 3) + 1}`, "-metadata", "genre=Ambient",
        path.join(folder, `${t.title}.${t.ext}`),
      ]),
    ),
  );
}

function writeRecordingSoundDevice(home, recording) {
  writePipeSoundDevice(home, `ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar ${RATE} -ac 2 -i pipe:0 -f s16le pipe:1 >> ${recording}`);
}

/** Power of one frequency in a block of samples (Goertzel). */
function tonePower(samples, start, n, hz) {
  const k = (2 * Math.PI * hz) / RATE;
  const coeff = 2 * Math.cos(k);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < n; i++) {
    const s0 = samples[start + i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

/** The longest run, in 20 ms blocks, in which both tones sound together (each above a tenth of its loudest). */
function longestOverlapMs(recording, hzA, hzB) {
  const raw = fs.readFileSync(recording);
  const frames = Math.floor(raw.length / 4);
  const left = new Float32Array(frames);
  for (let i = 0; i < frames; i++) left[i] = raw.readInt16LE(i * 4) / 32768;
  const block = RATE / 50;
  const a = [];
  const b = [];
  for (let at = 0; at + block <= frames; at += block) {
    a.push(tonePower(left, at, block, hzA));
    b.push(tonePower(left, at, block, hzB));
  }
  const maxA = Math.max(...a);
  const maxB = Math.max(...b);
  let run = 0;
  let best = 0;
  for (let i = 0; i < a.length; i++) {
    run = a[i] > maxA / 10 && b[i] > maxB / 10 ? run + 1 : 0;
    best = Math.max(best, run);
  }
  return best * 20;
}

runScenario(async ({ home, step, start }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const recording = path.join(home.home, "grabacion.raw");
  let app = null;
  let page = null;
  const bar = () => page.getByTestId("player-bar");
  const title = () => bar().getByTestId("player-title");
  const engine = () => invokeDirect(page, "get_oxe_status_cmd", {});
  const transport = () => invokeDirect(page, "get_playback_transport_cmd", {});
  const playTrack = async (name) => {
    await selectTrack(page, name);
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(title(), name, `«${name}» en la barra`);
  };

  await step(`${TRACKS.length} pistas hechas por ffmpeg; un dispositivo ALSA que graba lo que suena`, async () => {
    await makeTracks(folder);
    writeRecordingSoundDevice(home.home, recording);
  });

  await step("arranque; el motor nativo encendido en los ajustes de sonido; importar la carpeta", async () => {
    ({ app, page } = await start(1));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await useNativeEngine(page, { crossfadeMs: CROSSFADE_MS });
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-biblioteca").click();
    await expectTrackCount(page, TRACKS.length);
  });

  await step("un álbum como cola: «Reproducir» en su primera pista; el motor nativo la toca", async () => {
    await playTrack("Agua");
    const route = bar().getByTestId("player-route");
    if ((await route.getAttribute("data-engine")) !== "oxe") throw new Error(`ruta ${await route.getAttribute("data-reason")}`);
    await until("el motor suena", async () => (await transport()).playing);
    await bar().getByTestId("player-queue-toggle").click();
    const entries = page.getByTestId("queue-entry");
    await until("tres entradas en la cola", async () => (await entries.count()) === 3);
    const texts = await entries.allInnerTexts();
    if (!texts[0].includes("Agua") || !texts[1].includes("Brisa") || !texts[2].includes("Calma"))
      throw new Error(`la cola es ${JSON.stringify(texts)}`);
    if ((await entries.first().getAttribute("aria-current")) !== "true") throw new Error("la primera entrada no es la actual");
  });

  await step("siguiente y anterior", async () => {
    await bar().getByRole("button", { name: "Siguiente" }).click();
    await expectText(title(), "Brisa", "la siguiente");
    await until("el motor toca «Brisa»", async () => (await engine()).current_path?.endsWith("Brisa.flac"));
    await bar().getByRole("button", { name: "Anterior" }).click();
    await expectText(title(), "Agua", "la anterior");
    await until("el motor toca «Agua»", async () => (await engine()).current_path?.endsWith("Agua.flac"));
  });

  await step("buscar una posición", async () => {
    await bar().getByRole("slider", { name: "Posición" }).fill("12");
    await until("el motor pasa de 12 s", async () => (await transport()).position_secs >= 12);
  });

  await step("un fundido cruzado del motor al final de «Agua», oído en la grabación", async () => {
    await expectText(title(), "Brisa", "la pista tras el fundido", 25_000);
    // The recording trails the engine by the device's buffers.
    let overlap = 0;
    await until(
      "las dos pistas suenan juntas medio segundo en la grabación",
      async () => (overlap = longestOverlapMs(recording, 440, 660)) >= 500,
      CROSSFADE_MS + 10_000,
    ).catch(() => {
      throw new Error(`las dos pistas suenan juntas solo ${overlap} ms`);
    });
  });

  // After the crossfade: both tracks of the fade are heard at one volume, so each tone's loudest is its level.
  // The engine's gain is the volume times the track's loudness gain, measured since the import: it follows the volume.
  await step("bajar el volumen", async () => {
    const before = (await engine()).gain_linear;
    await bar().getByRole("slider", { name: "Volumen" }).fill("40");
    await until("la ganancia del motor al 40 % de la de antes", async () => Math.abs((await engine()).gain_linear - (before * 0.4) / 0.85) < 0.02);
  });

  await step("repetir una: la pista vuelve a empezar al acabar", async () => {
    const repeat = bar().getByTestId("player-repeat");
    await repeat.click();
    await repeat.click();
    if ((await repeat.getAttribute("data-repeat")) !== "one") throw new Error("la repetición no es «una»");
    await bar().getByRole("slider", { name: "Posición" }).fill("18");
    await until("el motor pasa de 18 s", async () => (await transport()).position_secs >= 18);
    await until("vuelve a empezar", async () => {
      const t = await transport();
      return t.playing && t.position_secs < 4;
    }, 15_000);
    await expectText(title(), "Brisa", "la misma pista");
    await repeat.click();
    if ((await repeat.getAttribute("data-repeat")) !== "off") throw new Error("la repetición no volvió a «no»");
  });

  await step("aleatorio con dos pistas: alterna", async () => {
    await playTrack("Par A");
    await bar().getByRole("button", { name: "Aleatorio" }).click();
    for (const want of ["Par B", "Par A", "Par B"]) {
      await bar().getByRole("button", { name: "Siguiente" }).click();
      await expectText(title(), want, `«${want}» al pasar`);
    }
    await bar().getByRole("button", { name: "Aleatorio" }).click();
  });

  await step("un .ogg suena en el motor nativo, que lee lo que su decodificador lee", async () => {
    await playTrack("Bruma");
    const route = bar().getByTestId("player-route");
    await until("la ruta del motor", async () => (await route.getAttribute("data-engine")) === "oxe");
    if ((await route.getAttribute("data-reason")) !== "oxe_native") throw new Error(`razón ${await route.getAttribute("data-reason")}`);
    await until("el motor toca «Bruma»", async () => (await engine()).current_path?.endsWith("Bruma.ogg"));
    const slider = bar().getByRole("slider", { name: "Posición" });
    await until("avanza pasados dos segundos", async () => Number(await slider.getAttribute("aria-valuenow")) >= 2);
    if (await bar().getByTestId("player-error").count()) throw new Error(await bar().getByTestId("player-error").innerText());
  });

  await step("pausar «Calma» a los 9 s; tras reiniciar sigue ahí, en pausa, y reanuda desde ese punto", async () => {
    await playTrack("Calma");
    await bar().getByRole("slider", { name: "Posición" }).fill("9");
    await until("el motor pasa de 9 s", async () => (await transport()).position_secs >= 9);
    await bar().getByRole("button", { name: "Pausar" }).click();
    await expectVisible(bar().getByRole("button", { name: "Reproducir" }), "«Reproducir» en pausa");
    await until("el estado guardado", async () => {
      const s = await invokeDirect(page, "get_playback_state", {});
      return s.track_id && s.position_secs >= 9 && !s.is_playing;
    });
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
    ({ app, page } = await start(2));
    await expectVisible(page.getByTestId("app-frame"), "la aplicación tras reiniciar");
    // The bridge's port, and with it the page's storage, is new on every run.
    await useNativeEngine(page, { crossfadeMs: CROSSFADE_MS });
    await expectText(title(), "Calma", "la pista guardada");
    await expectVisible(bar().getByRole("button", { name: "Reproducir" }), "en pausa tras reiniciar");
    const at = Number(await bar().getByRole("slider", { name: "Posición" }).getAttribute("aria-valuenow"));
    if (at < 9 || at > 11) throw new Error(`la posición guardada es ${at}`);
    if ((await transport()).playing) throw new Error("suena sin pedirlo");
    await bar().getByRole("button", { name: "Reproducir" }).click();
    await until("reanuda desde los 9 s", async () => {
      const t = await transport();
      return t.playing && t.position_secs >= 9;
    });
  });

  await step("terminar con SIGTERM", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
