// The stored audio-quality records of the tracks on screen, read once per track and kept (bounded, least
// recently used first out). Rows draw their badges from here; a fresh analysis replaces its track's entry and
// every row of that track redraws.
import { useEffect, useSyncExternalStore } from "react";
import { invoke } from "../../shell/client";
import type { TrackAudioQuality } from "../../shared/tracks";

export type QualityFetcher = (trackId: string) => Promise<TrackAudioQuality | null>;

export const QUALITY_CAPACITY = 2000;
// A page jump asks for a screenful at once; a few reads at a time keep the back-end free for the page itself.
const IN_FLIGHT = 4;

export class QualityStore {
  private readonly known = new Map<string, TrackAudioQuality | null>();
  private readonly waiting: string[] = [];
  private readonly asked = new Set<string>();
  private running = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly fetch: QualityFetcher,
    readonly capacity = QUALITY_CAPACITY,
  ) {}

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  /** The record, null when the track has none, undefined while it is not read yet. */
  peek(trackId: string): TrackAudioQuality | null | undefined {
    return this.known.get(trackId);
  }

  /** Reads the record unless it is known or on its way. */
  want(trackId: string): void {
    if (this.known.has(trackId) || this.asked.has(trackId)) return;
    this.asked.add(trackId);
    this.waiting.push(trackId);
    this.pump();
  }

  /** A record made just now (the panel's analysis) replaces the stored one. */
  remember(q: TrackAudioQuality): void {
    this.put(q.trackId, q);
  }

  forget(trackId: string): void {
    if (this.known.delete(trackId)) this.changed();
  }

  private pump(): void {
    while (this.running < IN_FLIGHT && this.waiting.length > 0) {
      const id = this.waiting.shift()!;
      this.running++;
      this.fetch(id)
        .then(
          (q) => this.put(id, q),
          // A failed read shows no badge; the next time the row is drawn it asks again.
          () => {},
        )
        .finally(() => {
          this.asked.delete(id);
          this.running--;
          this.pump();
        });
    }
  }

  private put(trackId: string, q: TrackAudioQuality | null): void {
    this.known.delete(trackId);
    this.known.set(trackId, q);
    while (this.known.size > this.capacity) {
      const oldest = this.known.keys().next().value;
      if (oldest === undefined) break;
      this.known.delete(oldest);
    }
    this.changed();
  }

  private changed(): void {
    for (const cb of [...this.listeners]) cb();
  }
}

export const qualityStore = new QualityStore((trackId) => invoke("get_track_audio_quality_cmd", { trackId }));

export function useTrackQuality(trackId: string, store: QualityStore = qualityStore): TrackAudioQuality | null | undefined {
  const q = useSyncExternalStore(store.subscribe, () => store.peek(trackId));
  useEffect(() => store.want(trackId), [store, trackId]);
  return q;
}
