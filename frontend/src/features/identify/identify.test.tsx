import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import type { IdentificationResult, PipelineMetrics } from "./api";
import { IdentityPanel, tierOf } from "./IdentityPanel";
import { PipelineMetricsCard, metricRows } from "./PipelineMetricsCard";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const identified: IdentificationResult = {
  trackId: "t1",
  confidence: 0.82,
  confidenceTier: "confirmed",
  compositionConfidence: 0.82,
  compositionTier: "confirmed",
  recordingConfidence: 0.5,
  recordingTier: "probable",
  engineVersion: "1",
  fromCache: true,
  isCover: true,
  compositionId: "c1",
  compositionTitle: "Yesterday",
  compositionArtist: "The Beatles",
  recordingId: "r1",
  recordingArtist: "Otra Banda",
  recordingAlbum: "En vivo",
  musicbrainzRecordingId: "mb-1",
  source: "cache",
  message: "Cover → «Yesterday» (The Beatles)",
};

function unresolved(source: string, message: string): IdentificationResult {
  return {
    ...identified,
    confidence: 0,
    confidenceTier: "unknown",
    compositionConfidence: 0,
    compositionTier: "unknown",
    recordingConfidence: 0,
    recordingTier: "unknown",
    fromCache: false,
    isCover: false,
    compositionId: null,
    compositionTitle: null,
    compositionArtist: null,
    recordingId: null,
    recordingArtist: null,
    recordingAlbum: null,
    musicbrainzRecordingId: null,
    source,
    message,
  };
}

/** The panel, once it has read the stored identification (its button waits for that). */
async function panel() {
  render(
    <NoticeProvider>
      <IdentityPanel trackId="t1" />
    </NoticeProvider>,
  );
  await vi.waitFor(() => expect(screen.queryByText("Leyendo…")).toBeNull());
}

describe("identification in the track panel", () => {
  it("shows the stored identification: tiers, composition, recording, cover and message", async () => {
    installFakeShell({ get_track_identity_cmd: () => identified });
    await panel();
    const message = await screen.findByTestId("identity-message");
    expect(message.textContent).toBe("Cover → «Yesterday» (The Beatles)");
    expect(screen.getByTestId("identity-tier-composición").getAttribute("data-tier")).toBe("confirmed");
    expect(screen.getByTestId("identity-tier-composición").textContent).toBe("Composición: Confirmada (82 %)");
    expect(screen.getByTestId("identity-tier-grabación").textContent).toBe("Grabación: Probable (50 %)");
    expect(screen.getByTestId("identity-composition").textContent).toBe("«Yesterday» — The Beatles");
    expect(screen.getByTestId("identity-recording").textContent).toBe("Grabación: Otra Banda · En vivo");
    expect(screen.getByText("Versión (cover)")).toBeTruthy();
  });

  const runs = [
    { name: "a track never identified is identified without force", stored: null, button: "Identificar", force: false },
    { name: "an identified track is identified again with force", stored: identified, button: "Volver a identificar", force: true },
  ];
  for (const c of runs)
    it(c.name, async () => {
      const fresh = { ...identified, fromCache: false, source: "acoustid", isCover: false, message: "«Yesterday» · The Beatles" };
      const shell = installFakeShell({ get_track_identity_cmd: () => c.stored, identify_song_cmd: () => fresh });
      await panel();
      fireEvent.click(await screen.findByRole("button", { name: c.button }));
      await act(async () => {});
      expect(shell.calls.find((x) => x.cmd === "identify_song_cmd")?.args).toEqual({ trackId: "t1", force: c.force });
      expect(screen.getByTestId("identity-message").textContent).toBe("«Yesterday» · The Beatles");
      expect(screen.getByText("AcoustID")).toBeTruthy();
    });

  it("marking it incorrect tells the back-end and shows the track as not identified", async () => {
    const shell = installFakeShell({ get_track_identity_cmd: () => identified, mark_identity_incorrect_cmd: () => null });
    await panel();
    fireEvent.click(await screen.findByRole("button", { name: "Marcar como incorrecta" }));
    await act(async () => {});
    expect(shell.calls.find((x) => x.cmd === "mark_identity_incorrect_cmd")?.args).toEqual({ trackId: "t1" });
    expect(screen.getByText("Sin identificar.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Marcar como incorrecta" })).toBeNull();
    expect(screen.getByRole("button", { name: "Identificar" })).toBeTruthy();
  });

  const statuses = [
    { message: "fpcalc no disponible", notice: true },
    { message: "No se pudo calcular fingerprint", notice: false },
  ];
  for (const c of statuses)
    it(`a result "${c.message}" ${c.notice ? "asks for fpcalc" : "is only shown"}`, async () => {
      installFakeShell({ get_track_identity_cmd: () => null, identify_song_cmd: () => unresolved("no_fingerprint", c.message) });
      await panel();
      fireEvent.click(await screen.findByRole("button", { name: "Identificar" }));
      await act(async () => {});
      expect(screen.getByTestId("identity-message").textContent).toBe(c.message);
      // No tiers and nothing to mark for a result without an identity.
      expect(screen.queryByTestId("identity-tier-composición")).toBeNull();
      expect(screen.queryByRole("button", { name: "Marcar como incorrecta" })).toBeNull();
      expect(screen.getByTestId("notice-area").textContent?.includes("Falta fpcalc")).toBe(c.notice);
    });

  it("a failed identification is reported and the stored one stays shown", async () => {
    installFakeShell({ get_track_identity_cmd: () => identified, identify_song_cmd: () => Promise.reject("track not found") });
    await panel();
    fireEvent.click(await screen.findByRole("button", { name: "Volver a identificar" }));
    await act(async () => {});
    expect(screen.getByTestId("notice-area").textContent).toContain("track not found");
    expect(screen.getByTestId("identity-message").textContent).toBe(identified.message);
  });

  it("reads a tier as the back-end does: only the exact texts count", () => {
    expect(["confirmed", "probable", "unknown", "Confirmed", ""].map(tierOf)).toEqual(["confirmed", "probable", "unknown", "unknown", "unknown"]);
  });
});

describe("pipeline figures in settings", () => {
  const zero: PipelineMetrics = {
    idMs: 0, idAvgMs: 0, idCalls: 0, idCacheHits: 0, idCacheHitRate: 0,
    lyricsMs: 0, lyricsAvgMs: 0, lyricsCalls: 0, lyricsCacheHits: 0, lyricsCacheHitRate: 0,
    fpCpuMs: 0, fpAvgMs: 0, fpCalls: 0, lastCalibrate: null,
  };

  it("shows each kind's last, average, count and cache share, and the last calibration", async () => {
    const figures = { ...zero, idMs: 900, idAvgMs: 450, idCalls: 2, idCacheHits: 1, idCacheHitRate: 0.5, fpCpuMs: 1200, fpAvgMs: 1100, fpCalls: 2 };
    let answer = figures;
    const shell = installFakeShell({ get_music_pipeline_metrics_cmd: () => answer });
    render(
      <NoticeProvider>
        <PipelineMetricsCard />
      </NoticeProvider>,
    );
    const grid = await screen.findByTestId("pipeline-metrics");
    expect(grid.textContent).toContain("Identificaciónúltima 900 ms · media 450 ms · 2 veces · 50 % desde caché");
    expect(grid.textContent).toContain("Huellas acústicasúltima 1200 ms · media 1100 ms · 2 veces");
    expect(grid.textContent).toContain("Última calibración de letrasninguna");

    answer = { ...figures, lastCalibrate: { trackId: "t1", offsetMs: -250, source: "manual", atUnixMs: 0 } };
    fireEvent.click(screen.getByRole("button", { name: "Actualizar" }));
    await act(async () => {});
    expect(shell.calls.filter((c) => c.cmd === "get_music_pipeline_metrics_cmd")).toHaveLength(2);
    expect(screen.getByTestId("pipeline-metrics").textContent).toContain("-250 ms (manual)");
  });

  it("a positive offset carries its sign and an automatic one says so", () => {
    const rows = metricRows({ ...zero, lastCalibrate: { trackId: "t", offsetMs: 120, source: "auto_correct", atUnixMs: 0 } });
    expect(rows.at(-1)?.value.startsWith("+120 ms (automática)")).toBe(true);
  });

  it("a back-end without the figures says so instead of failing", async () => {
    installFakeShell({});
    render(
      <NoticeProvider>
        <PipelineMetricsCard />
      </NoticeProvider>,
    );
    expect(await screen.findByText("Esta versión no mide el análisis musical.")).toBeTruthy();
  });
});
