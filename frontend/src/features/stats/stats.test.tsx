import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { Track } from "../../shared/tracks";
import { NO_STATS_TITLE, StatsView } from "./StatsView";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const TRACK: Track = {
  id: "a",
  title: "Song",
  artist: "<b>Band</b>",
  album: "LP",
  year: null,
  genre: "Rock",
  duration_secs: 200,
  file_path: "/m/a.mp3",
  cover_path: null,
  bitrate: null,
  format: "mp3",
  created_at: "2026-01-01T00:00:00+00:00",
};

describe("the statistics view", () => {
  const empty = { total_listens: 0, total_hours: 0, session_count: 0, top_tracks: [], recent_sessions: [] };
  const cases: { name: string; handlers: Parameters<typeof installFakeShell>[0] }[] = [
    { name: "before the back-end has listening statistics", handlers: {} },
    { name: "when nothing was listened to yet", handlers: { get_listen_stats: () => empty } },
  ];
  for (const c of cases)
    it(`says there are no statistics ${c.name}`, async () => {
      installFakeShell(c.handlers);
      render(<StatsView />);
      expect(await screen.findByText(NO_STATS_TITLE)).toBeTruthy();
    });

  it("shows the analyses, the biography's figures in bold and tag text as text", async () => {
    const started = new Date(Date.now() - 2 * 86_400_000).toISOString();
    installFakeShell({
      get_listen_stats: () => ({
        ...empty,
        recent_sessions: [{ id: 1, track_id: "a", started_at: started, ended_at: null, duration_secs: 600, completed: true }],
      }),
      get_tracks: () => [TRACK],
    });
    const { container } = render(<StatsView />);
    await screen.findByText("Tu ADN musical");
    expect(screen.getByText("100 %")).toBeTruthy();
    const bold = [...container.querySelectorAll(".stats-artist strong")].map((b) => b.textContent);
    expect(bold[0]).toBe("<b>Band</b>");
    expect(container.querySelector(".stats-artist b")).toBeNull();
  });
});
