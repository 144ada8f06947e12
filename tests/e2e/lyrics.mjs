// Lyrics end to end, in headless Chromium through the test bridge: a track made by ffmpeg plays while the
// "Letra" page shows its lines from an LRCLIB stand-in on 127.0.0.1 (the current line moves on with the
// playback), an offset set by hand is stored, and an .lrc picked through the scripted open dialog replaces
// the lyrics and is copied beside the track.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { answerNextDialog, expectCleanExit, expectText, expectVisible, invokeDirect, runProgram, runScenario, until } from "./harness.mjs";
import { selectTrack } from "./steps.mjs";

const LINES = ["Línea uno", "Línea dos", "Línea tres", "Línea cuatro", "Línea cinco", "Línea seis"];
// One line every 4 s from 1 s: a span the validator trusts for a 30 s track.
const SYNCED = LINES.map((l, i) => `[00:${String(1 + i * 4).padStart(2, "0")}.00]${l}`).join("\n");
const IMPORTED = "[00:02.00]Importada uno\n[00:08.00]Importada dos\n[00:14.00]Importada tres\n[00:20.00]Importada cuatro\n";

/** LRCLIB's /api/get and /api/search with the service's shapes; it knows Ana Torres's song only. */
function startLrclib() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push({ path: url.pathname, query: url.search, agent: req.headers["user-agent"] ?? "" });
    res.setHeader("content-type", "application/json");
    if (url.pathname === "/api/get" && (url.searchParams.get("artist_name") ?? "").includes("Ana")) {
      res.end(JSON.stringify({ trackName: "Luz de luna", artistName: "Ana Torres", albumName: "Mareas", duration: 30, instrumental: false, plainLyrics: LINES.join("\n"), syncedLyrics: SYNCED }));
    } else if (url.pathname === "/api/search") {
      res.end("[]");
    } else {
      res.statusCode = 404;
      res.end(JSON.stringify({ code: 404, name: "TrackNotFound", message: "Failed to find specified track" }));
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests, base: `http://127.0.0.1:${server.address().port}` })));
}

runScenario(async ({ home, step, start }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const lrc = path.join(home.home, "Descargas", "otra.lrc");
  let app = null;
  let page = null;
  let pageUrl = "";
  let lrclib = null;
  const currentLine = async () => {
    const row = page.getByTestId("lyrics-lines").locator('li[aria-current="true"]');
    return (await row.count()) ? (await row.innerText()).trim() : "";
  };

  await step("una pista de 30 s hecha por ffmpeg; LRCLIB en 127.0.0.1", async () => {
    fs.mkdirSync(folder, { recursive: true });
    await runProgram("ffmpeg", [
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
      "-c:a", "flac", "-metadata", "title=Luz de luna", "-metadata", "artist=Ana Torres", "-metadata", "album=Mareas",
      path.join(folder, "Luz.flac"),
    ]);
    fs.mkdirSync(path.dirname(lrc), { recursive: true });
    fs.writeFileSync(lrc, IMPORTED);
    lrclib = await startLrclib();
  });

  await step("arranque con LRCLIB en el stand-in; importar la carpeta", async () => {
    ({ app, page } = await start(1, { VORNIX_LRCLIB_BASE: lrclib.base, VORNIX_LYRICS_NETWORK_FALLBACK: "0" }));
    pageUrl = await app.url;
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-biblioteca").click();
    await expectText(page.getByTestId("track-count"), "1 pista", "el recuento de pistas");
  });

  await step("reproducir la pista y abrir «Letra»: las líneas de LRCLIB, sincronizadas", async () => {
    await selectTrack(page, "Luz de luna");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await page.getByTestId("nav-letra").click();
    await expectVisible(page.getByTestId("lyrics-lines"), "las líneas");
    await expectText(page.getByTestId("lyrics-source"), "LRCLIB · sincronizada", "la fuente");
    const asked = lrclib.requests.find((r) => r.path === "/api/get");
    if (!asked) throw new Error("nadie preguntó a LRCLIB");
    if (!asked.agent.startsWith("Vornix/")) throw new Error(`User-Agent ${asked.agent}`);
  });

  await step("la línea actual avanza con la reproducción", async () => {
    await until("«Línea dos» es la actual", async () => (await currentLine()) === "Línea dos", 20_000);
    await until("«Línea tres» la sigue", async () => (await currentLine()) === "Línea tres", 20_000);
  });

  await step("un desfase a mano: +1 s, guardado", async () => {
    const later = page.getByRole("button", { name: "Retrasar la letra" });
    for (let i = 0; i < 4; i++) {
      await later.click();
      await expectText(page.getByTestId("lyrics-offset"), `${((i + 1) * 0.25).toFixed(2)} s`, "el desfase");
    }
    const [track] = await invokeDirect(page, "get_tracks", {});
    const stored = await invokeDirect(page, "get_track_lyrics", { trackId: track.id });
    if (stored.offset_ms !== 1000) throw new Error(`desfase guardado ${stored.offset_ms}`);
  });

  await step("importar un .lrc con el diálogo: la letra cambia y queda junto a la pista", async () => {
    await answerNextDialog(pageUrl, { kind: "open", paths: [lrc] });
    await page.getByRole("button", { name: "Importar .lrc" }).click();
    await expectText(page.getByTestId("lyrics-source"), "importada · sincronizada", "la fuente importada");
    await expectText(page.getByTestId("lyrics-lines"), "Importada dos", "las líneas importadas");
    await until("el .lrc junto a la pista", async () => fs.existsSync(path.join(folder, "Luz.lrc")) && fs.readFileSync(path.join(folder, "Luz.lrc"), "utf8") === IMPORTED);
  });

  await step("terminar con SIGTERM", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    lrclib.server.close();
  });
});
