import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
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
