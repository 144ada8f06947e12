// The library's steps that several scenarios share: its tabs, the track list and the track panel.

import fs from "node:fs";
import path from "node:path";
import { expectText, expectVisible, invokeDirect, runProgram } from "./harness.mjs";

// The general steps live in the harness; the library scenarios take them from here too.
export { expectPicture, expectText, invokeDirect, notice, runProgram, until } from "./harness.mjs";

// ---- the user's steps -----------------------------------------------------------------------

export function tab(page, name) {
  return page.getByTestId(`library-tab-${name}`);
}

export async function openTab(page, name) {
  await tab(page, name).check();
}

export function trackList(page) {
  return page.getByTestId("track-list");
}

export function trackRow(page, title) {
  return trackList(page).getByRole("row").filter({ has: page.getByRole("gridcell", { name: title, exact: true }) });
}

export async function expectTrackCount(page, n) {
  await expectText(page.getByTestId("track-count"), `${n.toLocaleString("es-ES")} pistas`, "el recuento de pistas");
}

export async function selectTrack(page, title) {
  await openTab(page, "pistas");
  const search = page.getByRole("searchbox", { name: "Buscar pistas" });
  await search.fill(title);
  const row = trackRow(page, title);
  try {
    await expectVisible(row, `la fila de «${title}»`);
  } catch (err) {
    throw new Error(`${err.message}\n${await describeTrackList(page, row)}`);
  }
  await row.click();
  await expectText(page.getByTestId("track-panel").locator(".tp-title"), title, "el panel de la pista");
  return row;
}

// What the track list held when a row did not come, and whether it came later: a slow answer and a list
// that never shows it fail alike, and only this tells them apart.
async function describeTrackList(page, row) {
  const list = trackList(page);
  const state = await list
    .evaluateAll((lists) =>
      lists.map((el) => ({
        count: el.getAttribute("data-count"),
        hidden: el.hidden,
        rows: [...el.querySelectorAll("[role=row]")].map((r) => r.textContent.trim()).slice(0, 8),
      })),
    )
    .catch((e) => `no se pudo leer: ${e.message}`);
  const count = await page.getByTestId("track-count").textContent().catch(() => null);
  const query = await page.getByRole("searchbox", { name: "Buscar pistas" }).inputValue().catch(() => null);
  const t0 = Date.now();
  const later = await row
    .waitFor({ state: "visible", timeout: 20_000 })
    .then(() => `apareció ${((Date.now() - t0) / 1000).toFixed(1)} s después`)
    .catch(() => "tampoco apareció en 20 s más");
  return `la lista: ${JSON.stringify(state)}; recuento ${JSON.stringify(count)}; búsqueda ${JSON.stringify(query)}; ${later}`;
}

// The search palette (Ctrl+K); its input.
export async function openPalette(page) {
  await page.keyboard.press("Control+k");
  const input = page.getByRole("combobox", { name: "Buscar ajustes, comandos y pistas" });
  await expectVisible(input, "la paleta de búsqueda");
  return input;
}

export async function clearSearch(page) {
  await page.getByRole("searchbox", { name: "Buscar pistas" }).fill("");
}

export async function panelPath(page) {
  return (await page.getByTestId("track-panel").locator(".tp-path").innerText()).trim();
}

// ---- the sound settings -------------------------------------------------------------------------

/** Through the sound settings page: tracks play on the native engine, as they are (no enhancement). */
export async function useNativeEngine(page, { crossfadeMs } = {}) {
  await page.getByTestId("nav-sonido").click();
  const oxe = page.getByTestId("sound-oxe");
  if ((await oxe.getAttribute("aria-checked")) !== "true") await oxe.click();
  await page.getByTestId("sound-enhance-original").check();
  if (crossfadeMs !== undefined) await page.getByTestId("sound-crossfade-ms").fill(String(crossfadeMs));
  if ((await oxe.getAttribute("aria-checked")) !== "true") throw new Error("el motor nativo no quedó encendido");
}

// Sine tracks made by ffmpeg in `folder`, one FLAC per { title, hz }, all of one artist and album.
export async function makeTracks(folder, tracks, { artist, album }) {
  fs.mkdirSync(folder, { recursive: true });
  for (const t of tracks)
    await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      `sine=frequency=${t.hz}:duration=30`, "-c:a", "flac", "-metadata", `title=${t.title}`,
      "-metadata", `artist=${artist}`, "-metadata", `album=${album}`, path.join(folder, `${t.title}.flac`)]);
}

// A first start past the welcome, with `folder` imported and the library showing its `count` tracks.
// With `profile`, the welcome's «Usar perfiles»: a profile of that name without a PIN is made and entered.
export async function startWithLibrary(start, folder, count, env, { profile } = {}) {
  const started = await start(1, env);
  const { page } = started;
  await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
  if (profile) {
    await page.getByTestId("dual-onboarding-enable").click();
    await expectVisible(page.getByTestId("identity-gate"), "la puerta de perfiles");
    await page.getByTestId("profile-create-open").click();
    const dialog = page.getByTestId("profile-create-dialog");
    await dialog.getByTestId("profile-create-name").fill(profile);
    await dialog.getByTestId("profile-create-eula").check();
    await dialog.getByRole("button", { name: "Crear perfil" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: `Entrar en ${profile}`, exact: true }).click();
  } else {
    await page.getByTestId("dual-onboarding-skip").click();
  }
  await expectVisible(page.getByTestId("app-frame"), "la aplicación");
  await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
  await page.getByTestId("nav-biblioteca").click();
  await expectTrackCount(page, count);
  return started;
}

// ---- the real window through the X11 helper ----------------------------------------------------

/** An element's centre as Chromium lays the page out: where a click through XTest lands in a window of the same size. */
export async function centreOf(locator, name) {
  const box = await locator.boundingBox();
  if (!box || box.width < 4 || box.height < 4) throw new Error(`«${name}» no tiene dónde hacer clic`);
  return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
}

/**
 * The window titled `title`, driven by the X11 helper: `x11(...)` runs a verb, `click([x, y])` clicks, and
 * `changing(action)` keeps the view before the action and waits until it differs and holds still, however
 * long the machine takes (`scratch` holds the kept view).
 */
export function windowDriver(helper, title, scratch) {
  const x11 = (...args) => runProgram(helper, args.map(String));
  return {
    x11,
    click: ([x, y]) => x11("click", title, x, y),
    changing: async (action) => {
      await x11("grab", title, scratch);
      await action();
      await x11("wait-change", title, scratch, 60);
    },
  };
}
