import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { HEARTBEAT_MS, trackHintOf } from "./api";
import { DiagnosticsPage } from "./DiagnosticsPage";
import { PendingCrashOffer } from "./PendingCrashOffer";
import { installDiagnosticsWiring } from "./wiring";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const pending = { detected: true, occurredAt: "2026-03-02T10:15:00+00:00", messagePreview: "panicked at a.cpp:1:2:", appVersion: "0.1.86" };

describe("pending crash offer", () => {
  it("shows the crash and keeps it when the send fails", async () => {
    let accepted = false;
    const shell = installFakeShell({
      get_pending_crash_report_cmd: () => pending,
      submit_crash_report_cmd: () => accepted,
      dismiss_crash_report_cmd: () => null,
    });
    render(<NoticeProvider><PendingCrashOffer /></NoticeProvider>);
    await screen.findByTestId("pending-crash");
    expect(screen.getByTestId("pending-crash-preview").textContent).toBe("panicked at a.cpp:1:2:");

    await act(async () => fireEvent.click(screen.getByTestId("pending-crash-send")));
    await screen.findByTestId("pending-crash-failed");
    expect(screen.getByTestId("pending-crash")).toBeTruthy();

    accepted = true;
    await act(async () => fireEvent.click(screen.getByTestId("pending-crash-send")));
    await waitFor(() => expect(screen.queryByTestId("pending-crash")).toBeNull());
    expect(shell.names().filter((n) => n === "submit_crash_report_cmd")).toHaveLength(2);
  });

  it("waits for the recovery offer and shows nothing when no crash is pending", async () => {
    const shell = installFakeShell({ get_pending_crash_report_cmd: () => ({ detected: false, occurredAt: null, messagePreview: null, appVersion: null }) });
    render(<NoticeProvider><PendingCrashOffer /></NoticeProvider>);
    await waitFor(() => expect(shell.names()).toEqual(["get_pending_crash_report_cmd"]));
    expect(screen.queryByTestId("pending-crash")).toBeNull();
  });
});

describe("diagnostics page", () => {
  it("switches telemetry and shows the report's refusal", async () => {
    let enabled = true;
    const shell = installFakeShell({
      get_telemetry_status_cmd: () => ({ enabled, pendingEvents: 2, countedErrors: 1, featureCounters: 0, lastFlushAt: null, oxeErrors: 0 }),
      set_telemetry_enabled_cmd: (args) => {
        enabled = Boolean((args as { enabled: boolean }).enabled);
        return null;
      },
      get_crash_log_tail_cmd: () => ["[t] ERROR (a): b"],
      submit_support_report_cmd: () => {
        throw "Describe el problema con al menos 5 caracteres.";
      },
    });
    render(<NoticeProvider><DiagnosticsPage /></NoticeProvider>);
    await screen.findByTestId("telemetry-counts");
    expect(screen.getByTestId("crash-log-tail").textContent).toContain("ERROR (a): b");
    await act(async () => fireEvent.click(screen.getByTestId("telemetry-switch")));
    await waitFor(() => expect(shell.calls.find((c) => c.cmd === "set_telemetry_enabled_cmd")?.args).toEqual({ enabled: false }));

    fireEvent.change(screen.getByTestId("report-message"), { target: { value: "abcd" } });
    await act(async () => fireEvent.click(screen.getByTestId("report-send")));
    expect((await screen.findByTestId("report-error")).textContent).toBe("Describe el problema con al menos 5 caracteres.");
  });
});

describe("wiring", () => {
  it("reports window errors and media failures", async () => {
    const shell = installFakeShell({ report_client_error: () => null, record_playback_autopsy_cmd: () => null });
    const stop = installDiagnosticsWiring();
    window.dispatchEvent(new ErrorEvent("error", { message: "TypeError: x is undefined" }));
    const audio = document.createElement("audio");
    Object.defineProperty(audio, "error", { value: { code: 4, message: "" } });
    Object.defineProperty(audio, "currentSrc", { value: "vornix://data/music/a%20b.mp3?t=1" });
    document.body.appendChild(audio);
    audio.dispatchEvent(new Event("error"));
    stop();
    await waitFor(() => expect(shell.names()).toEqual(["report_client_error", "record_playback_autopsy_cmd"]));
    expect(shell.calls[1]!.args).toMatchObject({ engine: "html", mediaErrorCode: 4, trackHint: "a b.mp3", message: "formato no admitido" });
    audio.remove();
  });

  it("reports in each heartbeat only the engine failures new since the last one", async () => {
    vi.useFakeTimers();
    try {
      let engineErrors = 3;
      const shell = installFakeShell({
        get_telemetry_status_cmd: () => ({ enabled: true, pendingEvents: 0, countedErrors: 0, featureCounters: 0, lastFlushAt: null, oxeErrors: engineErrors }),
        record_performance_heartbeat_cmd: () => null,
      });
      const stop = installDiagnosticsWiring();
      const beats = () => shell.calls.filter((c) => c.cmd === "record_performance_heartbeat_cmd").map((c) => (c.args as { oxeErrors: number }).oxeErrors);
      await vi.advanceTimersByTimeAsync(HEARTBEAT_MS);
      engineErrors = 5;
      await vi.advanceTimersByTimeAsync(HEARTBEAT_MS);
      await vi.advanceTimersByTimeAsync(HEARTBEAT_MS);
      stop();
      expect(beats()).toEqual([3, 2, 0]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps only the file name of a media address", () => {
    expect(trackHintOf("vornix://data/x/y/z.flac?sig=abc")).toBe("z.flac");
    expect(trackHintOf("")).toBeNull();
  });
});
