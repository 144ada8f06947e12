import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import type { Track } from "../../shared/tracks";
import { PlayerProvider, usePlayer } from "../player/PlayerProvider";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "../player/sound";
import { playerBackend, track } from "../player/testTracks";
import { DesktopBridge } from "./DesktopBridge";

let player: ReturnType<typeof usePlayer> | null = null;
function Grab() {
  player = usePlayer();
  return null;
}

beforeEach(() => soundSettings.update({ vornixEnhanceMode: "original" }));
afterEach(() => {
  cleanup();
  setShellClient(null);
  soundSettings.update({ vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
});

describe("the desktop's media controls", () => {
  it("Stop stops the engine and puts the bar at the track's start; play-pause still toggles", async () => {
    const shell = playerBackend({ init_thumbbar_cmd: () => null, oxe_queue_next_track_cmd: () => null, oxe_set_gain_cmd: () => null });
    render(
      <NoticeProvider>
        <PlayerProvider>
          <Grab />
          <DesktopBridge />
        </PlayerProvider>
      </NoticeProvider>,
    );
    const q: Track[] = [track("p", { duration_secs: 100 }), track("q", { duration_secs: 100 })];
    await act(() => player!.play(q[0]!, q));
    await vi.waitFor(() => expect(player!.playing).toBe(true));
    await act(async () => {
      shell.push("thumbbar-stop", null);
      await new Promise((r) => setTimeout(r, 0));
    });
    await vi.waitFor(() => expect(player!.playing).toBe(false));
    expect(player!.positionSecs).toBe(0);
    expect(player!.current?.id).toBe("p");
    expect(shell.names()).toContain("oxe_stop_cmd");
    // The listen ends not completed.
    await vi.waitFor(() => expect(shell.calls.filter((c) => c.cmd === "update_listen_session").map((c) => c.args["completed"])).toEqual([false]));
    await act(async () => {
      shell.push("thumbbar-play-pause", null);
      await new Promise((r) => setTimeout(r, 0));
    });
    await vi.waitFor(() => expect(player!.playing).toBe(true));
    expect(shell.calls.filter((c) => c.cmd === "oxe_play_track_cmd").pop()?.args).toMatchObject({ trackId: "p", startSecs: null });
  });

  it("says so when the favourite asked from the controls cannot be kept", async () => {
    const shell = playerBackend({
      init_thumbbar_cmd: () => null,
      oxe_queue_next_track_cmd: () => null,
      oxe_set_gain_cmd: () => null,
      toggle_pin: () => {
        throw new Error("la biblioteca está bloqueada");
      },
    });
    render(
      <NoticeProvider>
        <PlayerProvider>
          <Grab />
          <DesktopBridge />
        </PlayerProvider>
      </NoticeProvider>,
    );
    const q: Track[] = [track("p", { duration_secs: 100 })];
    await act(() => player!.play(q[0]!, q));
    await act(async () => {
      shell.push("thumbbar-favorite", null);
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(await screen.findByText(/No se pudo marcar como favorita/)).toBeTruthy();
  });
});
