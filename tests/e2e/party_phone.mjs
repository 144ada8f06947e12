// Phones on the real program's party (127.0.0.1, VORNIX_PARTY_LOOPBACK=1): the stored phone pages in
// 390×844 touch contexts. One pairs by the desktop's QR (the token leaves the address bar), one by the
// PIN (a wrong one first, then the right one pasted with blanks); a phone's «siguiente» and a track
// tapped in its library move the desktop player, and the other phone follows. A link sent from a phone
// is fetched from a stand-in video site and its job ends on the phone; a song asked from the remote page
// is approved on the desktop and downloads once; its ♥ marks the track; its listening mode gets the audio's
// packets into the page's player; expelling the guests closes their sockets and voids
// their tokens; a phone enters with the party password; stopping the party shows on the phone.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { expectVisible, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { expectText, expectTrackCount, invokeDirect, makeTracks, selectTrack, startWithLibrary, until, useNativeEngine } from "./steps.mjs";
import { makeCertificates, makeMedia, startSite } from "./video_site.mjs";

const LINKED = { slug: "ola-verde", title: "Ola verde", secs: 4 };
// A download from link to library runs yt-dlp twice and ffmpeg.
const INGEST_PATIENCE_MS = 120_000;
// Answers the browser logs itself once guests are expelled or the party stops.
const EXPECTED_AFTER_REVOKE = /status of (401|503)|WebSocket connection/;

function get(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers: { Connection: "close" } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("error", reject);
    req.setTimeout(15_000, () => req.destroy(new Error(`sin respuesta: ${url}`)));
  });
}

const TRACKS = [
  { title: "Alba", hz: 440 },
  { title: "Brisa", hz: 550 },
  { title: "Cumbre", hz: 660 },
];

// A phone's screen; when it does not come, what the phone shows instead (its PIN screen says why it gave up).
async function expectPhoneScreen(p, id, what) {
  try {
    await expectVisible(p.locator(`#${id}`), what);
  } catch (err) {
    const shown = await p
      .evaluate(() =>
        [...document.querySelectorAll(".screen:not([hidden]), #pin-message, #banner")].map((el) => `${el.id}: ${(el.textContent ?? "").trim().slice(0, 80)}`),
      )
      .catch((e) => [`no se pudo leer: ${e.message}`]);
    throw new Error(`${err.message}\nel teléfono muestra: ${JSON.stringify(shown)}`);
  }
}

runScenario(async ({ opts, home, step, start }) => {
  let page = null;
  let info = null;
  let phones = null;
  const phoneErrors = [];
  const { chromium } = await import("playwright-core");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vornix-e2e-phone-site-"));
  let site = null;
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  // The WebSockets still open, per page.
  const openSockets = new Map();
  const keepExpectedErrors = () => {
    const kept = phoneErrors.splice(0).filter((e) => !EXPECTED_AFTER_REVOKE.test(e));
    phoneErrors.push(...kept);
  };

  try {
    await step("tres pistas; un sitio de vídeo de prueba; la fiesta en 127.0.0.1 en marcha; teléfonos de 390×844 táctiles", async () => {
      await makeTracks(folder, TRACKS, { artist: "Marea", album: "Costa" });
      // The native engine's sound goes to a sink that takes it at the speed of sound.
      writePipeSoundDevice(home.home, "ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f null -");
      await makeMedia(work, [LINKED]);
      const certs = await makeCertificates(work);
      site = await startSite(work, certs, [LINKED]);
      ({ page } = await startWithLibrary(start, folder, TRACKS.length, {
        VORNIX_PARTY_LOOPBACK: "1",
        VORNIX_E2E_LINK_HOSTS: "127.0.0.1",
        VORNIX_CA_BUNDLE: certs.ca,
        no_proxy: "127.0.0.1,localhost",
        NO_PROXY: "127.0.0.1,localhost",
      }, { profile: "Ana" }));
      await invokeDirect(page, "start_party_server", {});
      await until("la fiesta en marcha", async () => {
        info = await invokeDirect(page, "get_party_info", {});
        return info.running;
      });
      const browser = await chromium.launch({ executablePath: opts.chromium, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
      const phone = async () => {
        const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, locale: "es-ES" });
        const p = await context.newPage();
        p.on("pageerror", (err) => phoneErrors.push(err.message));
        p.on("console", (msg) => msg.type() === "error" && phoneErrors.push(`consola: ${msg.text()}`));
        openSockets.set(p, new Set());
        p.on("websocket", (ws) => {
          openSockets.get(p).add(ws);
          ws.on("close", () => openSockets.get(p).delete(ws));
        });
        return p;
      };
      phones = { browser, qr: await phone(), pin: await phone(), remote: await phone() };
    });

    await step("el desktop reproduce «Alba»", async () => {
      await selectTrack(page, "Alba");
      await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
      await expectText(page.getByTestId("player-bar").getByTestId("player-title"), "Alba", "«Alba» en la barra");
    });

    await step("el QR empareja: el token sale de la barra de direcciones y el teléfono ve lo que suena", async () => {
      const token = await invokeDirect(page, "get_party_token_cmd", {});
      await phones.qr.goto(`${info.url}/?token=${encodeURIComponent(token)}`);
      await expectPhoneScreen(phones.qr, "app", "la app del teléfono");
      if (phones.qr.url().includes("token=")) throw new Error(`el token sigue en la dirección: ${phones.qr.url()}`);
      await expectText(phones.qr.locator("#title"), "Alba", "el título en el teléfono del QR");
    });

    await step("el PIN: uno falso se rechaza; el bueno pegado con espacios empareja", async () => {
      await phones.pin.goto(`${info.url}/`);
      await expectPhoneScreen(phones.pin, "pin-screen", "la pantalla del PIN");
      const pin = await invokeDirect(page, "get_party_pairing_pin_cmd", {});
      const wrong = pin === "111111" ? "222222" : "111111";
      const before = phoneErrors.length;
      await phones.pin.locator("#pin").fill(wrong);
      await expectText(phones.pin.locator("#pin-message"), "PIN inválido o expirado", "el rechazo del PIN");
      // The browser logs the refused pairing's 401 itself; that one is the expected answer.
      for (const e of phoneErrors.splice(before)) if (!/status of 401/.test(e)) phoneErrors.push(e);
      await phones.pin.locator("#pin").fill(pin.split("").join(" "));
      await expectPhoneScreen(phones.pin, "app", "la app tras el PIN");
      await expectText(phones.pin.locator("#title"), "Alba", "el título en el teléfono del PIN");
    });

    await step("«siguiente» en un teléfono mueve el desktop y el otro teléfono lo sigue", async () => {
      const bar = page.getByTestId("player-bar").getByTestId("player-title");
      await phones.qr.locator("#next").tap();
      await until("otra pista en el desktop", async () => (await bar.textContent())?.trim() !== "Alba");
      const now = (await bar.textContent()).trim();
      await expectText(phones.pin.locator("#title"), now, "la nueva pista en el otro teléfono");
    });

    await step("una pista tocada en la biblioteca del teléfono suena en el desktop", async () => {
      await phones.pin.locator('nav button[data-tab="library"]').tap();
      const item = phones.pin.locator("#recent-tracks li", { hasText: "Cumbre" });
      await expectVisible(item, "«Cumbre» en las pistas recientes");
      await item.tap();
      await expectText(page.getByTestId("player-bar").getByTestId("player-title"), "Cumbre", "«Cumbre» en la barra");
      await expectText(phones.qr.locator("#title"), "Cumbre", "«Cumbre» en el otro teléfono");
    });

    await step("los teléfonos siguen por WebSocket, sin errores en sus páginas", async () => {
      for (const p of [phones.qr, phones.pin]) await expectText(p.locator("#status-pill"), "Tiempo real · WebSocket", "el WebSocket del teléfono");
      if (phoneErrors.length > 0) throw new Error("errores en los teléfonos");
    });

    await step("un enlace desde el teléfono: el sitio de prueba lo sirve y el trabajo del invitado termina en el teléfono y en el desktop", async () => {
      // The guests' panel follows the jobs and the share requests from here on.
      await page.getByTestId("nav-fiesta").click();
      await expectVisible(page.getByTestId("party-page"), "la página de la fiesta");
      await phones.qr.locator('nav button[data-tab="play"]').tap();
      const line = phones.qr.locator("#ingest-line");
      await phones.qr.locator("#link").fill(site.link(LINKED.slug));
      await phones.qr.locator('#link-form button[type="submit"]').tap();
      const answer = phones.qr.locator("#link-message");
      await until("la respuesta al enlace", async () => !["", "Enviando…"].includes((await answer.textContent()) ?? ""));
      if (!(await phones.qr.locator("#modal").isVisible())) throw new Error(`el enlace no se encoló: ${await answer.textContent()}`);
      await expectText(phones.qr.locator("#modal-text"), "Tu PC está procesando el enlace. Te avisaremos cuando esté listo.", "el aviso");
      await phones.qr.locator("#modal-close").tap();
      const described = async () =>
        (await invokeDirect(page, "get_ingest_jobs", {})).map((j) => `${j.status} ${j.stage ?? ""} ${j.error ?? ""}`).join(" | ");
      // The wait ends with the job: done on the phone, or failed on the desktop.
      let failed = false;
      try {
        await until("el trabajo terminado en el teléfono", async () => {
          failed = (await invokeDirect(page, "get_ingest_jobs", {})).some((j) => j.status === "error");
          return failed || ((await line.textContent()) ?? "").startsWith("✓ ");
        }, INGEST_PATIENCE_MS);
      } catch (err) {
        throw new Error(`${err.message}; en el teléfono «${await line.textContent()}»; trabajos: ${await described()}`);
      }
      if (failed) throw new Error(`el trabajo falló; en el teléfono «${await line.textContent()}»; trabajos: ${await described()}`);
      const jobs = page.getByTestId("guest-jobs");
      await expectText(jobs.locator("li").first(), /En tu biblioteca$/, "el trabajo del invitado en el desktop");
      await page.getByTestId("nav-biblioteca").click();
      await expectTrackCount(page, TRACKS.length + 1);
      await page.getByTestId("nav-fiesta").click();
    });

    await step("el mando pide la canción; el desktop la aprueba; se descarga una vez y la segunda da 410", async () => {
      const token = await invokeDirect(page, "get_party_token_cmd", {});
      await phones.remote.goto(`${info.url}/remote?token=${encodeURIComponent(token)}`);
      await expectPhoneScreen(phones.remote, "player", "el mando");
      await expectText(phones.remote.locator("#title"), "Cumbre", "lo que suena en el mando");
      await phones.remote.locator("#share").tap();
      await expectText(phones.remote.locator("#share-message"), "Esperando aprobación del anfitrión…", "la espera de la aprobación");
      const downloading = phones.remote.waitForEvent("download", { timeout: 60_000 });
      const request = page.getByTestId("guest-share-requests").locator("li", { hasText: "Cumbre" });
      await expectVisible(request, "la solicitud en el desktop");
      await request.getByRole("button", { name: "Aprobar" }).click();
      const download = await downloading;
      const got = fs.readFileSync(await download.path());
      const original = fs.readFileSync(path.join(folder, "Cumbre.flac"));
      if (download.suggestedFilename() !== "Cumbre.flac") throw new Error(`nombre: ${download.suggestedFilename()}`);
      if (!got.equals(original)) throw new Error(`la descarga no es el archivo: ${got.length} de ${original.length} bytes`);
      const again = await get(download.url());
      if (again.status !== 410 || again.body !== "Enlace expirado") throw new Error(`segunda descarga: ${again.status} ${again.body}`);
    });

    await step("el ♥ del mando marca la pista que suena como favorita en el desktop", async () => {
      await phones.remote.locator("#favorite").tap();
      await until("«Cumbre» fijada", async () => (await invokeDirect(page, "get_pinned_tracks", {})).some((t) => t.title === "Cumbre"));
    });

    await step("el modo escucha del mando pide el audio: llegan sus paquetes y el reproductor del teléfono los recibe", async () => {
      // The native engine plays on the desktop while the phone listens: its sound is what the party relays.
      await useNativeEngine(page);
      await page.getByTestId("nav-biblioteca").click();
      await selectTrack(page, "Alba");
      await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
      await expectText(page.getByTestId("player-bar").getByTestId("player-title"), "Alba", "«Alba» en la barra");
      await page.getByTestId("nav-fiesta").click();
      const status = phones.remote.locator("#listen-status");
      const toggle = phones.remote.locator("#listen-toggle");
      await toggle.tap();
      await until("el modo escucha en marcha", async () => ((await status.textContent()) ?? "").startsWith("Escucha en vivo · "));
      if ((await toggle.getAttribute("aria-pressed")) !== "true") throw new Error("el interruptor no quedó puesto");
      const sent = async () => (await invokeDirect(page, "get_oxe_stream_status_cmd", {})).packets_sent;
      const before = await sent();
      await until("el servidor envía paquetes de audio", async () => (await sent()) > before);
      // A second of 48 kHz stereo has reached the page's audio worklet.
      await until("el reproductor del teléfono recibe el audio", async () => Number((await toggle.getAttribute("data-fed")) ?? 0) >= 96_000);
      await toggle.tap();
      await expectText(phones.remote.locator("#listen-toggle[aria-pressed=false]"), "Modo escucha", "el modo escucha apagado");
    });

    await step("expulsar a los invitados: sus sockets se cierran, sus tokens dejan de valer y vuelven al PIN", async () => {
      const tokens = await Promise.all([
        phones.qr.evaluate(() => sessionStorage.getItem("vornix-mobile-token")),
        phones.pin.evaluate(() => sessionStorage.getItem("vornix-mobile-token")),
        phones.remote.evaluate(() => sessionStorage.getItem("vornix-remote-token")),
      ]);
      if (tokens.some((t) => !t)) throw new Error("un teléfono sin token");
      page.once("dialog", (dialog) => void dialog.accept());
      await page.getByTestId("party-revoke").click();
      for (const p of [phones.qr, phones.pin]) {
        await expectPhoneScreen(p, "pin-screen", "la pantalla del PIN tras la expulsión");
        await expectText(p.locator("#pin-message"), "Sesión expirada — introduce el PIN", "el aviso de sesión expirada");
      }
      await expectText(phones.remote.locator("#pin-message"), "Sesión expirada. Introduce el PIN del PC.", "el aviso en el mando");
      for (const p of [phones.qr, phones.pin, phones.remote]) await until("el WebSocket del teléfono cerrado", async () => openSockets.get(p).size === 0);
      for (const t of tokens) {
        const r = await get(`${info.url}/api/state?token=${encodeURIComponent(t)}`);
        if (r.status !== 401) throw new Error(`un token expulsado sigue valiendo: ${r.status}`);
      }
      keepExpectedErrors();
    });

    await step("con contraseña: una falsa se rechaza; la buena da un token y el teléfono lee cada trama del WebSocket", async () => {
      await page.getByTestId("party-password").fill("Fiesta en la playa");
      await page.getByTestId("party-password-save").click();
      await expectText(page.getByTestId("party-password-state"), "Hay una contraseña puesta.", "la contraseña puesta");
      const p = phones.pin;
      await p.locator("#use-password").tap();
      await p.locator("#password").fill("fiesta en la playa");
      await p.locator("#password-go").tap();
      await expectText(p.locator("#password-message"), "Contraseña incorrecta", "el rechazo de la contraseña");
      await p.locator("#password").fill("Fiesta en la playa");
      await p.locator("#password-go").tap();
      await expectPhoneScreen(p, "app", "la app con la contraseña");
      await expectText(p.locator("#status-pill"), "Tiempo real · WebSocket", "el WebSocket con la contraseña");
      await p.locator('nav button[data-tab="play"]').tap();
      const now = (await page.getByTestId("player-bar").getByTestId("player-title").textContent()).trim();
      await expectText(p.locator("#title"), now, "lo que suena en el teléfono de la contraseña");
      await page.getByTestId("nav-biblioteca").click();
      await selectTrack(page, "Brisa");
      await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
      await expectText(p.locator("#title"), "Brisa", "la pista del desktop en el teléfono de la contraseña");
      await page.getByTestId("nav-fiesta").click();
      keepExpectedErrors();
    });

    await step("parar la fiesta: el teléfono lo ve y su WebSocket se cierra", async () => {
      const sessions = [...openSockets.get(phones.pin)];
      if (sessions.length === 0) throw new Error("el teléfono no tenía WebSocket");
      await page.getByTestId("party-stop").click();
      await expectText(page.getByTestId("party-phase"), "Detenida", "la fiesta detenida");
      await expectText(phones.pin.locator("#status-pill"), "Servidor detenido", "el final en el teléfono");
      // The page keeps trying to reconnect; the session it had must be closed.
      await until("el WebSocket cerrado", async () => sessions.every((ws) => !openSockets.get(phones.pin).has(ws)));
      keepExpectedErrors();
      if (phoneErrors.length > 0) throw new Error("errores en los teléfonos");
    });
  } catch (err) {
    if (phoneErrors.length > 0) err.message += `\nerrores en los teléfonos:\n${phoneErrors.join("\n")}`;
    throw err;
  } finally {
    if (phones) await phones.browser.close().catch(() => {});
    site?.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
