// @ts-check
// The phone app: pairing (QR token, PIN or password), the player, the library views and links sent to
// the desktop to be ingested.

import {
  clock,
  connectSocket,
  credentials,
  el,
  pinDigits,
  refreshToken,
  request,
  setText,
  show,
  takeTokenFromAddress,
} from "./common.js";

const TIMEOUT = 8000;
const creds = credentials("vornix-mobile-token");
/** @type {WebSocket | null} */
let socket = null;
let socketReady = false;
let wsPort = 0;
/** @type {number | undefined} */
let pollTimer;
/** @type {string | null} */
let profileId = null;

/** @param {string} text */
function toast(text) {
  setText("toast", text);
  show("toast", true);
  setTimeout(() => show("toast", false), 3200);
}

/** @param {string} id */
function screen(id) {
  for (const s of ["loading", "pin-screen", "password-screen", "app"]) show(s, s === id);
}

/** @param {string} path @param {{method?: string, body?: unknown, headers?: Record<string, string>}} [options] */
function call(path, options = {}) {
  return request(creds, path, { ...options, timeoutMs: TIMEOUT });
}

async function boot() {
  screen("loading");
  setText("loading-title", "Conectando con tu PC…");
  show("retry", false);
  takeTokenFromAddress(creds);
  try {
    const res = await call("/api/network-info");
    if (!res.ok) throw new Error(String(res.status));
    const info = await res.json();
    setText("loading-hint", info.network_hint ?? "");
    el("network-badge").classList.toggle("on", Boolean(info.lan_reachable));
    wsPort = Number(info.ws_port) || 0;
    localStorage.setItem("vornix-mobile-origin", location.origin);
  } catch {
    const local = location.hostname === "127.0.0.1" || location.hostname === "localhost";
    setText("loading-title", "Conexión fallida");
    setText(
      "loading-hint",
      local
        ? "Esta URL es solo del PC (127.0.0.1). Regenera el QR en Vornix con Wi‑Fi activa."
        : "No hay respuesta del servidor Vornix Link. ¿Misma Wi‑Fi y Link activo?",
    );
    show("retry", true);
    return;
  }
  if (creds.token) return enter();
  screen("pin-screen");
}

async function enter() {
  try {
    const res = await call("/api/auth");
    const auth = await res.json();
    wsPort = Number(auth.wsPort) || wsPort;
    if (auth.required && !creds.password && !creds.token) return screen("password-screen");
    if (!creds.token && creds.password && !(await refreshToken(creds, TIMEOUT))) {
      setText("password-message", "Contraseña incorrecta");
      return screen("password-screen");
    }
    const probe = await call("/api/state");
    if (probe.status === 401) {
      creds.token = null;
      setText("pin-message", "Sesión expirada — introduce el PIN");
      return screen("pin-screen");
    }
    screen("app");
    applyState(await probe.json());
    loadLibrary();
    openSocket();
    schedulePoll();
    setInterval(() => void refreshToken(creds, TIMEOUT), 10 * 60 * 1000);
  } catch {
    if (creds.token) {
      setText("loading-title", "El token del QR no pudo validarse. Comprueba la Wi‑Fi y reintenta.");
      show("retry", true);
      screen("loading");
    } else {
      screen("pin-screen");
    }
  }
}

/** @param {string} pin */
async function pair(pin) {
  try {
    const res = await call("/api/pair", { method: "POST", body: { pin } });
    const body = res.ok ? await res.json() : {};
    if (typeof body.token !== "string") {
      setText("pin-message", res.status === 429 ? await res.text() : "PIN inválido o expirado");
      return;
    }
    creds.token = body.token;
    await enter();
  } catch {
    setText("pin-message", "PIN inválido o expirado");
  }
}

function schedulePoll() {
  clearTimeout(pollTimer);
  pollTimer = window.setTimeout(async () => {
    try {
      const res = await call("/api/state");
      if (res.ok) applyState(await res.json());
      // A revoked guest pairs again; a stopped party says so and keeps asking until it is back.
      else if (res.status === 401) return leave("Sesión expirada — introduce el PIN");
      else if (res.status === 503) setText("status-pill", await res.text());
    } catch {
      // the next poll tries again
    }
    schedulePoll();
  }, socketReady ? 12000 : 4000);
}

/** @param {any} state */
function applyState(state) {
  const s = state ?? {};
  const title = s.track_title ?? "—";
  const artist = s.track_artist ?? "Sin reproducción";
  setText("title", title);
  setText("artist", artist);
  setText("play-state", s.is_playing ? "Reproduciendo" : "En pausa");
  setText("position", clock(s.position_secs));
  setText("duration", clock(s.duration_secs));
  const seek = /** @type {HTMLInputElement} */ (el("seek"));
  seek.max = String(Math.floor(s.duration_secs || 0));
  seek.value = String(Math.floor(s.position_secs || 0));
  const volume = typeof s.volume === "number" ? s.volume : 0.85;
  setText("volume-label", `${Math.round(volume * 100)}%`);
  /** @type {HTMLInputElement} */ (el("volume")).value = String(Math.round(volume * 100));
  const img = /** @type {HTMLImageElement} */ (el("cover-img"));
  const cover = typeof s.cover_data_base64 === "string" && s.cover_data_base64.startsWith("data:image/") ? s.cover_data_base64 : null;
  show("cover-img", Boolean(cover));
  if (cover) img.src = cover;
  setText("cover-letters", cover ? "" : title.slice(0, 2));
  el("cover").style.background = cover ? "" : gradient(`${artist}${title}`);
  setText("status-pill", socketReady ? "Tiempo real · WebSocket" : "Sincronizado · HTTP");
}

/** @param {string} seed */
function gradient(seed) {
  let h = 0;
  for (const c of seed) h = (h * 31 + c.charCodeAt(0)) % 360;
  return `linear-gradient(135deg, hsl(${h} 70% 45%), hsl(${(h + 60) % 360} 70% 30%))`;
}

/** Back to the PIN screen without the token: polling and the socket end. @param {string} message */
function leave(message) {
  clearTimeout(pollTimer);
  creds.token = null;
  socketReady = false;
  const open = socket;
  socket = null;
  open?.close();
  setText("pin-message", message);
  screen("pin-screen");
}

function openSocket() {
  if (!wsPort || !creds.token) return;
  socket = connectSocket(
    creds,
    wsPort,
    (msg) => {
      if (msg.type === "auth_ok") {
        socketReady = true;
        schedulePoll();
      } else if (msg.type === "state") applyState(msg.payload);
      else if (msg.type === "mobile_patch") onPatch(msg);
    },
    () => {
      // Only a change of transport moves the poll; a socket that keeps failing must not starve it.
      const wasReady = socketReady;
      socketReady = false;
      if (!creds.token) return;
      if (wasReady) schedulePoll();
      setTimeout(openSocket, 2800);
    },
  );
}

/** @param {any} patch */
function onPatch(patch) {
  if (patch.kind === "ingest_complete" && patch.label) {
    toast(`✓ ${patch.label} — en tu biblioteca`);
    show("ingest-box", false);
  }
  if (patch.kind === "library_refresh" || patch.kind === "ingest_complete") loadLibrary();
}

/** @param {string} action @param {Record<string, unknown>} [extra] */
async function command(action, extra = {}) {
  try {
    await call("/api/command", { method: "POST", body: { action, ...extra } });
  } catch {
    toast("Sin conexión");
  }
}

/**
 * A list of rows made of text nodes.
 * @param {string} id @param {any[]} rows @param {(row: any) => string} label @param {(row: any) => void} [onTap]
 */
function fillList(id, rows, label, onTap) {
  const list = el(id);
  list.replaceChildren();
  for (const row of rows) {
    const item = document.createElement("li");
    item.textContent = label(row);
    if (onTap) item.addEventListener("click", () => onTap(row));
    list.append(item);
  }
}

async function loadLibrary() {
  const json = async (/** @type {string} */ path) => {
    const res = await call(path);
    if (!res.ok) throw new Error(String(res.status));
    return res.json();
  };
  try {
    const boot = await json("/api/mobile/bootstrap");
    profileId = boot.activeProfileId ?? null;
    setText("library-counts", `${boot.library.totalTracks} pistas · ${boot.playlistCount} playlists · ${boot.artistCount} artistas`);
    fillList("recent-albums", await json("/api/mobile/recent-albums?limit=12"), (a) => `${a.album} — ${a.artist}`);
    fillList("recent-tracks", await json("/api/mobile/recent-tracks?limit=8"), (t) => `${t.title} — ${t.artist}`, (t) =>
      command("play_track_id", { track_id: t.id }),
    );
    fillList("playlists", await json("/api/mobile/playlists"), (p) => `${p.name} (${p.trackCount})`, async (p) => {
      fillList("playlist-tracks", await json(`/api/mobile/playlists/${encodeURIComponent(p.id)}/tracks`), (t) => t.title, (t) =>
        command("play_track_id", { track_id: t.id }),
      );
    });
  } catch {
    setText("library-counts", "No se pudo cargar");
  }
  try {
    const artists = await json("/api/mobile/artists?limit=48");
    if (artists.length === 0) fillList("artists", [{ artist: "Sin artistas indexados" }], (a) => a.artist);
    else fillList("artists", artists, (a) => `${a.artist} · ${a.trackCount}`);
  } catch {
    fillList("artists", [{ artist: "No se pudo cargar" }], (a) => a.artist);
  }
}

async function sendLink(/** @type {SubmitEvent} */ event) {
  event.preventDefault();
  const url = /** @type {HTMLInputElement} */ (el("link")).value.trim();
  if (!url) return setText("link-message", "Introduce un enlace");
  setText("link-message", "Enviando…");
  try {
    const res = await call("/api/mobile/actions", {
      method: "POST",
      body: profileId ? { action: "ingest_url", url, profileId } : { action: "ingest_url", url },
      headers: profileId ? { "X-Vornix-Profile-Id": profileId } : {},
    });
    const result = await res.json();
    if (!result.ok) return setText("link-message", result.error ?? "No se pudo encolar");
    setText("link-message", result.message ?? "Encolado en tu PC");
    setText("modal-text", "Tu PC está procesando el enlace. Te avisaremos cuando esté listo.");
    setText("eula-text", "");
    /** @type {HTMLDialogElement} */ (el("modal")).showModal();
    followJob(result.jobId);
  } catch {
    setText("link-message", "No se pudo encolar");
  }
}

/** @param {string} jobId */
function followJob(jobId) {
  show("ingest-box", true);
  const timer = setInterval(async () => {
    try {
      const res = await call(`/api/mobile/ingest/${encodeURIComponent(jobId)}`);
      if (!res.ok) return;
      const job = await res.json();
      /** @type {HTMLProgressElement} */ (el("ingest-progress")).value = Number(job.progress) || 0;
      setText("ingest-line", `${job.title ?? job.stage}${job.artist ? ` · ${job.artist}` : ""}`);
      if (job.complete) {
        clearInterval(timer);
        setText("ingest-line", `✓ ${job.title ?? "Pista lista en tu biblioteca"}`);
        loadLibrary();
      } else if (job.failed) {
        clearInterval(timer);
        setText("ingest-line", job.error ?? "Ingesta fallida");
      }
    } catch {
      // keep polling
    }
  }, 2000);
}

function wire() {
  el("retry").addEventListener("click", () => void boot());
  const pin = /** @type {HTMLInputElement} */ (el("pin"));
  pin.addEventListener("input", () => {
    pin.value = pinDigits(pin.value);
    if (pin.value.length === 6) void pair(pin.value);
  });
  el("use-password").addEventListener("click", () => screen("password-screen"));
  el("password-go").addEventListener("click", () => {
    creds.password = /** @type {HTMLInputElement} */ (el("password")).value || null;
    void enter();
  });
  el("previous").addEventListener("click", () => void command("previous"));
  el("toggle").addEventListener("click", () => void command("toggle_play"));
  el("next").addEventListener("click", () => void command("next"));
  el("volume").addEventListener("change", (e) =>
    command("set_volume", { value: Number(/** @type {HTMLInputElement} */ (e.target).value) / 100 }),
  );
  el("seek").addEventListener("change", (e) => command("seek", { value: Number(/** @type {HTMLInputElement} */ (e.target).value) }));
  el("link-form").addEventListener("submit", (e) => void sendLink(/** @type {SubmitEvent} */ (e)));
  el("paste").addEventListener("click", async () => {
    try {
      /** @type {HTMLInputElement} */ (el("link")).value = await navigator.clipboard.readText();
    } catch {
      toast("No se pudo leer el portapapeles");
    }
  });
  for (const tab of document.querySelectorAll("nav button")) {
    tab.addEventListener("click", () => {
      for (const other of document.querySelectorAll("nav button")) other.classList.toggle("active", other === tab);
      for (const name of ["play", "library", "playlists", "artists"]) show(`tab-${name}`, name === /** @type {HTMLElement} */ (tab).dataset.tab);
    });
  }
  el("eula-open").addEventListener("click", async () => {
    const res = await call("/api/mobile/legal/eula");
    const eula = await res.json();
    setText("modal-text", `Versión ${eula.version}`);
    setText("eula-text", eula.text);
    /** @type {HTMLDialogElement} */ (el("modal")).showModal();
  });
  el("modal-close").addEventListener("click", () => /** @type {HTMLDialogElement} */ (el("modal")).close());
}

wire();
void boot();
