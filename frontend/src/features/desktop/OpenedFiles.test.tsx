import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import type { Track } from "../../shared/tracks";
import { PlayerProvider, usePlayer } from "../player/PlayerProvider";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "../player/sound";
import { playerBackend, track } from "../player/testTracks";
import type { OpenedBatch } from "./api";
import { OpenedFiles } from "./OpenedFiles";

let player: ReturnType<typeof usePlayer> | null = null;
function Grab() {
  player = usePlayer();
  return null;
}

const LIBRARY: Record<string, Track> = {
  marea: track("marea", { title: "Marea" }),
  niebla: track("niebla", { title: "Niebla" }),
  nu: track("nu", { title: "Ñu abierto" }),
};

const batch = (trackIds: string[], skippedFiles: OpenedBatch["skippedFiles"] = [], skipped = skippedFiles.length): OpenedBatch => ({
  trackIds,
  handed: trackIds.length + skipped,
  added: trackIds.length,
  skipped,
  skippedFiles,
});

/** A back-end whose opened batches wait until taken, as the program's store keeps them. */
function openingBackend(pending: OpenedBatch[]) {
  return playerBackend({
    oxe_queue_next_track_cmd: () => null,
    oxe_set_gain_cmd: () => null,
    take_opened_files_cmd: () => pending.splice(0),
    // Answered in an order of its own: the queue follows the order handed, not this one.
    get_tracks_by_ids: (a) => (a["ids"] as string[]).flatMap((id) => LIBRARY[id] ?? []).reverse(),
  });
}

function mount() {
  render(
    <NoticeProvider>
      <PlayerProvider>
        <Grab />
        <OpenedFiles />
      </PlayerProvider>
    </NoticeProvider>,
  );
}

beforeEach(() => soundSettings.update({ vornixEnhanceMode: "original" }));
afterEach(() => {
  cleanup();
  setShellClient(null);
  player = null;
  soundSettings.update({ vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
});

describe("opening files", () => {
  it("plays what a start opened before the page listened, when it mounts: one file plays now as its own queue", async () => {
    const pending = [batch(["nu"])];
    const shell = openingBackend(pending);
    mount();
    await vi.waitFor(() => expect(player!.playing).toBe(true));
    expect(player!.current?.title).toBe("Ñu abierto");
    expect(player!.queue.map((t) => t.id)).toEqual(["nu"]);
    expect(shell.calls.filter((c) => c.cmd === "oxe_play_track_cmd").pop()?.args).toMatchObject({ trackId: "nu" });
    expect((await screen.findByTestId("notice-success")).textContent).toContain("Suena «Ñu abierto»");
  });

  it("queues several in the order handed and plays the first; a later opening takes over when told", async () => {
    const pending: OpenedBatch[] = [];
    const shell = openingBackend(pending);
    mount();
    await act(() => player!.play(track("antes"), [track("antes")]));
    pending.push(batch(["niebla", "marea", "nu"]));
    await act(async () => {
      shell.push("vornix-files-opened", null);
      await new Promise((r) => setTimeout(r, 0));
    });
    await vi.waitFor(() => expect(player!.current?.id).toBe("niebla"));
    expect(player!.queue.map((t) => t.id)).toEqual(["niebla", "marea", "nu"]);
    await vi.waitFor(() => expect(player!.playing).toBe(true));
    expect((await screen.findByTestId("notice-success")).textContent).toContain("3 pistas en la cola; suena «Niebla»");
    // Taken once: a second event with nothing pending plays nothing again.
    await act(async () => {
      shell.push("vornix-files-opened", null);
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(shell.calls.filter((c) => c.cmd === "oxe_play_track_cmd").map((c) => c.args["trackId"])).toEqual(["antes", "niebla"]);
  });

  it("says which files were left out and why, and what still plays", async () => {
    const skipped = [
      { path: "/home/ana/Descargas/notas.txt", reason: "no es un tipo de audio que Vornix reproduzca" },
      { path: "/home/ana/Descargas/roto.flac", reason: "no se pudo leer el audio" },
    ];
    openingBackend([batch(["marea"], skipped, 5)]);
    mount();
    const notice = await screen.findByTestId("notice-warning");
    expect(notice.textContent).toContain("Suena «Marea»");
    expect(notice.textContent).toContain("notas.txt: no es un tipo de audio que Vornix reproduzca");
    expect(notice.textContent).toContain("roto.flac: no se pudo leer el audio");
    expect(notice.textContent).toContain("y 3 archivos más");
    await vi.waitFor(() => expect(player!.current?.id).toBe("marea"));
  });

  it("plays nothing and says so when no handed file became a track", async () => {
    const shell = openingBackend([batch([], [{ path: "/tmp/x.txt", reason: "no es un tipo de audio que Vornix reproduzca" }])]);
    mount();
    const notice = await screen.findByTestId("notice-warning");
    expect(notice.textContent).toContain("No se abrió ninguna pista");
    expect(notice.textContent).toContain("x.txt: no es un tipo de audio que Vornix reproduzca");
    expect(shell.names()).not.toContain("oxe_play_track_cmd");
    expect(player!.current).toBeNull();
  });

  it("says why when the opening failed", async () => {
    const shell = openingBackend([{ ...batch([]), handed: 2, error: "no se pudo leer la biblioteca: disco lleno" }]);
    mount();
    const notice = await screen.findByTestId("notice-error");
    expect(notice.textContent).toContain("No se pudieron abrir los archivos");
    expect(notice.textContent).toContain("no se pudo leer la biblioteca: disco lleno");
    expect(shell.names()).not.toContain("oxe_play_track_cmd");
  });
});
