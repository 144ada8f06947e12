// What the page does for the desktop media controls and the Discord presence, apart from React.

export interface ThumbbarState {
  isPlaying: boolean;
  shuffle: boolean;
  repeat: string;
}

/** init_thumbbar_cmd with up to 5 attempts, waiting 500 ms times the failed attempt's number between them. */
export async function initThumbbarWithRetry(
  init: () => Promise<unknown>,
  sleep: (ms: number) => Promise<void>,
  log: (...args: unknown[]) => void = console.warn,
): Promise<boolean> {
  for (let attempt = 1; attempt <= 5; attempt++) {
    try {
      await init();
      return true;
    } catch (err) {
      if (attempt === 5) {
        log("[thumbbar] init failed:", err);
        return false;
      }
      await sleep(500 * attempt);
    }
  }
  return false;
}

/** Coalesces state reports: sent 24 ms after the last change, never twice the same in a row. */
export class ThumbbarStateSender {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: ThumbbarState | null = null;
  private last: string | null = null;

  constructor(
    private readonly send: (s: ThumbbarState) => void,
    // Called as plain functions: the browser's timers refuse another `this`.
    private readonly schedule: (cb: () => void, ms: number) => ReturnType<typeof setTimeout> = (cb, ms) => setTimeout(cb, ms),
    private readonly cancel: (t: ReturnType<typeof setTimeout>) => void = (t) => clearTimeout(t),
  ) {}

  change(state: ThumbbarState): void {
    this.pending = state;
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = this.schedule(() => this.flush(), 24);
  }

  /** At once, without the wait (a press of play/pause). */
  now(state: ThumbbarState): void {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    this.pending = state;
    this.flush();
  }

  private flush(): void {
    this.timer = null;
    const s = this.pending;
    this.pending = null;
    if (!s) return;
    const key = JSON.stringify(s);
    if (key === this.last) return;
    this.last = key;
    this.send(s);
  }

  dispose(): void {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
  }
}

/** One step along off → one → all → off; a mode outside the list becomes off. */
export function nextRepeat(mode: string): "off" | "one" | "all" {
  if (mode === "off") return "one";
  if (mode === "one") return "all";
  return "off";
}

export function addPlaylistHint(language: string): string {
  return language.startsWith("es") ? "Usa el botón + del reproductor para elegir playlist" : "Use the player + button to pick a playlist";
}
