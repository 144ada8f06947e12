import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { Track } from "../library/api";
import { PlayerDock } from "../player/NowPlaying";
import { PlayerProvider, usePlayer } from "../player/PlayerProvider";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "../player/sound";
import { playerBackend, track } from "../player/testTracks";
import type { LyricCue, TrackLyrics } from "./api";
import { FOLLOW_MS, LyricsPanel } from "./LyricsPanel";
import { currentCueIndex, currentWordIndex, describeSource, displayLines, shiftOffset, splitEditedLyrics } from "./model";

afterEach(() => {
  cleanup();
  setShellClient(null);
  vi.useRealTimers();
});

const cues: LyricCue[] = [
  { time: 5, text: "Primera línea" },
  { time: 20, text: "Segunda línea", words: [{ time: 20, text: "Segunda" }, { time: 21, text: "línea" }] },
  { time: 40, text: "Tercera línea" },
];

/** Cues as the back-end sends them: each text once, in `lines`. */
function sent(shown: LyricCue[]): Pick<TrackLyrics, "lines" | "cues"> {
  const lines: string[] = [];
  const cues = shown.map(({ text, ...rest }) => {
    let line = lines.indexOf(text);
    if (line < 0) line = lines.push(text) - 1;
    return { ...rest, line };
  });
  return { lines, cues };
}

function record(over: Partial<TrackLyrics> = {}): TrackLyrics {
  return {
    track_id: "t1",
    plain_lyrics: "Primera línea\nSegunda línea\nTercera línea",
    synced_lyrics: "[00:05.00]Primera línea\n[00:20.00]Segunda línea\n[00:40.00]Tercera línea",
    source: "lrclib",
    synced: true,
    offset_ms: 0,
    sync_quality: "synced",
    confidence: 0.9,
    lyrics_confidence: 0.9,
    engine_version: "2",
    ...sent(cues),
    enhanced: true,
    ...over,
  };
}

describe("current line and word", () => {
  it("follows the position with the offset applied", () => {
    const cases: [number, number, number][] = [
      [0, 0, -1], [4.99, 0, -1], [5, 0, 0], [19.9, 0, 0], [20, 0, 1], [45, 0, 2],
      [0, -5000, 0], [15, -5000, 1], [4, 1000, -1], [6, 1000, 0],
    ];
    for (const [pos, offset, want] of cases) expect(currentCueIndex(cues, pos, offset), `${pos} ${offset}`).toBe(want);
    expect(currentWordIndex(cues[1], 20.5, 0)).toBe(0);
    expect(currentWordIndex(cues[1], 21, 0)).toBe(1);
    expect(currentWordIndex(cues[0], 30, 0)).toBe(-1);
  });

  it("never counts an untimed cue and shows plain lines when there are no cues", () => {
    expect(currentCueIndex([{ time: null, text: "a" }, { time: 2, text: "b" }], 3, 0)).toBe(1);
    expect(displayLines(record({ cues: undefined, plain_lyrics: " uno \n\n dos " })).map((c) => c.text)).toEqual(["uno", "dos"]);
  });

  it("reads each cue's text from the lines sent once", () => {
    const chorus = record(sent([{ time: 1, text: "Coro" }, { time: 2, text: "Verso" }, { time: 3, text: "Coro" }]));
    expect(chorus.lines).toEqual(["Coro", "Verso"]);
    expect(displayLines(chorus)).toEqual([{ time: 1, text: "Coro" }, { time: 2, text: "Verso" }, { time: 3, text: "Coro" }]);
    expect(displayLines(record())).toEqual(cues);
  });
});

describe("texts", () => {
  it("names the source and the timing", () => {
    expect(describeSource(record())).toBe("LRCLIB · sincronizada");
    expect(describeSource(record({ source: "genius_estimated", sync_quality: "estimated" }))).toBe("Genius · sincronía estimada");
    expect(describeSource(record({ source: "otra", sync_quality: "" }))).toBe("otra");
  });

  it("keeps the offset inside 32 bits and splits edited LRC text", () => {
    expect(shiftOffset(2147483600, 250)).toBe(2147483647);
    expect(shiftOffset(-250, 250)).toBe(0);
    expect(splitEditedLyrics("uno\ndos")).toEqual({ plain: "uno\ndos", synced: null });
    expect(splitEditedLyrics("[00:01.00] uno\n[00:02.50]dos\n")).toEqual({ plain: "uno\ndos", synced: "[00:01.00] uno\n[00:02.50]dos\n" });
  });
});

function panel(position: { secs: number }, playing = true) {
  const seek = vi.fn();
  render(<LyricsPanel trackId="t1" title="Luz" position={() => position.secs} playing={playing} seek={seek} />);
  return seek;
}

function currentText(): string | null {
  const row = within(screen.getByTestId("lyrics-lines")).queryAllByRole("listitem").find((li) => li.getAttribute("aria-current") === "true");
  return row?.textContent?.trim() ?? null;
}

describe("lyrics panel", () => {
  it("highlights the line of the position on a timer and seeks on a click", async () => {
    const shell = installFakeShell({ fetch_track_lyrics: async () => record() });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const pos = { secs: 6 };
    const seek = panel(pos);
    await screen.findByTestId("lyrics-lines");
    expect(currentText()).toBe("Primera línea");
    pos.secs = 20.4;
    await act(async () => vi.advanceTimersByTime(FOLLOW_MS));
    expect(currentText()).toBe("Segunda línea");
    expect(screen.getByText("Segunda").className).toContain("is-sung");
    expect(screen.getByText("línea").className).not.toContain("is-sung");
    fireEvent.click(screen.getByText("Tercera línea"));
    expect(seek).toHaveBeenCalledWith(40);
    expect(screen.getByTestId("lyrics-source").textContent).toBe("LRCLIB · sincronizada");
    expect(shell.calls[0]).toEqual({ cmd: "fetch_track_lyrics", args: { trackId: "t1", forceFetch: false } });
  });

  it("applies the offset to the highlight and to the seek", async () => {
    installFakeShell({ fetch_track_lyrics: async () => record({ offset_ms: -5000 }) });
    const seek = panel({ secs: 16 }, false);
    await screen.findByTestId("lyrics-lines");
    expect(currentText()).toBe("Segunda línea");
    fireEvent.click(screen.getByText("Primera línea"));
    expect(seek).toHaveBeenCalledWith(0);
  });

  it("shows untimed lines plain and without a highlight", async () => {
    installFakeShell({ fetch_track_lyrics: async () => record({ synced: false, synced_lyrics: null, cues: undefined, sync_quality: "plain" }) });
    panel({ secs: 30 }, false);
    const lines = await screen.findByTestId("lyrics-lines");
    expect(within(lines).getAllByRole("listitem")).toHaveLength(3);
    expect(within(lines).queryAllByRole("button")).toHaveLength(0);
    expect(currentText()).toBeNull();
    expect(screen.queryByTestId("lyrics-offset")).toBeNull();
  });

  it("says it is searching on the prefetch event and refreshes on the ready event", async () => {
    const shell = installFakeShell({
      fetch_track_lyrics: async () => record({ plain_lyrics: null, synced_lyrics: null, cues: undefined, source: "none", synced: false }),
      get_track_lyrics: async () => record(),
    });
    panel({ secs: 6 }, false);
    await screen.findByText("No hay letra para esta pista");
    act(() => shell.push("vornix-lyrics-prefetch-start", { trackId: "otra" }));
    expect(screen.queryByText("Buscando letra…")).toBeNull();
    act(() => shell.push("vornix-lyrics-prefetch-start", { trackId: "t1" }));
    expect(screen.getByText("Buscando letra…")).toBeTruthy();
    act(() => shell.push("vornix-lyrics-ready", { trackId: "t1", hasContent: true, source: "lrclib" }));
    await waitFor(() => expect(currentText()).toBe("Primera línea"));
  });

  it("warns before fetching again and moves the offset by hand", async () => {
    const calls: { cmd: string; args: CommandArgs }[] = [];
    const shell = installFakeShell({
      fetch_track_lyrics: async (args) => {
        calls.push({ cmd: "fetch", args });
        return record();
      },
      set_track_lyrics_offset_cmd: async (args) => record({ offset_ms: args["offsetMs"] as number }),
    });
    panel({ secs: 6 }, false);
    await screen.findByTestId("lyrics-lines");
    fireEvent.click(screen.getByRole("button", { name: "Retrasar la letra" }));
    await waitFor(() => expect(screen.getByTestId("lyrics-offset").textContent).toContain("0.25 s"));
    fireEvent.click(screen.getByText("Buscar de nuevo"));
    const dialog = await screen.findByTestId("lyrics-refetch-confirm");
    expect(dialog.textContent).toContain("archivo .lrc");
    fireEvent.click(within(dialog).getByText("Buscar"));
    await waitFor(() => expect(calls.at(-1)?.args).toEqual({ trackId: "t1", forceFetch: true }));
    expect(shell.names()).toContain("set_track_lyrics_offset_cmd");
  });

  it("saves edited LRC text, corrects the offset and imports the picked .lrc", async () => {
    const shell = installFakeShell({
      fetch_track_lyrics: async () => record(),
      save_track_lyrics: async (args) => record({ synced_lyrics: args["syncedLyrics"] as string, source: "manual", ...sent([{ time: 2, text: "Mía" }]) }),
      auto_correct_lyrics_offset_cmd: async () => record({ source: "manual", ...sent([{ time: 2, text: "Mía" }]), offset_ms: -1500 }),
      "plugin:dialog|open": async () => ["/home/u/Descargas/luz.lrc"],
      import_lrc_file: async () => record({ source: "import", ...sent([{ time: 3, text: "Importada" }]) }),
    });
    panel({ secs: 6 }, false);
    await screen.findByTestId("lyrics-lines");
    fireEvent.click(screen.getByText("Editar"));
    fireEvent.change(screen.getByTestId("lyrics-editor"), { target: { value: "[00:02.00]Mía" } });
    fireEvent.click(screen.getByText("Guardar"));
    await screen.findByText("Mía");
    expect(shell.calls.find((c) => c.cmd === "save_track_lyrics")?.args).toEqual({ trackId: "t1", plainLyrics: "Mía", syncedLyrics: "[00:02.00]Mía" });

    fireEvent.click(screen.getByText("Corregir desfase"));
    await waitFor(() => expect(screen.getByTestId("lyrics-offset").textContent).toContain("-1.50 s"));
    expect(shell.calls.find((c) => c.cmd === "auto_correct_lyrics_offset_cmd")?.args).toEqual({ trackId: "t1" });

    fireEvent.click(screen.getByText("Importar .lrc"));
    await screen.findByText("Importada");
    expect(shell.calls.find((c) => c.cmd === "import_lrc_file")?.args).toEqual({ trackId: "t1", filePath: "/home/u/Descargas/luz.lrc" });
  });
});

function lyricsOf(trackId: string): TrackLyrics {
  return record({
    track_id: trackId,
    plain_lyrics: `Uno de ${trackId}\nDos de ${trackId}`,
    synced_lyrics: `[00:00.50]Uno de ${trackId}\n[00:20.00]Dos de ${trackId}`,
    ...sent([
      { time: 0.5, text: `Uno de ${trackId}` },
      { time: 20, text: `Dos de ${trackId}` },
    ]),
    enhanced: false,
  });
}

function backend() {
  return playerBackend({
    oxe_seek_cmd: () => null,
    fetch_track_lyrics: (args) => lyricsOf(String(args["trackId"])),
    prefetch_track_lyrics_cmd: () => null,
  });
}

let playRef: ((t: Track, list?: Track[]) => Promise<void>) | null = null;
function Grab() {
  playRef = usePlayer().play;
  return null;
}

describe("lyrics in now playing", () => {
  // The native engine's route, so a seek shows as the engine's command.
  beforeEach(() => soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" }));
  afterEach(() => soundSettings.update({ oxeEnabled: DEFAULT_SOUND_SETTINGS.oxeEnabled, vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode }));

  it("shows the playing track's lyrics, seeks the player from a line and follows a jump in the queue", async () => {
    const shell = backend();
    render(
      <PlayerProvider>
        <Grab />
        <PlayerDock />
      </PlayerProvider>,
    );
    const q = [track("a", { duration_secs: 180 }), track("b"), track("c"), track("d")];
    await act(() => playRef!(q[0]!, q));
    fireEvent.click(screen.getByTestId("player-queue-toggle"));
    const now = await screen.findByTestId("now-playing");
    const lyrics = within(now).getByTestId("now-playing-lyrics");
    expect(await within(lyrics).findByText("Uno de a")).toBeTruthy();
    expect(within(lyrics).getByTestId("lyrics-source").textContent).toBe("LRCLIB · sincronizada");
    expect(shell.calls.find((c) => c.cmd === "fetch_track_lyrics")?.args).toEqual({ trackId: "a", forceFetch: false });
    expect(shell.calls.find((c) => c.cmd === "prefetch_track_lyrics_cmd")?.args).toEqual({ trackIds: ["b", "c"] });

    fireEvent.click(within(lyrics).getByText("Dos de a"));
    await waitFor(() => expect(shell.calls.find((c) => c.cmd === "oxe_seek_cmd")?.args).toEqual({ secs: 20 }));

    fireEvent.click(within(screen.getAllByTestId("queue-entry")[2]!).getByTitle("Reproducir desde aquí"));
    expect(await within(screen.getByTestId("now-playing-lyrics")).findByText("Uno de c")).toBeTruthy();
    expect(screen.queryByText("Uno de a")).toBeNull();
    await waitFor(() => expect(shell.calls.filter((c) => c.cmd === "prefetch_track_lyrics_cmd").at(-1)?.args).toEqual({ trackIds: ["d"] }));
  });
});
