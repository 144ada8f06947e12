// What the listening brain learns from the player, end to end in headless Chromium through the test bridge,
// on an album made by ffmpeg with track numbers: the album plays in its own order, three tracks skipped
// early and one seek out of the opening reach the brain's counters, the often-skipped suggestion then
// appears, a kept crate loads into the player, and the smart shuffle's switch decides what "Apartar género"
// promises. An engine that stops by itself mid-track shows as stopped in the bar, and nothing is counted
// or played on. The run without a window does not count itself the program in front. Screenshots of the new
// controls go to the artifacts folder.

import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { expectText, invokeDirect, openTab, runProgram, selectTrack, until, useNativeEngine } from "./steps.mjs";

const ARTIST = "Costa Sur";
const ALBUM = "Mareas";
// Numbered as the record has them; their titles sort in another order (Cinco, Cuatro, Dos, Seis, Tres, Uno).
const TRACKS = ["Uno", "Dos", "Tres", "Cuatro", "Cinco", "Seis"].map((title, i) => ({ title, n: i + 1, hz: 330 + 110 * i }));
const SECS = 45;

async function makeAlbum(folder) {
  fs.mkdirSync(folder, { recursive: true });
  await Promise.all(
    TRACKS.map((t) =>
      runProgram("ffmpeg", [
        "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", `sine=frequency=${t.hz}:duration=${SECS}`, "-c:a", "flac",
        "-metadata", `title=${t.title}`, "-metadata", `artist=${ARTIST}`, "-metadata", `album=${ALBUM}`,
        "-metadata", `track=${t.n}/${TRACKS.length}`, "-metadata", "disc=1/1", "-metadata", "genre=Ambient",
        path.join(folder, `${String(t.n).padStart(2, "0")} ${t.title}.flac`),
      ]),
    ),
  );
}

/** One run of the sqlite3 program on the brain's file (it waits for the program's own writes); its rows as "a|b" lines. */
function brainRows(dataDir, sql) {
  return new Promise((resolve, reject) => {
    execFile("sqlite3", ["-cmd", ".timeout 15000", path.join(dataDir, "vornix-brain.db"), sql], (err, stdout, stderr) => {
      if (err) reject(new Error(`sqlite3: ${stderr || err.message}`));
      else resolve(stdout.trim().split("\n").filter(Boolean));
    });
  });
}

runScenario(async ({ opts, home, step, start }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Album");
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  const shot = (name) => path.join(opts.artifacts, name);
  let app = null;
  let page = null;
  let ids = {};
  const bar = () => page.getByTestId("player-bar");
  const title = () => bar().getByTestId("player-title");
  const transport = () => invokeDirect(page, "get_playback_transport_cmd", {});
  const next = async (to) => {
    await bar().getByRole("button", { name: "Siguiente" }).click();
    await expectText(title(), to, `«${to}» tras «Siguiente»`);
  };

  await step(`un álbum de ${TRACKS.length} pistas numeradas hecho por ffmpeg; un dispositivo ALSA que descarta`, async () => {
    await makeAlbum(folder);
    writePipeSoundDevice(home.home, "ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f null -");
  });

  await step("arranque sin ventana: no se cuenta como el programa de delante", async () => {
    ({ app, page } = await start(1));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    let state = null;
    await until("el estado del optimizador", async () => {
      state = await invokeDirect(page, "get_optimizer_state_cmd", {}).catch(() => null);
      return state !== null;
    });
    if (state.vornix_foreground !== false) throw new Error(`vornix_foreground es ${state.vornix_foreground} sin ventana`);
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
  });

  await step("importar; el motor nativo; el cerebro ya sabe de tres saltos en cuatro pistas y de cuatro en «Cinco»", async () => {
    await useNativeEngine(page);
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    const album = await invokeDirect(page, "get_tracks_by_album", { artist: ARTIST, album: ALBUM });
    ids = Object.fromEntries(album.map((t) => [t.title, t.id]));
    if (Object.keys(ids).length !== TRACKS.length) throw new Error(`el álbum tiene ${album.length} pistas`);
    // The brain hears nothing before its processor starts, seconds after launch: a probe event says when it listens.
    const probe = { kind: "skip", track_id: "sonda", artist: "", album: "", position_secs: 1, duration_secs: null };
    await until("el cerebro escucha", async () => {
      await invokeDirect(page, "emit_brain_event_cmd", { event: probe });
      return (await brainRows(dataDir, "SELECT COUNT(*) FROM skip_events WHERE track_id = 'sonda'").catch(() => ["0"]))[0] !== "0";
    }, 60_000);
    const seeded = [["Uno", 3], ["Dos", 3], ["Tres", 3], ["Cuatro", 3], ["Cinco", 4]]
      .map(([t, n]) => `('${ids[t]}', '${ARTIST}::${ALBUM}', 3.0, ${n}, 3.0, ${n})`)
      .join(", ");
    await brainRows(
      dataDir,
      `INSERT INTO skip_events (track_id, album_key, skip_offset_secs, times_skipped, avg_skip_time, early_skip_count) VALUES ${seeded};`,
    );
    await invokeDirect(page, "run_auto_crates_pass_cmd", {});
    const before = await invokeDirect(page, "list_suggested_smart_crates_cmd", {});
    if (before.some((s) => s.id === "suggested:hygiene_skips")) throw new Error("«Saltos frecuentes» antes de saltar nada");
  });

  await step("«Uno» desde su panel: la cola es el álbum en su orden (1 … 6), no por título", async () => {
    await page.getByTestId("nav-biblioteca").click();
    await selectTrack(page, "Uno");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(title(), "Uno", "«Uno» en la barra");
    await until("el motor suena", async () => (await transport()).playing);
    await bar().getByTestId("player-queue-toggle").click();
    const entries = page.getByTestId("queue-entry");
    await until("seis entradas en la cola", async () => (await entries.count()) === TRACKS.length);
    const texts = await entries.allInnerTexts();
    TRACKS.forEach((t, i) => {
      if (!texts[i]?.includes(t.title)) throw new Error(`la cola es ${JSON.stringify(texts)}`);
    });
    await bar().getByTestId("player-queue-toggle").click();
  });

  await step("saltar tres pistas en sus primeros segundos y mover la cuarta de 0 a 30 s", async () => {
    await next("Dos");
    await next("Tres");
    await next("Cuatro");
    await until("el motor toca «Cuatro»", async () => (await invokeDirect(page, "get_oxe_status_cmd", {})).current_path?.endsWith("Cuatro.flac"));
    await bar().getByRole("slider", { name: "Posición" }).fill("30");
    await until("el motor pasa de 30 s", async () => (await transport()).position_secs >= 29);
  });

  await step("los contadores del cerebro: un salto temprano más en cada una, y las escuchas por álbum y hora", async () => {
    const want = ["Uno", "Dos", "Tres", "Cuatro"].map((t) => `${ids[t]}|4|4`).sort();
    let got = [];
    await until("cuatro saltos en «Uno», «Dos», «Tres» y «Cuatro»", async () => {
      const four = ["Uno", "Dos", "Tres", "Cuatro"].map((t) => `'${ids[t]}'`).join(", ");
      got = (await brainRows(dataDir, `SELECT track_id, times_skipped, early_skip_count FROM skip_events WHERE track_id IN (${four})`)).sort();
      return JSON.stringify(got) === JSON.stringify(want);
    }).catch(() => {
      throw new Error(`skip_events: ${JSON.stringify(got)}`);
    });
    // Each event is its own write of the brain, in the order the processor takes them: the skips counted above
    // say nothing of the plays, so those are waited for too.
    let plays;
    await until("cuatro escuchas del álbum", async () => {
      [plays] = await brainRows(dataDir, `SELECT total_plays FROM album_skip_stats WHERE album_key = '${ARTIST}::${ALBUM}'`);
      return Number(plays) >= 4;
    }).catch(() => {
      throw new Error(`el álbum cuenta ${plays} escuchas`);
    });
    let weight;
    await until("el patrón de escucha del artista", async () => {
      [weight] = await brainRows(dataDir, `SELECT SUM(weight) FROM listening_patterns WHERE artist = '${ARTIST}' AND genre = 'Ambient'`);
      return Number(weight) >= 4;
    }).catch(() => {
      throw new Error(`el patrón de escucha pesa ${weight}`);
    });
  });

  await step("«Saltos frecuentes» aparece entre las sugerencias; se conserva y se carga en el reproductor", async () => {
    await page.getByTestId("nav-crates").click();
    await page.getByTestId("crate-suggestions-run").click();
    const suggestion = page.locator('[data-testid="crate-suggestion"][data-id="suggested:hygiene_skips"]');
    await expectVisible(suggestion, "la sugerencia «Saltos frecuentes»");
    await expectText(suggestion.locator("strong"), "Saltos frecuentes", "su nombre");
    await expectText(suggestion, "5 pistas", "sus cinco pistas");
    await page.screenshot({ path: shot("sugerencia-saltos.png"), fullPage: true });
    await page.getByTestId("crate-suggestion-keep-suggested:hygiene_skips").click();
    const play = page.getByTestId("crate-play-suggested:hygiene_skips");
    await expectVisible(play, "«Al reproductor» del crate conservado");
    await play.click();
    // The bar shows one of these tracks already: the load shows as the crate's queue, set after the shuffle.
    await expectText(bar().getByTestId("player-queue-toggle"), "Cola (5)", "la cola del crate");
    const often = ["Uno", "Dos", "Tres", "Cuatro", "Cinco"];
    await until("una pista del crate en la barra", async () => often.includes((await title().innerText()).trim()));
    if ((await bar().getByTestId("player-shuffle").getAttribute("aria-pressed")) !== "true") throw new Error("el aleatorio no quedó encendido");
    const hold = bar().getByTestId("player-hold-genre");
    await expectText(hold, "Apartar género (sin efecto)", "«Apartar género» sin el aleatorio inteligente");
    await page.screenshot({ path: shot("crate-en-reproductor.png"), fullPage: true });
  });

  await step("el aleatorio inteligente se enciende en Sonido; «Apartar género» entonces aparta", async () => {
    await page.getByTestId("nav-sonido").click();
    const smart = page.getByTestId("sound-smart-shuffle");
    await smart.click();
    await until("el interruptor encendido", async () => (await smart.getAttribute("aria-checked")) === "true");
    await page.getByTestId("sound-smart-shuffle").scrollIntoViewIfNeeded();
    await page.screenshot({ path: shot("sonido-aleatorio.png"), fullPage: true });
    const hold = bar().getByTestId("player-hold-genre");
    await until("«Apartar género» ya no pide nada", async () => (await hold.getAttribute("data-honoured")) === "true");
    if ((await hold.innerText()).trim() !== "Apartar género") throw new Error(`el botón dice «${await hold.innerText()}»`);
    await hold.click();
    await expectText(bar().getByTestId("player-notice"), "Género actual pausado en la rotación ~30 min", "el aviso de la barra");
    await page.screenshot({ path: shot("barra-genero-apartado.png"), fullPage: true });
  });

  await step("un álbum abierto ofrece «Reproducir» y «Aleatorio»; «Aleatorio» lo toca en otro orden ponderado", async () => {
    await page.getByTestId("nav-biblioteca").click();
    await openTab(page, "albumes");
    await page.getByTestId("albums-grid").getByRole("button", { name: new RegExp(ALBUM) }).click();
    const table = page.getByRole("grid", { name: `Pistas de ${ALBUM}` });
    await expectVisible(table, "las pistas del álbum");
    const numbers = await table.getByTestId("row-track-number").allInnerTexts();
    if (numbers.map((n) => n.trim()).join(" ") !== "1. 2. 3. 4. 5. 6.") throw new Error(`los números son ${JSON.stringify(numbers)}`);
    await page.screenshot({ path: shot("album-controles.png"), fullPage: true });
    await page.getByTestId("detail-shuffle").click();
    await until("la cola del álbum en aleatorio", async () => (await bar().getByTestId("player-queue-toggle").innerText()).includes(`(${TRACKS.length})`));
  });

  await step("el motor se para solo a media pista: la barra lo dice, el tiempo se queda, ni escucha completa ni otra pista", async () => {
    const sessions = async () =>
      (await invokeDirect(page, "get_listen_stats", {})).recent_sessions.filter((s) => s.track_id === ids.Seis);
    await selectTrack(page, "Seis");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(title(), "Seis", "«Seis» en la barra");
    await until("el motor toca «Seis»", async () => (await invokeDirect(page, "get_oxe_status_cmd", {})).current_path?.endsWith("Seis.flac"));
    // Close to its end: a bar that kept counting would finish it and start another within the wait below.
    await bar().getByRole("slider", { name: "Posición" }).fill(String(SECS - 5));
    await until("el motor pasa de 39 s", async () => (await transport()).position_secs >= SECS - 6);
    const completedBefore = (await sessions()).filter((s) => s.completed).length;
    await invokeDirect(page, "oxe_stop_cmd", {}); // from outside: no control of the page was touched
    await expectText(bar().getByTestId("player-error"), "La reproducción se detuvo", "el aviso de la parada");
    await expectVisible(bar().getByRole("button", { name: "Reproducir", exact: true }), "«Reproducir» en la barra");
    const elapsed = (await bar().getByTestId("player-elapsed").innerText()).trim();
    if (!elapsed.startsWith("0:4")) throw new Error(`la barra se quedó en ${elapsed}, no donde se paró`);
    await page.screenshot({ path: shot("motor-parado.png"), fullPage: true });
    await new Promise((resolve) => setTimeout(resolve, 8_000)); // past where the track would have ended
    const now = (await bar().getByTestId("player-elapsed").innerText()).trim();
    if (now !== elapsed) throw new Error(`el tiempo siguió: ${elapsed} → ${now}`);
    if ((await title().innerText()).trim() !== "Seis") throw new Error(`la barra pasó a «${await title().innerText()}»`);
    if ((await transport()).playing) throw new Error("el motor volvió a sonar");
    const after = await sessions();
    if (after.filter((s) => s.completed).length !== completedBefore) throw new Error(`una escucha completa: ${JSON.stringify(after)}`);
    if (!after.some((s) => !s.completed && s.duration_secs >= SECS - 7)) throw new Error(`la escucha no se cerró: ${JSON.stringify(after)}`);
  });

  await step("terminar con SIGTERM", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
