// End-to-end test: Vornix Vault over a library of ffmpeg-made files, one folder of them private and one playlist
// private. The program starts with the test PIN on a locked vault (VORNIX_E2E_PIN); the user makes the folder and
// the playlist private on the vault's page: their tracks leave the library's list, its search, the palette's global
// search, the album and artist views and the statistics, and their audio is refused at the file route; the
// padlock's PIN dialog unlocks the vault and everything is back; the padlock locks and unlocks it again under the
// statistics, the albums and the list in view, which follow without being opened anew. Then a full backup
// through the scripted save dialog, changes made after it, its restore through the open dialog (the restored list,
// the page's settings back, the restart prompt) and the restart it asks for: the restored library and vault state
// are there. Last, a crate goes out under a passphrase and comes back through its preview; a wrong passphrase is
// refused.
//
//   node vault.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import path from "node:path";
import { announcedUrls, answerNextDialog, expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import {
  clearSearch,
  expectText,
  invokeDirect,
  makeTracks,
  notice,
  openPalette,
  openTab,
  startWithLibrary,
  trackRow,
  until,
} from "./steps.mjs";

const PIN = "2468";
const OPEN = [{ title: "Faro abierto", hz: 330 }, { title: "Puerto abierto", hz: 440 }];
// In the open folder, but the only track of the private playlist.
const LISTED = { title: "Isla escondida", hz: 770 };
const PRIVATE = [{ title: "Faro secreto", hz: 550 }, { title: "Carta secreta", hz: 660 }];
const OPEN_ARTIST = "Costa";
const PRIVATE_ARTIST = "Sombra";
const PLAYLIST = "Noche";
const PASSPHRASE = "marea alta";
const SETTING = "vornix:e2e-respaldo";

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

async function unlockWithPadlock(page) {
  // A command the locked vault refused may have opened the dialog already.
  const dialog = page.getByTestId("profile-pin-dialog");
  if (!(await dialog.isVisible())) await page.getByTestId("vault-padlock").click();
  await expectVisible(dialog, "el diálogo del PIN");
  await page.getByTestId("profile-pin-input").fill(PIN);
  await page.getByTestId("profile-pin-submit").click();
  await until("el candado abierto", async () => (await page.getByTestId("vault-padlock").getAttribute("data-locked")) === "false");
}

async function expectLocked(page) {
  await until("el candado cerrado", async () => (await page.getByTestId("vault-padlock").getAttribute("data-locked")) === "true");
}

// A card of the albums or artists grid by its title.
function gridCard(page, kind, title) {
  return page.getByTestId(`${kind}-grid`).locator(".lib-card").filter({ has: page.locator(".lib-card-title").getByText(title, { exact: true }) });
}

async function expectCount(locator, n, what) {
  await until(`${what}: ${n}`, async () => (await locator.count()) === n);
}

// The album and artist views: the private album and artist, and the open album's playlist-private track, are
// there exactly when the vault shows private content; the open artist counts only what may be seen.
async function checkGrids(page, shown) {
  const n = shown ? 1 : 0;
  await page.getByTestId("nav-biblioteca").click();
  await openTab(page, "albumes");
  await expectVisible(gridCard(page, "albums", "Abierto"), "el álbum «Abierto»");
  await expectCount(gridCard(page, "albums", "Privado"), n, "el álbum «Privado» en la vista de álbumes");
  await gridCard(page, "albums", "Abierto").click();
  const tracks = page.getByRole("grid", { name: "Pistas de Abierto" });
  await expectVisible(tracks.getByText(OPEN[0].title, { exact: true }), `«${OPEN[0].title}» en el álbum`);
  await expectCount(tracks.getByText(LISTED.title, { exact: true }), n, `«${LISTED.title}» en el álbum`);
  await page.getByRole("button", { name: "Volver a álbumes" }).click();

  await openTab(page, "artistas");
  const open = gridCard(page, "artists", OPEN_ARTIST);
  await expectVisible(open, `el artista «${OPEN_ARTIST}»`);
  await expectCount(gridCard(page, "artists", PRIVATE_ARTIST), n, `el artista «${PRIVATE_ARTIST}»`);
  await expectText(open.locator(".lib-card-sub"), `${OPEN.length + n} pistas`, `las pistas de «${OPEN_ARTIST}»`);
  await open.click();
  const artistTracks = page.getByRole("grid", { name: `Pistas de ${OPEN_ARTIST}` });
  await expectVisible(artistTracks.getByText(OPEN[1].title, { exact: true }), `«${OPEN[1].title}» en el artista`);
  await expectCount(artistTracks.getByText(LISTED.title, { exact: true }), n, `«${LISTED.title}» en el artista`);
  await page.getByRole("button", { name: "Volver a artistas" }).click();
}

// The statistics: both tracks were played three times this week; the private one's plays count only when shown.
async function checkStatistics(page, shown) {
  await page.getByTestId("nav-estadisticas").click();
  const obsessions = page.getByRole("region", { name: "Obsesiones de la semana" }).locator("li");
  await expectText(obsessions, OPEN[0].title, "las obsesiones de la semana");
  await expectCount(obsessions, shown ? 2 : 1, "las obsesiones de la semana");
  const text = await page.getByTestId("stats-view").innerText();
  for (const hidden of [PRIVATE[0].title, PRIVATE_ARTIST])
    if (text.includes(hidden) !== shown) throw new Error(`las estadísticas ${shown ? "no muestran" : "muestran"} «${hidden}»: ${text}`);
}

runScenario(async ({ home, step, start }) => {
  const music = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const privateFolder = path.join(music, "Privado");
  const total = OPEN.length + 1 + PRIVATE.length;
  const secretFile = path.join(privateFolder, `${PRIVATE[0].title}.flac`);
  const saved = path.join(home.home, "Respaldos");
  const backup = path.join(saved, "vornix-respaldo.zip");
  const crateFile = path.join(saved, "costa.vcrate");
  let app = null;
  let page = null;
  let playlistId = null;

  await step(`${total} pistas de ffmpeg, ${PRIVATE.length} en una carpeta privada; arranque e importación`, async () => {
    await makeTracks(path.join(music, "Abierto"), [...OPEN, LISTED], { artist: OPEN_ARTIST, album: "Abierto" });
    await makeTracks(privateFolder, PRIVATE, { artist: PRIVATE_ARTIST, album: "Privado" });
    ({ app, page } = await startWithLibrary(start, music, total, { VORNIX_E2E_PIN: PIN }));
  });

  await step("escuchas de esta semana y una playlist, antes de que nada sea privado", async () => {
    const tracks = await invokeDirect(page, "get_tracks", {});
    const idOf = (title) => {
      const t = tracks.find((x) => x.title === title);
      if (!t) throw new Error(`no está «${title}» en la biblioteca`);
      return t.id;
    };
    for (const title of [OPEN[0].title, PRIVATE[0].title])
      for (let k = 0; k < 3; k++) {
        const sessionId = await invokeDirect(page, "start_listen_session", { trackId: idOf(title) });
        await invokeDirect(page, "update_listen_session", { sessionId, durationSecs: 120, completed: true });
      }
    const playlist = await invokeDirect(page, "create_playlist", { input: { name: PLAYLIST } });
    playlistId = playlist.id;
    await invokeDirect(page, "add_track_to_playlist", { playlistId, trackId: idOf(LISTED.title) });
  });

  await step("la página del Vault: la carpeta y la playlist se vuelven privadas con el Vault bloqueado", async () => {
    await expectLocked(page);
    await page.getByTestId("nav-vault").click();
    await expectVisible(page.getByTestId("vault-page"), "la página del Vault");
    await page.getByTestId("vault-folder-path").fill(privateFolder);
    await page.getByTestId("vault-folder-add").click();
    await expectText(page.getByTestId("vault-page"), privateFolder, "la carpeta privada en la lista");
    const toggle = page.getByTestId(`vault-playlist-${playlistId}`);
    await toggle.click();
    await until("la playlist privada", async () => (await toggle.getAttribute("aria-checked")) === "true");
    await page.getByTestId("nav-biblioteca").click();
  });

  await step("bloqueado: lo privado no está en la lista, las búsquedas, los álbumes, los artistas ni las estadísticas", async () => {
    await expectVisible(trackRow(page, OPEN[0].title), `la fila de «${OPEN[0].title}»`);
    await until("ninguna fila privada en la lista", async () => (await trackRow(page, PRIVATE[1].title).count()) === 0);
    await expectCount(trackRow(page, LISTED.title), 0, "la fila de la playlist privada");
    await searchLibrary(page, "secret");
    await until("ninguna fila privada en la búsqueda", async () => (await trackRow(page, PRIVATE[0].title).count()) === 0);
    await clearSearch(page);
    const hits = await paletteTrackHits(page, "faro", OPEN[0].title);
    if (hits.includes(PRIVATE[0].title)) throw new Error(`la búsqueda global mostró una pista privada: ${hits}`);
    const refused = await fileRouteStatus(page, secretFile);
    if (refused !== 403) throw new Error(`la ruta de archivos respondió ${refused} a una pista privada bloqueada`);
    await checkGrids(page, false);
    await checkStatistics(page, false);
  });

  await step("el PIN en el diálogo del candado desbloquea: todo vuelve", async () => {
    await unlockWithPadlock(page);
    await page.getByTestId("nav-biblioteca").click();
    await searchLibrary(page, "secret");
    await expectVisible(trackRow(page, PRIVATE[0].title), `la fila de «${PRIVATE[0].title}»`);
    await clearSearch(page);
    await expectVisible(trackRow(page, LISTED.title), `la fila de «${LISTED.title}»`);
    await paletteTrackHits(page, "faro", PRIVATE[0].title);
    const served = await fileRouteStatus(page, secretFile);
    if (served !== 200 && served !== 206) throw new Error(`la ruta de archivos respondió ${served} con el Vault abierto`);
    await checkGrids(page, true);
    await checkStatistics(page, true);
  });

  await step("el candado cambia lo que muestran las estadísticas, los álbumes y la lista que están a la vista", async () => {
    // Still on the statistics.
    await page.getByTestId("vault-padlock").click();
    await expectLocked(page);
    await expectCount(page.getByRole("region", { name: "Obsesiones de la semana" }).locator("li"), 1, "las obsesiones al bloquear");
    await page.getByTestId("nav-biblioteca").click();
    await openTab(page, "albumes");
    await expectVisible(gridCard(page, "albums", "Abierto"), "el álbum «Abierto»");
    await expectCount(gridCard(page, "albums", "Privado"), 0, "el álbum «Privado» bloqueado");
    await unlockWithPadlock(page);
    await expectVisible(gridCard(page, "albums", "Privado"), "el álbum «Privado» al desbloquear");
    await openTab(page, "pistas");
    await expectVisible(trackRow(page, PRIVATE[1].title), `la fila de «${PRIVATE[1].title}»`);
    await page.getByTestId("vault-padlock").click();
    await expectLocked(page);
    await until("ninguna fila privada en la lista", async () => (await trackRow(page, PRIVATE[0].title).count()) === 0);
    await expectVisible(trackRow(page, OPEN[1].title), `la fila de «${OPEN[1].title}»`);
  });

  await step("un respaldo completo por el diálogo de guardar; después se quitan la carpeta y la playlist", async () => {
    await unlockWithPadlock(page);
    await page.evaluate((key) => localStorage.setItem(key, "antes"), SETTING);
    await page.getByTestId("nav-respaldos").click();
    fs.mkdirSync(saved, { recursive: true });
    await answerNextDialog(page.url(), { kind: "save", paths: [backup] });
    await page.getByTestId("backup-export").click();
    await notice(page, "Respaldo guardado");
    if (!fs.existsSync(backup)) throw new Error(`no se escribió ${backup}`);
    await page.evaluate((key) => localStorage.setItem(key, "después"), SETTING);
    await invokeDirect(page, "delete_playlist", { playlistId });
    await invokeDirect(page, "set_secure_folders_cmd", { folders: [] });
  });

  await step("la restauración por el diálogo de abrir: lista de archivos, ajustes de la página y aviso de reinicio", async () => {
    await answerNextDialog(page.url(), { kind: "open", paths: [backup] });
    await page.getByTestId("backup-restore").click();
    const restored = page.getByTestId("backup-restored");
    await expectText(restored, "data/vault.json", "los archivos restaurados");
    await expectText(restored, "data/vornix.db (pendiente)", "la biblioteca pendiente");
    await expectVisible(page.getByTestId("backup-restart"), "el aviso de reinicio");
    const setting = await page.evaluate((key) => localStorage.getItem(key), SETTING);
    if (setting !== "antes") throw new Error(`los ajustes de la página no volvieron: ${setting}`);
    // The restored vault settings are read at once, sealed.
    await expectLocked(page);
  });

  await step("«Reiniciar ahora»: el mismo programa arranca con la biblioteca y el Vault restaurados", async () => {
    const before = announcedUrls(app).length;
    await page.getByTestId("backup-restart-now").click();
    let url = null;
    await until(
      "el programa reiniciado anuncia su puente",
      () => {
        const urls = announcedUrls(app);
        url = urls.length > before ? urls[urls.length - 1] : null;
        return url !== null;
      },
      60_000,
    );
    if (app.exitInfo) throw new Error(`el proceso terminó en el reinicio (${JSON.stringify(app.exitInfo)})`);
    const context = page.context();
    await page.close();
    page = await context.newPage();
    await page.goto(url);
    await expectVisible(page.getByTestId("app-frame"), "la aplicación tras el reinicio");
    await expectLocked(page);

    await page.getByTestId("nav-vault").click();
    await expectText(page.getByTestId("vault-page"), privateFolder, "la carpeta privada restaurada");
    await expectVisible(page.getByTestId(`vault-playlist-${playlistId}`), "la playlist restaurada en el Vault");
    if ((await page.getByTestId(`vault-playlist-${playlistId}`).getAttribute("aria-checked")) !== "true")
      throw new Error("la playlist restaurada ya no es privada");

    await page.getByTestId("nav-biblioteca").click();
    await expectVisible(trackRow(page, OPEN[0].title), `la fila de «${OPEN[0].title}»`);
    await expectCount(trackRow(page, PRIVATE[0].title), 0, "filas privadas con el Vault restaurado y bloqueado");
    await expectCount(trackRow(page, LISTED.title), 0, "la fila de la playlist privada restaurada");
    await openTab(page, "listas");
    await expectText(page.getByTestId("playlist-list"), PLAYLIST, "la playlist restaurada");

    await unlockWithPadlock(page);
    await openTab(page, "pistas");
    await expectVisible(trackRow(page, PRIVATE[0].title), `la fila de «${PRIVATE[0].title}» con el PIN restaurado`);
    await expectVisible(trackRow(page, LISTED.title), `la fila de «${LISTED.title}»`);
  });

  await step("un crate sale con contraseña y vuelve por su vista previa; la contraseña equivocada no abre", async () => {
    await page.getByTestId("nav-crates").click();
    await page.getByTestId("crate-new").click();
    await page.getByTestId("crate-field-name").fill("Costa en FLAC");
    await page.getByTestId("crate-field-formatTags").fill("flac");
    await page.getByTestId("crate-save").click();
    await expectCount(page.getByTestId("crate-row"), 1, "los crates");

    await page.getByTestId("nav-respaldos").click();
    await page.getByTestId("crate-export-passphrase").fill(PASSPHRASE);
    await answerNextDialog(page.url(), { kind: "save", paths: [crateFile] });
    await page.getByTestId("crate-export").click();
    await notice(page, "Crate compartido");
    if (!fs.readFileSync(crateFile, "utf8").includes("ciphertext")) throw new Error("el crate no salió cifrado");

    await page.getByTestId("crate-import-passphrase").fill("marea baja");
    await answerNextDialog(page.url(), { kind: "open", paths: [crateFile] });
    await page.getByTestId("crate-import-open").click();
    await notice(page, "Contraseña incorrecta");
    await expectCount(page.getByTestId("crate-preview"), 0, "la vista previa con la contraseña equivocada");

    await page.getByTestId("crate-import-passphrase").fill(PASSPHRASE);
    await page.getByTestId("crate-import-retry").click();
    const preview = page.getByTestId("crate-preview");
    await expectVisible(preview, "la vista previa del crate");
    await expectText(page.getByTestId("crate-preview-count"), String(total), "las pistas del crate en esta biblioteca");
    await expectText(page.getByTestId("crate-preview-signature"), "Firma tuya", "la firma del crate");
    await page.getByTestId("crate-import-confirm").click();
    await notice(page, "Crate importado");
    await page.getByTestId("nav-crates").click();
    await expectCount(page.getByTestId("crate-row"), 2, "los crates tras importar");
  });

  await step("un vault.json dañado entre dos arranques: la ventana lo dice, lo privado sigue oculto y el PIN lo resuelve", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
    const vaultFile = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix", "vault.json");
    const text = fs.readFileSync(vaultFile, "utf8");
    if (!text.includes('"auto_lock_minutes": 0')) throw new Error(`vault.json no es el esperado: ${text}`);
    const damaged = text.replace('"auto_lock_minutes": 0', '"auto_lock_minutes": "5"');
    fs.writeFileSync(vaultFile, damaged);
    ({ app, page } = await start(2, { VORNIX_E2E_PIN: PIN }));
    await expectVisible(page.getByTestId("app-frame"), "la aplicación con vault.json dañado");
    await page.getByTestId("nav-biblioteca").click();
    await openTab(page, "pistas");
    await expectVisible(trackRow(page, OPEN[0].title), `la fila de «${OPEN[0].title}»`);
    await expectCount(trackRow(page, PRIVATE[0].title), 0, "filas privadas con vault.json dañado");
    await page.getByTestId("nav-vault").click();
    const card = page.getByTestId("vault-damaged");
    await expectText(card, "vault.json está dañado", "el aviso de vault.json dañado");
    if (fs.readFileSync(vaultFile, "utf8") !== damaged) throw new Error("vault.json dañado se reescribió");
    const kept = fs.readdirSync(path.dirname(vaultFile)).filter((n) => n.startsWith("vault.json.corrupt-"));
    if (kept.length !== 1) throw new Error(`copias de vault.json dañado: ${kept.join(", ")}`);
    await page.getByTestId("vault-damaged-pin").fill(PIN);
    await page.getByTestId("vault-damaged-accept").click();
    await card.waitFor({ state: "detached" });
    await page.getByTestId("nav-biblioteca").click();
    await openTab(page, "pistas");
    await expectVisible(trackRow(page, PRIVATE[0].title), `la fila de «${PRIVATE[0].title}» tras resolverlo`);
  });
});
