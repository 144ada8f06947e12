// @ts-check
// The remote control: pairing, the player and its queue, and asking the host for the current song.

import { clock, connectSocket, credentials, el, pinDigits, refreshToken, request, setText, show, takeTokenFromAddress } from "./common.js";
import { CODEC_OPUS, CODEC_PCM_S16, makeOpusDecoder, parseLanPacket, pcmToFloat } from "./stream.js";

const TIMEOUT = 2500;
const creds = credentials("vornix-remote-token");
let wsPort = 0;
/** @type {WebSocket | null} */
let socket = null;
let socketReady = false;
/** @type {number[]} */
const timers = [];
/** @type {{context: AudioContext, node: AudioWorkletNode, opus: ((packet: {ptsNs: bigint, payload: Uint8Array}) => void) | null} | null} */
let listening = null;

/** @param {string} path @param {{method?: string, body?: unknown}} [options] */
function call(path, options = {}) {
  return request(creds, path, { ...options, timeoutMs: TIMEOUT });
}

/** @param {string} text */
function pinScreen(text) {
  for (const t of timers.splice(0)) clearInterval(t);
  setText("pin-message", text);
  show("player", false);
  show("pin-screen", true);
}

async function networkBanner() {
  try {
    const res = await call("/api/network-info");
    const info = await res.json();
    // @ts-ignore: not every browser tells the connection type
    const type = navigator.connection?.type;
    const local = type === "wifi" || type === "ethernet";
    if (info.network_hint && (!local || info.host_ip === "127.0.0.1")) setText("banner", info.network_hint);
    else if (local || type === undefined) setText("banner", `Red local · ${info.host_ip ?? location.hostname}`);
    else setText("banner", "Estás en datos móviles. Conéctate a la misma Wi‑Fi que el PC.");
    wsPort = Number(info.ws_port) || 0;
    return true;
  } catch {
    return false;
  }
}

async function start() {
  localStorage.setItem("vornix-remote-host", location.origin + location.pathname);
  takeTokenFromAddress(creds);
  if (!(await networkBanner())) return pinScreen("Servidor no disponible — mismo Wi‑Fi que el PC");
  try {
    const auth = await (await call("/api/auth")).json();
    wsPort = Number(auth.wsPort) || wsPort;
    if (!creds.token && !creds.password) return pinScreen("Introduce el PIN del PC");
    if (!creds.token && !(await refreshToken(creds, TIMEOUT))) {
      creds.password = null;
      return pinScreen("Contraseña incorrecta");
    }
    const beat = await call("/api/heartbeat");
    if (beat.status === 401) {
      creds.token = null;
      return pinScreen("Sesión expirada. Introduce el PIN del PC.");
    }
  } catch {
    return pinScreen("Servidor no disponible — mismo Wi‑Fi que el PC");
  }
  show("pin-screen", false);
  show("player", true);
  setText("banner", "Conectado en red local");
  openSocket();
  timers.push(window.setInterval(() => !socketReady && void poll(), 900));
  timers.push(window.setInterval(() => void heartbeat(), 15000));
  timers.push(window.setInterval(() => socketReady && socket?.send(JSON.stringify({ type: "ping", client_ts: Date.now() })), 4000));
  timers.push(window.setInterval(() => void refreshToken(creds, TIMEOUT), 10 * 60 * 1000));
}

async function poll() {
  try {
    const res = await call("/api/state");
    if (res.ok) applyState(await res.json());
  } catch {
    // the next tick tries again
  }
}

async function heartbeat() {
  try {
    const res = await call("/api/heartbeat");
    if (res.status === 401) {
      creds.token = null;
      pinScreen("Sesión expirada. Introduce el PIN del PC.");
      return false;
    }
    // A stopped party answers with its own text.
    if (res.status === 503) setText("banner", await res.text());
    return res.ok;
  } catch {
    setText("banner", "Sin conexión — ¿Wi‑Fi privada en Windows?");
    return false;
  }
}

function openSocket() {
  if (!wsPort || !creds.token) return;
  socket = connectSocket(
    creds,
    wsPort,
    (msg) => {
      if (msg.type === "auth_ok") {
        socketReady = true;
        setText("banner", "Conectado · tiempo real");
        if (listening) subscribeStream();
      } else if (msg.type === "state") applyState(msg.payload);
      else if (msg.type === "stream_ready") onStreamReady(msg);
    },
    async () => {
      socketReady = false;
      if (await heartbeat()) setTimeout(openSocket, 1000);
      else setTimeout(openSocket, 2800);
    },
    onPacket,
  );
}

function bufferMs() {
  return Number(/** @type {HTMLInputElement} */ (el("listen-buffer")).value) || 100;
}

function subscribeStream() {
  if (socketReady && socket) socket.send(JSON.stringify({ type: "stream_subscribe", buffer_ms: bufferMs() }));
}

/** @param {any} msg */
function onStreamReady(msg) {
  if (!listening) return;
  if (typeof msg.buffer_ms === "number" && msg.buffer_ms > 0) {
    listening.node.port.postMessage({ bufferMs: msg.buffer_ms });
    /** @type {HTMLInputElement} */ (el("listen-buffer")).value = String(msg.buffer_ms);
    setText("listen-buffer-label", `${msg.buffer_ms} ms`);
  }
  setText("listen-status", `Escucha en vivo · ${msg.codec ?? ""}`);
}

/** @param {ArrayBuffer} data */
function onPacket(data) {
  if (!listening) return;
  const packet = parseLanPacket(data);
  if (!packet) return;
  if (packet.codec === CODEC_PCM_S16) {
    const samples = pcmToFloat(packet.payload);
    listening.node.port.postMessage({ samples }, [samples.buffer]);
  } else if (packet.codec === CODEC_OPUS) {
    listening.opus?.(packet);
  }
}

async function toggleListening() {
  const toggle = el("listen-toggle");
  if (listening) {
    const { context } = listening;
    listening = null;
    toggle.setAttribute("aria-pressed", "false");
    delete toggle.dataset.fed;
    setText("listen-status", "");
    await context.close().catch(() => undefined);
    return;
  }
  try {
    const context = new AudioContext({ sampleRate: 48000 });
    await context.audioWorklet.addModule("/party/listen-worklet.js");
    const node = new AudioWorkletNode(context, "vornix-listen", { numberOfInputs: 0, outputChannelCount: [2] });
    node.connect(context.destination);
    // The samples the player has received, on the toggle for whoever watches the page.
    node.port.onmessage = (event) => {
      if (typeof event.data?.fed === "number") toggle.dataset.fed = String(event.data.fed);
    };
    node.port.postMessage({ bufferMs: bufferMs() });
    const opus = makeOpusDecoder((samples) => node.port.postMessage({ samples }, [samples.buffer]));
    listening = { context, node, opus };
  } catch {
    setText("listen-status", "Este navegador no puede reproducir el audio en vivo");
    return;
  }
  toggle.setAttribute("aria-pressed", "true");
  setText("listen-status", "Modo escucha — sincronizando audio OXE…");
  subscribeStream();
}

/** @param {any} state */
function applyState(state) {
  const s = state ?? {};
  setText("title", s.track_title ?? "—");
  setText("artist", s.track_artist ?? "");
  setText("lyric", s.lyrics_line_text ?? "");
  setText("play-state", s.is_playing ? "Reproduciendo" : "En pausa");
  setText("position", clock(s.position_secs));
  setText("duration", clock(s.duration_secs));
  const seek = /** @type {HTMLInputElement} */ (el("seek"));
  seek.max = String(Math.floor(s.duration_secs || 0));
  seek.value = String(Math.floor(s.position_secs || 0));
  const cover = typeof s.cover_data_base64 === "string" && s.cover_data_base64.startsWith("data:image/") ? s.cover_data_base64 : null;
  show("cover-img", Boolean(cover));
  if (cover) /** @type {HTMLImageElement} */ (el("cover-img")).src = cover;
  const queue = el("queue");
  queue.replaceChildren();
  for (const item of Array.isArray(s.queue) ? s.queue : []) {
    const li = document.createElement("li");
    li.textContent = item.artist ? `${item.title} — ${item.artist}` : item.title;
    if (item.is_current) li.classList.add("current");
    li.addEventListener("click", () => void command("play_track_id", { track_id: item.track_id }));
    queue.append(li);
  }
}

/** @param {string} action @param {Record<string, unknown>} [extra] */
async function command(action, extra = {}) {
  const body = { action, ...extra };
  const res = await call("/api/command", { method: "POST", body });
  if (res.status === 401) {
    creds.token = null;
    creds.password = null;
    pinScreen("Sesión no válida. Introduce el PIN o escanea el QR.");
  }
  return res;
}

async function requestShare() {
  const res = await command("request_track_share", { requester_name: "Amigo remoto" });
  const body = await res.json().catch(() => ({}));
  if (!body.request_id) return setText("share-message", body.error ?? "No se pudo solicitar");
  setText("share-message", "Esperando aprobación del anfitrión…");
  let polls = 0;
  const timer = setInterval(async () => {
    polls += 1;
    try {
      const status = await (await call(`/api/share/status?request_id=${encodeURIComponent(body.request_id)}`)).json();
      if (status.ready && status.download_url) {
        clearInterval(timer);
        setText("share-message", "Enlace listo — descargando…");
        location.href = status.download_url;
        return;
      }
    } catch {
      // counts as a poll
    }
    if (polls >= 60) {
      clearInterval(timer);
      setText("share-message", "La solicitud expiró o fue rechazada");
    }
  }, 2000);
}

function wire() {
  const pin = /** @type {HTMLInputElement} */ (el("pin"));
  pin.addEventListener("input", () => (pin.value = pinDigits(pin.value)));
  el("pin-go").addEventListener("click", async () => {
    if (pin.value.length !== 6) return setText("pin-message", "El PIN debe tener 6 dígitos");
    try {
      const res = await call("/api/pair", { method: "POST", body: { pin: pin.value } });
      const body = res.ok ? await res.json() : {};
      if (typeof body.token !== "string") return setText("pin-message", "PIN incorrecto o expirado");
      creds.token = body.token;
      void start();
    } catch {
      setText("pin-message", "PIN incorrecto o expirado");
    }
  });
  el("password-go").addEventListener("click", () => {
    const value = /** @type {HTMLInputElement} */ (el("password")).value;
    if (!value) return setText("pin-message", "Introduce una contraseña");
    creds.password = value;
    void start();
  });
  el("previous").addEventListener("click", () => void command("previous"));
  el("toggle").addEventListener("click", () => void command("toggle_play"));
  el("next").addEventListener("click", () => void command("next"));
  el("favorite").addEventListener("click", () => void command("toggle_favorite"));
  el("seek").addEventListener("change", (e) => void command("seek", { value: Number(/** @type {HTMLInputElement} */ (e.target).value) }));
  el("volume").addEventListener("change", (e) =>
    void command("set_volume", { value: Number(/** @type {HTMLInputElement} */ (e.target).value) / 100 }),
  );
  el("share").addEventListener("click", () => void requestShare());
  el("listen-buffer").addEventListener("input", () => setText("listen-buffer-label", `${bufferMs()} ms`));
  el("listen-buffer").addEventListener("change", () => listening && subscribeStream());
  el("listen-toggle").addEventListener("click", () => void toggleListening());
}

wire();
void start();
