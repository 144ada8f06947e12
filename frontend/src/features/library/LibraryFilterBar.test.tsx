import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import type { Track } from "./api";
import { PlayerProvider } from "../player/PlayerProvider";
import { TracksView } from "./TracksView";

function track(id: string, over: Partial<Track> = {}): Track {
  return {
    id,
    title: `Canción ${id}`,
    artist: "Artista",
    album: "Álbum",
    year: 2020,
    genre: null,
    duration_secs: 180,
    file_path: `/m/${id}.mp3`,
    cover_path: null,
    bitrate: null,
    format: "mp3",
    created_at: "2026-01-01T00:00:00+00:00",
    ...over,
  };
}

const LIBRARY = [
  track("a", { genre: "Sierreño", bpm: 128, musical_key: "Am" }),
  track("b", { genre: "Rock", bpm: 90, musical_key: "8A", format: "flac", file_path: "/m/b.flac" }),
  track("c", { genre: "Indie Rock", musical_key: "C" }),
  track("d", { genre: "", year: 1999 }),
];

function fakeLibrary() {
  return installFakeShell({
    get_tracks_page: () => ({ tracks: LIBRARY, total: LIBRARY.length, offset: 0, limit: 200 }),
    get_tracks: () => LIBRARY,
    get_pinned_tracks: () => [LIBRARY[1]],
    get_recently_played_tracks: () => [LIBRARY[0]],
  });
}

function show() {
  return render(
    <NoticeProvider>
      <PlayerProvider>
        <TracksView selected={null} onSelect={() => {}} refreshKey={0} viewportHeight={360} />
      </PlayerProvider>
    </NoticeProvider>,
  );
}

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const count = () => screen.getByTestId("track-count").textContent;

describe("the library filters", () => {
  it("filters the whole library, loaded once, by each filter in turn", async () => {
    const shell = fakeLibrary();
    show();
    await screen.findByText("4 pistas");
    fireEvent.click(screen.getByTestId("toggle-filters"));
    const steps: { field: string; value: string; expected: string; ids: string[] }[] = [
      { field: "Género", value: "rock", expected: "2 pistas", ids: ["b", "c"] },
      { field: "BPM mínimo", value: "100", expected: "0 pistas", ids: [] },
      { field: "Género", value: "corridos", expected: "1 pista", ids: ["a"] },
      { field: "BPM mínimo", value: "", expected: "1 pista", ids: ["a"] },
      { field: "Tono", value: "8a", expected: "1 pista", ids: ["a"] },
      { field: "Género", value: "", expected: "2 pistas", ids: ["a", "b"] },
      { field: "Tono", value: "", expected: "4 pistas", ids: [] },
    ];
    for (const s of steps) {
      fireEvent.change(screen.getByLabelText(s.field), { target: { value: s.value } });
      await vi.waitFor(() => expect(count(), `${s.field}=${s.value}`).toBe(s.expected));
    }
    // No filter left: the server-paged list is back.
    await screen.findByRole("grid");

    fireEvent.click(screen.getByRole("checkbox", { name: "Favoritas" }));
    await vi.waitFor(() => expect(count()).toBe("1 pista"));
    fireEvent.click(screen.getByRole("checkbox", { name: "Favoritas" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Sin escuchar" }));
    await vi.waitFor(() => expect(count()).toBe("3 pistas"));
    fireEvent.change(screen.getByRole("combobox", { name: "Formato" }), { target: { value: "flac" } });
    await vi.waitFor(() => expect(count()).toBe("1 pista"));
    expect(screen.getByRole("grid", { name: "Pistas filtradas" }).getAttribute("data-count")).toBe("1");

    fireEvent.click(screen.getByRole("button", { name: "Quitar filtros" }));
    await vi.waitFor(() => expect(count()).toBe("4 pistas"));
    // One list for the whole session of filtering: the worker keeps it between filter changes.
    expect(shell.names().filter((n) => n === "get_tracks")).toHaveLength(1);
  });

  it("selects a painted row with the keyboard and names it as text", async () => {
    fakeLibrary();
    show();
    await screen.findByText("4 pistas");
    fireEvent.click(screen.getByTestId("toggle-filters"));
    fireEvent.change(screen.getByLabelText("Género"), { target: { value: "rock" } });
    await vi.waitFor(() => expect(count()).toBe("2 pistas"));
    const list = screen.getByRole("grid", { name: "Pistas filtradas" });
    fireEvent.keyDown(list, { key: "End" });
    expect(screen.getByRole("row", { selected: true }).getAttribute("data-track-id")).toBe("c");
  });
});
