// @ts-check
// What the three party pages share: credentials (a token from the address, the PIN or the password),
// requests with a time-out, the WebSocket, and text put into the page as text only.

/** @param {string} id */
export function el(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error(`falta #${id}`);
  return node;
}

/** Sets the node's text; never markup. @param {string} id @param {string} text */
export function setText(id, text) {
  el(id).textContent = text;
}

/** @param {string} id @param {boolean} shown */
export function show(id, shown) {
  el(id).hidden = !shown;
}

/** "m:ss" @param {number} secs */
export function clock(secs) {
  const s = Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/**
 * The page's credentials in session storage under its own keys.
 * @param {string} tokenKey
 */
export function credentials(tokenKey) {
  return {
    get token() {
      return sessionStorage.getItem(tokenKey);
    },
    set token(value) {
      if (value) sessionStorage.setItem(tokenKey, value);
      else sessionStorage.removeItem(tokenKey);
    },
    get password() {
      return sessionStorage.getItem("vornix-party-pwd");
    },
    set password(value) {
      if (value) sessionStorage.setItem("vornix-party-pwd", value);
      else sessionStorage.removeItem("vornix-party-pwd");
    },
  };
}

/**
 * Moves a `token` of the address into storage and takes it out of the address bar at once.
 * @param {{token: string | null}} creds
 */
export function takeTokenFromAddress(creds) {
  const url = new URL(location.href);
  const token = url.searchParams.get("token");
  if (!token) return;
  creds.token = token;
  url.searchParams.delete("token");
  history.replaceState(null, "", url.pathname + url.search + url.hash);
}

/** Digits only, at most six (a pasted "1 2 3 4 5 6" keeps its digits). @param {string} text */
export function pinDigits(text) {
  return text.replace(/\D+/g, "").slice(0, 6);
}

/**
 * A request with the page's credentials; aborted after `timeoutMs`.
 * @param {{token: string | null, password: string | null}} creds
 * @param {string} path
 * @param {{method?: string, body?: unknown, timeoutMs: number, headers?: Record<string, string>}} options
 */
export async function request(creds, path, options) {
  const url = new URL(path, location.origin);
  if (creds.password && !creds.token) url.searchParams.set("password", creds.password);
  /** @type {Record<string, string>} */
  const headers = { ...(options.headers ?? {}) };
  if (creds.token) headers.Authorization = `Bearer ${creds.token}`;
  if (options.body !== undefined) headers["Content-Type"] = "application/json";
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), options.timeoutMs);
  try {
    return await fetch(url, {
      method: options.method ?? "GET",
      headers,
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
      signal: abort.signal,
      cache: "no-store",
    });
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Trades a password for a token, or renews a token (pages do it every 10 minutes). The token keeps
 * every WebSocket frame plain: sealed frames go only to sessions that proved the password itself.
 * @param {{token: string | null, password: string | null}} creds
 * @param {number} timeoutMs
 */
export async function refreshToken(creds, timeoutMs) {
  const res = await request(creds, "/api/token", { timeoutMs });
  if (!res.ok) return false;
  const body = await res.json();
  if (typeof body.token !== "string") return false;
  creds.token = body.token;
  return true;
}

/**
 * The party WebSocket, authenticated with the token; every message that is JSON goes to `onMessage`,
 * binary ones (the LAN audio stream) to `onBinary`. A text that is not JSON (a sealed frame, which a
 * token session is never sent) is dropped.
 * @param {{token: string | null}} creds
 * @param {number} wsPort
 * @param {(msg: any) => void} onMessage
 * @param {() => void} onClose
 * @param {(data: ArrayBuffer) => void} [onBinary]
 */
export function connectSocket(creds, wsPort, onMessage, onClose, onBinary) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(`${scheme}//${location.hostname}:${wsPort}`);
  ws.binaryType = "arraybuffer";
  ws.addEventListener("message", (event) => {
    if (typeof event.data !== "string") return onBinary?.(event.data);
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch {
      return;
    }
    if (msg && msg.type === "auth_challenge") {
      ws.send(JSON.stringify({ type: "auth", token: creds.token, password: null }));
      return;
    }
    onMessage(msg);
  });
  ws.addEventListener("close", onClose);
  return ws;
}
