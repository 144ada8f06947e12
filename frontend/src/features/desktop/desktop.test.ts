import { describe, expect, it, vi } from "vitest";
import { ThumbbarStateSender, addPlaylistHint, initThumbbarWithRetry, nextRepeat } from "./bridge";
import { DEFAULT_DESKTOP_SETTINGS, readDesktopSettings } from "./settings";

describe("init with retries", () => {
  it.each([
    { failures: 0, ok: true, waits: [] as number[], logged: false },
    { failures: 2, ok: true, waits: [500, 1000], logged: false },
    { failures: 5, ok: false, waits: [500, 1000, 1500, 2000], logged: true },
  ])("$failures failures", async ({ failures, ok, waits, logged }) => {
    let calls = 0;
    const slept: number[] = [];
    const log = vi.fn();
    const result = await initThumbbarWithRetry(
      async () => {
        calls += 1;
        if (calls <= failures) throw new Error("Ventana principal no encontrada");
      },
      async (ms) => {
        slept.push(ms);
      },
      log,
    );
    expect(result).toBe(ok);
    expect(slept).toEqual(waits);
    expect(log.mock.calls.length > 0).toBe(logged);
    if (logged) expect(log.mock.calls[0]?.[0]).toBe("[thumbbar] init failed:");
  });
});

describe("state reports", () => {
  function harness() {
    const sent: unknown[] = [];
    const timers: (() => void)[] = [];
    const sender = new ThumbbarStateSender(
      (s) => sent.push(s),
      (cb) => {
        timers.push(cb);
        return timers.length as unknown as ReturnType<typeof setTimeout>;
      },
      (t) => {
        timers[(t as unknown as number) - 1] = () => {};
      },
    );
    return { sent, timers, sender };
  }

  it("coalesces changes and skips a repeat of the state sent last", () => {
    const { sent, timers, sender } = harness();
    sender.change({ isPlaying: true, shuffle: false, repeat: "off" });
    sender.change({ isPlaying: false, shuffle: false, repeat: "off" });
    for (const t of timers) t();
    expect(sent).toEqual([{ isPlaying: false, shuffle: false, repeat: "off" }]);
    sender.change({ isPlaying: false, shuffle: false, repeat: "off" });
    for (const t of timers) t();
    expect(sent).toHaveLength(1);
  });

  it("sends a play/pause press at once and drops the pending change", () => {
    const { sent, timers, sender } = harness();
    sender.change({ isPlaying: false, shuffle: true, repeat: "all" });
    sender.now({ isPlaying: true, shuffle: true, repeat: "all" });
    expect(sent).toEqual([{ isPlaying: true, shuffle: true, repeat: "all" }]);
    for (const t of timers) t();
    expect(sent).toHaveLength(1);
  });
});

describe("small rules", () => {
  it.each([
    ["off", "one"],
    ["one", "all"],
    ["all", "off"],
    ["ALL", "off"],
    ["", "off"],
  ])("repeat %s → %s", (from, to) => expect(nextRepeat(from)).toBe(to));

  it("hint follows the language", () => {
    expect(addPlaylistHint("es")).toBe("Usa el botón + del reproductor para elegir playlist");
    expect(addPlaylistHint("en")).toBe("Use the player + button to pick a playlist");
  });

  it.each([
    [null, DEFAULT_DESKTOP_SETTINGS],
    ["not json", DEFAULT_DESKTOP_SETTINGS],
    ["[1]", DEFAULT_DESKTOP_SETTINGS],
    [
      JSON.stringify({ discordEnabled: true, discordClientId: 7, windowsThumbbarEnabled: "no", discordProfileSlug: "ana" }),
      { ...DEFAULT_DESKTOP_SETTINGS, discordEnabled: true, discordProfileSlug: "ana" },
    ],
  ])("stored %s", (raw, want) => expect(readDesktopSettings(raw)).toEqual(want));
});

describe("default timers", () => {
  it("run as plain functions", async () => {
    const sent: unknown[] = [];
    const sender = new ThumbbarStateSender((s) => sent.push(s));
    sender.change({ isPlaying: true, shuffle: false, repeat: "off" });
    await new Promise((r) => setTimeout(r, 40));
    expect(sent).toHaveLength(1);
  });
});
