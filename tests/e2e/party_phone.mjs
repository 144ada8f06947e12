// Phones on the real program's party (127.0.0.1, VORNIX_PARTY_LOOPBACK=1): the stored phone pages in
// 390×844 touch contexts. One pairs by the desktop's QR (the token leaves the address bar), one by the
// PIN (a wrong one first, then the right one pasted with blanks); a phone's «siguiente» and a track
// tapped in its library move the desktop player, and the other phone follows.

import fs from "node:fs";
import path from "node:path";
import { expectVisible, runScenario } from "./harness.mjs";
import { expectText, expectTrackCount, invokeDirect, makeTracks, runProgram, selectTrack, startWithLibrary, until } from "./steps.mjs";

const TRACKS = [
  { title: "Alba", hz: 440 },
  { title: "Brisa", hz: 550 },
  { title: "Cumbre", hz: 660 },
];

runScenario(async ({ opts, home, step, start }) => {
  let page = null;
  let info = null;
  let phones = null;
  const phoneErrors = [];
  const { chromium } = await import("playwright-core");

  try {
    await step("tres pistas; la fiesta en 127.0.0.1 en marcha; dos teléfonos de 390×844 táctiles", async () => {
      const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
      await makeTracks(folder, TRACKS, { artist: "Marea", album: "Costa" });
      ({ page } = await startWithLibrary(start, folder, TRACKS.length, { VORNIX_PARTY_LOOPBACK: "1" }));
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
        return p;
      };
      phones = { browser, qr: await phone(), pin: await phone() };
    });

    await step("el desktop reproduce «Alba»", async () => {
      await selectTrack(page, "Alba");
      await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
      await expectText(page.getByTestId("player-bar").getByTestId("player-title"), "Alba", "«Alba» en la barra");
    });

    await step("el QR empareja: el token sale de la barra de direcciones y el teléfono ve lo que suena", async () => {
      const token = await invokeDirect(page, "get_party_token_cmd", {});
      await phones.qr.goto(`${info.url}/?token=${encodeURIComponent(token)}`);
      await expectVisible(phones.qr.locator("#app"), "la app del teléfono");
      if (phones.qr.url().includes("token=")) throw new Error(`el token sigue en la dirección: ${phones.qr.url()}`);
      await expectText(phones.qr.locator("#title"), "Alba", "el título en el teléfono del QR");
    });

    await step("el PIN: uno falso se rechaza; el bueno pegado con espacios empareja", async () => {
      await phones.pin.goto(`${info.url}/`);
      await expectVisible(phones.pin.locator("#pin-screen"), "la pantalla del PIN");
      const pin = await invokeDirect(page, "get_party_pairing_pin_cmd", {});
      const wrong = pin === "111111" ? "222222" : "111111";
      const before = phoneErrors.length;
      await phones.pin.locator("#pin").fill(wrong);
      await expectText(phones.pin.locator("#pin-message"), "PIN inválido o expirado", "el rechazo del PIN");
      // The browser logs the refused pairing's 401 itself; that one is the expected answer.
      for (const e of phoneErrors.splice(before)) if (!/status of 401/.test(e)) phoneErrors.push(e);
      await phones.pin.locator("#pin").fill(pin.split("").join(" "));
      await expectVisible(phones.pin.locator("#app"), "la app tras el PIN");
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
  } catch (err) {
    if (phoneErrors.length > 0) err.message += `\nerrores en los teléfonos:\n${phoneErrors.join("\n")}`;
    throw err;
  } finally {
    if (phones) await phones.browser.close().catch(() => {});
  }
});
