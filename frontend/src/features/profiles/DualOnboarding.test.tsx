import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import { IdentityGate } from "./IdentityGate";
import type { DualState } from "./types";

interface Start {
  onboardingComplete?: boolean;
  dualEnabled?: boolean;
  /** The onboarding commands are not there at all (an older back-end). */
  noOnboarding?: boolean;
  /** Texts the next calls of complete_dual_onboarding_cmd fail with, one per call. */
  failures?: string[];
  /** get_dual_onboarding_state_cmd fails with this text. */
  readFailure?: string;
}

// The profile registry and the machine-wide configuration as the back-end keeps them, reduced to what
// the first-run question reads and writes.
function start({ onboardingComplete = false, dualEnabled = false, noOnboarding = false, failures = [], readFailure }: Start = {}) {
  const disk = { onboardingComplete, dualEnabled };
  const handlers: FakeHandlers = {
    get_dual_state: (): DualState => ({
      dualEnabled: disk.dualEnabled,
      needsIdentityGate: disk.dualEnabled,
      session: null,
      profiles: [],
      ghostRecovery: null,
    }),
    get_dual_onboarding_state_cmd: () => {
      if (readFailure) throw readFailure;
      return {
        showWizard: !disk.onboardingComplete,
        dualOnboardingComplete: disk.onboardingComplete,
        dualEnabled: disk.dualEnabled,
      };
    },
    complete_dual_onboarding_cmd: (a) => {
      if (typeof a["enableDual"] !== "boolean") throw "invalid args";
      // Like the back-end: the registry is written before the configuration, and stays written.
      if (a["enableDual"]) disk.dualEnabled = true;
      const failure = failures.shift();
      if (failure) throw failure;
      disk.onboardingComplete = true;
      return null;
    },
  };
  if (noOnboarding) {
    delete handlers["get_dual_onboarding_state_cmd"];
    delete handlers["complete_dual_onboarding_cmd"];
  }
  const shell = installFakeShell(handlers);
  render(
    <NoticeProvider>
      <IdentityGate>
        <div data-testid="frame">marco</div>
      </IdentityGate>
    </NoticeProvider>,
  );
  const completions = () => shell.calls.filter((c) => c.cmd === "complete_dual_onboarding_cmd").map((c) => c.args);
  return { disk, shell, completions };
}

afterEach(() => {
  cleanup();
  setShellClient(null);
});

describe("first-run question about profiles", () => {
  it("with profiles: stores the answer once and leads to the identity gate", async () => {
    const { disk, completions } = start();
    const enable = await screen.findByTestId("dual-onboarding-enable");
    await waitFor(() => expect(document.activeElement).toBe(enable));
    expect(screen.queryByTestId("frame")).toBeNull();
    expect(screen.queryByTestId("identity-gate")).toBeNull();

    fireEvent.click(enable);
    fireEvent.click(enable);
    fireEvent.click(screen.getByTestId("dual-onboarding-skip"));
    await screen.findByTestId("identity-gate");
    expect(completions()).toEqual([{ enableDual: true }]);
    expect(disk).toEqual({ onboardingComplete: true, dualEnabled: true });
    expect(screen.queryByTestId("dual-onboarding")).toBeNull();
    expect(screen.queryByTestId("frame")).toBeNull();
    // The gate takes the keyboard: its only card is the one that creates the first profile.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("profile-create-open")));
  });

  it("without profiles: stores the answer and opens the application as it is", async () => {
    const { disk, completions } = start();
    const enable = await screen.findByTestId("dual-onboarding-enable");
    await waitFor(() => expect(document.activeElement).toBe(enable));
    fireEvent.keyDown(enable, { key: "ArrowRight" });
    const skip = screen.getByTestId("dual-onboarding-skip");
    expect(document.activeElement).toBe(skip);
    fireEvent.click(skip);
    await screen.findByTestId("frame");
    expect(completions()).toEqual([{ enableDual: false }]);
    expect(disk).toEqual({ onboardingComplete: true, dualEnabled: false });
    expect(screen.queryByTestId("dual-onboarding")).toBeNull();
    expect(screen.queryByTestId("identity-gate")).toBeNull();
  });

  it.each([
    { name: "the question was answered before", given: { onboardingComplete: true }, shows: "frame" },
    { name: "the back-end has no onboarding commands", given: { noOnboarding: true }, shows: "frame" },
    // "Without profiles" would not turn them off again, so there is nothing to ask.
    { name: "profiles are already on", given: { dualEnabled: true }, shows: "identity-gate" },
  ])("is not asked when $name", async ({ given, shows }) => {
    const { completions } = start(given);
    await screen.findByTestId(shows);
    expect(screen.queryByTestId("dual-onboarding")).toBeNull();
    expect(screen.queryByTestId("notice-error")).toBeNull();
    expect(completions()).toEqual([]);
  });

  it("keeps the question open when the answer cannot be stored, and lets it be retried", async () => {
    const { disk, completions } = start({ failures: ["escribir global.json: No queda espacio en el dispositivo"] });
    const skip = await screen.findByTestId("dual-onboarding-skip");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("dual-onboarding-enable")));
    skip.focus();
    fireEvent.click(skip);
    const alert = await screen.findByTestId("dual-onboarding-error");
    expect(alert.textContent).toContain("escribir global.json: No queda espacio en el dispositivo");
    expect(document.activeElement).toBe(skip);
    expect(screen.queryByTestId("frame")).toBeNull();

    fireEvent.click(skip);
    await screen.findByTestId("frame");
    expect(completions()).toEqual([{ enableDual: false }, { enableDual: false }]);
    expect(disk.onboardingComplete).toBe(true);
  });

  it("after a failure can be left for later, showing what the back-end already changed", async () => {
    // Profiles were turned on, then the configuration could not be written.
    const { disk } = start({ failures: ["escribir global.json: permiso denegado", "escribir global.json: permiso denegado"] });
    fireEvent.click(await screen.findByTestId("dual-onboarding-enable"));
    await screen.findByTestId("dual-onboarding-error");
    fireEvent.click(screen.getByTestId("dual-onboarding-later"));
    await screen.findByTestId("identity-gate");
    expect(disk).toEqual({ onboardingComplete: false, dualEnabled: true });
  });

  it("opens the application and says so when the question cannot be read", async () => {
    const { shell } = start({ readFailure: "leer global.json: JSON dañado en la línea 3" });
    await screen.findByTestId("frame");
    await waitFor(() => expect(screen.getByTestId("notice-error").textContent).toContain("JSON dañado en la línea 3"));
    expect(screen.queryByTestId("dual-onboarding")).toBeNull();
    expect(shell.names()).not.toContain("complete_dual_onboarding_cmd");
  });
});
