import { useEffect, type ReactNode } from "react";
import { invoke, listen } from "../../shell/client";
import {
  FOREGROUND_EVENT,
  OPTIMIZER_STATE_EVENT,
  type ForegroundProcess,
  type OptimizerState,
} from "./api";
import {
  ACTIVITY_THROTTLE_MS,
  FRAME_SAMPLE_EVERY_S,
  STALL_MS,
  applyForeground,
  applyOptimizerState,
  framesStressed,
} from "./profile";

const ignore = () => undefined;

/** Follows the optimizer for the whole frame: applies the profile, reports activity, stress and stalls. */
export function PerformanceRuntime({ children }: { children: ReactNode }) {
  useEffect(() => {
    const root = document.documentElement;
    const unlisten = [
      listen<OptimizerState>(OPTIMIZER_STATE_EVENT, (s) => applyOptimizerState(root, s)),
      listen<ForegroundProcess | null>(FOREGROUND_EVENT, (fg) => applyForeground(root, fg)),
    ];
    invoke("get_optimizer_state_cmd").then((s) => applyOptimizerState(root, s), ignore);

    let lastActivity = 0;
    const onActivity = () => {
      const now = Date.now();
      if (now - lastActivity < ACTIVITY_THROTTLE_MS) return;
      lastActivity = now;
      invoke("touch_user_activity_cmd").catch(ignore);
    };
    for (const ev of ["pointerdown", "keydown", "wheel"]) window.addEventListener(ev, onActivity, { passive: true });

    // Frame times are sampled for one second in every FRAME_SAMPLE_EVERY_S, not continuously: a frame loop keeps the
    // page drawing while it runs and holds every key pressed meanwhile to the next frame.
    let stressed = false;
    let frames: number[] = [];
    let last = 0;
    let sampling = false;
    let tick = 0;
    const frame = (t: number) => {
      if (last) frames.push(t - last);
      last = t;
      if (sampling) requestAnimationFrame(frame);
    };
    const sampler = window.setInterval(() => {
      tick = (tick + 1) % FRAME_SAMPLE_EVERY_S;
      if (!sampling) {
        if (tick !== 0) return;
        frames = [];
        last = 0;
        sampling = true;
        requestAnimationFrame(frame);
        return;
      }
      sampling = false;
      const now = framesStressed(frames);
      if (now !== stressed) {
        stressed = now;
        invoke("set_frame_budget_stress_cmd", { stressed: now }).catch(ignore);
      }
    }, 1000);

    let expected = Date.now() + 1000;
    const watchdog = window.setInterval(() => {
      const late = Date.now() - expected;
      expected = Date.now() + 1000;
      if (late > STALL_MS) invoke("trigger_main_thread_recovery_cmd").catch(ignore);
    }, 1000);

    return () => {
      unlisten.forEach((u) => u());
      for (const ev of ["pointerdown", "keydown", "wheel"]) window.removeEventListener(ev, onActivity);
      window.clearInterval(sampler);
      window.clearInterval(watchdog);
    };
  }, []);
  return <>{children}</>;
}
