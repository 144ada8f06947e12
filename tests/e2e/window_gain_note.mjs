// A gain the file cannot take, as a person meets it in the real window. An album of two tracks made by ffmpeg,
// one of whose files is read-only: «Salud» › «Analizar volumen» measures the album and lists that file as "solo
// en la biblioteca" and why; its panel says so beside the loudness, and «Analizar volumen» there says it again in
// its notice. The file keeps the gain another tagger gave it (read back by ffprobe).

import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { TRACKS_GRID, libraryTab, openTracks, trackRows, xPointer } from "./listen.mjs";
import { runProgram } from "./harness.mjs";
import { runWindowScenario, until } from "./window_driver.mjs";

const ALBUM = { artist: "Costa Norte", album: "Mareas" };
const TRACKS = [
  { title: "Pleamar", hz: 400 },
  { title: "Bajamar", hz: 600 },
];
const NOTE = "solo en la biblioteca: el archivo es de solo lectura";

function trackGainTag(file) {
  const out = execFileSync("ffprobe", ["-v", "error", "-show_entries", "format_tags=REPLAYGAIN_TRACK_GAIN", "-of", "default=nw=1:nk=1", file]);
  return out.toString().trim();
}

runWindowScenario(async ({ home, step, startWindow }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Mareas");
  const locked = path.join(folder, "Bajamar.flac");
  let win = null;

  await step("un álbum hecho por ffmpeg con la ganancia de otro etiquetador; un archivo de solo lectura", async () => {
    fs.mkdirSync(folder, { recursive: true });
    for (const t of TRACKS)
      await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        `sine=frequency=${t.hz}:duration=20`, "-c:a", "flac", "-metadata", `title=${t.title}`,
        "-metadata", `artist=${ALBUM.artist}`, "-metadata", `album=${ALBUM.album}`,
        "-metadata", "REPLAYGAIN_TRACK_GAIN=-6.50 dB", path.join(folder, `${t.title}.flac`)]);
    fs.chmodSync(locked, 0o444);
  });

  await step("la ventana con la carpeta importada", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    await win.invoke("import_folder_cmd", { folderPath: folder });
  });

  await step("«Salud» › «Analizar volumen» nombra el archivo que no tomó su ganancia", async () => {
    await libraryTab(win, "salud");
    await win.click(() => win.button("Analizar volumen", "css:section.lib-health"));
    await win.expectText("loudness-only-in-library", `Bajamar: ${NOTE}`, 60_000);
    if (trackGainTag(locked) !== "-6.50 dB") throw new Error(`el archivo cambió: ${trackGainTag(locked)}`);
  });

  await step("«Analizar volumen» en el panel de la pista lo dice también, en su aviso y junto al volumen", async () => {
    await openTracks(win, "", TRACKS.length);
    const pointer = await xPointer(win);
    const row = await until("la fila «Bajamar»", async () => (await trackRows(win, TRACKS_GRID)).find((r) => r.title === "Bajamar")?.el ?? null);
    await pointer.click(row);
    await win.expectText("track-panel", "Bajamar");
    await win.expectText("track-gain-note", NOTE);
    await win.click(() => win.button("Analizar volumen", "track-panel"));
    await win.expectText("notice-area", NOTE, 60_000);
    if (trackGainTag(locked) !== "-6.50 dB") throw new Error(`el archivo cambió: ${trackGainTag(locked)}`);
  });

  await win.quit();
});
