// End-to-end test: duplicates and identification, driven through the real program's test bridge. ffmpeg makes
// one signal twice (FLAC and MP3) and another once; after the import the real fpcalc fingerprints them, the
// duplicate scan finds the two copies as one group and the user dismisses it, every file staying in place.
// The third track is identified against an AcoustID stand-in on 127.0.0.1 (the program is pointed at it by
// VORNIX_ACOUSTID_BASE) and the panel shows a confirmed result; marking it incorrect clears it. The FLAC copy's
// quality, analysed from its panel, shows as badges on its row.
//
//   node analysis.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { answerNextDialog, expectCleanExit, expectText, expectVisible, invokeDirect, runProgram, runScenario, until } from "./harness.mjs";

const SECS = 30;
// Two chords stepping at different rates: rich enough for Chromaprint, the same after MP3 encoding.
const ECHO = "aevalsrc=0.4*sin(2*PI*(220+110*floor(mod(t\\,4)))*t)+0.3*sin(2*PI*(330+55*floor(mod(t*2\\,6)))*t):s=44100";
const LIGHT = "aevalsrc=0.4*sin(2*PI*(300+70*floor(mod(t*3\\,5)))*t)+0.3*sin(2*PI*(500+90*floor(mod(t\\,3)))*t):s=44100";
const FILES = [
  { name: "Eco.flac", signal: ECHO, codec: ["-c:a", "flac"], title: "Eco", artist: "Lúa Norte", album: "Mareas" },
  { name: "Eco.mp3", signal: ECHO, codec: ["-c:a", "libmp3lame", "-b:a", "192k"], title: "Eco", artist: "Lúa Norte", album: "Mareas" },
  { name: "Faro.flac", signal: LIGHT, codec: ["-c:a", "flac"], title: "Faro apagado", artist: "Trío Ámbar", album: "Cobre" },
];
const CLIENT_KEY = "e2e-client-key";
const MBID = "8f3471b5-7e6a-48da-86a9-c1c07a0f47ae";

async function makeFiles(folder) {
  fs.mkdirSync(folder, { recursive: true });
  for (const f of FILES) {
    await runProgram("ffmpeg", [
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", f.signal, "-t", String(SECS),
      ...f.codec,
      "-metadata", `title=${f.title}`, "-metadata", `artist=${f.artist}`, "-metadata", `album=${f.album}`,
      path.join(folder, f.name),
    ]);
  }
}

/** The AcoustID lookup service as a stand-in: one route, the service's reply shape, every raw body kept. */
async function startAcoustIdStandIn() {
  const bodies = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/v2/lookup") {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ status: "error", error: { code: 1, message: "unknown route" } }));
        return;
      }
      bodies.push(body);
      const form = new URLSearchParams(body);
      if (form.get("client") !== CLIENT_KEY) {
        res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ status: "error", error: { code: 4, message: "invalid API key" } }));
        return;
      }
      res.writeHead(200, { "content-type": "application/json" });
      res.end(
        JSON.stringify({
          status: "ok",
          results: [
            {
              id: "6b2f5a0e-acoustid-e2e",
              score: 0.98,
              recordings: [
                { id: MBID, title: "Faro apagado", duration: SECS, artists: [{ name: "Trío Ámbar" }], releasegroups: [{ title: "Cobre" }] },
              ],
            },
          ],
        }),
      );
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, bodies, base: `http://127.0.0.1:${server.address().port}` };
}

async function openTab(page, name) {
  await page.getByTestId(`library-tab-${name}`).check();
}

// fpcalc and the identification run real programs; a loaded machine gets more room than a click does.
const PROGRAM_PATIENCE_MS = 120_000;

runScenario(async ({ home, step, start }) => {
  const incoming = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  let acoustid = null;
  let app = null;
  let page = null;
  let pageUrl = "";

  try {
    await step("tres archivos hechos por ffmpeg: una señal en FLAC y en MP3, otra en FLAC", async () => {
      await makeFiles(incoming);
    });

    await step("AcoustID de pega en 127.0.0.1; arranque con --test-bridge --no-window; importar", async () => {
      acoustid = await startAcoustIdStandIn();
      process.env.VORNIX_ACOUSTID_BASE = acoustid.base;
      process.env.VORNIX_ACOUSTID_CLIENT = CLIENT_KEY;
      ({ app, page } = await start(1));
      pageUrl = await app.url;
      await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida del primer arranque");
      await page.getByTestId("dual-onboarding-skip").click();
      await page.getByTestId("nav-biblioteca").click();
      await expectVisible(page.getByTestId("library"), "la biblioteca");
      await openTab(page, "importar");
      await answerNextDialog(pageUrl, { kind: "folder", paths: [incoming] });
      await page.getByRole("button", { name: "Elegir carpeta…" }).click();
      await expectText(page.getByTestId("import-summary"), `${FILES.length} añadidas`, "el resumen de la importación");
    });

    await step("identificar «Faro apagado» contra AcoustID de pega: confirmada", async () => {
      await openTab(page, "pistas");
      await page.getByRole("searchbox", { name: "Buscar pistas" }).fill("Faro apagado");
      const row = page.getByTestId("track-list").getByRole("row").filter({ has: page.getByRole("gridcell", { name: "Faro apagado", exact: true }) });
      await expectVisible(row, "la fila de «Faro apagado»");
      await row.click();
      const identity = page.getByTestId("track-identity");
      await expectVisible(identity.getByText("Sin identificar."), "la pista sin identificar");
      await identity.getByRole("button", { name: "Identificar" }).click();
      await expectText(identity.getByTestId("identity-message"), "Identificado: «Faro apagado» · Trío Ámbar", "el resultado", PROGRAM_PATIENCE_MS);
      const tier = identity.getByTestId("identity-tier-composición");
      if ((await tier.getAttribute("data-tier")) !== "confirmed") throw new Error(`composición: ${await tier.innerText()}`);
      await expectText(identity, "AcoustID", "la fuente del resultado");

      if (acoustid.bodies.length !== 1) throw new Error(`${acoustid.bodies.length} consultas a AcoustID`);
      const form = new URLSearchParams(acoustid.bodies[0]);
      if (form.get("client") !== CLIENT_KEY) throw new Error("la consulta no llevó la clave del cliente");
      if (form.get("duration") !== String(SECS)) throw new Error(`duración enviada: ${form.get("duration")}`);
      if (!form.get("fingerprint")) throw new Error("la consulta no llevó la huella");
      // The service splits "meta" at white space: the words must arrive as separate flags.
      if (form.get("meta") !== "recordings recordingids releasegroups compress") throw new Error(`meta: ${form.get("meta")}`);

      const stored = await invokeDirect(page, "get_track_identity_cmd", { trackId: await row.getAttribute("data-track-id") });
      if (!stored || stored.musicbrainzRecordingId !== MBID || stored.compositionTier !== "confirmed")
        throw new Error(`la identificación guardada: ${JSON.stringify(stored)}`);
    });

    await step("marcar como incorrecta: la pista vuelve a «Sin identificar»", async () => {
      const identity = page.getByTestId("track-identity");
      await identity.getByRole("button", { name: "Marcar como incorrecta" }).click();
      await expectVisible(identity.getByText("Sin identificar."), "la identificación retirada");
      const trackId = await page.getByTestId("track-list").getByRole("row").first().getAttribute("data-track-id");
      if ((await invokeDirect(page, "get_track_identity_cmd", { trackId })) !== null) throw new Error("la identificación se sigue sirviendo");
    });

    await step("duplicados: huellas con fpcalc, buscar, el grupo de las dos copias", async () => {
      await openTab(page, "duplicados");
      await expectVisible(page.getByTestId("duplicates-empty"), "la vista sin grupos");
      await page.getByRole("button", { name: "Calcular huellas que faltan" }).click();
      // The identification may have stored its track's fingerprint already; the others are computed here.
      await expectText(page.getByTestId("fingerprint-run"), /^Huellas calculadas: (\d) de \1$/, "las huellas", PROGRAM_PATIENCE_MS);
      const tracks = (await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 10 })).tracks;
      // The page learns only that a track has one; the scan below compares Chromaprint texts alone.
      const unprinted = tracks.filter((t) => t.has_fingerprint !== true || "acoustic_fingerprint" in t);
      if (unprinted.length > 0) throw new Error(`sin huella: ${unprinted.map((t) => t.file_path).join(", ")}`);

      await page.getByRole("button", { name: "Buscar duplicados" }).click();
      await expectText(page.getByTestId("duplicate-scan"), `${FILES.length} huellas revisadas · 1 grupo encontrado · 1 pendiente`, "el informe de la búsqueda", PROGRAM_PATIENCE_MS);
      const group = page.getByTestId("duplicate-group");
      await expectVisible(group, "el grupo de duplicados");
      if ((await group.count()) !== 1) throw new Error(`${await group.count()} grupos en lugar de uno`);
      const rows = group.locator("tbody tr");
      const texts = (await rows.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
      if (texts.length !== 2 || !texts.every((t) => t.startsWith("Eco")))
        throw new Error(`las copias del grupo: ${JSON.stringify(texts)}`);
      // The lossless copy is the suggested keeper.
      const keeper = group.locator("tbody tr.dup-keeper");
      await expectText(keeper, "FLAC", "la copia sugerida");
      await expectVisible(keeper.getByText("Sugerida"), "la marca de copia sugerida");
    });

    await step("descartar el grupo: se cierra y las tres pistas siguen con sus archivos", async () => {
      await page.getByTestId("duplicate-group").getByRole("button", { name: "Descartar" }).click();
      await expectVisible(page.getByTestId("duplicates-empty"), "la vista sin grupos tras descartar");
      const open = await invokeDirect(page, "get_library_duplicates_cmd", {});
      if (open.length !== 0) throw new Error(`siguen abiertos: ${JSON.stringify(open)}`);
      const count = await invokeDirect(page, "get_track_count", {});
      if (count !== FILES.length) throw new Error(`${count} pistas tras descartar`);
      for (const f of FILES) if (!fs.existsSync(path.join(incoming, f.name))) throw new Error(`falta el archivo ${f.name}`);
    });

    await step("calidad: analizar la copia FLAC; su fila lleva «Excelente» y «Sin pérdida»", async () => {
      await openTab(page, "pistas");
      await page.getByRole("searchbox", { name: "Buscar pistas" }).fill("Eco");
      const rows = page.getByTestId("track-list").getByRole("row");
      await until("las dos copias de «Eco»", async () => (await rows.count()) === 2 && (await rows.nth(1).getAttribute("data-track-id")) !== null);
      const flac = (await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 10 })).tracks.find((t) => t.file_path.endsWith("Eco.flac"));
      const row = page.locator(`[role=row][data-track-id="${flac.id}"]`);
      await row.click();
      await page.getByTestId("track-panel").getByRole("button", { name: "Analizar calidad" }).click();
      await expectText(page.getByTestId("track-quality"), "excellent · sin pérdida", "la calidad en el panel");
      const badges = row.getByTestId("quality-badges");
      await expectText(badges, "Excelente", "la clase en la fila");
      await expectText(badges, "Sin pérdida", "«Sin pérdida» en la fila");
    });

    await step("ajustes: las cifras del análisis cuentan la identificación", async () => {
      await page.getByTestId("nav-ajustes").click();
      await expectText(page.getByTestId("pipeline-metrics"), "· 1 vez ·", "las cifras de identificación");
    });

    await step("terminar con SIGTERM", async () => {
      app.child.kill("SIGTERM");
      await expectCleanExit(app, "SIGTERM");
    });
  } finally {
    acoustid?.server.close();
  }
});
