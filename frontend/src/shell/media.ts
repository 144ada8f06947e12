// Where the page's media comes from in the window. WebKit's media player takes no custom scheme, so the window
// serves the tracks over the loopback and names the address, with its one-run token, before the page's scripts
// run. Elsewhere (the test bridge) there is none, and tracks come from the asset route like every other file.

export interface MediaHost {
  __vornixMediaBase?: unknown;
}

const BASE = /^http:\/\/127\.0\.0\.1:\d{1,5}\/[0-9a-f]{64}\/$/;

/** "http://127.0.0.1:PORT/TOKEN/" when the window gave one; null otherwise (or when what it gave is no such address). */
export function mediaBase(host: MediaHost = globalThis as MediaHost): string | null {
  const base = host.__vornixMediaBase;
  return typeof base === "string" && BASE.test(base) ? base : null;
}

/** Whether `url` comes from the window's media route, which lets the page read what it serves. */
export function isMediaRoute(url: URL, host: MediaHost = globalThis as MediaHost): boolean {
  const base = mediaBase(host);
  return base !== null && url.origin === new URL(base).origin;
}
