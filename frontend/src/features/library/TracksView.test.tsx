import { useState } from "react";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import type { Track, TracksPage } from "./api";
import { PlayerProvider } from "../player/PlayerProvider";
import { PlayerDock } from "../player/NowPlaying";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "../player/sound";
import { TracksView, trackCountText } from "./TracksView";

const TOTAL = 100_000;

function track(i: number): Track {
  return {
    id: `t${i}`,
    title: `Canción ${i}`,
    artist: `Artista ${i % 50}`,
    album: `Álbum ${i % 300}`,
    year: null,
    genre: null,
    duration_secs: 180,
    file_path: `/m/${i}.mp3`,
    cover_path: null,
    bitrate: null,
    format: "mp3",
    created_at: "2026-01-01T00:00:00+00:00",
  };
}

function page(args: CommandArgs, total: number): TracksPage {
  const offset = Math.min(Number(args.offset), total);
  const limit = Number(args.limit);
  const tracks = [];
  for (let i = offset; i < Math.min(total, offset + limit); i++) tracks.push(track(i));
  return { tracks, total, offset, limit };
}

function fakeLibrary() {
  return installFakeShell({
    get_tracks_page: (a) => page(a, TOTAL),
    search_tracks_page: (a) => page(a, 3),
    oxe_play_track_cmd: () => null,
    record_play: () => null,
    start_listen_session: () => 1,
    get_playback_transport_cmd: () => ({ kind: "oxe", playing: true, position_secs: 1, duration_secs: 180 }),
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
  vi.useRealTimers();
});

describe("the track list", () => {
  it("keeps only the visible rows in the document and reaches the last of 100,000", async () => {
    soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" });
    const shell = fakeLibrary();
    show();
    const grid = await screen.findByRole("grid");
    await screen.findByText("Canción 0");
    expect(grid.getAttribute("aria-rowcount")).toBe(String(TOTAL));
    expect(screen.getAllByRole("row").length).toBeLessThan(40);

    grid.focus();
    fireEvent.keyDown(grid, { key: "End" });
    await screen.findByText(`Canción ${TOTAL - 1}`);
    expect(screen.getAllByRole("row").length).toBeLessThan(40);
    expect(screen.queryByText("Canción 0")).toBeNull();
    // The first page and the last one; none of the pages between was asked for.
    const offsets = shell.calls.filter((c) => c.cmd === "get_tracks_page").map((c) => c.args.offset);
    expect(offsets).toEqual([0, 99_800]);
    expect(shell.calls.every((c) => c.args.limit === undefined || c.args.limit === 200)).toBe(true);
  });

  it("plays the selected track with Enter through the engine, never by fetching its audio", async () => {
    soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" });
    const shell = fakeLibrary();
    show();
    const grid = await screen.findByRole("grid");
    await screen.findByText("Canción 0");
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    fireEvent.keyDown(grid, { key: "Enter" });
    await vi.waitFor(() => expect(shell.names()).toContain("start_listen_session"));
    expect(shell.calls.find((c) => c.cmd === "oxe_play_track_cmd")?.args).toMatchObject({ trackId: "t1", preset: "transparent" });
    expect(shell.names()).toContain("record_play");
    expect(shell.names()).not.toContain("read_track_audio");
    soundSettings.update({ oxeEnabled: DEFAULT_SOUND_SETTINGS.oxeEnabled, vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
  });
});

describe("«Aleatorio» over the library", () => {
  it("hands the whole library to the shuffle, not its first pages", async () => {
    soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" });
    const n = 5000;
    const shell = installFakeShell({
      get_tracks_page: (a) => page(a, n),
      oxe_play_track_cmd: () => null,
      record_play: () => null,
      start_listen_session: () => 1,
      save_playback_state: () => null,
    });
    render(
      <NoticeProvider>
        <PlayerProvider>
          <TracksView selected={null} onSelect={() => {}} refreshKey={0} viewportHeight={360} />
          <PlayerDock />
        </PlayerProvider>
      </NoticeProvider>,
    );
    await screen.findByText("Canción 0");
    fireEvent.click(screen.getByTestId("tracks-shuffle"));
    await vi.waitFor(() => expect(shell.names()).toContain("oxe_play_track_cmd"));
    expect((await screen.findByTestId("player-queue-toggle")).textContent).toBe(`Cola (${n})`);
    soundSettings.update({ oxeEnabled: DEFAULT_SOUND_SETTINGS.oxeEnabled, vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
  });
});

describe("a first page that fails", () => {
  it("shows the back-end's text instead of loading for ever, and a retry reads the list", async () => {
    let down = true;
    installFakeShell({
      get_tracks_page: (a) => {
        if (down) throw "La base de datos está bloqueada";
        return page(a, 3);
      },
    });
    show();
    expect(await screen.findByText("La base de datos está bloqueada")).toBeTruthy();
    expect(screen.getByTestId("track-count").textContent).not.toContain("Cargando");

    down = false;
    fireEvent.click(screen.getByTestId("state-retry"));
    expect(await screen.findByText("3 pistas")).toBeTruthy();
    expect(screen.getByText("Canción 2")).toBeTruthy();
    expect(screen.queryByText("La base de datos está bloqueada")).toBeNull();
  });
});

describe("the search", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  // Only the fake clock moves, so a slow machine cannot make a pause out of quick typing.
  const wait = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  it("asks the server at every key, trimmed, and shows only the newest text's answer", async () => {
    const shell = fakeLibrary();
    show();
    await wait(0);
    expect(screen.getByText("Canción 0")).toBeTruthy();
    const box = screen.getByRole("searchbox", { name: "Buscar pistas" });
    // The answers to "r" and "ro" are held back until "rock" has been answered.
    const held: (() => void)[] = [];
    shell.handlers["search_tracks_page"] = (args) => {
      if ((args as { query: string }).query === "rock") return page(args, 3);
      return new Promise((resolve) => held.push(() => resolve(page(args, 7))));
    };
    for (const text of ["r", "ro", "rock "]) {
      fireEvent.change(box, { target: { value: text } });
      await wait(0);
    }
    const searches = shell.calls.filter((c) => c.cmd === "search_tracks_page");
    expect(searches.map((c) => (c.args as { query: string }).query)).toEqual(["r", "ro", "rock"]);
    expect(screen.getByText("3 pistas")).toBeTruthy();
    // The stale answers come last and change nothing.
    for (const release of held) release();
    await wait(0);
    expect(screen.getByText("3 pistas")).toBeTruthy();

    // Clearing the box goes back to the plain library pages.
    fireEvent.change(box, { target: { value: "  " } });
    await wait(0);
    expect(screen.getByText("100.000 pistas")).toBeTruthy();
  });

  it("keeps the rows shown while the next text is asked, and a failed answer is shown, not hidden by them", async () => {
    const shell = fakeLibrary();
    show();
    await wait(0);
    const box = screen.getByRole("searchbox", { name: "Buscar pistas" });
    let fail!: (err: unknown) => void;
    shell.handlers["search_tracks_page"] = () => new Promise((_, reject) => (fail = reject));
    fireEvent.change(box, { target: { value: "rock" } });
    await wait(0);
    expect(screen.getByText("Canción 0")).toBeTruthy();
    expect(screen.getByText("100.000 pistas")).toBeTruthy();
    await act(async () => fail("La base de datos está bloqueada"));
    await wait(0);
    expect(screen.queryByText("Canción 0")).toBeNull();
    expect(screen.getByText(/La base de datos está bloqueada/)).toBeTruthy();
  });
});

describe("an empty library", () => {
  it("offers the import right there, and shows the imported tracks once it is done", async () => {
    let held = 0;
    installFakeShell({
      get_tracks_page: (a) => page(a, held),
      "plugin:dialog|open": () => "/home/u/Discos",
      import_folder_cmd: () => {
        held = 4;
        return { added: 4, removed: 0, updated: 0, skipped: 0 };
      },
    });
    function Library() {
      const [key, setKey] = useState(0);
      return (
        <NoticeProvider>
          <PlayerProvider>
            <TracksView selected={null} onSelect={() => {}} refreshKey={key} viewportHeight={360} onImported={() => setKey((k) => k + 1)} />
          </PlayerProvider>
        </NoticeProvider>
      );
    }
    render(<Library />);
    expect(await screen.findByText("No hay pistas aquí.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Elegir carpeta…" }));
    expect(await screen.findByText("4 pistas")).toBeTruthy();
    expect(screen.getByText("Canción 3")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Elegir carpeta…" })).toBeNull();
  });
});

describe("the count", () => {
  const cases = [
    { count: 0, text: "0 pistas" },
    { count: 1, text: "1 pista" },
    { count: 2, text: "2 pistas" },
    { count: 100_030, text: "100.030 pistas" },
  ];
  for (const c of cases) it(`${c.count} → ${c.text}`, () => expect(trackCountText(c.count)).toBe(c.text));
});
