import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { CrashRecoveryOffer } from "./CrashRecoveryOffer";
import { takeRestoredSession } from "./session";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const snapshot = { track_id: "7", queue: ["7", "8"], position_secs: 75, volume: 0.5, shuffle: false, repeat: "off", is_playing: true, saved_at: "t" };

function backend(detected: boolean) {
  return installFakeShell({
    get_crash_recovery_cmd: () => ({ detected, lastStartedAt: "2025-03-02T10:15:00+00:00", snapshot: detected ? snapshot : null }),
    dismiss_crash_recovery_cmd: () => null,
    init_runtime_cmd: () => null,
    begin_runtime_session_cmd: () => null,
  });
}

describe("crash recovery offer", () => {
  it("begins the session at once when the last run ended cleanly", async () => {
    const shell = backend(false);
    render(<NoticeProvider><CrashRecoveryOffer /></NoticeProvider>);
    await waitFor(() => expect(shell.names()).toEqual(["get_crash_recovery_cmd", "init_runtime_cmd", "begin_runtime_session_cmd"]));
    expect(screen.queryByTestId("crash-recovery")).toBeNull();
  });

  it("holds the session back until the offer is answered, then keeps the restored snapshot", async () => {
    const shell = backend(true);
    render(<NoticeProvider><CrashRecoveryOffer /></NoticeProvider>);
    await screen.findByTestId("crash-recovery");
    expect(screen.getByTestId("crash-recovery-snapshot").textContent).toContain("1:15");
    expect(shell.names()).toEqual(["get_crash_recovery_cmd"]);

    await act(async () => fireEvent.click(screen.getByTestId("crash-recovery-restore")));
    await waitFor(() =>
      expect(shell.names()).toEqual(["get_crash_recovery_cmd", "dismiss_crash_recovery_cmd", "init_runtime_cmd", "begin_runtime_session_cmd"]),
    );
    expect(screen.queryByTestId("crash-recovery")).toBeNull();
    expect(takeRestoredSession()).toEqual(snapshot);
    expect(takeRestoredSession()).toBeNull();
  });
});
