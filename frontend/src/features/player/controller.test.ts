import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import type { Track } from "../../shared/tracks";
import { ENGINE_NO_OUTPUT_ES, ENGINE_STOPPED_ES, PLAYBACK_STOPPED_ES, PlayerController, SMART_SHUFFLE_NEEDED_ES, IDLE_TICK_MS, TICK_MS, type AudioLike, type ControllerDeps, type PlayerSettings, type SoundPort } from "./controller";
import type { DecodedLike } from "./pageElements";
import { seq, track } from "./testTracks";
import { DEFAULT_TRANSITIONS } from "./transitions";
import { pageSoundPort } from "./soundPort";
import { SoundSettingsStore, type SoundSettings } from "./sound/settings";
import { engineSoundProfile, soundProfile } from "./sound/profile";

class FakeAudio implements AudioLike {
  src = "";
  currentTime = 0;
  duration = NaN;
  paused = true;
  ended = false;
  volume = 1;
  error: { code: number; message: string } | null = null;
  private handlers = new Map<string, (() => void)[]>();
  async play() {
    this.paused = false;
  }
  pause() {
    this.paused = true;
  }
  load() {}
  removeAttribute() {}
  addEventListener(type: string, cb: () => void) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), cb]);
  }
  fire(type: string) {
    for (const cb of this.handlers.get(type) ?? []) cb();
  }
}

function soundPort(route: (t: Track) => "oxe" | "html" = () => "oxe", over: Partial<SoundPort> = {}): SoundPort & { levels: [string, number][] } {
  let volume = 0.85;
  const listeners = new Set<() => void>();
  const levels: [string, number][] = [];
  return {
    levels,
    route: (t) => ({ engine: route(t), reason: route(t) === "oxe" ? "oxe_native" : "unsupported_container", label: null, detail: null }),
    nativeGain: (_t, v) => v,
    engineProfile: () => null,
    preset: () => "transparent",
    transitions: () => DEFAULT_TRANSITIONS,
    isTikTok: () => false,
    volume: () => volume,
    setVolume: (v) => {
      volume = v;
      for (const cb of listeners) cb();
    },
    prepareElement: () => {},
    applyElement: async (el, _t, v, fade) => {
      el.volume = v * fade;
    },
    setElementLevel: (el, t, v, fade) => {
      el.volume = v * fade;
      levels.push([t.id, fade]);
    },
    onChange: (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    ...over,
  };
}

/** A controller on a hand-driven clock: `advance` runs the timers that fall due. */
function setup(
  handlers: FakeHandlers,
  sound: SoundPort = soundPort(),
  store = new Map<string, string>(),
  settings: Partial<PlayerSettings> = {},
  random: () => number = seq(0.3),
  over: Partial<ControllerDeps> = {},
) {
  let now = 1_000;
  const WALL_START = Date.UTC(2025, 2, 3, 12, 0, 0);
  const timers = new Map<number, { fn: () => void; ms: number; next: number }>();
  let nextId = 1;
  const shell = installFakeShell({
    get_playback_state: () => ({ track_id: null, position_secs: 0, queue: [], shuffle: false, repeat: "off", is_playing: false }),
    get_oxe_status_cmd: () => ({ active: false, position_secs: 0, duration_secs: 0, crossfading: false, gain_linear: 0 }),
    oxe_play_track_cmd: () => null,
    oxe_queue_next_track_cmd: () => null,
    oxe_stop_cmd: () => null,
    oxe_seek_cmd: () => null,
    oxe_set_gain_cmd: () => null,
    record_play: () => null,
    start_listen_session: () => 7,
    update_listen_session: () => null,
    save_playback_state: () => null,
    touch_playback_activity_cmd: () => null,
    update_tray_now_playing: () => null,
    get_tracks_by_artist: () => [],
    get_tracks_by_album: () => [],
    ...handlers,
  });
  const emitted: { event: string; payload: unknown }[] = [];
  shell.client.emit = (event: string, payload: unknown = null) => void emitted.push({ event, payload });
  const audios: FakeAudio[] = [];
  const c = new PlayerController({
    sound,
    now: () => now,
    random,
    setTimer: (fn, ms) => {
      const id = nextId++;
      timers.set(id, { fn, ms, next: now + ms });
      return id;
    },
    clearTimer: (id) => void timers.delete(id as number),
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    createAudio: () => {
      const a = new FakeAudio();
      audios.push(a);
      return a;
    },
    mediaUrl: (p) => `/vornix-asset/${encodeURIComponent(p)}`,
    settings: () => ({ libraryQueueLimit: 100, labNewAlgorithms: false, focusModeEnabled: false, partyEnabled: false, gameModeEnabled: false, ...settings }),
    language: () => "es",
    // The wall clock runs with the page clock from a fixed instant.
    wallClock: () => WALL_START + now,
    ...over,
  });
  const flush = async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      let due: { fn: () => void; ms: number; next: number } | null = null;
      for (const t of timers.values()) if (t.next <= end && (!due || t.next < due.next)) due = t;
      if (!due) break;
      now = due.next;
      due.next += due.ms;
      due.fn();
      await flush();
    }
    now = end;
    await flush();
  };
  /** A kind-1 frame as the back-end sends it: Base64 of 2, 1, payload. */
  const delta = (seqNo: number, fields: { position?: number; duration?: number; active?: boolean }) => {
    const bytes: number[] = [2, 1, 1, seqNo & 255, (seqNo >>> 8) & 255, (seqNo >>> 16) & 255, (seqNo >>> 24) & 255];
    let mask = 0;
    const body: number[] = [];
    const f32 = (v: number) => {
      const b = new Uint8Array(new Float32Array([v]).buffer);
      body.push(...b);
    };
    if (fields.position !== undefined) (mask |= 1), f32(fields.position);
    if (fields.duration !== undefined) (mask |= 2), f32(fields.duration);
    if (fields.active !== undefined) (mask |= 4), body.push(fields.active ? 1 : 0);
    bytes.push(mask, ...body);
    shell.push("vornix-bin", btoa(String.fromCharCode(...bytes)));
  };
  const periods = () => [...timers.values()].map((t) => t.ms).filter((ms) => ms === TICK_MS || ms === IDLE_TICK_MS);
  return { c, shell, advance, flush, delta, emitted, audios, periods, timers: () => timers.size, now: () => now, wall: () => WALL_START + now };
}

afterEach(() => setShellClient(null));

/** A controller over the fake engine, whose status follows the reports the test sends. */
function setupEngine(over: FakeHandlers = {}, sound?: SoundPort) {
  const e = fakeEngine(over);
  const t = setup(e.handlers, sound);
  const delta = (seqNo: number, fields: { position?: number; duration?: number; active?: boolean }) => {
    if (fields.position !== undefined) e.st.position_secs = fields.position;
    if (fields.duration !== undefined) e.st.duration_secs = fields.duration;
    if (fields.active !== undefined) e.st.active = fields.active;
    t.delta(seqNo, fields);
  };
  return { ...t, e, delta };
}

const album = [track("a1", { album: "Mar", duration_secs: 10 }), track("a2", { album: "Mar", duration_secs: 10 }), track("a3", { album: "Mar", duration_secs: 10 })];

/**
 * The engine as the page meets it: a play starts a track, a track handed ahead waits for the end of the current
 * one; at that end (`end`) the engine plays the track handed ahead, counting it as a new track, or stops at the end.
 */
function fakeEngine(over: FakeHandlers = {}) {
  const st = {
    active: false,
    current_path: null,
    position_secs: 0,
    duration_secs: 0,
    crossfading: false,
    gain_linear: 1,
    last_error: null,
    track_serial: 0,
    current_tag: null as string | null,
    next_tag: null as string | null,
  };
  let handed: Record<string, unknown> | null = null;
  const handlers: FakeHandlers = {
    oxe_play_track_cmd: (args) => {
      st.track_serial++;
      st.current_tag = args["trackId"] as string;
      st.active = true;
      st.position_secs = (args["startSecs"] as number | null) ?? 0;
      handed = null;
      st.next_tag = null;
      return null;
    },
    oxe_queue_next_track_cmd: (args) => {
      handed = args["trackId"] ? { ...args } : null;
      st.next_tag = (args["trackId"] as string | null) ?? null;
      return null;
    },
    oxe_stop_cmd: () => {
      st.active = false;
      handed = null;
      return null;
    },
    get_oxe_status_cmd: () => ({ ...st }),
    ...over,
  };
  return {
    st,
    handlers,
    handed: () => handed,
    /** The current track plays out: the one handed ahead takes over, or the engine stops at the end. */
    end(durationSecs: number) {
      if (handed) {
        st.track_serial++;
        st.current_tag = handed["trackId"] as string;
        st.position_secs = 0.05;
        st.crossfading = ((handed["fadeMs"] as number | undefined) ?? 0) > 0;
        handed = null;
        st.next_tag = null;
      } else {
        st.active = false;
        st.position_secs = durationSecs;
      }
    },
  };
}

describe("native route", () => {
  it("plays an album as its queue and follows the engine's deltas, dropping older ones", async () => {
    const { c, shell, advance, delta } = setup({ get_tracks_by_album: () => album });
    await c.start();
    await c.play(album[1]!);
    expect(c.getSnapshot().queue.map((t) => t.id)).toEqual(["a1", "a2", "a3"]);
    expect(c.getSnapshot().index).toBe(1);
    expect(shell.calls.find((x) => x.cmd === "oxe_play_track_cmd")?.args).toEqual({ trackId: "a2", preset: "transparent", startSecs: null, gainLinear: 0.85, soundProfile: null });
    expect(shell.names()).toEqual(expect.arrayContaining(["record_play", "start_listen_session"]));
    delta(10, { position: 4, duration: 10, active: true });
    await advance(TICK_MS);
    expect(c.getSnapshot().positionSecs).toBeCloseTo(4, 1);
    delta(9, { position: 1 });
    await advance(TICK_MS);
    expect(c.getSnapshot().positionSecs).toBeGreaterThanOrEqual(4);
  });

  it("asks the engine to play before anything else: the album is looked up and the old listen closed after", async () => {
    let answerAlbum: (tracks: typeof album) => void = () => {};
    const { c, shell } = setup({ get_tracks_by_album: () => new Promise((r) => (answerAlbum = r)) });
    await c.start();
    await c.play(track("before", { duration_secs: 10 }), [track("before", { duration_secs: 10 })]);
    shell.calls.length = 0;
    const playing = c.play(album[1]!);
    // Nothing between the click and the engine's play: the page's first command is the play itself.
    expect(shell.names()[0]).toBe("oxe_play_track_cmd");
    expect(shell.calls[0]!.args).toMatchObject({ trackId: "a2" });
    await vi.waitFor(() => expect(shell.names()).toContain("get_tracks_by_album"));
    expect(shell.names().indexOf("update_listen_session")).toBeGreaterThan(0);
    expect(c.getSnapshot().current?.id).toBe("a2");
    expect(c.getSnapshot().queue.map((t) => t.id)).toEqual(["a2"]);
    answerAlbum(album);
    await playing;
    expect(c.getSnapshot().queue.map((t) => t.id)).toEqual(["a1", "a2", "a3"]);
    expect(c.getSnapshot().index).toBe(1);
    expect(c.getSnapshot().contextType).toBe("album");
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(1);
  });

  it("an album that arrives after another track was played leaves that track's queue alone", async () => {
    let answerAlbum: (tracks: typeof album) => void = () => {};
    const { c } = setup({ get_tracks_by_album: () => new Promise((r) => (answerAlbum = r)) });
    await c.start();
    const first = c.play(album[1]!);
    const other = [track("o1", { duration_secs: 10 }), track("o2", { duration_secs: 10 })];
    await c.play(other[1]!, other);
    answerAlbum(album);
    await first;
    expect(c.getSnapshot().current?.id).toBe("o2");
    expect(c.getSnapshot().queue.map((t) => t.id)).toEqual(["o1", "o2"]);
    expect(c.getSnapshot().contextType).toBe("explicit");
  });

  it("pause stops the engine and keeps the position; resume plays from it in the same listen", async () => {
    const { c, shell, advance, delta } = setup({});
    await c.start();
    await c.play(track("x", { duration_secs: 100 }));
    delta(1, { position: 12, duration: 100, active: true });
    await advance(TICK_MS);
    await c.pause();
    expect(shell.names()).toContain("oxe_stop_cmd");
    expect(c.getSnapshot().playing).toBe(false);
    const at = c.getSnapshot().positionSecs;
    expect(at).toBeGreaterThanOrEqual(12);
    const sessions = shell.names().filter((n) => n === "start_listen_session").length;
    await c.resume();
    const plays = shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd");
    expect(plays[plays.length - 1]!.args).toMatchObject({ trackId: "x", startSecs: at });
    expect(shell.names().filter((n) => n === "start_listen_session")).toHaveLength(sessions);
    expect(shell.names()).not.toContain("update_listen_session");
  });

  it("hands the next track to the engine, which joins it at the end: the queue and the listens follow, never before", async () => {
    const { c, shell, advance, delta, e } = setupEngine({}, soundPort(() => "oxe", { transitions: () => ({ ...DEFAULT_TRANSITIONS, crossfadeEnabled: false }) }));
    await c.start();
    const q = [track("p", { duration_secs: 10 }), track("q", { duration_secs: 10 })];
    await c.play(q[0]!, q);
    await advance(TICK_MS);
    expect(e.handed()).toEqual({ trackId: "q", preset: "transparent", startSecs: null, endSecs: null, fadeMs: 0, gainLinear: 0.85, afterTrackId: "p", soundProfile: null });
    // 0.3 s before the end the track still plays: the page does not cut it.
    delta(1, { position: 9.7, duration: 10, active: true });
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("p");
    shell.calls.length = 0;
    e.end(10);
    delta(2, { position: 0.1, duration: 10, active: true });
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(c.getSnapshot().index).toBe(1);
    expect(shell.calls.filter((x) => x.cmd === "update_listen_session").map((x) => x.args["completed"])).toEqual([true]);
    expect(shell.calls.filter((x) => x.cmd === "record_play").map((x) => x.args["trackId"])).toEqual(["q"]);
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(0);
    // The last track of the queue: nothing is handed ahead, and the engine's stop at its end pauses the player.
    expect(e.handed()).toBeNull();
    await advance(1500);
    delta(3, { position: 1.9 });
    await advance(300);
    e.end(10);
    delta(4, { position: 10, active: false });
    await advance(300);
    expect(c.getSnapshot().playing).toBe(false);
    expect(c.getSnapshot().current?.id).toBe("q");
  });

  it("repeat one hands the same track ahead, even when it was switched on late in the track", async () => {
    const { c, shell, advance, delta, e } = setupEngine({});
    await c.start();
    const q = [track("p", { duration_secs: 10 }), track("q", { duration_secs: 10 })];
    await c.play(q[0]!, q);
    delta(1, { position: 8, duration: 10, active: true });
    await advance(300);
    expect(e.handed()).toMatchObject({ trackId: "q", fadeMs: 280 });
    c.setRepeat("one");
    await advance(TICK_MS);
    // Repeat "one" never crossfades: the track joins itself.
    expect(e.handed()).toMatchObject({ trackId: "p", fadeMs: 0 });
    e.end(10);
    delta(2, { position: 0.1, duration: 10, active: true });
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("p");
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").map((x) => x.args["trackId"])).toEqual(["p"]);
    expect(shell.calls.filter((x) => x.cmd === "record_play").map((x) => x.args["trackId"])).toEqual(["p", "p"]);
  });

  it("a crossfade is handed ahead with the next track and the player moves on once the engine made it", async () => {
    const { c, shell, advance, delta, e } = setupEngine({});
    await c.start();
    const q = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 50 })];
    await c.play(q[0]!, q);
    await advance(TICK_MS);
    expect(e.handed()).toEqual({ trackId: "q", preset: "transparent", startSecs: null, endSecs: null, fadeMs: 280, gainLinear: 0.85, afterTrackId: "p", soundProfile: null });
    delta(1, { position: 99.8, duration: 100, active: true });
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("p");
    e.end(100);
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(c.getSnapshot().crossfading).toBe(false);
    expect(shell.names()).not.toContain("oxe_crossfade_track_cmd");
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(1);
  });

  it("a hand-ahead the engine refuses is not tried again, and the end still moves on", async () => {
    const { c, shell, advance, delta, e } = setupEngine({ oxe_queue_next_track_cmd: () => Promise.reject("Archivo de audio no encontrado en disco") });
    await c.start();
    const q = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 50 })];
    await c.play(q[0]!, q);
    delta(1, { position: 99.2, duration: 100, active: true });
    await advance(600);
    expect(c.getSnapshot().current?.id).toBe("p");
    expect(shell.calls.filter((x) => x.cmd === "oxe_queue_next_track_cmd")).toHaveLength(1);
    e.end(100);
    delta(2, { position: 100, active: false });
    await advance(2000);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").map((x) => x.args["trackId"])).toEqual(["p", "q"]);
  });

  it("a change of the queue, the shuffle or the repeat replaces or takes back the track handed ahead", async () => {
    const { c, shell, advance, e } = setupEngine({});
    await c.start();
    const q = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 100 }), track("r", { duration_secs: 100 })];
    await c.play(q[0]!, q);
    await advance(TICK_MS);
    expect(e.handed()).toMatchObject({ trackId: "q", afterTrackId: "p" });
    c.remove(1);
    await advance(TICK_MS);
    expect(e.handed()).toMatchObject({ trackId: "r", afterTrackId: "p" });
    c.setRepeat("all");
    c.clear();
    await advance(TICK_MS);
    // Only the playing track is left: with repeat "all" it follows itself; with repeat off nothing does.
    expect(e.handed()).toMatchObject({ trackId: "p" });
    c.setRepeat("off");
    await advance(TICK_MS);
    expect(e.handed()).toBeNull();
    const sent = shell.calls.filter((x) => x.cmd === "oxe_queue_next_track_cmd");
    expect(sent.map((x) => x.args["trackId"])).toEqual(["q", "r", "p", null]);
    await advance(2000);
    expect(shell.calls.filter((x) => x.cmd === "oxe_queue_next_track_cmd")).toHaveLength(4);
  });

  it("a volume change does not hand the next track again: the engine gets the new gain once that track plays", async () => {
    const sound = soundPort();
    const { c, shell, advance, delta, e } = setupEngine({}, sound);
    await c.start();
    const q = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 50 })];
    await c.play(q[0]!, q);
    await advance(TICK_MS);
    for (const v of [0.7, 0.6, 0.5]) {
      c.setVolume(v);
      await advance(TICK_MS);
    }
    expect(shell.calls.filter((x) => x.cmd === "oxe_queue_next_track_cmd")).toHaveLength(1);
    delta(1, { position: 99.8, duration: 100, active: true });
    await advance(300);
    e.end(100);
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(shell.calls.filter((x) => x.cmd === "oxe_set_gain_cmd").pop()?.args).toEqual({ gainLinear: 0.5 });
  });

  it("a list the engine was to play plays on the page when the engine has no output, and says so", async () => {
    const sound = soundPort((t) => (t.id === "none" ? "html" : "oxe"), {
      route: (_t, options) =>
        options?.engineOff
          ? { engine: "html", reason: "oxe_disabled", label: null, detail: null }
          : { engine: "oxe", reason: "oxe_native", label: null, detail: null },
    });
    const { c, shell, audios } = setup(
      { get_tracks_by_album: () => album, oxe_play_track_cmd: () => Promise.reject("Salida de audio: Sin dispositivo de salida predeterminado") },
      sound,
    );
    await c.start();
    await c.play(album[0]!, album, { id: "album:x:Mar", type: "album", tracks: album });
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(1);
    expect(c.getSnapshot().route?.engine).toBe("html");
    expect(c.getSnapshot().playing).toBe(true);
    expect(c.getSnapshot().error).toBeNull();
    expect(c.getSnapshot().route?.reason).toBe("engine_no_output");
    expect(c.getSnapshot().notice).toBe(ENGINE_NO_OUTPUT_ES);
    expect(audios[0]!.src).toContain(encodeURIComponent(album[0]!.file_path));
    // The next track of the album goes to the page at once.
    await c.next();
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(1);
    expect(c.getSnapshot().route?.engine).toBe("html");
  });

  it("the clock keeps running with no display frames: a hidden window still follows the engine's join", async () => {
    const { c, advance, delta, e } = setupEngine({});
    const raf = globalThis.requestAnimationFrame;
    globalThis.requestAnimationFrame = () => {
      throw new Error("display frames are not used");
    };
    try {
      await c.start();
      const q = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 50 })];
      await c.play(q[0]!, q);
      delta(1, { position: 99.8, duration: 100, active: true });
      await advance(300);
      e.end(100);
      await advance(300);
      expect(c.getSnapshot().current?.id).toBe("q");
    } finally {
      globalThis.requestAnimationFrame = raf;
    }
  });

  it("a track that cannot play is passed over with a notice; a queue of them stops with the error", async () => {
    const refused = new Set(["q", "r"]);
    const e = fakeEngine();
    const { c, shell } = setup({
      ...e.handlers,
      oxe_play_track_cmd: (args) => (refused.has(args["trackId"] as string) ? Promise.reject("Codec: decoder not found") : e.handlers["oxe_play_track_cmd"]!(args)),
    });
    await c.start();
    const q = [track("p", { title: "Uno" }), track("q", { title: "Dos" }), track("s", { title: "Tres" })];
    await c.play(q[1]!, q);
    await vi.waitFor(() => expect(c.getSnapshot().current?.id).toBe("s"));
    expect(c.getSnapshot().playing).toBe(true);
    expect(c.getSnapshot().notice).toContain("«Dos»");
    expect(c.getSnapshot().error).toBeNull();
    // Every track of the queue refused: playback stops with what the engine said, no endless round.
    refused.add("p").add("s");
    await c.play(q[0]!, q);
    await vi.waitFor(() => expect(c.getSnapshot().error).toBe("Codec: decoder not found"));
    expect(c.getSnapshot().playing).toBe(false);
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").length).toBeLessThan(8);
  });

  it("a manual next with shuffle on records a skip early in a track and bumps the affinity", async () => {
    const store = new Map<string, string>();
    const { c, shell } = setup({ bump_shuffle_affinity_cmd: () => null }, soundPort(), store);
    await c.start();
    const q = [track("p", { duration_secs: 200 }), track("q", { duration_secs: 200 })];
    await c.play(q[0]!, q);
    c.setShuffle(true);
    await c.next();
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(shell.calls.find((x) => x.cmd === "bump_shuffle_affinity_cmd")?.args).toEqual({ trackId: "p", delta: -2.2 });
    expect(JSON.parse(store.get("vornix-smart-shuffle-v2")!).skipCount).toEqual({ p: 1 });
  });
});

describe("what the brain hears", () => {
  const brainEvents = (shell: ReturnType<typeof installFakeShell>) =>
    shell.calls.filter((x) => x.cmd === "emit_brain_event_cmd").map((x) => x.args["event"] as Record<string, unknown>);

  it("a play as it starts, a skip by hand with its position, a seek with both ends; none of them is waited for", async () => {
    // The brain never answers: the player goes on all the same.
    const { c, shell, advance, delta, wall } = setup({ emit_brain_event_cmd: () => new Promise(() => {}) });
    await c.start();
    const q = [track("p", { artist: "Nova", album: "Mareas", genre: " Jazz ", duration_secs: 200 }), track("q", { duration_secs: 180 })];
    await c.play(q[0]!, q);
    const startedAt = wall();
    delta(1, { position: 3, duration: 200, active: true });
    await advance(TICK_MS);
    await c.seek(30);
    await advance(1000);
    await c.next();
    expect(c.getSnapshot().current?.id).toBe("q");
    const events = brainEvents(shell);
    expect(events[0]).toEqual({ kind: "play", track_id: "p", artist: "Nova", album: "Mareas", genre: "Jazz", at: new Date(startedAt).toISOString() });
    expect(events[1]).toMatchObject({ kind: "seek", track_id: "p", artist: "Nova", album: "Mareas", to_secs: 30 });
    expect(events[1]!["from_secs"] as number).toBeCloseTo(3, 0);
    expect(events[2]).toMatchObject({ kind: "skip", track_id: "p", duration_secs: 200 });
    expect(events[2]!["position_secs"] as number).toBeCloseTo(31, 0);
    expect(events[3]).toMatchObject({ kind: "play", track_id: "q", artist: "A", album: "", genre: null });
    expect(events).toHaveLength(4);
  });

  it("a skip is reported with shuffle off too, and going back to a track's start is no seek of the listener's", async () => {
    const { c, shell, advance } = setup({ emit_brain_event_cmd: () => null });
    await c.start();
    const q = [track("p"), track("q")];
    await c.play(q[0]!, q);
    await advance(2000);
    await c.previous(); // the first track restarts
    expect(c.getSnapshot().positionSecs).toBe(0);
    await c.next();
    await c.previous();
    expect(brainEvents(shell).map((e) => `${e["kind"]} ${e["track_id"]}`)).toEqual(["play p", "skip p", "play q", "play p"]);
  });

  /** The engine's answer to the play of `held` waits until the test gives it (or its failure). */
  function heldEngine(held: string) {
    let answer: (ok: boolean) => void = () => {};
    const handlers: FakeHandlers = {
      emit_brain_event_cmd: () => null,
      oxe_play_track_cmd: (args) =>
        args["trackId"] === held ? new Promise((resolve, reject) => (answer = (ok) => (ok ? resolve(null) : reject("OXE no pudo iniciar la pista")))) : null,
    };
    return { handlers, answer: (ok: boolean) => answer(ok) };
  }
  const kinds = (shell: ReturnType<typeof installFakeShell>) => brainEvents(shell).map((e) => `${e["kind"]} ${e["track_id"]}`);
  const q3 = [track("p"), track("q"), track("r")];

  const cases: { name: string; engineTakes: boolean; want: string[]; sessions: string[] }[] = [
    // The bar showed «q» playing: its play is counted, and its skip comes after it.
    { name: "the engine takes the play late", engineTakes: true, want: ["play p", "skip p", "play r", "play q", "skip q"], sessions: ["p", "r", "q"] },
    // A play the engine never took was never heard: neither it nor its skip reaches the brain.
    { name: "the engine refuses the play", engineTakes: false, want: ["play p", "skip p", "play r"], sessions: ["p", "r"] },
  ];
  for (const k of cases) {
    it(`a skip pressed before the engine answers the play keeps the two together: ${k.name}`, async () => {
      const engine = heldEngine("q");
      const { c, shell, flush } = setup(engine.handlers);
      await c.start();
      await c.play(q3[0]!, q3);
      const toQ = c.next();
      await flush();
      expect(c.getSnapshot().current?.id).toBe("q");
      await c.next();
      expect(c.getSnapshot().current?.id).toBe("r");
      engine.answer(k.engineTakes);
      await toQ;
      await flush();
      expect(kinds(shell)).toEqual(k.want);
      expect(c.getSnapshot().current?.id).toBe("r");
      expect(c.getSnapshot().error).toBeNull();
      expect(shell.calls.filter((x) => x.cmd === "start_listen_session").map((x) => x.args["trackId"])).toEqual(k.sessions);
      expect(shell.calls.filter((x) => x.cmd === "record_play").map((x) => x.args["trackId"])).toEqual(k.sessions);
    });
  }

  it("a seek made before the engine answers reaches the brain after the play and the engine after the start", async () => {
    const engine = heldEngine("q");
    const { c, shell, flush } = setup(engine.handlers);
    await c.start();
    const playing = c.play(q3[1]!, q3);
    await flush();
    const seeking = c.seek(30);
    await flush();
    expect(shell.names()).not.toContain("oxe_seek_cmd");
    engine.answer(true);
    await playing;
    await seeking;
    await flush();
    expect(kinds(shell)).toEqual(["play q", "seek q"]);
    const engineCalls = shell.names().filter((n) => n === "oxe_play_track_cmd" || n === "oxe_seek_cmd");
    expect(engineCalls).toEqual(["oxe_play_track_cmd", "oxe_seek_cmd"]);
    expect(c.getSnapshot().positionSecs).toBe(30);
  });

  it("leaving a track for another by the queue or the library is a skip of it; replaying it or going back is not", async () => {
    const { c, shell, advance } = setup({ emit_brain_event_cmd: () => null });
    await c.start();
    await c.play(q3[0]!, q3);
    await advance(2000);
    await c.jump(2);
    await c.play(track("x"), [track("x")]);
    await c.play(track("x"), [track("x")]);
    await c.playShuffled([track("y"), track("z")]);
    await c.previous();
    expect(kinds(shell)).toEqual(["play p", "skip p", "play r", "skip r", "play x", "play x", "skip x", `play ${c.getSnapshot().current?.id}`]);
  });

  const moves: { name: string; crossfadeMs: number }[] = [
    { name: "at a track's end", crossfadeMs: 0 },
    { name: "after a crossfade", crossfadeMs: 280 },
  ];
  for (const m of moves) {
    it(`a «Siguiente» while the back-end records the finished listen moves on from the track the bar shows: ${m.name}`, async () => {
      let release: () => void = () => {};
      const held = new Promise<void>((r) => (release = r));
      const { c, shell, advance, delta, e } = setupEngine({ emit_brain_event_cmd: () => null, update_listen_session: () => held.then(() => null) }, soundPort(() => "oxe", { transitions: () => ({ ...DEFAULT_TRANSITIONS, crossfadeMs: m.crossfadeMs }) }));
      await c.start();
      const q = [track("p", { duration_secs: 10 }), track("q", { duration_secs: 10 }), track("r", { duration_secs: 10 })];
      await c.play(q[0]!, q);
      delta(1, { position: 9.9, duration: 10, active: true });
      await advance(300);
      e.end(10);
      await advance(300);
      expect(c.getSnapshot().current?.id).toBe("q");
      await c.next();
      release();
      await advance(300);
      expect(c.getSnapshot().current?.id).toBe("r");
      expect(kinds(shell).filter((k) => k.startsWith("play"))).toEqual(["play p", "play q", "play r"]);
    });
  }

  it("a track that played to its end is not skipped by the next click", async () => {
    const { c, shell, advance, delta, e } = setupEngine({ emit_brain_event_cmd: () => null });
    await c.start();
    const one = [track("p", { duration_secs: 10 })];
    await c.play(one[0]!, one);
    delta(1, { position: 9.9, duration: 10, active: true });
    await advance(300);
    e.end(10);
    delta(2, { position: 10, active: false });
    await advance(2000);
    expect(c.getSnapshot().playing).toBe(false);
    await c.play(track("x"), [track("x")]);
    expect(kinds(shell)).toEqual(["play p", "play x"]);
  });
});

describe("the engine stopping by itself", () => {
  it("a stop mid-track shows in the bar, records no completed listen and moves nowhere, however long it waits", async () => {
    const { c, shell, advance, delta } = setup({ get_oxe_status_cmd: () => ({ active: false, position_secs: 40, duration_secs: 60, crossfading: false, gain_linear: 0, last_error: null }) });
    await c.start();
    const q = [track("p", { duration_secs: 60 }), track("q", { duration_secs: 60 })];
    await c.play(q[0]!, q);
    delta(1, { position: 38, duration: 60, active: true });
    await advance(2000);
    delta(2, { position: 40, active: false }); // a lost device
    await advance(TICK_MS * 2);
    const s = c.getSnapshot();
    expect(s.playing).toBe(false);
    expect(s.positionSecs).toBeCloseTo(40, 0);
    expect(s.error).toBe(ENGINE_STOPPED_ES);
    await advance(60_000);
    expect(c.getSnapshot().current?.id).toBe("p");
    expect(c.getSnapshot().positionSecs).toBeCloseTo(40, 0);
    expect(shell.calls.filter((x) => x.cmd === "update_listen_session").map((x) => x.args["completed"])).toEqual([false]);
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(1);
    // Playing again goes on from where the engine stopped, as a new listen.
    await c.resume();
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").pop()?.args).toMatchObject({ trackId: "p", startSecs: 40 });
    expect(c.getSnapshot().playing).toBe(true);
  });

  it("a stop from outside puts the engine at 0: the bar keeps the place it showed, and the listen its length", async () => {
    const { c, shell, advance, delta } = setup({ get_oxe_status_cmd: () => ({ active: false, position_secs: 0, duration_secs: 60, crossfading: false, gain_linear: 0, last_error: null }) });
    await c.start();
    const q = [track("p", { duration_secs: 60 }), track("q", { duration_secs: 60 })];
    await c.play(q[0]!, q);
    delta(1, { position: 40, duration: 60, active: true });
    await advance(2000);
    delta(2, { position: 0, active: false });
    await advance(TICK_MS * 2);
    expect(c.getSnapshot().playing).toBe(false);
    expect(c.getSnapshot().positionSecs).toBeGreaterThan(40);
    expect(c.getSnapshot().positionSecs).toBeLessThan(43);
    const closed = shell.calls.filter((x) => x.cmd === "update_listen_session");
    expect(closed.map((x) => x.args["completed"])).toEqual([false]);
    expect(closed[0]!.args["durationSecs"] as number).toBeGreaterThan(40);
    await advance(60_000);
    expect(c.getSnapshot().current?.id).toBe("p");
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(1);
  });

  it("an engine that played the file out moves on, also when its last report was lost: the player asks", async () => {
    let engine = { active: true, position_secs: 50, duration_secs: 60, crossfading: false, gain_linear: 1, last_error: null };
    const { c, shell, advance, delta } = setup({ get_oxe_status_cmd: () => engine });
    await c.start();
    const q = [track("p", { duration_secs: 60 }), track("q", { duration_secs: 60 })];
    await c.play(q[0]!, q);
    delta(1, { position: 50, duration: 60, active: true });
    await advance(1000);
    engine = { ...engine, active: false, position_secs: 59.4 }; // its "inactive" report never arrived
    await advance(4000);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(shell.calls.filter((x) => x.cmd === "update_listen_session").map((x) => x.args["completed"])).toEqual([true]);
  });

  it("the shown position alone never ends a track: only what the engine reports", async () => {
    const engine = { active: true, position_secs: 20, duration_secs: 60, crossfading: false, gain_linear: 1, last_error: null };
    const { c, shell, advance, delta } = setup({ get_oxe_status_cmd: () => engine });
    await c.start();
    const q = [track("p", { duration_secs: 60 }), track("q", { duration_secs: 60 })];
    await c.play(q[0]!, q);
    delta(1, { position: 20, duration: 60, active: true });
    // A stalled engine: it says it plays but stands at 20 s, and sends nothing more.
    await advance(60_000);
    expect(c.getSnapshot().current?.id).toBe("p");
    expect(c.getSnapshot().positionSecs).toBeLessThan(25);
    expect(shell.calls.filter((x) => x.cmd === "update_listen_session")).toHaveLength(0);
  });
});

describe("what the engine reports while it takes a command", () => {
  it("a native start after the page's own audio is not judged on the engine's last stop while the engine answers", async () => {
    let answer: () => void = () => {};
    const { c, advance, delta } = setup(
      { oxe_play_track_cmd: (args) => (args["trackId"] === "n" ? new Promise<null>((r) => (answer = () => r(null))) : null) },
      soundPort((t) => (t.file_path.endsWith(".ogg") ? "html" : "oxe")),
    );
    await c.start();
    const q = [track("w", { file_path: "/m/w.ogg", duration_secs: 60 }), track("n", { duration_secs: 60 })];
    await c.play(q[0]!, q);
    delta(1, { position: 0, active: false }); // the engine's stop, as the page's element took over
    await advance(2000);
    const starting = c.jump(1);
    await advance(TICK_MS * 10);
    expect(c.getSnapshot().error).toBe(null);
    answer();
    await starting;
    await advance(TICK_MS * 3);
    expect(c.getSnapshot().current?.id).toBe("n");
    expect(c.getSnapshot().playing).toBe(true);
    expect(c.getSnapshot().error).toBe(null);
  });

  it("a status asked for before a start is not taken for the new track", async () => {
    let answer: (v: unknown) => void = () => {};
    const { c, advance, delta } = setup({ get_oxe_status_cmd: () => new Promise((r) => (answer = r)) });
    await c.start();
    answer({ active: false, position_secs: 0, duration_secs: 0, crossfading: false, gain_linear: 0 });
    const q = [track("p", { duration_secs: 60 }), track("q", { duration_secs: 60 })];
    await c.play(q[0]!, q);
    delta(1, { position: 50, duration: 60, active: true });
    await advance(3000); // no report for longer than one counts: the player asks
    await c.next();
    answer({ active: false, position_secs: 40, duration_secs: 60, crossfading: false, gain_linear: 0, last_error: null });
    await advance(2000);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(c.getSnapshot().playing).toBe(true);
    expect(c.getSnapshot().error).toBe(null);
  });

  it("reports of the outgoing track that arrive after the engine's join do not move the incoming one", async () => {
    const { c, shell, advance, delta, e } = setupEngine({});
    await c.start();
    const q = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 50 }), track("r", { duration_secs: 50 })];
    await c.play(q[0]!, q);
    delta(1, { position: 99.6, duration: 100, active: true });
    await advance(300);
    e.end(100);
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("q");
    delta(2, { position: 99.7 }); // sent before the engine joined the next track
    await advance(TICK_MS * 10);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(c.getSnapshot().positionSecs).toBeLessThan(2);
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd")).toHaveLength(1);
    delta(3, { position: 1.2, duration: 50 }); // the incoming track, as the engine plays it
    await advance(TICK_MS);
    expect(c.getSnapshot().positionSecs).toBeCloseTo(1.2, 1);
    expect(e.handed()).toMatchObject({ trackId: "r", afterTrackId: "q" });
    delta(4, { position: 49.8 });
    await advance(TICK_MS * 2);
    e.end(50);
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("r");
  });

  it("reports from before a seek back do not end the track; a stop after it counts at once", async () => {
    const { c, advance, delta } = setup({});
    await c.start();
    const q = [track("p", { duration_secs: 20 }), track("q", { duration_secs: 20 })];
    await c.play(q[0]!, q);
    delta(1, { position: 19, duration: 20, active: true });
    await advance(TICK_MS);
    await c.seek(5);
    delta(2, { position: 19.7 }); // sent before the engine took the seek
    await advance(TICK_MS * 10);
    expect(c.getSnapshot().current?.id).toBe("p");
    expect(c.getSnapshot().positionSecs).toBeLessThan(7);
    delta(3, { position: 19.8 });
    await advance(TICK_MS * 2);
    expect(c.getSnapshot().current?.id).toBe("p");
    delta(4, { position: 6.2 });
    await advance(TICK_MS);
    expect(c.getSnapshot().positionSecs).toBeCloseTo(6.2, 1);
    // A stop right after a seek is the engine's own, whenever it was sent: the bar shows it at once.
    await advance(2000);
    await c.seek(12);
    delta(5, { position: 0, active: false });
    await advance(TICK_MS * 2);
    expect(c.getSnapshot().playing).toBe(false);
    expect(c.getSnapshot().error).toBe(ENGINE_STOPPED_ES);
  });
});

describe("the tick", () => {
  it("wakes the page once a second while paused and at playback's pace while playing, and stops with the player", async () => {
    const { c, periods } = setup({ get_tracks_by_album: () => album });
    expect(periods()).toEqual([]);
    await c.start();
    expect(periods()).toEqual([IDLE_TICK_MS]);
    await c.play(album[0]!);
    expect(periods()).toEqual([TICK_MS]);
    await c.pause();
    expect(periods()).toEqual([IDLE_TICK_MS]);
    await c.togglePlay();
    expect(periods()).toEqual([TICK_MS]);
    c.dispose();
    expect(periods()).toEqual([]);
  });
});

describe("the smart shuffle", () => {
  // Four tracks of two genres, drawn with 0.5 every time: the even draw would go to j2 and then j1.
  const q = [
    track("r1", { genre: "Rock", artist: "B1" }),
    track("r2", { genre: "Rock", artist: "B2" }),
    track("j1", { genre: "Jazz", artist: "B3" }),
    track("j2", { genre: "Jazz", artist: "B4" }),
  ];

  it("with it on, next comes from the weighed pick and a held-back genre is passed over", async () => {
    const store = new Map<string, string>();
    const { c } = setup({ emit_brain_event_cmd: () => null, bump_shuffle_affinity_cmd: () => null }, soundPort(), store, { labNewAlgorithms: true }, seq(0.5));
    await c.start();
    await c.play(q[2]!, q);
    c.setShuffle(true);
    c.holdBackCurrentGenre(); // Jazz, from the playing track
    expect(c.getSnapshot().notice).toBe("Género actual pausado en la rotación ~30 min");
    expect(c.getSnapshot().heldBack).toBe("Jazz");
    // Weighed: the other Jazz track is held back (without the hold it would be drawn), then like follows like.
    await c.next();
    expect(c.getSnapshot().current?.id).toBe("r2");
    await c.next();
    expect(c.getSnapshot().current?.id).toBe("r1");
    const stored = JSON.parse(store.get("vornix-smart-shuffle-v2")!);
    expect(stored.genreBan).toBe("Jazz");
    expect(stored.genreBanUntil).toBe(Date.UTC(2025, 2, 3, 12, 0, 0) + 1000 + 1_800_000);
  });

  it("with it off, the hold is not promised: the notice says what it needs and nothing is held back", async () => {
    const store = new Map<string, string>();
    const { c } = setup({ emit_brain_event_cmd: () => null }, soundPort(), store);
    await c.start();
    await c.play(q[2]!, q);
    c.setShuffle(true);
    c.holdBackCurrentGenre();
    expect(c.getSnapshot().notice).toBe(SMART_SHUFFLE_NEEDED_ES);
    expect(c.getSnapshot().heldBack).toBeNull();
    expect(store.get("vornix-smart-shuffle-v2") ?? "").not.toContain("genreBan");
  });

  it("a smart crate loads through the back-end's order into a shuffled queue of its own pool", async () => {
    const crate = [track("c1"), track("c2"), track("c3")];
    const { c, shell } = setup({ emit_brain_event_cmd: () => null, load_smart_crate_into_player_cmd: () => ({ crateId: "k", name: "K", tracks: crate, total: 3 }) });
    await c.start();
    await c.loadSmartCrate("k");
    expect(shell.calls.find((x) => x.cmd === "load_smart_crate_into_player_cmd")?.args).toEqual({ id: "k" });
    const s = c.getSnapshot();
    expect(s.shuffle).toBe(true);
    expect(s.contextType).toBe("smart_crate");
    expect([...s.queue.map((t) => t.id)].sort()).toEqual(["c1", "c2", "c3"]);
    expect(s.current?.id).toBe(s.queue[0]!.id);
  });
});

describe("what the desktop's media controls hear", () => {
  it("the volume rides with every report, a seek is reported where it lands, the clock moving on is not", async () => {
    const { c, emitted, advance, delta } = setup({ emit_brain_event_cmd: () => null });
    await c.start();
    const t = track("m", { duration_secs: 200 });
    await c.play(t, [t]);
    delta(1, { position: 0, duration: 200, active: true });
    await advance(0);
    const reports = () => emitted.filter((e) => e.event === "vornix-playback-state-updated").map((e) => e.payload as Record<string, unknown>);
    expect(reports().pop()).toMatchObject({ trackId: "m", isPlaying: true, volume: 0.85 });
    const before = reports().length;
    // The engine's reports follow its clock: nothing to tell.
    for (let i = 1; i <= 5; i++) {
      await advance(1000);
      delta(1 + i, { position: i });
    }
    expect(reports().slice(before)).toHaveLength(0);
    await c.seek(120);
    await advance(0);
    expect(reports().pop()).toMatchObject({ trackId: "m", positionSecs: 120, isPlaying: true });
    c.setVolume(0.4);
    await advance(0);
    expect(reports().pop()).toMatchObject({ volume: 0.4 });
    c.toggleMute();
    await advance(0);
    expect(reports().pop()).toMatchObject({ volume: 0 });
  });
});

describe("a shuffled list", () => {
  // A Park–Miller source: the same long run of draws on every machine.
  const seeded = (seed: number) => {
    let x = seed;
    return () => ((x = (x * 16807) % 2147483647) - 1) / 2147483646;
  };

  it.each([
    { name: "«Aleatorio» over 1,200 tracks", n: 1200, viaToggle: false },
    { name: "the shuffle switched on over a list of 300", n: 300, viaToggle: true },
  ])("$name plays every track once before any comes again, then goes round again; the saved queue stays within the back-end's bound", async ({ n, viaToggle }) => {
    const saves: Record<string, unknown>[] = [];
    const { c } = setup({ emit_brain_event_cmd: () => null, save_playback_state: (a) => void saves.push(a) }, soundPort(), new Map(), { libraryQueueLimit: 1000 }, seeded(9));
    await c.start();
    const list = Array.from({ length: n }, (_, i) => track(`s${i}`, { artist: `A${i % 7}` }));
    if (viaToggle) {
      await c.play(list[0]!, list);
      c.setShuffle(true);
    } else {
      await c.playShuffled(list);
    }
    expect(c.getSnapshot().queue).toHaveLength(n);
    expect(c.getSnapshot().shuffle).toBe(true);
    const heard = [c.getSnapshot().current!.id];
    for (let i = 1; i < n; i++) {
      await c.next();
      heard.push(c.getSnapshot().current!.id);
    }
    expect(new Set(heard).size).toBe(n);
    await c.next();
    expect(c.getSnapshot().playing).toBe(true);
    expect(c.getSnapshot().current!.id).not.toBe(heard[n - 1]);
    await c.saveNow();
    const saved = saves.pop()!["statePayload"] as { queue: string[]; track_id: string };
    expect(saved.queue.length).toBeLessThanOrEqual(2000);
    expect(saved.queue).toContain(saved.track_id);
  });
});

describe("web view route", () => {
  it("plays an element from the asset address and fades into the other element on a timer", async () => {
    const sound = soundPort(() => "html");
    const { c, advance, audios, shell } = setup({}, sound);
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("q", { duration_secs: 50, file_path: "/m/q.ogg" })];
    await c.play(q[0]!, q);
    expect(audios).toHaveLength(2);
    expect(audios[0]!.src).toBe("/vornix-asset/%2Fm%2Fp.ogg");
    expect(audios[0]!.paused).toBe(false);
    expect(shell.names()).not.toContain("oxe_play_track_cmd");
    audios[0]!.duration = 100;
    audios[0]!.currentTime = 99.8;
    await advance(200);
    expect(c.getSnapshot().crossfading).toBe(true);
    expect(audios[1]!.src).toBe("/vornix-asset/%2Fm%2Fq.ogg");
    await advance(400);
    expect(c.getSnapshot().crossfading).toBe(false);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(audios[0]!.paused).toBe(true);
    const levels = sound.levels.filter(([id]) => id === "q").map(([, f]) => f);
    expect(levels[levels.length - 1]).toBe(1);
    expect(levels.some((f) => f > 0 && f < 1)).toBe(true);
  });

  it("without a fade, the next track loads silent on the other element before the end and plays as loaded once the end is heard", async () => {
    const hushed: AudioLike[] = [];
    const sound = soundPort(() => "html", { transitions: () => ({ ...DEFAULT_TRANSITIONS, crossfadeEnabled: false }), hush: (el) => void hushed.push(el) });
    const { c, advance, audios } = setup({}, sound);
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("q", { duration_secs: 50, file_path: "/m/q.ogg" })];
    await c.play(q[0]!, q);
    const incoming = audios[1]!;
    const loads: string[] = [];
    let src = "";
    Object.defineProperty(incoming, "src", { get: () => src, set: (v: string) => void loads.push((src = v)) });
    audios[0]!.duration = 100;
    audios[0]!.currentTime = 99;
    await advance(200);
    expect(loads).toEqual([]);
    audios[0]!.currentTime = 99.6;
    await advance(80);
    expect(loads).toEqual(["/vornix-asset/%2Fm%2Fq.ogg"]);
    expect(incoming.paused).toBe(true);
    expect(hushed).toEqual([incoming]);
    expect(c.getSnapshot().current?.id).toBe("p");
    Object.assign(audios[0]!, { currentTime: 100, ended: true, paused: true });
    audios[0]!.fire("ended");
    await advance(40);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(incoming.paused).toBe(false);
    expect(incoming.volume).toBeCloseTo(0.85, 6);
    // Not given its source again: a reload would throw away what it had loaded.
    expect(loads).toEqual(["/vornix-asset/%2Fm%2Fq.ogg"]);
  });

  it("a start plays its element once it can play, not while it still loads", async () => {
    const { c, advance, audios } = setup({}, soundPort(() => "html"));
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("q", { duration_secs: 50, file_path: "/m/q.ogg" })];
    await c.play(q[0]!, q);
    const el = audios[0]!;
    Object.assign(el, { readyState: 1 });
    const next = c.next();
    await advance(100);
    expect(el.src).toBe("/vornix-asset/%2Fm%2Fq.ogg");
    expect(el.paused).toBe(true);
    Object.assign(el, { readyState: 4 });
    el.fire("canplay");
    await next;
    expect(el.paused).toBe(false);
    expect(c.getSnapshot().current?.id).toBe("q");
  });

  it("an element that says it plays while its clock stands still is played again, a few times at most", async () => {
    const { c, advance, audios } = setup({}, soundPort(() => "html"));
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" })];
    await c.play(q[0]!, q);
    const el = audios[0]!;
    Object.assign(el, { readyState: 4 });
    let plays = 0;
    let pauses = 0;
    const play = el.play.bind(el);
    const pause = el.pause.bind(el);
    el.play = async () => {
      plays++;
      await play();
    };
    el.pause = () => {
      pauses++;
      pause();
    };
    // A clock that moves is left alone.
    for (let i = 0; i < 50; i++) {
      el.currentTime += TICK_MS / 1000;
      await advance(TICK_MS);
    }
    expect([plays, pauses]).toEqual([0, 0]);
    // A clock that hardly moves (a tenth of the time) counts as stalled: woken within two seconds, then each
    // second, three times in all; the player still plays it.
    for (let i = 0; i < 50; i++) {
      el.currentTime += TICK_MS / 10_000;
      await advance(TICK_MS);
    }
    expect(plays).toBeGreaterThanOrEqual(1);
    expect(plays).toBe(pauses);
    expect(el.paused).toBe(false);
    await advance(10_000);
    expect([plays, pauses]).toEqual([3, 3]);
    expect(c.getSnapshot().playing).toBe(true);
    // Once it moves again, a later stall is woken again.
    el.currentTime += 1;
    await advance(TICK_MS);
    await advance(2100);
    expect(plays).toBeGreaterThanOrEqual(4);
  });

  it("a stalled clock is not woken while the element loads, seeks or is paused", async () => {
    const { c, advance, audios } = setup({}, soundPort(() => "html"));
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" })];
    await c.play(q[0]!, q);
    const el = audios[0]!;
    let plays = 0;
    const play = el.play.bind(el);
    el.play = async () => {
      plays++;
      await play();
    };
    for (const state of [{ readyState: 2 }, { readyState: 4, seeking: true }]) {
      Object.assign(el, state);
      await advance(3000);
      expect(plays, JSON.stringify(state)).toBe(0);
    }
  });

  it("an element paused from outside shows the stop and records no completed listen; a short reload does not", async () => {
    const { c, shell, advance, audios } = setup({}, soundPort(() => "html"));
    await c.start();
    const q = [track("p", { file_path: "/m/p.ogg", duration_secs: 60 }), track("q", { file_path: "/m/q.ogg" })];
    await c.play(q[0]!, q);
    audios[0]!.duration = 60;
    audios[0]!.currentTime = 20;
    await advance(2000);
    // A reload after a network error pauses the element for a moment: still playing.
    audios[0]!.pause();
    await advance(TICK_MS * 3);
    await audios[0]!.play();
    await advance(1000);
    expect(c.getSnapshot().playing).toBe(true);
    audios[0]!.pause(); // the system took the sound away
    await advance(2000);
    expect(c.getSnapshot().playing).toBe(false);
    expect(c.getSnapshot().positionSecs).toBeCloseTo(20, 0);
    expect(c.getSnapshot().error).toBe(PLAYBACK_STOPPED_ES);
    expect(shell.calls.filter((x) => x.cmd === "update_listen_session").map((x) => x.args["completed"])).toEqual([false]);
    expect(c.getSnapshot().current?.id).toBe("p");
  });

  it("a track's end hands over to the other element, leaving the ended one (and its sound still in the chain) alone", async () => {
    // The sound side holds the next element until the ended one's tail is out; meanwhile the listener may act.
    for (const meanwhile of ["nothing", "pause"] as const) {
      let release = () => {};
      const sound = soundPort(() => "html", {
        applyElement: (el, _t, v, fade) => {
          el.volume = v * fade;
          return el.src.includes("q.ogg") ? new Promise<void>((r) => (release = r)) : Promise.resolve();
        },
      });
      const { c, audios, flush } = setup({}, sound);
      await c.start();
      const q = [track("p", { file_path: "/m/p.ogg" }), track("q", { file_path: "/m/q.ogg" })];
      await c.play(q[0]!, q);
      const first = audios[0]!.src;
      Object.assign(audios[0]!, { paused: true, ended: true });
      audios[0]!.fire("ended");
      await flush();
      expect(c.getSnapshot().current?.id, meanwhile).toBe("q");
      expect([audios[0]!.src, audios[1]!.src.endsWith(encodeURIComponent("/m/q.ogg")), audios[1]!.paused], meanwhile).toEqual([first, true, true]);
      if (meanwhile === "pause") await c.pause();
      release();
      await flush();
      expect([audios[1]!.paused, c.getSnapshot().playing], meanwhile).toEqual(meanwhile === "pause" ? [true, false] : [false, true]);
    }
  });

  it("an element's end without a fade moves on; a network error is retried once, a second one stops at the queue's end", async () => {
    const { c, audios, flush } = setup({}, soundPort(() => "html"));
    await c.start();
    const q = [track("p", { file_path: "/m/p.ogg" }), track("q", { file_path: "/m/q.ogg" })];
    await c.play(q[0]!, q);
    audios[0]!.fire("ended");
    await flush();
    expect(c.getSnapshot().current?.id).toBe("q");
    audios[0]!.error = { code: 2, message: "red" };
    audios[0]!.fire("error");
    expect(c.getSnapshot().playing).toBe(true);
    audios[0]!.fire("error");
    expect(c.getSnapshot().playing).toBe(false);
    expect(c.getSnapshot().error).toBe("red");
  });
});

describe("what others see", () => {
  it("restores the saved player paused, answers the tray and tells the tray and the page's listeners", async () => {
    const saved = [track("s1"), track("s2")];
    const { c, shell, emitted } = setup({
      get_playback_state: () => ({ track_id: "s2", position_secs: 42, queue: ["s1", "s2"], shuffle: true, repeat: "all", is_playing: true }),
      get_tracks_by_ids: () => saved,
    });
    await c.start();
    const s = c.getSnapshot();
    expect(s.current?.id).toBe("s2");
    expect(s.playing).toBe(false);
    expect(s.positionSecs).toBe(42);
    expect([s.shuffle, s.repeat, s.index]).toEqual([true, "all", 1]);
    expect(shell.names()).not.toContain("oxe_play_track_cmd");
    shell.push("tray-play-pause", null);
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls.find((x) => x.cmd === "oxe_play_track_cmd")?.args).toMatchObject({ trackId: "s2", startSecs: 42 });
    expect(shell.calls.filter((x) => x.cmd === "update_tray_now_playing").pop()?.args).toEqual({ title: "T s2", artist: "A", isPlaying: true });
    const last = emitted.filter((e) => e.event === "vornix-playback-state-updated").pop()?.payload as Record<string, unknown>;
    expect(last).toMatchObject({ trackId: "s2", title: "T s2", isPlaying: true });
  });

  it("follows the command-line tool's transport words and leaves its links alone", async () => {
    const saved = [track("s1"), track("s2")];
    const { c, shell } = setup({
      get_playback_state: () => ({ track_id: "s1", position_secs: 5, queue: ["s1", "s2"], shuffle: false, repeat: "off", is_playing: false }),
      get_tracks_by_ids: () => saved,
    });
    await c.start();
    const settle = async () => {
      await Promise.resolve();
      await new Promise((r) => setTimeout(r, 0));
    };
    shell.push("cli-command", { action: "toggle_play" });
    await settle();
    expect(c.getSnapshot().playing).toBe(true);
    shell.push("cli-command", { action: "play" }); // already playing: stays
    await settle();
    expect(c.getSnapshot().playing).toBe(true);
    shell.push("cli-command", { action: "next" });
    await settle();
    expect(c.getSnapshot().current?.id).toBe("s2");
    shell.push("cli-command", { action: "ingest", url: "https://v.test/x" });
    shell.push("cli-command", { action: "pause" });
    await settle();
    expect(c.getSnapshot().playing).toBe(false);
    expect(c.getSnapshot().current?.id).toBe("s2");
  });

  it("restores a queue longer than one lookup can carry", async () => {
    const ids = Array.from({ length: 1200 }, (_, i) => `q${i}`);
    const { c, shell } = setup({
      get_playback_state: () => ({ track_id: "q1100", position_secs: 3, queue: ids, shuffle: false, repeat: "off", is_playing: false }),
      get_tracks_by_ids: (a) => (a["ids"] as string[]).map((id) => track(id)),
    });
    await c.start();
    expect(shell.calls.filter((x) => x.cmd === "get_tracks_by_ids").map((x) => (x.args["ids"] as string[]).length)).toEqual([500, 500, 200]);
    expect(c.getSnapshot().queue).toHaveLength(1200);
    expect(c.getSnapshot().index).toBe(1100);
  });

  it("saves the queue, position, shuffle and repeat", async () => {
    const { c, shell, advance } = setup({});
    await c.start();
    const q = [track("p"), track("q")];
    await c.play(q[1]!, q);
    c.setRepeat("one");
    await advance(1000);
    const saves = shell.calls.filter((x) => x.cmd === "save_playback_state");
    expect(saves.pop()?.args["statePayload"]).toMatchObject({ track_id: "q", queue: ["p", "q"], repeat: "one", shuffle: false, is_playing: true });
  });

  it("tells the back-end that playback is alive once a minute while playing, never while paused", async () => {
    // The engine says it plays whenever it is asked.
    const { c, shell, advance } = setup({ get_oxe_status_cmd: () => ({ active: true, position_secs: 5, duration_secs: 200, crossfading: false, gain_linear: 1 }) });
    await c.start();
    const touches = () => shell.calls.filter((x) => x.cmd === "touch_playback_activity_cmd").length;
    const q = [track("p")];
    await c.play(q[0]!, q);
    await advance(1000);
    expect(touches()).toBe(1);
    await advance(59_000);
    expect(touches()).toBe(1);
    await advance(2_000);
    expect(touches()).toBe(2);
    await c.pause();
    await advance(180_000);
    expect(touches()).toBe(2);
  });

  it("play next and add to end place a track after the current one or last", async () => {
    const { c } = setup({});
    await c.start();
    const q = [track("p"), track("q"), track("r")];
    await c.play(q[0]!, q);
    c.playNext(track("z"));
    expect(c.getSnapshot().queue.map((t) => t.id)).toEqual(["p", "z", "q", "r"]);
    c.addToEnd(track("y"));
    expect(c.getSnapshot().queue.map((t) => t.id)).toEqual(["p", "z", "q", "r", "y"]);
    c.remove(2);
    c.clear();
    expect(c.getSnapshot().queue.map((t) => t.id)).toEqual(["p"]);
  });
});

describe("every list on the engine", () => {
  class MemoryStore {
    readonly items = new Map<string, string>();
    getItem(k: string) {
      return this.items.get(k) ?? null;
    }
    setItem(k: string, v: string) {
      this.items.set(k, v);
    }
  }
  // Lossy tracks get the automatic enhancement by default (the route that once went to the page's chain), with a
  // lossless one between them whose profile differs.
  const mp3 = (id: string, extra: Partial<Track> = {}) =>
    track(id, { file_path: `/m/${id}.mp3`, format: "mp3", bitrate: 128, replaygain_lufs: -7, replaygain_track_peak: 1, album: "Mar", artist: "Ola", duration_secs: 100, ...extra });
  const list = [mp3("m1"), track("f2", { album: "Mar", artist: "Ola", duration_secs: 100 }), mp3("m3"), mp3("m4")];
  const store = (over: Partial<SoundSettings> = {}) => {
    const s = new SoundSettingsStore(new MemoryStore());
    s.update(over);
    return s;
  };
  // The page's elements need no audio system of their own in this test.
  const port = (s: SoundSettingsStore): SoundPort => ({ ...pageSoundPort(s), prepareElement: () => {}, applyElement: async () => {} });
  const profileOf = (t: Track, s: SoundSettingsStore) => engineSoundProfile(soundProfile(t, s.get()));

  type Start = (c: PlayerController, shell: { push(e: string, p: unknown): void }) => Promise<void>;
  const kinds: { kind: string; start: Start }[] = [
    { kind: "an album's «Reproducir»", start: (c) => c.play(list[0]!, list, { id: "album:Ola:Mar", type: "album", tracks: list }) },
    { kind: "an album's «Aleatorio»", start: (c) => c.playShuffled(list, { id: "album:Ola:Mar", type: "album", tracks: list }) },
    { kind: "a row of an album, double-clicked", start: (c) => c.play(list[1]!, list, { id: "album:Ola:Mar", type: "album", tracks: list }) },
    { kind: "an artist's «Reproducir»", start: (c) => c.play(list[0]!, list, { id: "artist:Ola", type: "artist", tracks: list }) },
    { kind: "a playlist's «Reproducir»", start: (c) => c.play(list[0]!, list) },
    { kind: "Pistas «Aleatorio» over a filter", start: (c) => c.playShuffled(list) },
    { kind: "a track of Pistas, double-clicked (its album looked up)", start: (c) => c.play(list[0]!) },
    { kind: "a smart crate", start: (c) => c.playSmartCrate("c1", list) },
    {
      kind: "a jump in the queue (the party's queue too)",
      start: async (c) => {
        await c.play(list[0]!, list);
        await c.jump(2);
      },
    },
    {
      kind: "a media key's next",
      start: async (c) => {
        await c.play(list[0]!, list);
        await c.next();
      },
    },
    {
      kind: "the command-line tool's play after a pause",
      start: async (c, shell) => {
        await c.play(list[0]!, list);
        await c.pause();
        shell.push("cli-command", { action: "play" });
        await new Promise((r) => setTimeout(r, 0));
      },
    },
  ];
  const settingsCases: { name: string; over: Partial<SoundSettings>; engine: "oxe" | "html" }[] = [
    { name: "the defaults", over: {}, engine: "oxe" },
    { name: "the listener's equaliser and bass", over: { eqEnabled: true, eqGains: [3, 2, 1, 0, 0, 0, 0, 0, 1, 2], eqBassBoost: 4 }, engine: "oxe" },
    { name: "bit-perfect", over: { bitPerfectMode: true }, engine: "oxe" },
    { name: "gapless playback off", over: { gaplessPlayback: false }, engine: "oxe" },
    { name: "the engine turned off", over: { oxeEnabled: false }, engine: "html" },
  ];

  for (const sc of settingsCases) {
    it.each(kinds)(`$kind, with ${sc.name}: plays on ${sc.engine === "oxe" ? "the engine with its profile, the next track handed ahead with its own" : "the page"}`, async ({ start }) => {
      const s = store(sc.over);
      const { c, shell, advance, audios, e, delta } = setupEngine({ get_tracks_by_album: () => list }, port(s));
      await c.start();
      await start(c, shell);
      await advance(TICK_MS);
      await advance(TICK_MS);
      const snap = c.getSnapshot();
      const cur = snap.current!;
      const plays = shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd");
      expect(snap.playing).toBe(true);
      expect(snap.route?.engine).toBe(sc.engine);
      if (sc.engine === "html") {
        expect(plays).toHaveLength(0);
        expect(audios.some((a) => a.src.includes(encodeURIComponent(cur.file_path)) && !a.paused)).toBe(true);
        return;
      }
      expect(audios.every((a) => a.paused)).toBe(true);
      expect(plays.pop()?.args).toMatchObject({ trackId: cur.id, soundProfile: profileOf(cur, s) });
      const handed = e.handed();
      if (sc.over.gaplessPlayback === false) {
        // Nothing is joined by the engine: at the end the page plays the next track on the engine, with its profile.
        expect(handed).toBeNull();
        delta(1, { position: 99.8, duration: 100, active: true });
        await advance(300);
        e.end(100);
        delta(2, { position: 100, active: false });
        await advance(2000);
        const now = c.getSnapshot().current!;
        expect(now.id).not.toBe(cur.id);
        expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").pop()?.args).toMatchObject({ trackId: now.id, soundProfile: profileOf(now, s) });
        return;
      }
      const next = snap.queue.find((t) => t.id === handed?.["trackId"]);
      expect(next, "a track handed ahead").toBeDefined();
      expect(handed).toMatchObject({ afterTrackId: cur.id, soundProfile: profileOf(next!, s) });
    });
  }

  it("the enhancement of a lossy track reaches the engine; bit-perfect and a short-video track are sent untouched", async () => {
    const s = store();
    const tiktok = mp3("tk", { album: "TikTok" });
    const e = fakeEngine();
    const { c, shell } = setup(e.handlers, port(s));
    await c.start();
    await c.play(list[0]!, [list[0]!, tiktok]);
    expect(shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").pop()?.args["soundProfile"]).toMatchObject({ limiter: "standard", ceilingDb: -1 });
    await c.jump(1);
    const sent = shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").pop()!;
    expect([sent.args["trackId"], sent.args["soundProfile"]]).toEqual(["tk", null]);
    expect(c.getSnapshot().route).toMatchObject({ engine: "oxe", reason: "tiktok_guard" });
  });

  it("a change of the sound settings while playing reaches the playing track and the one handed ahead", async () => {
    const s = store();
    const e = fakeEngine({ oxe_set_sound_profile_cmd: () => null });
    const { c, shell, advance } = setup(e.handlers, port(s));
    await c.start();
    await c.play(list[0]!, list);
    await advance(TICK_MS);
    const before = e.handed()!["soundProfile"];
    expect(before).toEqual(profileOf(list[1]!, s)); // the lossless track: nothing to do
    s.update({ eqEnabled: true, eqGains: [4, 3, 2, 1, 0, 0, 0, 0, 0, 0], eqBassBoost: 3 });
    await advance(0);
    const set = shell.calls.filter((x) => x.cmd === "oxe_set_sound_profile_cmd");
    expect(set.map((x) => x.args)).toEqual([{ soundProfile: profileOf(list[0]!, s) }]);
    expect((set[0]!.args["soundProfile"] as { eqGainsDb: number[] }).eqGainsDb[0]).toBeCloseTo(Math.min(2, 4 * 0.65 + 0), 6);
    expect(shell.names()).toContain("oxe_set_gain_cmd");
    await advance(TICK_MS);
    expect(e.handed()).toMatchObject({ trackId: "f2", soundProfile: profileOf(list[1]!, s) });
    expect(e.handed()!["soundProfile"]).not.toEqual(before);
    // A volume move alone sends no profile.
    c.setVolume(0.5);
    await advance(TICK_MS);
    expect(shell.calls.filter((x) => x.cmd === "oxe_set_sound_profile_cmd")).toHaveLength(1);
    // An engine that does not know the command yet changes nothing for the player.
    const refusing = fakeEngine({ oxe_set_sound_profile_cmd: () => Promise.reject("comando desconocido") });
    const other = setup(refusing.handlers, port(store()));
    await other.c.start();
    await other.c.play(list[0]!, list);
    other.c.setVolume(0.4);
    await other.advance(TICK_MS);
    expect(other.c.getSnapshot()).toMatchObject({ playing: true, error: null });
  });

  it("the engine joining the handed track with another profile gets that track's profile", async () => {
    const s = store();
    const e = fakeEngine({ oxe_set_sound_profile_cmd: () => null });
    const { c, shell, advance, delta } = setup(e.handlers, port(s));
    await c.start();
    await c.play(list[1]!, list);
    await advance(TICK_MS);
    expect(e.handed()).toMatchObject({ trackId: "m3" });
    // The profile of m3 changes after it was handed (a volume boost), and the hand-ahead is not yet renewed.
    e.st.position_secs = 99.9;
    delta(1, { position: 99.9, duration: 100, active: true });
    e.end(100);
    await advance(300);
    expect(c.getSnapshot().current?.id).toBe("m3");
    // Handed with its own profile: nothing more to send at the join.
    expect(shell.calls.filter((x) => x.cmd === "oxe_set_sound_profile_cmd")).toHaveLength(0);
  });
});

describe("stop", () => {
  it("on the engine: the sound stops, the position goes to 0, the listen ends not completed, the queue stays", async () => {
    const e = fakeEngine();
    const { c, shell, advance, delta, emitted } = setup(e.handlers);
    const lastReport = () => emitted.filter((x) => x.event === "vornix-playback-state-updated").pop()?.payload as Record<string, unknown>;
    await c.start();
    const q = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 50 })];
    await c.play(q[0]!, q);
    delta(1, { position: 30, duration: 100, active: true });
    await advance(300);
    expect(lastReport()).not.toHaveProperty("stopped");
    await c.stop();
    await advance(700);
    // The desktop's media controls read "Stopped", not "Paused".
    expect(lastReport()).toMatchObject({ isPlaying: false, positionSecs: 0, stopped: true });
    const snap = c.getSnapshot();
    expect(snap).toMatchObject({ playing: false, positionSecs: 0, index: 0 });
    expect(snap.current?.id).toBe("p");
    expect(snap.queue.map((t) => t.id)).toEqual(["p", "q"]);
    expect(shell.names()).toContain("oxe_stop_cmd");
    expect(shell.calls.filter((x) => x.cmd === "update_listen_session").map((x) => x.args["completed"])).toEqual([false]);
    const saved = shell.calls.filter((x) => x.cmd === "save_playback_state").pop()!.args["statePayload"];
    expect(saved).toMatchObject({ track_id: "p", position_secs: 0, is_playing: false, queue: ["p", "q"] });
    // Nothing moves on while stopped, and play starts the track again from its start as a new listen.
    await advance(3000);
    expect(c.getSnapshot().current?.id).toBe("p");
    await c.resume();
    await advance(100);
    expect(lastReport()).toMatchObject({ isPlaying: true });
    expect(lastReport()).not.toHaveProperty("stopped");
    await advance(100);
    expect(lastReport()).toMatchObject({ isPlaying: true });
    expect(lastReport()).not.toHaveProperty("stopped");
    const plays = shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd");
    expect(plays.pop()?.args).toMatchObject({ trackId: "p", startSecs: null });
    expect(shell.calls.filter((x) => x.cmd === "record_play")).toHaveLength(2);
  });

  it("on the page's elements: the element pauses at its start", async () => {
    const { c, audios, shell } = setup({}, soundPort(() => "html"));
    await c.start();
    const q = [track("p", { duration_secs: 100 })];
    await c.play(q[0]!, q);
    audios[0]!.currentTime = 42;
    await c.stop();
    expect([audios[0]!.paused, audios[0]!.currentTime]).toEqual([true, 0]);
    expect(c.getSnapshot()).toMatchObject({ playing: false, positionSecs: 0 });
    expect(shell.names()).not.toContain("oxe_stop_cmd");
  });
});

// A wired element on the page's chain is heard up to a second behind its own clock: the sound side says where.
describe("the page's elements follow what is heard", () => {
  /** A port whose first element is heard `lag` seconds behind its clock, and which records what it was asked. */
  function lagging(lag: number, route: (t: Track) => "oxe" | "html" = () => "html") {
    let now = () => 0;
    let first: AudioLike | null = null;
    const asked: string[] = [];
    const port = soundPort(route, {
      heardPosition: (el) => (el === first ? Math.max(0, el.currentTime - lag) : null),
      pendingTail: (el) => (el === first && el.ended ? lag : 0),
      hush: (el) => void asked.push(`hush ${el === first ? "a" : "b"} at ${now()}`),
      heardFrom: (el, position, inMs) => void asked.push(`heard ${el === first ? "a" : "b"} from ${position} in ${inMs} ms`),
    });
    return { port, asked, bind: (clock: () => number, el: AudioLike) => ((now = clock), (first = el)) };
  }

  it("a fade is planned on the heard place: the incoming track loads ahead and starts when the fade's length is left of what is heard", async () => {
    const lag = lagging(1);
    const { c, advance, audios, now } = setup({}, lag.port);
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("q", { duration_secs: 50, file_path: "/m/q.ogg" })];
    await c.play(q[0]!, q);
    lag.bind(now, audios[0]!);
    // When the incoming element is given its source and when it is played, on the player's clock.
    const seen: Record<string, number> = {};
    const incoming = audios[1]!;
    let src = "";
    Object.defineProperty(incoming, "src", { get: () => src, set: (v: string) => ((src = v), (seen["load"] ??= now())) });
    const play = incoming.play.bind(incoming);
    incoming.play = () => ((seen["play"] ??= now()), play());
    audios[0]!.duration = 100;
    // The element's clock says 0.1 s are left; 1.1 s are still to be heard.
    audios[0]!.currentTime = 99.9;
    await advance(40);
    expect(c.getSnapshot().crossfading).toBe(true);
    const planned = now();
    // Its decoder ends with a second still to be heard: the fade, not the end, takes the player on.
    Object.assign(audios[0]!, { currentTime: 100, ended: true, paused: true });
    audios[0]!.fire("ended");
    expect(c.getSnapshot().current?.id).toBe("p");
    await advance(1000);
    // Played when 0.28 s and its way in (0.08 s) are left of the 1.1 s heard: 0.74 s after the plan. Loaded half a
    // second before, so that a slow load does not make it late, and not at the plan (its decoder would run ahead).
    expect(seen["play"]! - planned).toBeCloseTo(740, 6);
    expect(seen["play"]! - seen["load"]!).toBeCloseTo(500, 6);
    expect(incoming.src).toBe("/vornix-asset/%2Fm%2Fq.ogg");
    expect(incoming.paused).toBe(false);
    expect(lag.asked).toContain("heard b from 0 in 80 ms");
    await advance(500);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(c.getSnapshot().crossfading).toBe(false);
  });

  it("the engine starts after a page track's tail was heard, not over it", async () => {
    const lag = lagging(0.9, (t) => (t.id === "p" ? "html" : "oxe"));
    const { c, advance, audios, now, shell } = setup({}, lag.port);
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("n", { duration_secs: 50, file_path: "/m/n.flac" })];
    await c.play(q[0]!, q);
    lag.bind(now, audios[0]!);
    audios[0]!.duration = 100;
    Object.assign(audios[0]!, { currentTime: 100, ended: true, paused: true });
    audios[0]!.fire("ended");
    await advance(500);
    expect(shell.names()).not.toContain("oxe_play_track_cmd");
    await advance(500);
    expect(shell.names()).toContain("oxe_play_track_cmd");
  });

  it("a pause silences what the element already handed on, and a resume plays on from what was heard", async () => {
    const lag = lagging(1);
    const { c, advance, audios, now } = setup({}, lag.port);
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" })];
    await c.play(q[0]!, q);
    lag.bind(now, audios[0]!);
    audios[0]!.duration = 100;
    audios[0]!.currentTime = 41;
    await advance(100);
    expect(c.getSnapshot().positionSecs).toBeCloseTo(40, 0);
    await c.pause();
    expect(lag.asked.some((a) => a.startsWith("hush a"))).toBe(true);
    expect(audios[0]!.paused).toBe(true);
    await c.resume();
    expect(audios[0]!.currentTime).toBeCloseTo(40, 0);
  });

  it("the error retry reloads at the heard place: what the element had handed on is not skipped", async () => {
    const lag = lagging(1);
    const { c, advance, audios, now } = setup({}, lag.port);
    await c.start();
    await c.play(track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), [track("p", { duration_secs: 100, file_path: "/m/p.ogg" })]);
    lag.bind(now, audios[0]!);
    audios[0]!.duration = 100;
    audios[0]!.currentTime = 41;
    await advance(100);
    audios[0]!.error = { code: 2, message: "network" };
    audios[0]!.fire("error");
    expect(audios[0]!.currentTime).toBe(40);
  });
});

describe("loudness the library measures while a list plays", () => {
  // The gain follows the record's album loudness, to -18 LUFS.
  const gainOf = (t: Track, v: number) => v * (typeof t.replaygain_album_lufs === "number" ? 10 ** ((-18 - t.replaygain_album_lufs) / 20) : 1);
  it.each([
    ["the page's route, at the track's end", "html" as const],
    ["the engine, at a skip", "oxe" as const],
  ])("reaches the next play's gain without a restart: %s", async (_name, route) => {
    const applied: [string, number][] = [];
    const sound = soundPort(() => route, {
      nativeGain: gainOf,
      applyElement: async (el, t, v, fade) => {
        el.volume = Math.min(1, gainOf(t, v) * fade);
        applied.push([t.id, gainOf(t, v) * fade]);
      },
    });
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("q", { duration_secs: 50, file_path: "/m/q.ogg" })];
    // Measured after the list started: the library's records have it, the list's do not.
    let measured = false;
    const { c, shell, advance, audios } = setup({
      get_tracks_by_ids: (args) =>
        q.filter((t) => (args as { ids: string[] }).ids.includes(t.id)).map((t) => (measured && t.id === "q" ? { ...t, replaygain_album_lufs: -12 } : { ...t })),
    }, sound);
    await c.start();
    await c.play(q[0]!, q);
    await advance(500);
    measured = true;
    await advance(3_000);
    if (route === "html") {
      Object.assign(audios[0]!, { currentTime: 100, ended: true, paused: true });
      audios[0]!.fire("ended");
      await advance(40);
      expect(c.getSnapshot().current?.id).toBe("q");
      expect(applied.filter(([id]) => id === "q").at(-1)![1]).toBeCloseTo(0.85 * 10 ** (-6 / 20), 6);
    } else {
      await c.next();
      const play = shell.calls.filter((x) => x.cmd === "oxe_play_track_cmd").at(-1)!.args as { trackId: string; gainLinear: number };
      expect(play.trackId).toBe("q");
      expect(play.gainLinear).toBeCloseTo(0.85 * 10 ** (-6 / 20), 6);
    }
  });
});

/** A decoded track on a hand-driven audio clock: what it was asked to play, and when. */
class FakeDecoded extends FakeAudio implements DecodedLike {
  static clockNow = 0;
  startedAt: number | null = null;
  offset = 0;
  readonly starts: { when: number; from: number }[] = [];
  readyState = 4;
  clock() {
    return FakeDecoded.clockNow;
  }
  timeAt(position: number) {
    return this.startedAt === null ? null : this.startedAt + position - this.offset;
  }
  endTime() {
    return this.timeAt(this.duration);
  }
  async loaded() {}
  async playAt(when: number | null) {
    const at = Math.max(when ?? FakeDecoded.clockNow, FakeDecoded.clockNow);
    this.offset = this.currentTime;
    this.startedAt = at;
    this.starts.push({ when: at, from: this.currentTime });
    this.paused = false;
  }
  async play() {
    await this.playAt(null);
  }
  pause() {
    this.paused = true;
    this.startedAt = null;
  }
}

describe("decoded tracks on the page's route", () => {
  const decodedSetup = (transitions = DEFAULT_TRANSITIONS) => {
    FakeDecoded.clockNow = 10;
    const decoded: FakeDecoded[] = [];
    const ramps: [string, number, number, number, number][] = [];
    const sound = soundPort(() => "html", {
      transitions: () => transitions,
      prime: async () => {},
      rampLevel: (_el, t, _v, from, to, start, end) => void ramps.push([t.id, from, to, start, end]),
    });
    const h = setup({}, sound, new Map(), {}, seq(0.3), {
      createDecoded: () => {
        const d = new FakeDecoded();
        d.duration = 100;
        decoded.push(d);
        return d;
      },
      decodedUrl: (t) => `/decoded/${t.id}`,
    });
    return { ...h, decoded, ramps };
  };
  const list = () => [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("q", { duration_secs: 100, file_path: "/m/q.ogg" })];

  it("without a fade the next track is set to start on the audio clock at the current one's last sample, and is taken as it plays at the end", async () => {
    const { c, advance, decoded, audios } = decodedSetup({ ...DEFAULT_TRANSITIONS, crossfadeEnabled: false });
    await c.start();
    const q = list();
    await c.play(q[0]!, q);
    const [cur, next] = decoded;
    expect(cur!.starts).toEqual([{ when: 10, from: 0 }]);
    // Long before the end: decoded and set to follow at 10 + 100 s of the audio clock, not at an end heard later.
    cur!.currentTime = 1;
    await advance(200);
    expect(next!.src).toBe("/decoded/q");
    expect(next!.starts).toEqual([{ when: 110, from: 0 }]);
    FakeDecoded.clockNow = 110.05;
    Object.assign(cur!, { currentTime: 100, ended: true, paused: true });
    cur!.fire("ended");
    await advance(40);
    expect(c.getSnapshot().current?.id).toBe("q");
    // Played once, where it was set: neither loaded again nor started again.
    expect(next!.starts).toHaveLength(1);
    expect(next!.src).toBe("/decoded/q");
    expect(audios).toHaveLength(0);
  });

  it("a follower set to start takes the loudness measured since it was set, before it starts", async () => {
    FakeDecoded.clockNow = 10;
    const primed: [string, number | null | undefined][] = [];
    const q = list();
    let measured = false;
    const sound = soundPort(() => "html", {
      transitions: () => ({ ...DEFAULT_TRANSITIONS, crossfadeEnabled: false }),
      prime: async (_el, t) => void primed.push([t.id, t.replaygain_album_lufs]),
    });
    const { c, advance } = setup(
      { get_tracks_by_ids: () => q.map((t) => (measured && t.id === "q" ? { ...t, replaygain_album_lufs: -12 } : { ...t })) },
      sound,
      new Map(),
      {},
      seq(0.3),
      {
        createDecoded: () => Object.assign(new FakeDecoded(), { duration: 100 }),
        decodedUrl: (t) => `/decoded/${t.id}`,
      },
    );
    await c.start();
    await c.play(q[0]!, q);
    await advance(200);
    expect(primed).toEqual([["q", undefined]]);
    measured = true;
    await advance(2_500);
    expect(primed).toEqual([["q", undefined], ["q", -12]]);
  });

  it("a skip to the follower already decoded plays it at once where it was decoded, not decoding it again", async () => {
    const { c, advance, decoded } = decodedSetup({ ...DEFAULT_TRANSITIONS, crossfadeEnabled: false });
    await c.start();
    const q = list();
    await c.play(q[0]!, q);
    const [cur, next] = decoded;
    await advance(200);
    const loads: string[] = [];
    let src = next!.src;
    Object.defineProperty(next!, "src", { get: () => src, set: (v: string) => void loads.push((src = v)) });
    FakeDecoded.clockNow = 30;
    await c.next();
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(loads).toEqual([]);
    expect(cur!.paused).toBe(true);
    expect(next!.paused).toBe(false);
    expect(next!.starts.at(-1)).toEqual({ when: 30, from: 0 });
  });

  it("a seek takes back the follower set to start and sets it again from the new end", async () => {
    const { c, advance, decoded } = decodedSetup({ ...DEFAULT_TRANSITIONS, crossfadeEnabled: false });
    await c.start();
    const q = list();
    await c.play(q[0]!, q);
    const [cur, next] = decoded;
    await advance(200);
    expect(next!.starts.map((s) => s.when)).toEqual([110]);
    FakeDecoded.clockNow = 20;
    await c.seek(50);
    // The seek restarts the current one at 50 s now: it ends 50 s from now.
    cur!.offset = 50;
    cur!.startedAt = 20;
    await advance(200);
    expect(next!.paused).toBe(false);
    expect(next!.starts.map((s) => s.when)).toEqual([110, 70]);
  });

  it("a fade starts the next track its length before the end and moves both levels on the audio clock", async () => {
    const { c, advance, decoded, ramps } = decodedSetup();
    await c.start();
    const q = list();
    await c.play(q[0]!, q);
    const [cur, next] = decoded;
    cur!.currentTime = 99;
    FakeDecoded.clockNow = 109;
    await advance(300);
    expect(next!.starts).toEqual([{ when: 110 - 0.28, from: 0 }]);
    expect(ramps).toEqual([
      ["p", 1, 0, 110 - 0.28, 110],
      ["q", 0, 1, 110 - 0.28, 110],
    ]);
    expect(c.getSnapshot().current?.id).toBe("p");
    FakeDecoded.clockNow = 110.01;
    await advance(40);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(cur!.paused).toBe(true);
  });
});

describe("the player's waits", () => {
  it("leave no timer behind: a fade's waits on the repeating timer take one round each", async () => {
    const { c, advance, audios, timers } = setup({}, soundPort(() => "html"));
    await c.start();
    const q = [track("p", { duration_secs: 100, file_path: "/m/p.ogg" }), track("q", { duration_secs: 100, file_path: "/m/q.ogg" })];
    await c.play(q[0]!, q);
    const before = timers();
    audios[0]!.duration = 100;
    // Far enough ahead that the fade waits before it loads and again before it plays.
    audios[0]!.currentTime = 98.4;
    await advance(250);
    expect(c.getSnapshot().crossfading).toBe(true);
    audios[0]!.currentTime = 99.9;
    await advance(3_000);
    expect(c.getSnapshot().current?.id).toBe("q");
    expect(c.getSnapshot().crossfading).toBe(false);
    expect(timers()).toBeLessThanOrEqual(before);
  });
});
