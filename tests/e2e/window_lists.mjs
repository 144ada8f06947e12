// Every kind of list, started in the real window as a person starts it, plays each of its tracks to its end
// on the engine. A fresh home with default settings (the engine on, the 280 ms crossfade on), two albums of
// one artist made by ffmpeg in FLAC, MP3, Opus and Vorbis, each track a tone of its own, and a desktop's sound
// server (PulseAudio's null sink, its monitor recorded). For the album's and the artist's «Reproducir», a
// playlist's, «Aleatorio» in «Pistas», a double click and Enter on a «Pistas» row, a double click on a row
// of an album's own list and a jump in the queue: the tracks heard (the first three of a longer list) each
// sound for their whole length, a track overlaps the next by no more than the crossfade, and the bar's route
// is the engine's. Every kind is played and heard before the scenario fails, so its message lists them all.

import fs from "node:fs";
import path from "node:path";
import { runProgram } from "./harness.mjs";
import { startSoundServer } from "./home.mjs";
import { TRACKS_GRID, detailGrid, framesIn, openDetail, openNewPlaylist, openTracks, readLeft, route, toneRuns, trackRows, xPointer } from "./listen.mjs";
import { log, runWindowScenario, until } from "./window_driver.mjs";

const ARTIST = "Costa Norte";
const ALBUMS = {
  Mareas: [
    { title: "Pleamar", hz: 400, secs: 2.0, codec: ["flac"], ext: "flac" },
    { title: "Bajamar", hz: 600, secs: 2.4, codec: ["libmp3lame", "-b:a", "192k"], ext: "mp3" },
    { title: "Resaca", hz: 800, secs: 1.8, codec: ["libopus", "-b:a", "128k"], ext: "opus" },
  ],
  Faros: [
    { title: "Linterna", hz: 1000, secs: 2.2, codec: ["libvorbis", "-q:a", "5"], ext: "ogg" },
    { title: "Niebla", hz: 1200, secs: 1.6, codec: ["flac"], ext: "flac" },
  ],
};
const TRACKS = Object.values(ALBUMS).flat();
const byTitle = (title) => TRACKS.find((t) => t.title === title);
// ffmpeg's sine is 1/8 loud; a tone counts as heard down to 30 dB under that, so a crossfade's last
// milliseconds still count.
const HEARD = 0.125 / 32;
// What a track may lose at its two edges (the 10 ms blocks that measure it, a codec's first frame), and
// what an overlap may exceed the default crossfade by.
const EDGE_SECS = 0.05;
const CROSSFADE_SECS = 0.28;
// The first three tracks of a longer list are enough.
const HEARD_TRACKS = 3;

runWindowScenario(async ({ home, step, startWindow }) => {
  const recording = path.join(home.home, "grabacion.raw");
  let win = null;
  let sound = null;
  let stopRecording = null;
  let pointer = null;
  const failures = [];

  await step("dos álbumes de un artista, una pista por tono, en FLAC, MP3, Opus y Vorbis; un servidor de sonido que graba", async () => {
    for (const [album, tracks] of Object.entries(ALBUMS)) {
      const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", album);
      fs.mkdirSync(folder, { recursive: true });
      for (const [i, t] of tracks.entries())
        await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          `sine=frequency=${t.hz}:duration=${t.secs}:sample_rate=48000`, "-ac", "2", "-c:a", ...t.codec, "-metadata", `title=${t.title}`,
          "-metadata", `artist=${ARTIST}`, "-metadata", `album=${album}`, "-metadata", `track=${i + 1}`,
          path.join(folder, `${i + 1} ${t.title}.${t.ext}`)]);
    }
    sound = await startSoundServer(home.home, until);
    process.once("exit", () => sound.stop());
    stopRecording = sound.record(recording);
  });

  await step("primera ejecución en la ventana, sin tocar ningún ajuste; los dos álbumes importados", async () => {
    win = await startWindow({ env: { PULSE_SERVER: sound.address } });
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    for (const album of Object.keys(ALBUMS)) {
      const summary = await win.invoke("import_folder_cmd", { folderPath: path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", album) });
      if (summary.added !== ALBUMS[album].length) throw new Error(`${album}: importadas ${JSON.stringify(summary)}`);
    }
    pointer = await xPointer(win);
  });

  const title = () => win.script('return document.querySelector("[data-testid=player-bar] [data-testid=player-title]")?.textContent.trim() ?? null');
  const playing = () => win.script('return document.querySelector("[data-testid=player-bar] [data-testid=player-play-pause]")?.getAttribute("aria-label") === "Pausar"');
  const pause = async () => {
    if (await playing()) await win.click("player-play-pause");
    await until("el reproductor en pausa", async () => !(await playing()));
  };

  // Starts a list with `start` and listens: `expected` are the titles to hear in that order (null: whatever
  // the bar shows, as a shuffled list plays). Stops after HEARD_TRACKS tracks or at the list's end.
  const listen = async (kind, start, expected) => {
    await step(`${kind}: cada pista se oye entera, por el motor`, async () => {
      await pause();
      await until("la grabación calla", () => {
        const tail = readLeft(recording, Math.max(0, framesIn(recording) - 4800));
        return tail.length === 4800 && tail.every((x) => Math.abs(x) < 1e-4);
      }, 30_000);
      const from = framesIn(recording);
      await start();
      const list = typeof expected === "function" ? expected() : expected;
      const wanted = list ? list.slice(0, HEARD_TRACKS) : null;
      const titles = [];
      const routes = new Set();
      let started = false;
      const patience = (TRACKS.reduce((s, t) => s + t.secs, 0) + 10) * 1000;
      await until(`«${kind}» suena`, async () => {
        const [t, p, r] = [await title(), await playing(), await route(win)];
        if (p) {
          started = true;
          if (r) routes.add(r);
          if (t && titles.at(-1) !== t) titles.push(t);
        }
        return started && (!p || titles.length > HEARD_TRACKS);
      }, patience).catch(() => {});
      // The last track heard fades out after the next one is named.
      await new Promise((r) => setTimeout(r, 600));
      await pause();
      await new Promise((r) => setTimeout(r, 400));
      const heard = readLeft(recording, from);
      const names = wanted ?? titles.slice(0, HEARD_TRACKS);
      const problems = [];
      if (!started) problems.push("no llegó a sonar");
      if (routes.size !== 1 || !routes.has("oxe")) problems.push(`ruta ${[...routes].join("+") || "ninguna"}, no «oxe»`);
      if (wanted && JSON.stringify(titles.slice(0, wanted.length)) !== JSON.stringify(wanted))
        problems.push(`la barra mostró ${titles.join(", ") || "nada"}, se esperaba ${wanted.join(", ")}`);
      let before = null;
      const spans = [];
      for (const name of names) {
        const t = byTitle(name);
        if (!t) {
          problems.push(`«${name}» no es una pista del repertorio`);
          continue;
        }
        const runs = toneRuns(heard, t.hz, HEARD);
        const whole = runs.reduce((best, r) => (!best || r.end - r.start > best.end - best.start ? r : best), null);
        const secs = whole ? whole.end - whole.start : 0;
        spans.push(`${name} ${secs.toFixed(2)}/${t.secs.toFixed(2)} s${whole ? ` @${whole.start.toFixed(2)}` : ""}`);
        if (secs < t.secs - EDGE_SECS) problems.push(`«${name}» se oye ${secs.toFixed(2)} s de ${t.secs} s${runs.length > 1 ? ` en ${runs.length} trozos` : ""}`);
        if (whole && before && whole.start < before.end - CROSSFADE_SECS - EDGE_SECS)
          problems.push(`«${name}» empieza ${(before.end - whole.start).toFixed(2)} s antes de que acabe la anterior`);
        if (whole) before = whole;
      }
      // Every tone heard for more than a moment, in time order: what played, whatever was expected.
      const all = TRACKS.flatMap((t) => toneRuns(heard, t.hz, HEARD).filter((r) => r.end - r.start > 0.1).map((r) => ({ ...r, title: t.title })));
      const order = all.sort((a, b) => a.start - b.start).map((r) => `${r.title} ${r.start.toFixed(2)}–${r.end.toFixed(2)}`);
      log(`${kind}: ${spans.join("; ")}; ruta ${[...routes].join("+")}; barra ${titles.join(", ")}; oído ${order.join(", ")}`);
      if (problems.length > 0) failures.push(`${kind}: ${problems.join("; ")}`);
    });
  };

  const mareas = ALBUMS.Mareas.map((t) => t.title);
  await listen("«Reproducir» del álbum", async () => {
    await openDetail(win, "album", "Mareas");
    await win.click("detail-play");
  }, mareas);

  let artistOrder = null;
  await listen("«Reproducir» del artista", async () => {
    await openDetail(win, "artist", ARTIST);
    artistOrder = await until("las pistas del artista", async () => {
      const rows = await trackRows(win, detailGrid(ARTIST));
      return rows.length === TRACKS.length ? rows.map((r) => r.title) : null;
    });
    await win.click("detail-play");
  }, () => artistOrder);

  const playlist = ["Linterna", "Bajamar", "Niebla"];
  await listen("«Reproducir» de una lista", async () => {
    const all = await win.invoke("get_tracks_by_artist", { artist: ARTIST });
    await openNewPlaylist(win, "Viaje", playlist.map((name) => all.find((t) => t.title === name).id));
    await win.click("playlist-play");
  }, playlist);

  await listen("«Aleatorio» en «Pistas»", async () => {
    await openTracks(win, "", TRACKS.length);
    await win.click("tracks-shuffle");
  }, null);
  // «Aleatorio» leaves the player's shuffle on; a person turns it off to hear the next lists in their order.
  await step("«Aleatorio» de la barra, apagado", async () => {
    await win.find("css:[data-testid=player-shuffle][aria-pressed=true]");
    await win.click("player-shuffle");
    await win.find("css:[data-testid=player-shuffle][aria-pressed=false]");
  });

  // A row of «Pistas» plays its track, and its album from there on becomes the queue.
  const albumFrom = (name) => {
    const album = Object.values(ALBUMS).find((tracks) => tracks.some((t) => t.title === name));
    return album.slice(album.findIndex((t) => t.title === name)).map((t) => t.title);
  };
  const tracksRow = async (name) => {
    await openTracks(win, "", TRACKS.length);
    return (await trackRows(win, TRACKS_GRID)).find((r) => r.title === name).el;
  };
  await listen("doble clic en una fila de «Pistas»", async () => {
    await pointer.doubleClick(await tracksRow("Bajamar"));
  }, albumFrom("Bajamar"));

  await listen("Enter en una fila de «Pistas»", async () => {
    const row = await tracksRow("Linterna");
    await pointer.click(row);
    await until("la fila elegida", () => win.script('return arguments[0].getAttribute("aria-selected") === "true"', row), 5_000).catch(() => {});
    pointer.key("Return");
  }, albumFrom("Linterna"));

  await listen("doble clic en la segunda fila de un álbum", async () => {
    await openDetail(win, "album", "Mareas");
    const rows = await until("las pistas del álbum", async () => {
      const r = await trackRows(win, detailGrid("Mareas"));
      return r.length === mareas.length ? r : null;
    });
    await pointer.doubleClick(rows[1].el);
  }, mareas.slice(1));

  await listen("un salto en la cola", async () => {
    await openDetail(win, "album", "Mareas");
    await win.click("detail-play");
    await win.expectText("player-title", mareas[0]);
    await win.click("player-play-pause");
    await until("en pausa", async () => !(await playing()));
    if ((await win.findAll("queue-list")).length === 0) await win.click("player-queue-toggle");
    await win.click(() =>
      win.findBy("la entrada 2 de la cola", 'return document.querySelectorAll("[data-testid=queue-entry] .pl-qjump")[1] || null'),
    );
  }, mareas.slice(1));

  await stopRecording();
  if (failures.length > 0) throw new Error(`listas que no suenan enteras por el motor:\n  ${failures.join("\n  ")}`);
});
