// End-to-end test: Vornix Vault over a library of ffmpeg-made files, one folder of them private. The user sets the
// vault's PIN and its private folder on the vault's page and locks it with the header's padlock: the private tracks
// leave the library's list and count, its search and the palette's global search, and their audio is refused at the
// file route; the padlock's PIN dialog unlocks the vault and everything is back.
//
//   node vault.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import path from "node:path";
import { expectVisible, runScenario } from "./harness.mjs";
import { clearSearch, expectText, expectTrackCount, makeTracks, openPalette, startWithLibrary, trackRow, until } from "./steps.mjs";

const PIN = "2468";
const OPEN = [{ title: "Faro abierto", hz: 330 }, { title: "Puerto abierto", hz: 440 }];
const PRIVATE = [{ title: "Diario secreto", hz: 550 }, { title: "Carta secreta", hz: 660 }];

async function searchLibrary(page, text) {
  await page.getByTestId("library-tab-pistas").check();
  await page.getByRole("searchbox", { name: "Buscar pistas" }).fill(text);
}

// The palette's track hits for `text`, once the search has answered.
async function paletteTrackHits(page, text) {
  const input = await openPalette(page);
  await input.fill(text);
  await until("la respuesta de la búsqueda global", async () =>
    (await page.getByTestId("search-hit").count()) > 0 || (await page.getByTestId("search-status").count()) > 0);
  const hits = await page.getByTestId("search-group-track").getByTestId("search-hit").allInnerTexts();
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
    ({ page } = await startWithLibrary(start, music, total));
  });

  await step("la página del Vault: PIN y carpeta privada; el candado lo bloquea", async () => {
    await page.getByTestId("nav-vault").click();
    await expectVisible(page.getByTestId("vault-page"), "la página del Vault");
    await page.getByTestId("vault-pin-new").fill(PIN);
    await page.getByTestId("vault-pin-save").click();
    const padlock = page.getByTestId("vault-padlock");
    await expectVisible(padlock, "el candado");
    await page.getByTestId("vault-folder-path").fill(privateFolder);
    await page.getByTestId("vault-folder-add").click();
    await expectText(page.getByTestId("vault-page"), privateFolder, "la carpeta privada en la lista");
    // Locked from the library, whose list follows the vault at once.
    await page.getByTestId("nav-biblioteca").click();
    await expectTrackCount(page, total);
    await padlock.click();
    await until("el candado cerrado", async () => (await padlock.getAttribute("data-locked")) === "true");
  });

  await step("bloqueado: las pistas privadas no están en la lista, la búsqueda ni la búsqueda global", async () => {
    await expectTrackCount(page, OPEN.length);
    await searchLibrary(page, "secret");
    await until("ninguna fila privada en la búsqueda", async () => (await trackRow(page, PRIVATE[0].title).count()) === 0);
    await clearSearch(page);
    const hits = await paletteTrackHits(page, "secret");
    if (hits.includes(PRIVATE[0].title) || hits.includes(PRIVATE[1].title)) throw new Error(`la búsqueda global mostró: ${hits}`);
    const openHits = await paletteTrackHits(page, "abierto");
    if (!openHits.includes(OPEN[0].title)) throw new Error(`la búsqueda global no mostró «${OPEN[0].title}»: ${openHits}`);
    const refused = await fileRouteStatus(page, secretFile);
    if (refused !== 403) throw new Error(`la ruta de archivos respondió ${refused} a una pista privada bloqueada`);
  });

  await step("el PIN en el diálogo del candado desbloquea: todo vuelve", async () => {
    await page.getByTestId("vault-padlock").click();
    await expectVisible(page.getByTestId("profile-pin-dialog"), "el diálogo del PIN");
    await page.getByTestId("profile-pin-input").fill(PIN);
    await page.getByTestId("profile-pin-submit").click();
    await until("el candado abierto", async () => (await page.getByTestId("vault-padlock").getAttribute("data-locked")) === "false");
    await page.getByTestId("nav-biblioteca").click();
    await expectTrackCount(page, total);
    await searchLibrary(page, "secret");
    await expectVisible(trackRow(page, PRIVATE[0].title), `la fila de «${PRIVATE[0].title}»`);
    await clearSearch(page);
    const hits = await paletteTrackHits(page, "secret");
    if (!hits.includes(PRIVATE[0].title)) throw new Error(`la búsqueda global no mostró «${PRIVATE[0].title}»: ${hits}`);
    const served = await fileRouteStatus(page, secretFile);
    if (served !== 200 && served !== 206) throw new Error(`la ruta de archivos respondió ${served} con el Vault abierto`);
  });
});
