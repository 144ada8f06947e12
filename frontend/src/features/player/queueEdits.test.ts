import { describe, expect, it } from "vitest";
import type { PlaybackState } from "./api";
import { appendEntry, insertNext, removeEntry, repeatOf, restoredQueue, savedIds } from "./queueEdits";
import { track } from "./testTracks";

const q = (...ids: string[]) => ids.map((id) => track(id));
const ids = (p: { queue: { id: string }[]; index: number } | null) => (p ? [p.queue.map((t) => t.id).join(""), p.index] : null);

describe("the listener's edits of the queue", () => {
  it("remove, play next and add to end keep the playing entry where it plays", () => {
    const cases: [string, () => ReturnType<typeof ids>, ReturnType<typeof ids>][] = [
      ["remove one before the playing entry", () => ids(removeEntry(q("a", "b", "c", "d"), 2, 0)), ["bcd", 1]],
      ["remove one after it", () => ids(removeEntry(q("a", "b", "c", "d"), 1, 3)), ["abc", 1]],
      ["the playing entry stays", () => ids(removeEntry(q("a", "b", "c"), 1, 1)), null],
      ["out of range", () => ids(removeEntry(q("a", "b"), 0, 5)), null],
      ["play next: right after the playing entry", () => ids(insertNext(q("a", "b", "c"), 0, track("x"))), ["axbc", 0]],
      ["play next of a queued track moves it", () => ids(insertNext(q("a", "b", "c", "d"), 2, track("a"))), ["bcad", 1]],
      ["play next of the playing track queues it again", () => ids(insertNext(q("a", "b"), 0, track("a"))), ["aab", 0]],
      ["add to end", () => ids(appendEntry(q("a", "b"), 1, track("x"))), ["abx", 1]],
      ["add to end of a queued track changes nothing", () => ids(appendEntry(q("a", "b", "c"), 0, track("c"))), null],
      ["add to end of the playing track queues it again", () => ids(appendEntry(q("a", "b"), 0, track("a"))), ["aba", 0]],
    ];
    for (const [name, run, want] of cases) expect(run(), name).toEqual(want);
  });
});

describe("the saved player read back", () => {
  const saved = (over: Partial<PlaybackState>): PlaybackState => ({ track_id: null, position_secs: 0, queue: [], shuffle: false, repeat: "off", is_playing: false, ...over });
  it("keeps the tracks that could be read, the current one in its place or first", () => {
    const cases: [string, PlaybackState, string[], ReturnType<typeof ids>][] = [
      ["the current in its place", saved({ track_id: "b", queue: ["a", "b", "c"] }), ["a", "b", "c"], ["abc", 1]],
      ["an unreadable entry left out", saved({ track_id: "c", queue: ["a", "b", "c"] }), ["a", "c"], ["ac", 1]],
      ["the current not in the saved queue: first", saved({ track_id: "x", queue: ["a", "b"] }), ["a", "b", "x"], ["xab", 0]],
      ["the current unreadable: nothing", saved({ track_id: "x", queue: ["a"] }), ["a"], null],
      ["no current: nothing", saved({ queue: ["a"] }), ["a"], null],
    ];
    for (const [name, s, readable, want] of cases) expect(ids(restoredQueue(s, readable.map((id) => track(id)))), name).toEqual(want);
    expect(savedIds(saved({ track_id: "x", queue: ["a", "x", "a"] }))).toEqual(["a", "x"]);
    expect(["all", "one", "off", "ALL", "", null].map((r) => repeatOf(r))).toEqual(["all", "one", "off", "off", "off", "off"]);
  });
});
