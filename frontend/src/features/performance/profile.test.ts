import { describe, expect, it, vi } from "vitest";
import type { OptimizerState } from "./api";
import {
  ECO_BOOT_CLASSES,
  GAME_CLASS,
  accentOf,
  applyForeground,
  applyOptimizerState,
  coverAccent,
  framesStressed,
  nextQueued,
} from "./profile";

const state = (over: Partial<OptimizerState> = {}): OptimizerState => ({
  active_profile: "HighPerformance",
  profile: {
    max_cache_items: 10000,
    disable_blur: false,
    disable_shadows: false,
    fps_limit: 60,
    library_overscan: 14,
    library_preload_rows: 32,
    animation_rate: 1,
    audio_priority_boost: true,
    idle_precompute: true,
    max_visible_library_rows: 0,
  },
  ram_available_gb: 8,
  cpu_percent: 10,
  vornix_foreground: true,
  vornix_minimized: false,
  hardware_tier: "balanced",
  frame_stressed: false,
  startup_saver_mode: false,
  main_thread_recovery: false,
  tiv_boot_tier: "ultra",
  tiv_effective_tier: "ultra",
  on_battery: false,
  idle_batch_size: 10,
  oxe_buffer_ms: 10,
  ...over,
});

describe("applying the published profile", () => {
  it("sets the frame cap and toggles blur and shadows with the profile", () => {
    const root = document.createElement("div");
    applyOptimizerState(root, state({ profile: { ...state().profile, disable_blur: true, fps_limit: 30 } }));
    expect(root.style.getPropertyValue("--vornix-fps-limit")).toBe("30");
    expect(root.classList.contains("vornix-opt-blur-off")).toBe(true);
    applyOptimizerState(root, state());
    expect(root.classList.contains("vornix-opt-blur-off")).toBe(false);
    expect(root.dataset.tivBoot).toBeUndefined();
  });

  it("adds the eco start classes once and keeps them", () => {
    const root = document.createElement("div");
    applyOptimizerState(root, state({ tiv_boot_tier: "eco", tiv_effective_tier: "eco" }));
    for (const c of ECO_BOOT_CLASSES) expect(root.classList.contains(c)).toBe(true);
    expect(root.dataset.tivBoot).toBe("eco");
    applyOptimizerState(root, state());
    expect(root.classList.contains("vornix-tiv-eco")).toBe(true);
  });

  it("stops animations only while a full-screen program is in front", () => {
    const root = document.createElement("div");
    const fg = { exe_name: "game", exe_path: "/g/game", window_title: "", pid: 9, is_fullscreen: true };
    applyForeground(root, fg);
    expect(root.classList.contains(GAME_CLASS)).toBe(true);
    applyForeground(root, { ...fg, is_fullscreen: false });
    expect(root.classList.contains(GAME_CLASS)).toBe(false);
    applyForeground(root, fg);
    applyForeground(root, null);
    expect(root.classList.contains(GAME_CLASS)).toBe(false);
  });
});

describe("frame-budget stress", () => {
  it.each([
    { name: "too few frames", frames: [100, 100, 100], stressed: false },
    { name: "smooth", frames: Array(60).fill(16), stressed: false },
    { name: "a quarter slow", frames: [...Array(15).fill(60), ...Array(45).fill(16)], stressed: false },
    { name: "more than a quarter slow", frames: [...Array(16).fill(60), ...Array(44).fill(16)], stressed: true },
  ])("$name", ({ frames, stressed }) => {
    expect(framesStressed(frames)).toBe(stressed);
  });
});

describe("now playing", () => {
  it.each([
    { palette: ["#aabbcc", "#000000"], accent: "#aabbcc" },
    { palette: ["red"], accent: null },
    { palette: [], accent: null },
    { palette: null, accent: null },
  ])("accent of $palette", ({ palette, accent }) => {
    expect(accentOf(palette)).toBe(accent);
  });

  const failing = () => Promise.reject(new Error("no"));
  it.each([
    { name: "a stored palette is used as it is", stored: ["#102030"], measured: ["#ffffff"], accent: "#102030", saved: null },
    { name: "no row: measured on the cover and stored", stored: null, measured: ["#a0b0c0", "#000000"], accent: "#a0b0c0", saved: ["#a0b0c0", "#000000"] },
    { name: "an empty stored palette is measured again", stored: [], measured: ["#a0b0c0"], accent: "#a0b0c0", saved: ["#a0b0c0"] },
    { name: "no cover: nothing to store", stored: null, measured: [], accent: null, saved: null },
    { name: "an unreadable row counts as none", stored: "fail", measured: ["#010203"], accent: "#010203", saved: ["#010203"] },
    { name: "an unreadable cover counts as none", stored: null, measured: "fail", accent: null, saved: null },
  ] as const)("cover accent: $name", async ({ stored, measured, accent, saved }) => {
    const save = vi.fn((_id: string, _p: string[]) => Promise.resolve(null));
    const got = await coverAccent("t1", {
      stored: () => (stored === "fail" ? failing() : Promise.resolve(stored)),
      measured: () => (measured === "fail" ? failing() : Promise.resolve([...measured])),
      save,
    });
    expect(got).toBe(accent);
    if (saved) expect(save).toHaveBeenCalledWith("t1", saved);
    else expect(save).not.toHaveBeenCalled();
  });

  it("a palette that cannot be stored still colours now playing", async () => {
    const got = await coverAccent("t1", { stored: () => Promise.resolve(null), measured: () => Promise.resolve(["#0a0b0c"]), save: failing });
    expect(got).toBe("#0a0b0c");
  });

  it("the next queued track is the one after the current index", () => {
    expect(nextQueued(["a", "b", "c"], 0)).toBe("b");
    expect(nextQueued(["a", "b", "c"], 2)).toBeNull();
    expect(nextQueued(["a"], -1)).toBeNull();
  });
});
