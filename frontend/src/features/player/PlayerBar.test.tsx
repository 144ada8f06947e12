import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { usePlayer, PlayerProvider } from "./PlayerProvider";
import { PlayerDock } from "./NowPlaying";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "./sound";
import { playerBackend, track } from "./testTracks";
import type { Track } from "../../shared/tracks";

const backend = () => playerBackend();

let playRef: ((t: Track, list?: Track[]) => Promise<void>) | null = null;
function Grab() {
  playRef = usePlayer().play;
  return null;
}

function show() {
  return render(
    <PlayerProvider>
      <Grab />
      <PlayerDock />
    </PlayerProvider>,
  );
}

beforeEach(() => soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" }));
afterEach(() => {
  cleanup();
  setShellClient(null);
  soundSettings.update({ oxeEnabled: DEFAULT_SOUND_SETTINGS.oxeEnabled, vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
});

describe("player bar", () => {
  it("shows tag texts as text, never as markup", async () => {
    backend();
    show();
    const sly = track("x", { title: '<img src=x onerror="window.__hit=1">Ola', artist: "<b>Negrita</b>", album: "<i>Disco</i>" });
    await act(() => playRef!(sly, [sly]));
    const bar = await screen.findByTestId("player-bar");
    expect(screen.getByTestId("player-title").textContent).toBe('<img src=x onerror="window.__hit=1">Ola');
    expect(screen.getByTestId("player-artist").textContent).toBe("<b>Negrita</b>");
    expect(bar.querySelector("b, i, img:not([data-testid])")).toBeNull();
    fireEvent.click(screen.getByTestId("player-queue-toggle"));
    const now = await screen.findByTestId("now-playing");
    expect(within(now).getByRole("heading", { level: 2 }).textContent).toBe('<img src=x onerror="window.__hit=1">Ola');
    expect(now.querySelector("b, i")).toBeNull();
  });

  it("space pauses by stopping the engine and plays again from the same place; not while typing", async () => {
    const shell = backend();
    show();
    const t = track("x", { duration_secs: 100 });
    await act(() => playRef!(t, [t]));
    await screen.findByRole("button", { name: "Pausar" });
    const input = document.createElement("input");
    document.body.appendChild(input);
    fireEvent.keyDown(input, { key: " ", code: "Space" });
    expect(shell.names()).not.toContain("oxe_stop_cmd");
    input.remove();
    fireEvent.keyDown(document.body, { key: " ", code: "Space" });
    await screen.findByRole("button", { name: "Reproducir" });
    expect(shell.names()).toContain("oxe_stop_cmd");
    fireEvent.keyDown(document.body, { key: " ", code: "Space" });
    await screen.findByRole("button", { name: "Pausar" });
    expect(shell.calls.filter((c) => c.cmd === "oxe_play_track_cmd")).toHaveLength(2);
  });

  it.each([
    {
      smart: true,
      label: "Apartar género",
      notice: "Género actual pausado en la rotación ~30 min",
      ban: "Rock",
    },
    {
      smart: false,
      label: "Apartar género (sin efecto)",
      notice: "Apartar género requiere el aleatorio inteligente: actívalo en Sonido.",
      ban: undefined,
    },
  ])("holds back the genre while shuffling only when the smart shuffle weighs it (smart: $smart), and says which", async ({ smart, label, notice, ban }) => {
    localStorage.removeItem("vornix-smart-shuffle-v2");
    soundSettings.update({ labNewAlgorithms: smart });
    try {
      backend();
      show();
      const t = track("x", { genre: "Rock" });
      await act(() => playRef!(t, [t, track("y")]));
      expect(screen.queryByTestId("player-hold-genre")).toBeNull();
      fireEvent.click(await screen.findByRole("button", { name: "Aleatorio" }));
      const button = await screen.findByTestId("player-hold-genre");
      expect(button.textContent).toBe(label);
      expect(button.getAttribute("data-honoured")).toBe(String(smart));
      const before = Date.now();
      fireEvent.click(button);
      expect((await screen.findByTestId("player-notice")).textContent).toContain(notice);
      const stored = JSON.parse(localStorage.getItem("vornix-smart-shuffle-v2") ?? "{}");
      expect(stored.genreBan).toBe(ban);
      // The hold's end is wall-clock time, as stored by every page.
      if (ban) expect(stored.genreBanUntil).toBeGreaterThanOrEqual(before + 1_800_000);
    } finally {
      soundSettings.update({ labNewAlgorithms: false });
    }
  });

  it("the queue: jump, remove and clear", async () => {
    const shell = backend();
    show();
    const q = [track("a"), track("b"), track("c")];
    await act(() => playRef!(q[0]!, q));
    fireEvent.click(screen.getByTestId("player-queue-toggle"));
    expect(await screen.findAllByTestId("queue-entry")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "Quitar T b de la cola" }));
    expect(screen.getAllByTestId("queue-entry")).toHaveLength(2);
    fireEvent.click(within(screen.getAllByTestId("queue-entry")[1]!).getByTitle("Reproducir desde aquí"));
    await vi.waitFor(() => expect(shell.calls.filter((c) => c.cmd === "oxe_play_track_cmd").map((c) => c.args["trackId"])).toEqual(["a", "c"]));
    fireEvent.click(screen.getByTestId("queue-clear"));
    expect(screen.getAllByTestId("queue-entry")).toHaveLength(1);
  });
});
