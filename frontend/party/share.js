// @ts-check
// A read-only view of what plays now.

import { clock, credentials, el, request, setText, show, takeTokenFromAddress } from "./common.js";

const creds = credentials("vornix-mobile-token");
takeTokenFromAddress(creds);

async function tick() {
  try {
    const res = await request(creds, "/api/state", { timeoutMs: 4000 });
    if (!res.ok) throw new Error(String(res.status));
    const s = (await res.json()) ?? {};
    setText("title", s.track_title ?? "Sin pista");
    setText("artist", s.track_artist ?? "");
    setText("play-state", s.is_playing ? "Escuchando en vivo" : "En pausa");
    setText("position", clock(s.position_secs));
    setText("duration", clock(s.duration_secs));
    /** @type {HTMLProgressElement} */ (el("progress")).value = s.duration_secs > 0 ? s.position_secs / s.duration_secs : 0;
    const cover = typeof s.cover_data_base64 === "string" && s.cover_data_base64.startsWith("data:image/") ? s.cover_data_base64 : null;
    show("cover-img", Boolean(cover));
    if (cover) /** @type {HTMLImageElement} */ (el("cover-img")).src = cover;
    setText("message", "");
  } catch {
    setText("message", "Sin conexión con Vornix");
  }
}

void request(creds, "/api/auth", { timeoutMs: 4000 }).catch(() => undefined);
void tick();
setInterval(() => void tick(), 2000);
