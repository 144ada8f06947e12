// Every track list is the painted one: what each list hands its painter (rows, numbers, grips, room for its
// buttons) and the covers of the rows on screen, with the texts over the canvas for clicks and keys.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import type { Playlist, Track } from "./api";
import { PlayerProvider, usePlayer } from "../player/PlayerProvider";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "../player/sound";
import { setTrackListPainterFactory } from "./workers/trackListPainter";
import { PaintedTrackList, pagedTrackRows } from "./workers/PaintedTrackList";
import { PagedRows } from "../../shared/pagedRows";
import type { PaintRequest } from "./workers/trackPaint";
import { setRowCoverSource } from "./workers/rowCovers";
import { TracksView } from "./TracksView";
import { GridsView } from "./GridsView";
import { PlaylistsView } from "./PlaylistsView";
import { HealthView } from "./HealthView";
import { CratesView } from "../crates/CratesView";

interface Recorded {
  paints: PaintRequest[];
  covers: Map<string, string>;
  released: string[];
  closed: boolean;
}

let painters: Recorded[] = [];
let bitmapsClosed = 0;

beforeEach(() => {
  painters = [];
  bitmapsClosed = 0;
  setTrackListPainterFactory(() => {
    const p: Recorded = { paints: [], covers: new Map(), released: [], closed: false };
    painters.push(p);
    return {
      where: "page",
      paint: (req) => void p.paints.push(req),
      cover: (id, bitmap) => void p.covers.set(id, (bitmap as unknown as { url: string }).url),
      releaseCover: (id) => {
        p.released.push(id);
        p.covers.delete(id);
      },
      close: () => void (p.closed = true),
    };
  });
  // A track's cover is its cover_path; a bitmap names the address it was made from.
  setRowCoverSource({
    url: async (t) => (t.cover_path ? `cover:${t.cover_path}` : null),
    bitmap: async (url) => ({ url, close: () => void bitmapsClosed++ }) as unknown as ImageBitmap,
  });
});

afterEach(() => {
  cleanup();
  setShellClient(null);
  setTrackListPainterFactory(null);
  setRowCoverSource(null);
  vi.useRealTimers();
});

function track(i: number, over: Partial<Track> = {}): Track {
  return {
    id: `t${i}`,
    title: `Canción ${i}`,
    artist: `Artista ${i % 7}`,
    album: `Álbum ${i % 30}`,
    year: null,
    genre: i % 2 ? "Rock" : "Jazz",
    duration_secs: 187,
    file_path: `/m/${i}.mp3`,
    // Every third track has a cover.
    cover_path: i % 3 === 0 ? `/m/cover${i}.jpg` : null,
    bitrate: null,
    format: "mp3",
    created_at: "2026-01-01T00:00:00+00:00",
    ...over,
  };
}

function page(a: CommandArgs, all: (i: number) => Track, total: number) {
  const offset = Math.min(Number(a.offset), total);
  const tracks = [];
  for (let i = offset; i < Math.min(total, offset + Number(a.limit)); i++) tracks.push(all(i));
  return { tracks, total, offset, limit: Number(a.limit) };
}

function shell(handlers: FakeHandlers = {}) {
  return installFakeShell({
    get_tracks_page: (a) => page(a, (i) => track(i), 10_000),
    search_tracks_page: (a) => page(a, (i) => track(i), 3),
    get_track_audio_quality_cmd: () => null,
    oxe_play_track_cmd: () => null,
    ...handlers,
  });
}

const wrap = (ui: ReactNode) =>
  render(
    <NoticeProvider>
      <PlayerProvider>{ui}</PlayerProvider>
    </NoticeProvider>,
  );

const last = (p: Recorded | undefined) => {
  const req = p?.paints[p.paints.length - 1];
  if (!req) throw new Error("nothing painted yet");
  return req;
};
/** The painter a list made, once it made one. */
const painter = async (n = 0) => {
  await vi.waitFor(() => expect(painters.length).toBeGreaterThan(n));
  return painters[n]!;
};
const paintedIds = (p: Recorded | undefined) => last(p).rows.map((r) => r.id);

describe("the library's own list", () => {
  it("paints the rows on screen with a grip and their place, and hands over the covers of those that have one", async () => {
    shell();
    wrap(<TracksView selected={null} onSelect={() => {}} refreshKey={0} viewportHeight={336} />);
    await screen.findByText("Canción 0");
    const p = await painter();
    await vi.waitFor(() => expect(p.covers.size).toBeGreaterThan(0));
    const req = last(p);
    expect(req.rowHeight).toBe(56);
    expect(req.rows[0]).toMatchObject({ id: "t0", index: 0, title: "Canción 0", reorderable: true, durationSecs: 187 });
    // Six rows fit in 336 px, with one more for a scroll between rows; four more below are kept ready.
    expect(paintedIds(p)).toEqual(["t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"]);
    expect([...p.covers.entries()]).toEqual([
      ["t0", "cover:/m/cover0.jpg"],
      ["t3", "cover:/m/cover3.jpg"],
      ["t6", "cover:/m/cover6.jpg"],
      ["t9", "cover:/m/cover9.jpg"],
    ]);
    // The texts lie over the canvas as the rows of a grid of every track, each naming the cover painted for it.
    const grid = screen.getByRole("grid", { name: /Pistas de la biblioteca/ });
    await vi.waitFor(() => expect(within(grid).getAllByRole("row")[3]!.getAttribute("data-cover-url")).toBe("cover:/m/cover3.jpg"));
    expect(within(grid).getAllByRole("row")[1]!.getAttribute("data-cover-url")).toBeNull();
    expect(grid.getAttribute("aria-rowcount")).toBe("10000");
    const first = within(grid).getAllByRole("row")[0]!;
    expect(within(first).getAllByRole("gridcell").map((c) => c.textContent)).toEqual(["Canción 0", "Artista 0", "Álbum 0", "3:07", ""]);
  });

  it("moves the painted window with the keys, reads only the pages it reaches and gives back covers long out of sight", async () => {
    const calls = shell();
    wrap(<TracksView selected={null} onSelect={() => {}} refreshKey={0} viewportHeight={336} />);
    const grid = await screen.findByRole("grid");
    await screen.findByText("Canción 0");
    const p = await painter();
    fireEvent.keyDown(grid, { key: "End" });
    await screen.findByText("Canción 9999");
    await vi.waitFor(() => expect(paintedIds(p)).toContain("t9999"));
    expect(last(p).rows.find((r) => r.id === "t9999")).toMatchObject({ selected: true });
    expect(calls.calls.filter((c) => c.cmd === "get_tracks_page").map((c) => c.args.offset)).toEqual([0, 9800]);
    // Page by page from the top: a few hundred covers pass by, the painter keeps a bounded number.
    fireEvent.keyDown(grid, { key: "Home" });
    for (let i = 0; i < 90; i++) {
      fireEvent.keyDown(grid, { key: "PageDown" });
      // The page and the covers of the rows reached come in before the next key.
      await act(async () => {
        for (let k = 0; k < 12; k++) await Promise.resolve();
      });
    }
    await vi.waitFor(() => expect(p.released.length).toBeGreaterThan(0));
    // The 120 most recently shown besides those on screen.
    expect(p.covers.size).toBeLessThanOrEqual(120 + paintedIds(p).length);
    expect(p.released).toContain("t0");
    expect(paintedIds(p)).not.toContain("t0");
    expect(painters).toHaveLength(1);
  });
});

describe("a click while the list reloads", () => {
  it("selects the track its row showed, though the pages were forgotten before the list drew again", async () => {
    const rows = new PagedRows<Track>(async (offset, limit) => ({ rows: Array.from({ length: limit }, (_, i) => track(offset + i)), total: 50 }), 200);
    await rows.ensure(0);
    const chosen: { index: number; track: Track | undefined }[] = [];
    wrap(
      <PaintedTrackList
        rows={pagedTrackRows(rows, 50, 0)}
        label="Pistas"
        selected={null}
        onSelect={(index, t) => chosen.push({ index, track: t })}
        onActivate={() => {}}
        viewportHeight={360}
      />,
    );
    const row = screen.getByText("Canción 2").closest("[role=row]")!;
    // A reload (a new query, the library changed) forgets the pages at once; the rows on screen stay until it draws.
    rows.reset();
    fireEvent.click(row);
    expect(chosen).toHaveLength(1);
    expect(chosen[0]!.index).toBe(2);
    expect(chosen[0]!.track?.id).toBe("t2");
  });
});

describe("search results", () => {
  it("are painted without a grip: a search has no order of its own", async () => {
    vi.useFakeTimers();
    shell();
    wrap(<TracksView selected={null} onSelect={() => {}} refreshKey={0} viewportHeight={336} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.change(screen.getByRole("searchbox", { name: "Buscar pistas" }), { target: { value: "canción" } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText("3 pistas")).toBeTruthy();
    const p = await painter();
    expect(last(p).rows.map((r) => [r.id, r.reorderable])).toEqual([
      ["t0", false],
      ["t1", false],
      ["t2", false],
    ]);
    expect(screen.getByRole("grid", { name: "Pistas" })).toBeTruthy();
  });
});

describe("the filtered list", () => {
  it("is painted by the same painter as the whole list, which it gives back once no filter is left", async () => {
    shell({
      get_tracks: () => Array.from({ length: 40 }, (_, i) => track(i)),
      get_pinned_tracks: () => [],
      get_recently_played_tracks: () => [],
    });
    wrap(<TracksView selected={null} onSelect={() => {}} refreshKey={0} viewportHeight={336} />);
    await screen.findByText("Canción 0");
    fireEvent.click(screen.getByTestId("toggle-filters"));
    fireEvent.change(screen.getByLabelText("Género"), { target: { value: "rock" } });
    await screen.findByText("20 pistas");
    const p = await painter();
    await vi.waitFor(() => expect(paintedIds(p).slice(0, 3)).toEqual(["t1", "t3", "t5"]));
    expect(last(p).rows[0]).toMatchObject({ index: 0, reorderable: false });
    await vi.waitFor(() => expect(p.covers.get("t3")).toBe("cover:/m/cover3.jpg"));
    fireEvent.change(screen.getByLabelText("Género"), { target: { value: "" } });
    await screen.findByText("10.000 pistas");
    await vi.waitFor(() => expect(paintedIds(p).slice(0, 2)).toEqual(["t0", "t1"]));
    expect(painters).toHaveLength(1);
    expect(p.closed).toBe(false);
  });
});

describe("an album and an artist", () => {
  const album = [track(3, { track_number: 1 }), track(4, { track_number: 2, disc_number: 2 }), track(6, { track_number: 3 })];

  it("an album's rows carry the tracks' own numbers and the list is as tall as its rows", async () => {
    shell({
      get_album_summaries: () => [{ artist: "Artista 3", album: "Mar", track_count: 3, cover_path: null, cover_track_id: null }],
      get_tracks_by_album: () => album,
      is_album_pinned: () => false,
    });
    wrap(<GridsView kind="albums" onSelectTrack={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: /Mar/ }));
    const grid = await screen.findByRole("grid", { name: "Pistas de Mar" });
    expect(grid.style.height).toBe(`${3 * 56}px`);
    const p = await painter();
    await vi.waitFor(() => expect(last(p).rows.map((r) => [r.id, r.displayIndex, r.reorderable])).toEqual([
      ["t3", 1, false],
      ["t4", 2, false],
      ["t6", 3, false],
    ]));
    await vi.waitFor(() => expect([...p.covers.keys()]).toEqual(["t3", "t6"]));
    expect(within(grid).getAllByTestId("row-track-number").map((n) => n.textContent)).toEqual(["1. ", "2-2. ", "3. "]);
  });

  it("an artist's list selects with a click and plays with a double click", async () => {
    soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" });
    const picked: Track[] = [];
    const calls = shell({
      get_artist_summaries: () => [{ artist: "Artista 3", track_count: 3, cover_path: null, cover_track_id: null }],
      get_tracks_by_artist: () => album,
      record_play: () => null,
      start_listen_session: () => 1,
    });
    wrap(<GridsView kind="artists" onSelectTrack={(t) => picked.push(t)} />);
    fireEvent.click(await screen.findByRole("button", { name: /Artista 3/ }));
    const grid = await screen.findByRole("grid", { name: "Pistas de Artista 3" });
    const row = within(grid).getAllByRole("row")[1]!;
    fireEvent.click(row);
    expect(picked.map((t) => t.id)).toEqual(["t4"]);
    expect(row.getAttribute("aria-selected")).toBe("true");
    await vi.waitFor(() => expect(last(painters[0]).rows[1]).toMatchObject({ id: "t4", selected: true }));
    fireEvent.doubleClick(row);
    await vi.waitFor(() => expect(calls.calls.find((c) => c.cmd === "oxe_play_track_cmd")?.args).toMatchObject({ trackId: "t4" }));
    // The artist's list is the queue, from the row played on: no lookup of the track's album takes its place.
    expect(calls.calls.map((c) => c.cmd)).not.toContain("get_tracks_by_album");
    soundSettings.update({ oxeEnabled: DEFAULT_SOUND_SETTINGS.oxeEnabled, vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
  });

  it.each([
    { kind: "an album's", grid: "albums" as const, summaries: "get_album_summaries", name: /Mar/, label: "Pistas de Mar" },
    { kind: "an artist's", grid: "artists" as const, summaries: "get_artist_summaries", name: /Artista 3/, label: "Pistas de Artista 3" },
  ])("a row of $kind own list, double-clicked, plays that list from the row on, with the defaults on the engine", async ({ grid: kind, summaries, name, label }) => {
    const calls = shell({
      [summaries]: () => [{ artist: "Artista 3", ...(kind === "albums" ? { album: "Mar" } : {}), track_count: 3, cover_path: null, cover_track_id: null }],
      get_tracks_by_album: () => album,
      get_tracks_by_artist: () => album,
      is_album_pinned: () => false,
      record_play: () => null,
      start_listen_session: () => 1,
    });
    let player: ReturnType<typeof usePlayer> | null = null;
    function Grab() {
      player = usePlayer();
      return null;
    }
    wrap(
      <>
        <Grab />
        <GridsView kind={kind} onSelectTrack={() => {}} />
      </>,
    );
    fireEvent.click(await screen.findByRole("button", { name }));
    const grid = await screen.findByRole("grid", { name: label });
    const before = calls.calls.length;
    fireEvent.doubleClick(within(grid).getAllByRole("row")[1]!);
    await vi.waitFor(() => expect(calls.calls.find((c) => c.cmd === "oxe_play_track_cmd")?.args).toMatchObject({ trackId: "t4" }));
    expect(player!.queue.map((t) => t.id)).toEqual(["t3", "t4", "t6"]);
    expect([player!.index, player!.contextType]).toEqual([1, kind === "albums" ? "album" : "artist"]);
    expect(calls.calls.slice(before).map((c) => c.cmd)).not.toContain("get_tracks_by_album");
  });
});

describe("a double click", () => {
  const album = [track(3, { track_number: 1 }), track(4, { track_number: 2 }), track(6, { track_number: 3 })];
  // Where each of the two presses landed: a row of the list (its place) or outside it (the album's tile that opened it).
  it.each([
    { name: "both presses on the row plays it", first: 1, second: 1, plays: "t4" },
    { name: "a first press on the row above plays nothing", first: 0, second: 1, plays: null },
    { name: "a first press outside the list (the tile) plays nothing", first: "outside" as const, second: 1, plays: null },
  ])("$name", async ({ first, second, plays }) => {
    const calls = shell({
      get_album_summaries: () => [{ artist: "Artista 3", album: "Mar", track_count: 3, cover_path: null, cover_track_id: null }],
      get_tracks_by_album: () => album,
      is_album_pinned: () => false,
      record_play: () => null,
      start_listen_session: () => 1,
    });
    wrap(<GridsView kind="albums" onSelectTrack={() => {}} />);
    const tile = await screen.findByRole("button", { name: /Mar/ });
    if (first === "outside") fireEvent.mouseDown(tile, { button: 0, detail: 1 });
    fireEvent.click(tile);
    const rows = within(await screen.findByRole("grid", { name: "Pistas de Mar" })).getAllByRole("row");
    if (first !== "outside") fireEvent.mouseDown(rows[first]!, { button: 0, detail: 1 });
    fireEvent.mouseDown(rows[second]!, { button: 0, detail: 2 });
    fireEvent.doubleClick(rows[second]!, { detail: 2 });
    if (plays) await vi.waitFor(() => expect(calls.calls.find((c) => c.cmd === "oxe_play_track_cmd")?.args).toMatchObject({ trackId: plays }));
    else {
      await new Promise((r) => setTimeout(r, 50));
      expect(calls.calls.map((c) => c.cmd)).not.toContain("oxe_play_track_cmd");
    }
  });
});

describe("a playlist", () => {
  it("paints a grip and each place, leaves room for its buttons, and Alt+arrows move a track", async () => {
    const tracks = [track(0), track(1), track(2)];
    const list: Playlist = { id: "p1", name: "Viaje", track_ids: tracks.map((t) => t.id), created_at: "", cover_path: null, description: null, accent_color: null };
    const calls = shell({
      get_playlists: () => [list],
      get_playlist_tracks: () => tracks,
      reorder_playlist_tracks: (a) => ({ ...list, track_ids: a.trackIds as string[] }),
    });
    wrap(<PlaylistsView onSelectTrack={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: /Viaje/ }));
    const grid = await screen.findByRole("grid", { name: "Pistas de Viaje" });
    const p = await painter();
    await vi.waitFor(() => expect(last(p).rows.map((r) => [r.id, r.reorderable, r.displayIndex])).toEqual([
      ["t0", true, undefined],
      ["t1", true, undefined],
      ["t2", true, undefined],
    ]));
    expect(last(p).trailingWidth).toBe(108);
    expect(within(grid).getByRole("button", { name: "Subir Canción 1" })).toBeTruthy();
    fireEvent.click(within(grid).getAllByRole("row")[0]!);
    fireEvent.keyDown(grid, { key: "ArrowDown", altKey: true });
    await vi.waitFor(() => expect(calls.calls.find((c) => c.cmd === "reorder_playlist_tracks")?.args.trackIds).toEqual(["t1", "t0", "t2"]));
  });
});

describe("a health list and a crate", () => {
  it("the tracks without a file are painted with their mark, numbered by place", async () => {
    const lost = [track(0, { file_missing: true }), track(5, { file_missing: true })];
    shell({
      get_library_health: () => ({ total_tracks: 10, accessible_tracks: 8, missing_tracks: 2 }) as never,
      get_tracks_page: (a) => page(a, (i) => lost[i]!, 2),
    });
    wrap(<HealthView onChanged={() => {}} onSelectTrack={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Sin archivo" }));
    await screen.findByTestId("health-list-missing");
    const p = await painter();
    await vi.waitFor(() => expect(last(p).rows.map((r) => [r.id, r.fileMissing, r.displayIndex])).toEqual([
      ["t0", true, undefined],
      ["t5", true, undefined],
    ]));
    await vi.waitFor(() => expect([...p.covers.keys()]).toEqual(["t0"]));
  });

  it("a crate's tracks are read a page at a time and painted with their covers", async () => {
    shell({
      list_smart_crates_library_cmd: () => [{ id: "c1", name: "Foco", filter: {}, trackCount: 500, updatedAt: "", position: 0, originalAuthor: null }] as never,
      list_suggested_smart_crates_cmd: () => [],
      query_smart_crate_by_id_cmd: (a) => page(a, (i) => track(i), 500),
    });
    wrap(<CratesView />);
    fireEvent.click(await screen.findByRole("button", { name: /Foco/ }));
    const grid = await screen.findByRole("grid", { name: "Foco" });
    await vi.waitFor(() => expect(grid.getAttribute("aria-rowcount")).toBe("500"));
    const p = await painter();
    await vi.waitFor(() => expect(paintedIds(p).slice(0, 3)).toEqual(["t0", "t1", "t2"]));
    await vi.waitFor(() => expect(p.covers.get("t0")).toBe("cover:/m/cover0.jpg"));
  });
});

describe("pinned albums", () => {
  const mar = { artist: "Artista 3", album: "Mar", track_count: 3, cover_path: null, cover_track_id: null };
  const rio = { artist: "Artista 5", album: "Río", track_count: 1, cover_path: null, cover_track_id: null };

  it("stand before the first page, open like any album, and follow a pin made in an album", async () => {
    let pins = [mar];
    const calls = shell({
      get_album_summaries: (a) => (Number(a.offset) === 0 ? [mar, rio] : []),
      get_pinned_albums: () => pins,
      get_tracks_by_album: (a) => (a.album === "Mar" ? [track(3)] : [track(5)]),
      is_album_pinned: (a) => pins.some((p) => p.album === a.album),
      toggle_pin_album: (a) => {
        const album = a.album === "Río" ? rio : mar;
        pins = pins.includes(album) ? pins.filter((p) => p !== album) : [...pins, album];
        return pins.includes(album);
      },
    });
    wrap(<GridsView kind="albums" onSelectTrack={() => {}} />);
    const row = await screen.findByRole("list", { name: "Álbumes fijados" });
    await vi.waitFor(() => expect(within(row).getAllByRole("button").map((b) => b.textContent)).toEqual([expect.stringContaining("Mar")]));

    fireEvent.click(within(row).getByRole("button", { name: /Mar/ }));
    await screen.findByRole("grid", { name: "Pistas de Mar" });
    expect(await screen.findByRole("button", { name: "Desfijar álbum" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Volver a álbumes/ }));

    const grid = await screen.findByTestId("albums-grid");
    fireEvent.click(within(grid).getByRole("button", { name: /Río/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Fijar álbum" }));
    await screen.findByRole("button", { name: "Desfijar álbum" });
    fireEvent.click(screen.getByRole("button", { name: /Volver a álbumes/ }));
    const after = await screen.findByRole("list", { name: "Álbumes fijados" });
    await vi.waitFor(() => expect(within(after).getAllByRole("button").map((b) => b.textContent)).toEqual([expect.stringContaining("Mar"), expect.stringContaining("Río")]));
    expect(calls.calls.filter((c) => c.cmd === "get_pinned_albums").length).toBeGreaterThanOrEqual(2);
  });

  it("show nowhere but the albums' first page", async () => {
    shell({
      get_album_summaries: () => Array.from({ length: 48 }, (_, i) => ({ ...rio, album: `Disco ${i}` })),
      get_artist_summaries: () => [{ artist: "Artista 3", track_count: 3, cover_path: null, cover_track_id: null }],
      get_pinned_albums: () => [mar],
    });
    const view = wrap(<GridsView kind="albums" onSelectTrack={() => {}} />);
    await screen.findByRole("list", { name: "Álbumes fijados" });
    fireEvent.click(await screen.findByRole("button", { name: "Siguiente" }));
    await screen.findByText("Página 2");
    expect(screen.queryByRole("list", { name: "Álbumes fijados" })).toBeNull();
    view.unmount();
    wrap(<GridsView kind="artists" onSelectTrack={() => {}} />);
    await screen.findByTestId("artists-grid");
    expect(screen.queryByRole("list", { name: "Álbumes fijados" })).toBeNull();
  });
});
