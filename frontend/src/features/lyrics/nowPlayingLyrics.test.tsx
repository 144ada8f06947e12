import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { Track } from "../library/api";
import { PlayerDock } from "../player/NowPlaying";
import { PlayerProvider, usePlayer } from "../player/PlayerProvider";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "../player/sound";
import { track } from "../player/testTracks";
import type { TrackLyrics } from "./api";

// The native engine's route, so a seek shows as the engine's command.
beforeEach(() => soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" }));
afterEach(() => {
  cleanup();
  setShellClient(null);
  soundSettings.update({ oxeEnabled: DEFAULT_SOUND_SETTINGS.oxeEnabled, vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
});

function lyricsOf(trackId: string): TrackLyrics {
  return {
    track_id: trackId,
    plain_lyrics: `Uno de ${trackId}\nDos de ${trackId}`,
    synced_lyrics: `[00:00.50]Uno de ${trackId}\n[00:20.00]Dos de ${trackId}`,
    source: "lrclib",
    synced: true,
    offset_ms: 0,
    sync_quality: "synced",
    confidence: 0.9,
    lyrics_confidence: 0.9,
    engine_version: "2",
    cues: [
      { time: 0.5, text: `Uno de ${trackId}` },
      { time: 20, text: `Dos de ${trackId}` },
    ],
    enhanced: false,
  };
}

function backend() {
  return installFakeShell({
    get_playback_state: () => ({ track_id: null, position_secs: 0, queue: [], shuffle: false, repeat: "off", is_playing: false }),
    get_oxe_status_cmd: () => ({ active: true, position_secs: 0, duration_secs: 180, crossfading: false, gain_linear: 1 }),
    oxe_play_track_cmd: () => null,
    oxe_seek_cmd: () => null,
    oxe_stop_cmd: () => null,
    record_play: () => null,
    start_listen_session: () => 1,
    update_listen_session: () => null,
    save_playback_state: () => null,
    update_tray_now_playing: () => null,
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
