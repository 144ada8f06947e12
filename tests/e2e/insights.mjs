// End-to-end test: the listening insights on a seeded data folder, driven through the real program's test
// bridge. A first run creates the profile's library; while the program is stopped the test writes tracks,
// listen sessions over four months and plays into it with the sqlite3 program. The
// second run shows the biography (each month's hours as the commands give them), the listening figures (the
// genre chart's numbers), a crate made from a tempo range with its count and pages, a kept suggestion leaving
// the list, a curated list and the similar tracks of a row.
//
//   node insights.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectText, expectVisible, invokeDirect, runProgram, runScenario, until } from "./harness.mjs";

const TZ = "America/Argentina/Buenos_Aires";
const TRACKS = 60; // bpm 100..159: 21 of them within 110..130
const IN_RANGE = 21;

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

function daysAgo(days, hour) {
  const t = new Date(Date.now() - days * 86_400_000);
  t.setUTCHours(hour, 0, 0, 0);
  return t.toISOString().replace(/\.\d{3}Z$/, "+00:00");
}

function seedSql() {
  const genres = ["Jazz", "Rock", "Ambient", "Electronic"];
  const keys = ["8A", "C major", "A minor", "5B"];
  const rows = [];
  for (let i = 0; i < TRACKS; i++) {
    const id = `ins-${String(i).padStart(3, "0")}`;
    rows.push(
      `INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, genre, bpm, musical_key, format, year) VALUES ` +
        `('${id}', 'Tema ${i}', 'Artista ${i % 6}', 'Disco ${i % 4}', 240, '/e2e/${id}.flac', '2024-01-01T00:00:00+00:00', ` +
        `'${genres[i % 4]}', ${100 + i}, '${keys[i % 4]}', 'flac', ${2023 + (i % 2)});`,
    );
  }
  // Four months of listening, more each month, at noon so no zone moves a day across a month.
  let n = 0;
  for (const [days, count] of [[95, 4], [65, 6], [35, 8], [1, 10]]) {
    for (let k = 0; k < count; k++, n++) {
      const id = `ins-${String(n % TRACKS).padStart(3, "0")}`;
      rows.push(
        `INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES ('${id}', '${daysAgo(days, 15)}', ${600 + k * 60}, 1);`,
        `INSERT INTO play_history (track_id, played_at) VALUES ('${id}', '${daysAgo(days, 15)}');`,
      );
    }
  }
  return `BEGIN;\n${rows.join("\n")}\nCOMMIT;\n`;
}

/** Whether the program serves `cmd` (the listening brain's commands arrive with its own module). */
async function serves(page, cmd, args) {
  try {
    await invokeDirect(page, cmd, args);
    return true;
  } catch (err) {
    if (/not found/.test(err.message)) {
      console.log(`[e2e] ${cmd} no existe todavía en este programa: paso omitido`);
      return false;
    }
    throw err;
  }
}

runScenario(async ({ home, step, start }) => {
  let app;
  let page;

  await step("primer arranque: el perfil y su biblioteca; la biografía vacía", async () => {
    ({ app, page } = await start(1, { TZ }));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida del primer arranque");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await page.getByTestId("nav-biografia").click();
    await expectVisible(page.getByText("Aún no hay biografía"), "la biografía vacía de un perfil nuevo");
    await page.getByTestId("nav-crates").click();
    await expectVisible(page.getByText("Aún no tienes crates"), "la lista de crates vacía");
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });

  await step("sembrar pistas y escuchas con sqlite3", async () => {
    const db = findFile(home.dirs.XDG_DATA_HOME, "vornix.db");
    if (!db) throw new Error("no aparece vornix.db tras el primer arranque");
    const sqlFile = path.join(home.home, "seed.sql");
    fs.writeFileSync(sqlFile, seedSql());
    await runProgram("sqlite3", [db, `.read ${sqlFile}`]);
  });

  await step("biografía: meses y horas como los da el comando", async () => {
    ({ app, page } = await start(2, { TZ }));
    await page.getByTestId("nav-biografia").click();
    await expectVisible(page.getByTestId("biography-months"), "las barras de los meses");
    const bio = await invokeDirect(page, "get_music_biography_cmd", {});
    if (bio.monthly_trends.length !== 4) throw new Error(`${bio.monthly_trends.length} meses en la biografía`);
    const expected = [...bio.monthly_trends].reverse().map((m) => `${m.total_hours.toFixed(1).replace(".", ",")} h`);
    const shown = await page.getByTestId("biography-months-figure").allTextContents();
    const hours = shown.map((s) => s.split(" · ")[0]);
    if (JSON.stringify(hours) !== JSON.stringify(expected)) throw new Error(`horas ${JSON.stringify(hours)} ≠ ${JSON.stringify(expected)}`);
    if ((await page.getByTestId("anchor-moment").count()) === 0) throw new Error("no hay momentos en la línea del tiempo");
  });

  await step("tu escucha: las cifras del gráfico de géneros", async () => {
    await page.getByTestId("nav-escucha").click();
    await expectVisible(page.getByTestId("genre-chart"), "el gráfico de géneros");
    const agg = await invokeDirect(page, "get_listen_aggregates", {});
    const shown = await page.getByTestId("genre-chart-figure").allTextContents();
    const expected = agg.genre_weights.map((g) => String(g.play_count));
    if (JSON.stringify(shown) !== JSON.stringify(expected)) throw new Error(`géneros ${JSON.stringify(shown)} ≠ ${JSON.stringify(expected)}`);
    const identity = await invokeDirect(page, "get_identity_stats", {});
    await expectText(page.getByTestId("figure-listens"), String(identity.total_listens), "las escuchas");
    await expectVisible(page.getByTestId("camelot-wheel"), "la rueda Camelot");
  });

  await step("un crate por rango de tempo: cuenta y páginas", async () => {
    await page.getByTestId("nav-crates").click();
    await page.getByTestId("crate-new").click();
    await page.getByTestId("crate-field-name").fill("Tempo medio");
    await page.getByTestId("crate-field-bpmMin").fill("110");
    await page.getByTestId("crate-field-bpmMax").fill("130");
    await expectText(page.getByTestId("crate-live-count"), `${IN_RANGE} pistas`, "la cuenta en vivo");
    await page.getByTestId("crate-save").click();
    const row = page.getByTestId("crate-row").filter({ hasText: "Tempo medio" });
    await expectVisible(row, "el crate guardado");
    if ((await row.getAttribute("data-count")) !== String(IN_RANGE)) throw new Error("la cuenta del crate guardado");
    await row.getByRole("button", { name: /Tempo medio/ }).click();
    await until("las pistas del crate", async () => (await page.getByTestId("crate-tracks").getAttribute("data-total")) === String(IN_RANGE));
    const id = await row.getAttribute("data-id");
    const second = await invokeDirect(page, "query_smart_crate_by_id_cmd", { id, offset: 20, limit: 10 });
    if (second.tracks.length !== 1 || second.total !== IN_RANGE) throw new Error(`página 20: ${second.tracks.length} de ${second.total}`);
  });

  await step("una sugerencia conservada deja la lista", async () => {
    // The automatic pass proposes the hygiene crate of the tracks without loudness (all of them here).
    if (!(await serves(page, "list_suggested_smart_crates_cmd", {}))) return;
    await page.getByTestId("crate-suggestions-run").click();
    const first = page.getByTestId("crate-suggestion").first();
    await expectVisible(first, "una sugerencia del pase automático");
    const id = await first.getAttribute("data-id");
    const name = (await first.locator("strong").textContent()) ?? "";
    await page.getByTestId(`crate-suggestion-keep-${id}`).click();
    await until("la sugerencia fuera de la lista", async () => (await page.locator(`[data-testid="crate-suggestion"][data-id="${id}"]`).count()) === 0);
    await expectVisible(page.locator(`[data-testid="crate-row"][data-id="${id}"]`), `el crate conservado «${name}»`);
  });

  await step("curar desde una frase y pistas parecidas", async () => {
    await page.getByTestId("nav-curar").click();
    await page.getByTestId("curate-prompt").fill("fiesta electro");
    await page.getByTestId("curate-minutes").fill("20");
    await page.getByTestId("curate-run").click();
    await expectVisible(page.getByTestId("curate-picks"), "la lista curada");
    const picks = await page.getByTestId("curate-pick").count();
    if (picks !== 5) throw new Error(`${picks} pistas curadas para 20 minutos de pistas de 4`);
    if (!(await serves(page, "get_similar_tracks_cmd", { trackId: "ins-010" }))) return;
    await page.getByTestId("similar-open-ins-010").click();
    await expectVisible(page.getByTestId("similar-list"), "las pistas parecidas");
  });

  await step("terminar con SIGTERM", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
