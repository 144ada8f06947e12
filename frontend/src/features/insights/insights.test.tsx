import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { MusicBiography } from "./api";
import { BiographyView, rhythmText } from "./BiographyView";
import { camelotCode } from "./charts";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const empty: MusicBiography = { monthly_trends: [], anchor_moments: [], last_computed_at: null, rhythm_shift_pct: null };

describe("biography", () => {
  it("says there is no biography yet on a new profile", async () => {
    installFakeShell({ get_music_biography_cmd: () => empty });
    render(<BiographyView />);
    expect(await screen.findByText("Aún no hay biografía")).toBeTruthy();
  });

  it("writes each month's hours and the rhythm shift as text", async () => {
    installFakeShell({
      get_music_biography_cmd: () => ({
        monthly_trends: [
          { year: 2025, month: 4, top_artist: "B", top_artist_id: "b", top_genre: "Jazz", total_seconds: 3600, total_hours: 1, session_count: 2, avg_bpm: 90 },
          { year: 2025, month: 3, top_artist: "A", top_artist_id: "a", top_genre: "Rock", total_seconds: 45000, total_hours: 12.5, session_count: 9, avg_bpm: null },
        ],
        anchor_moments: [
          { event_type: "month_story", target_id: "2025-03", target_label: "A", secondary_label: "Rock", moment_at: "2025-03-01T00:00:00Z", narrative_es: "Marzo 2025: escuchaste más a A.", narrative_en: null },
        ],
        last_computed_at: "2025-05-01T10:00:00+02:00",
        rhythm_shift_pct: -9.09,
      }),
    });
    render(<BiographyView />);
    await waitFor(() => expect(screen.getAllByTestId("biography-months-figure")).toHaveLength(2));
    const figures = screen.getAllByTestId("biography-months-figure").map((n) => n.textContent);
    expect(figures).toEqual(["12,5 h · A · Rock", "1,0 h · B · Jazz"]);
    expect(screen.getByTestId("rhythm-shift").textContent).toContain("−9,1 %");
    expect(screen.getByText("Marzo 2025: escuchaste más a A.")).toBeTruthy();
  });
});

describe("biography events", () => {
  it("reads the biography again when the insights were recomputed", async () => {
    let reads = 0;
    const shell = installFakeShell({ get_music_biography_cmd: () => (reads++, empty) });
    render(<BiographyView />);
    await screen.findByText("Aún no hay biografía");
    shell.push("vornix-insights-updated", null);
    await waitFor(() => expect(reads).toBe(2));
  });
});

describe("figures", () => {
  it("signs the rhythm shift", () => {
    expect(rhythmText(10)).toBe("+10,0 %");
    expect(rhythmText(0)).toBe("±0,0 %");
  });
  it("places keys on the Camelot wheel", () => {
    const cases: [string, string | null][] = [
      ["A minor", "8A"],
      [" C major ", "8B"],
      ["12b", "12B"],
      ["H dur", null],
    ];
    for (const [key, code] of cases) expect(camelotCode(key)).toBe(code);
  });
});
