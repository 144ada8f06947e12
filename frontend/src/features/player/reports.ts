// What others see of the player: the tray's line, the report the desktop's media controls and the page's
// listeners follow, and the saved player state (with the back-end told that playback is alive).
import { invoke, shellClient } from "../../shell/client";
import { PLAYBACK_STATE_EVENT, type PlaybackState } from "./api";
import { savedQueueIds } from "./queue";
import { positionAt, type PlayerSnapshot } from "./snapshot";

const SAVE_DELAY_MS = 600;
/** A position that far from where the last report puts it is a jump the listeners hear of. */
const ANNOUNCE_JUMP_SECS = 0.75;
/** The most queue entries the back-end keeps of a saved player. */
export const SAVED_QUEUE_MAX = 2000;
const SAVE_EVERY_MS = 10_000;
/** How often a playing page tells the back-end that playback is alive (its idle supervisor counts silence). */
const TOUCH_EVERY_MS = 60_000;

export interface ReportsDeps {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(id: unknown): void;
  snapshot(): PlayerSnapshot;
  /** The volume as the listeners see it (0 while muted). */
  volume(): number;
}

export class PlayerReports {
  /** Nothing is saved, nor told to the tray, before the saved player was read back. */
  restored = false;
  private saveTimer: unknown = null;
  private lastSavedAt = 0;
  private lastTouchedAt = Number.NEGATIVE_INFINITY;
  private lastTray = "";
  private lastEmitted = "";
  private lastAnnounced: { positionSecs: number; playing: boolean; at: number } | null = null;

  constructor(private readonly deps: ReportsDeps) {}

  announce(): void {
    const s = this.deps.snapshot();
    const { current, playing } = s;
    const tray = JSON.stringify([current?.title ?? null, current?.artist ?? null, playing]);
    if (tray !== this.lastTray && this.restored) {
      this.lastTray = tray;
      void invoke("update_tray_now_playing", { title: current?.title ?? null, artist: current?.artist ?? null, isPlaying: playing }).catch(() => {});
    }
    const now = this.deps.now();
    const positionSecs = positionAt(s, now);
    const payload = {
      trackId: current?.id ?? null,
      title: current?.title ?? "",
      artist: current?.artist ?? "",
      album: current?.album ?? null,
      coverPath: current?.cover_path ?? null,
      positionSecs: Math.round(positionSecs * 10) / 10,
      durationSecs: s.durationSecs,
      isPlaying: playing,
      volume: this.deps.volume(),
      ...(s.stopped ? { stopped: true } : {}),
    };
    // The listeners move the position on by themselves while it plays: a report goes out when anything
    // else changed, or when the position jumped (a seek) from where the last report puts it now.
    const key = JSON.stringify({ ...payload, positionSecs: 0 });
    const last = this.lastAnnounced;
    const expected = last ? last.positionSecs + (last.playing ? (now - last.at) / 1000 : 0) : 0;
    if (key !== this.lastEmitted || Math.abs(positionSecs - expected) > ANNOUNCE_JUMP_SECS) {
      this.lastEmitted = key;
      this.lastAnnounced = { positionSecs, playing, at: now };
      try {
        shellClient().emit(PLAYBACK_STATE_EVENT, payload);
      } catch {
        // Nobody to tell before the connection exists.
      }
    }
  }

  scheduleSave(): void {
    if (this.saveTimer !== null) return;
    this.saveTimer = this.deps.setTimer(() => {
      this.deps.clearTimer(this.saveTimer);
      this.saveTimer = null;
      void this.saveNow();
    }, SAVE_DELAY_MS);
  }

  /** Writes the player state now (also on the way out of the page). */
  async saveNow(): Promise<void> {
    if (!this.restored) return;
    const now = this.deps.now();
    this.lastSavedAt = now;
    const s = this.deps.snapshot();
    const statePayload: PlaybackState = {
      track_id: s.current?.id ?? null,
      position_secs: Math.max(0, positionAt(s, now)),
      queue: savedQueueIds(s.queue, s.index, SAVED_QUEUE_MAX),
      shuffle: s.shuffle,
      repeat: s.repeat,
      is_playing: s.playing,
    };
    try {
      await invoke("save_playback_state", { statePayload });
    } catch {
      // The next change saves again.
    }
  }

  /** Called by the clock of the page now and then: a playing track's position is kept fresh. */
  saveIfDue(): void {
    const s = this.deps.snapshot();
    if (s.playing && this.deps.now() - this.lastSavedAt >= SAVE_EVERY_MS) void this.saveNow();
    if (s.playing && this.deps.now() - this.lastTouchedAt >= TOUCH_EVERY_MS) {
      this.lastTouchedAt = this.deps.now();
      void invoke("touch_playback_activity_cmd", {}).catch(() => {});
    }
  }

  dispose(): void {
    if (this.saveTimer !== null) this.deps.clearTimer(this.saveTimer);
    this.saveTimer = null;
  }
}
