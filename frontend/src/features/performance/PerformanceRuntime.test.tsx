import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { PerformanceRuntime } from "./PerformanceRuntime";
import { FRAME_SAMPLE_EVERY_S } from "./profile";

afterEach(() => {
  vi.useRealTimers();
  cleanup();
  setShellClient(null);
});

// Frames come every `frameMs` while the page asks for them; returns how many it asked for.
function run(frameMs: number, seconds: number) {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  let now = 0;
  let asked = 0;
  let pending: FrameRequestCallback[] = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => {
    asked += 1;
    pending.push(cb);
    return pending.length;
  });
  const shell = installFakeShell({
    get_optimizer_state_cmd: () => { throw "sin optimizador"; },
    touch_user_activity_cmd: () => null,
    set_frame_budget_stress_cmd: () => null,
    trigger_main_thread_recovery_cmd: () => null,
  });
  render(
    <PerformanceRuntime>
      <p>page</p>
    </PerformanceRuntime>,
  );
  for (let t = 0; t < seconds * 1000; t += frameMs) {
    act(() => vi.advanceTimersByTime(frameMs));
    now += frameMs;
    const due = pending;
    pending = [];
    for (const cb of due) cb(now);
  }
  return { asked, shell };
}

describe("the frame sampler", () => {
  it("draws frames for one second in every few, not half the time", () => {
    const seconds = FRAME_SAMPLE_EVERY_S * 4;
    const { asked } = run(16, seconds);
    const secondsDrawn = (asked * 16) / 1000;
    expect(secondsDrawn).toBeGreaterThanOrEqual(3);
    expect(secondsDrawn).toBeLessThanOrEqual(seconds / FRAME_SAMPLE_EVERY_S + 0.5);
  });

  it("reports frame-budget stress once the sampled frames are slow", async () => {
    const { shell } = run(60, FRAME_SAMPLE_EVERY_S * 2 + 1);
    await act(async () => {});
    expect(shell.calls.filter((c) => c.cmd === "set_frame_budget_stress_cmd").map((c) => c.args)).toEqual([
      { stressed: true },
    ]);
  });
});
