// The party of the real program on 127.0.0.1 (VORNIX_PARTY_LOOPBACK=1), reached by WebSocket clients of
// the `ws` package and plain HTTP: a guest with the desktop's token is served the state and its commands
// reach the page; guessing the PIN makes the guesser wait; foreign origins and hosts, bad tokens, huge
// frames and a slow head get nothing; 200 half-sent heads from 127.0.0.2–.14 leave room for a guest; with
// a password the frames are sealed and a replayed one counts once; a new access secret closes the
// sessions; a stop answers 503.

import http from "node:http";
import net from "node:net";
import fs from "node:fs";
import path from "node:path";
import WebSocket from "ws";
import { expectVisible, runScenario } from "./harness.mjs";
import { expectText, expectTrackCount, invokeDirect, makeTracks, runProgram, selectTrack, startWithLibrary, until } from "./steps.mjs";

const TRACKS = [
  { title: "Norte", hz: 440 },
  { title: "Sur", hz: 660 },
  { title: "Este", hz: 550 },
];

function ask(port, { method = "GET", path = "/", headers = {}, body = null, from = "127.0.0.1" } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path, localAddress: from, headers: { Connection: "close", ...headers } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on("error", reject);
    req.setTimeout(15_000, () => req.destroy(new Error(`sin respuesta: ${path}`)));
    if (body !== null) req.write(body);
    req.end();
  });
}

// A guest over the WebSocket: every text message in arrival order, and the close.
function guest(wsPort, options = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${wsPort}/`, options);
  const messages = [];
  let closed = false;
  ws.on("message", (data, binary) => {
    if (!binary) messages.push(data.toString());
  });
  ws.on("close", () => (closed = true));
  ws.on("error", () => (closed = true));
  const opened = new Promise((resolve) => {
    ws.on("open", () => resolve(true));
    ws.on("error", () => resolve(false));
    ws.on("unexpected-response", (_req, res) => resolve(res.statusCode));
  });
  return {
    ws,
    opened,
    messages,
    closed: () => closed,
    async message(type) {
      let found = null;
      await until(`un mensaje «${type}»`, async () => {
        found = messages.map((m) => JSON.parse(m)).find((m) => m.type === type) ?? null;
        return found !== null;
      });
      return found;
    },
  };
}

runScenario(async ({ home, step, start }) => {
  let page = null;
  let info = null;
  let token = null;

  await step("tres pistas hechas por ffmpeg; arranque con la fiesta en 127.0.0.1; la fiesta se inicia", async () => {
    const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
    await makeTracks(folder, TRACKS, { artist: "Brújula", album: "Puntos" });
    ({ page } = await startWithLibrary(start, folder, TRACKS.length, { VORNIX_PARTY_LOOPBACK: "1" }));
    await invokeDirect(page, "start_party_server", {});
    await until("la fiesta en marcha", async () => {
      info = await invokeDirect(page, "get_party_info", {});
      return info.running;
    });
    if (!info.url.startsWith("http://127.0.0.1:")) throw new Error(`dirección publicada: ${info.url}`);
    token = await invokeDirect(page, "get_party_token_cmd", {});
  });

  await step("un invitado con el token recibe el estado y sus órdenes llegan", async () => {
    const g = guest(info.ws_port);
    if ((await g.opened) !== true) throw new Error("el WebSocket no abrió");
    const challenge = await g.message("auth_challenge");
    if (!/^[0-9a-f]{64}$/.test(challenge.payload.server_nonce)) throw new Error("reto sin nonce");
    g.ws.send(JSON.stringify({ type: "auth", token }));
    await g.message("auth_ok");
    await g.message("state");
    const before = (await ask(info.port, { path: `/api/state?token=${token}` })).status;
    if (before !== 200) throw new Error(`/api/state con token: ${before}`);
    g.ws.send(JSON.stringify({ type: "command", action: "next" }));
    g.ws.send(JSON.stringify({ type: "ping", client_ts: 7 }));
    const pong = await g.message("pong");
    if (pong.client_ts !== 7) throw new Error("pong sin client_ts");
    g.ws.close();
  });

  await step("la página de la fiesta muestra la dirección, el QR y el PIN", async () => {
    await page.getByTestId("nav-fiesta").click();
    await expectText(page.getByTestId("party-phase"), "En marcha", "la fase");
    await expectText(page.getByTestId("party-url"), info.url, "la dirección");
    const link = await page.getByTestId("party-qr").getAttribute("data-link");
    if (!link.startsWith(`${info.url}/?token=`)) throw new Error(`QR: ${link}`);
    const pin = await invokeDirect(page, "get_party_pairing_pin_cmd", {});
    await expectText(page.getByTestId("party-pin"), pin, "el PIN");
  });

  await step("el «siguiente» y el play_track_id de un invitado mueven el reproductor y a otro invitado", async () => {
    await page.getByTestId("nav-biblioteca").click();
    await selectTrack(page, "Norte");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    const bar = page.getByTestId("player-bar");
    await expectText(bar.getByTestId("player-title"), "Norte", "«Norte» en la barra");
    const phone = guest(info.ws_port);
    const other = guest(info.ws_port);
    for (const g of [phone, other]) {
      await g.opened;
      await g.message("auth_challenge");
      g.ws.send(JSON.stringify({ type: "auth", token }));
      await g.message("auth_ok");
    }
    const titleSeen = (g, title) =>
      until(`«${title}» en el estado de un invitado`, async () =>
        g.messages.some((m) => {
          const v = JSON.parse(m);
          return v.type === "state" && v.payload.track_title === title;
        }),
      );
    await titleSeen(other, "Norte");
    const after = JSON.parse(other.messages.filter((m) => JSON.parse(m).type === "state").at(-1)).payload.queue;
    phone.ws.send(JSON.stringify({ type: "command", action: "next" }));
    const nextTitle = after[1].title;
    await expectText(bar.getByTestId("player-title"), nextTitle, "la siguiente por el invitado");
    await titleSeen(other, nextTitle);
    const target = after[0]; // «Norte», now behind the current entry
    phone.ws.send(JSON.stringify({ action: "play_track_id", track_id: target.track_id }));
    await expectText(bar.getByTestId("player-title"), target.title, "la pista pedida por el invitado");
    await titleSeen(other, target.title);
    phone.ws.close();
    other.ws.close();
  });

  await step("tokens falsos y visitas sin token no entran", async () => {
    for (const bad of [undefined, "x.y.z", token.slice(0, -2) + "AA"]) {
      const g = guest(info.ws_port);
      await g.opened;
      await g.message("auth_challenge");
      g.ws.send(JSON.stringify(bad === undefined ? { type: "auth" } : { type: "auth", token: bad }));
      const refusal = await g.message("error");
      if (refusal.message !== "No autorizado") throw new Error("sin rechazo");
      await until("el cierre", async () => g.closed());
    }
    const state = await ask(info.port, { path: "/api/state" });
    if (state.status !== 401) throw new Error(`/api/state sin token: ${state.status}`);
  });

  await step("adivinar el PIN hace esperar al que adivina; el PIN bueno da un token a otro", async () => {
    const pin = await invokeDirect(page, "get_party_pairing_pin_cmd", {});
    const wrong = pin === "111111" ? "222222" : "111111";
    for (let i = 0; i < 5; i++) {
      const r = await ask(info.port, { method: "POST", path: "/api/pair", body: JSON.stringify({ pin: wrong }), from: "127.0.0.2" });
      if (r.status !== 401) throw new Error(`intento ${i}: ${r.status}`);
    }
    const blocked = await ask(info.port, { method: "POST", path: "/api/pair", body: JSON.stringify({ pin }), from: "127.0.0.2" });
    if (blocked.status !== 429 || !blocked.body.startsWith("Demasiados intentos")) throw new Error(`sin espera: ${blocked.status}`);
    const spaced = pin.split("").join(" ");
    const pasted = await ask(info.port, { method: "POST", path: "/api/pair", body: JSON.stringify({ pin: spaced }), from: "127.0.0.3" });
    if (pasted.status !== 401) throw new Error(`un PIN con espacios dentro: ${pasted.status}`);
    const paired = await ask(info.port, { method: "POST", path: "/api/pair", body: JSON.stringify({ pin: ` ${pin}\n` }), from: "127.0.0.3" });
    if (paired.status !== 200 || !JSON.parse(paired.body).token) throw new Error(`emparejar: ${paired.status} ${paired.body}`);
  });

  await step("orígenes y hosts ajenos, tramas enormes y cabeceras lentas no pasan", async () => {
    const foreign = await ask(info.port, { path: "/api/auth", headers: { Origin: "http://evil.example" } });
    if (foreign.status !== 403) throw new Error(`origen ajeno: ${foreign.status}`);
    const own = await ask(info.port, { path: "/api/auth", headers: { Origin: `http://127.0.0.1:${info.port}` } });
    if (own.status !== 200 || own.headers["access-control-allow-origin"] !== `http://127.0.0.1:${info.port}`)
      throw new Error(`origen propio: ${own.status}`);
    const rebound = await ask(info.port, { path: "/api/auth", headers: { Host: "evil.example" } });
    if (rebound.status !== 403) throw new Error(`host ajeno: ${rebound.status}`);
    const wsForeign = guest(info.ws_port, { origin: "http://evil.example" });
    if ((await wsForeign.opened) !== 403) throw new Error("el WebSocket aceptó un origen ajeno");

    const slow = net.connect({ host: "127.0.0.1", port: info.port });
    slow.write("GET /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const g = guest(info.ws_port);
    await g.opened;
    await g.message("auth_challenge");
    g.ws.send(JSON.stringify({ type: "auth", token }));
    await g.message("auth_ok");
    g.ws.send("x".repeat(70 * 1024));
    await until("la sesión cerrada por el mensaje enorme", async () => g.closed());
    const served = await ask(info.port, { path: "/api/auth" });
    if (served.status !== 200) throw new Error("una cabecera lenta bloqueó el servidor");
    slow.destroy();
  });

  await step("200 cabeceras a medias desde 127.0.0.2–.14: las más viejas se despiden y un invitado entra igual", async () => {
    const hostile = [];
    for (let i = 0; i < 200; i++) {
      const socket = net.connect({ host: "127.0.0.1", port: info.port, localAddress: `127.0.0.${2 + (i % 13)}` });
      const h = { socket, closed: false };
      socket.on("error", () => undefined);
      socket.on("close", () => (h.closed = true));
      socket.write("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      hostile.push(h);
    }
    try {
      // At most 128 may wait for their head at once: the oldest of the others are let go.
      await until("las conexiones de más despedidas", async () => hostile.filter((h) => h.closed).length >= 200 - 128);
      const state = await ask(info.port, { path: `/api/state?token=${token}` });
      if (state.status !== 200) throw new Error(`/api/state bajo el ataque: ${state.status}`);
      const g = guest(info.ws_port);
      if ((await g.opened) !== true) throw new Error("el WebSocket no abrió bajo el ataque");
      await g.message("auth_challenge");
      g.ws.send(JSON.stringify({ type: "auth", token }));
      await g.message("auth_ok");
      await g.message("state");
      g.ws.close();
    } finally {
      for (const h of hostile) h.socket.destroy();
    }
  });

  await step("con contraseña las tramas van selladas y una repetida no cuenta dos veces", async () => {
    const password = "Noche de verano";
    await invokeDirect(page, "set_party_password_cmd", { password });
    const seal = (json) => invokeDirect(page, "party_encrypt_frame_cmd", { password, json });
    const g = guest(info.ws_port);
    await g.opened;
    await g.message("auth_challenge");
    // What the session answers after the challenge, opened through the desktop's own frame command.
    const opened = g.messages.slice();
    const answered = (want) =>
      until(`«${want}» en la sesión sellada`, async () => {
        while (opened.length < g.messages.length) {
          const frame = g.messages[opened.length];
          if (frame.startsWith("{")) throw new Error(`una trama sin sellar: ${frame}`);
          opened.push(await invokeDirect(page, "party_decrypt_frame_cmd", { password, frame }));
        }
        return opened.some((t) => t.includes(want));
      });
    g.ws.send(JSON.stringify({ type: "auth", password }));
    await answered(`"type":"auth_ok"`);
    const volumes = async () =>
      (await invokeDirect(page, "get_party_audit_log_cmd", { limit: 500 })).filter((e) => e.action === "SetVolume").length;
    const before = await volumes();
    const command = await seal(JSON.stringify({ action: "set_volume", value: 0.4 }));
    g.ws.send(command);
    g.ws.send(command);
    // The session reads in order: once the pong is back, both copies were read.
    g.ws.send(await seal(JSON.stringify({ type: "ping", client_ts: 4242 })));
    await answered(`"client_ts":4242`);
    const counted = (await volumes()) - before;
    if (counted !== 1) throw new Error(`la orden sellada contó ${counted} veces`);
    g.ws.close();
    await invokeDirect(page, "set_party_password_cmd", { password: null });
  });

  await step("un secreto nuevo cierra las sesiones; parar responde 503", async () => {
    const g = guest(info.ws_port);
    await g.opened;
    await g.message("auth_challenge");
    g.ws.send(JSON.stringify({ type: "auth", token }));
    await g.message("auth_ok");
    const fresh = await invokeDirect(page, "regenerate_party_token_cmd", {});
    await until("la sesión cerrada", async () => g.closed());
    const old = await ask(info.port, { path: `/api/state?token=${token}` });
    if (old.status !== 401) throw new Error(`el token viejo sigue valiendo: ${old.status}`);
    const renewed = await ask(info.port, { path: `/api/state?token=${fresh}` });
    if (renewed.status !== 200) throw new Error(`el token nuevo: ${renewed.status}`);
    await invokeDirect(page, "stop_party_server", {});
    const stopped = await ask(info.port, { path: "/api/auth" });
    if (stopped.status !== 503 || stopped.body !== "Servidor detenido") throw new Error(`parada: ${stopped.status}`);
    info = await invokeDirect(page, "get_party_info", {});
    if (info.running) throw new Error("la fiesta sigue en marcha");
  });
});
