import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { DualOnboarding } from "./DualOnboarding";
import { ProfileGate } from "./ProfileGate";
import type { DualState } from "./types";

const dual: DualState = { dualEnabled: true, needsIdentityGate: true, session: null, profiles: [], ghostRecovery: null };

afterEach(() => {
  cleanup();
  setShellClient(null);
});

// The plain gate (a start's first view) has no fade of its own; "pf-gate-enter" carries it.
describe("identity gate fade-in", () => {
  const cases = [
    { name: "shown at start", canClose: false, fades: false },
    { name: "opened from the application", canClose: true, fades: true },
  ];
  it.each(cases)("$name", ({ canClose, fades }) => {
    installFakeShell({});
    render(<ProfileGate dual={dual} canClose={canClose} onClose={() => {}} enter={async () => ({ ok: false })} refresh={async () => {}} />);
    expect(screen.getByTestId("identity-gate").classList.contains("pf-gate-enter")).toBe(fades);
  });
});

// The first-run question is a start's first view too: its first answer has the focus and its focused look
// from the first frame, with the choices' transitions held back until that frame has passed.
describe("first-run question as a first view", () => {
  it("focuses the first answer before the first frame and gives the transitions back after it", async () => {
    installFakeShell({});
    let firstFrame: (() => void) | null = null;
    const frames = vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => {
      firstFrame = () => cb(0);
      return 1;
    });
    try {
      render(<DualOnboarding onDone={() => {}} onLater={() => {}} />);
      const view = screen.getByTestId("dual-onboarding");
      expect(document.activeElement).toBe(screen.getByTestId("dual-onboarding-enable"));
      expect(view.classList.contains("is-entering")).toBe(true);
      expect(firstFrame).not.toBeNull();
      act(() => firstFrame!());
      expect(view.classList.contains("is-entering")).toBe(false);
      expect(document.activeElement).toBe(screen.getByTestId("dual-onboarding-enable"));
    } finally {
      frames.mockRestore();
    }
  });
});
