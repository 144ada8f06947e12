// End-to-end test: Vornix Vault over a library of ffmpeg-made files, one folder of them private. The program starts
// with the test PIN on a locked vault (VORNIX_E2E_PIN); the user makes the folder private on the vault's page: its
// tracks leave the library's list, its search and the palette's global search, and their audio is refused at the
// file route; the padlock's PIN dialog unlocks the vault and everything is back; the padlock locks it again.
//
//   node vault.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import path from "node:path";
import { expectVisible, runScenario } from "./harness.mjs";
import { clearSearch, expectText, makeTracks, openPalette, startWithLibrary, trackRow, until } from "./steps.mjs";

const PIN = "2468";
const OPEN = [{ title: "Faro abierto", hz: 330 }, { title: "Puerto abierto", hz: 440 }];
const PRIVATE = [{ title: "Faro secreto", hz: 550 }, { title: "Carta secreta", hz: 660 }];

async function searchLibrary(page, text) {
  await page.getByTestId("library-tab-pistas").check();
  await page.getByRole("searchbox", { name: "Buscar pistas" }).fill(text);
}

// The palette's track hits for `text` once `shown` (a title) is among them.
async function paletteTrackHits(page, text, shown) {
  const input = await openPalette(page);
  await input.fill(text);
  const group = page.getByTestId("search-group-track");
  await expectVisible(group.getByTestId("search-hit").filter({ hasText: shown }), `«${shown}» en la búsqueda global`);
  const hits = await group.getByTestId("search-hit").allInnerTexts();
  await input.press("Escape");
  await page.getByTestId("search-palette").waitFor({ state: "hidden" });
  return hits.join("\n");
}

// Whether the bridge's file route hands out a file (the page's own origin and cookie, as a media element asks).
async function fileRouteStatus(page, file) {
  return page.evaluate(async (p) => (await fetch(`/vornix-asset/${encodeURIComponent(p)}`)).status, file);
}

runScenario(async ({ home, step, start }) => {
  const music = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const privateFolder = path.join(music, "Privado");
  const total = OPEN.length + PRIVATE.length;
  const secretFile = path.join(privateFolder, `${PRIVATE[0].title}.flac`);
  let page = null;

  await step(`${total} pistas de ffmpeg, ${PRIVATE.length} en una carpeta privada; arranque e importación`, async () => {
    await makeTracks(path.join(music, "Abierto"), OPEN, { artist: "Costa", album: "Abierto" });
    await makeTracks(privateFolder, PRIVATE, { artist: "Costa", album: "Privado" });
    ({ page } = await startWithLibrary(start, music, total, { VORNIX_E2E_PIN: PIN }));
  });

  await step("la página del Vault: la carpeta se vuelve privada con el Vault bloqueado", async () => {
    await until("el candado cerrado", async () => (await page.getByTestId("vault-padlock").getAttribute("data-locked")) === "true");
    await page.getByTestId("nav-vault").click();
    await expectVisible(page.getByTestId("vault-page"), "la página del Vault");
    await page.getByTestId("vault-folder-path").fill(privateFolder);
    await page.getByTestId("vault-folder-add").click();
    await expectText(page.getByTestId("vault-page"), privateFolder, "la carpeta privada en la lista");
    await page.getByTestId("nav-biblioteca").click();
  });

  await step("bloqueado: las pistas privadas no están en la lista, la búsqueda ni la búsqueda global", async () => {
    await expectVisible(trackRow(page, OPEN[0].title), `la fila de «${OPEN[0].title}»`);
    await until("ninguna fila privada en la lista", async () => (await trackRow(page, PRIVATE[1].title).count()) === 0);
    await searchLibrary(page, "secret");
    await until("ninguna fila privada en la búsqueda", async () => (await trackRow(page, PRIVATE[0].title).count()) === 0);
    await clearSearch(page);
    const hits = await paletteTrackHits(page, "faro", OPEN[0].title);
    if (hits.includes(PRIVATE[0].title)) throw new Error(`la búsqueda global mostró una pista privada: ${hits}`);
    const refused = await fileRouteStatus(page, secretFile);
    if (refused !== 403) throw new Error(`la ruta de archivos respondió ${refused} a una pista privada bloqueada`);
  });

  await step("el PIN en el diálogo del candado desbloquea: todo vuelve", async () => {
    // A command the locked vault refused may have opened the dialog already.
    const dialog = page.getByTestId("profile-pin-dialog");
    if (!(await dialog.isVisible())) await page.getByTestId("vault-padlock").click();
    await expectVisible(dialog, "el diálogo del PIN");
    await page.getByTestId("profile-pin-input").fill(PIN);
    await page.getByTestId("profile-pin-submit").click();
    await until("el candado abierto", async () => (await page.getByTestId("vault-padlock").getAttribute("data-locked")) === "false");
    await page.getByTestId("nav-biblioteca").click();
    await searchLibrary(page, "secret");
    await expectVisible(trackRow(page, PRIVATE[0].title), `la fila de «${PRIVATE[0].title}»`);
    await clearSearch(page);
    await paletteTrackHits(page, "faro", PRIVATE[0].title);
    const served = await fileRouteStatus(page, secretFile);
    if (served !== 200 && served !== 206) throw new Error(`la ruta de archivos respondió ${served} con el Vault abierto`);
  });

  await step("el candado vuelve a bloquearlo: las pistas privadas se van otra vez", async () => {
    const padlock = page.getByTestId("vault-padlock");
    await padlock.click();
    await until("el candado cerrado", async () => (await padlock.getAttribute("data-locked")) === "true");
    await until("ninguna fila privada en la lista", async () => (await trackRow(page, PRIVATE[0].title).count()) === 0);
    await expectVisible(trackRow(page, OPEN[1].title), `la fila de «${OPEN[1].title}»`);
  });
});
