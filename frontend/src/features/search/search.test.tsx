import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NavigationContext } from "../../shared/navigation";
import { NoticeProvider } from "../../shared/notices";
import { DEFAULT_TEMPLATE, PreferencesProvider, type StoredPreferences } from "../../shared/preferences";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { Track } from "../library/api";
import { libraryTrackRequest, type TrackRequest } from "../library/trackRequest";
import { playerCommandRequest, type PlayerCommand } from "../player/api";
import { settingsSectionRequest } from "../settings/sectionRequest";
import type { GlobalSearchHit, GlobalSearchResponse } from "./api";
import { latestGate, latestOnly } from "./latest";
import { flatHits, groupHits, moveActive, notBuiltText, searchLang } from "./model";
import { SearchField } from "./SearchField";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const track: Track = {
  id: "t1", title: "Ecuador", artist: "Sash!", album: "It's My Life", year: 1997, genre: null, duration_secs: 200,
  file_path: "/m/e.mp3", cover_path: null, bitrate: null, format: "mp3", created_at: "2026-01-01T00:00:00+00:00",
};
const hit = (kind: GlobalSearchHit["kind"], id: string, title: string, extra: Partial<GlobalSearchHit> = {}): GlobalSearchHit => ({
  kind, id, title, subtitle: `${title} hint`, section: kind === "setting" ? "fidelity" : null, score: 900, ...extra,
});
const ANSWER: GlobalSearchResponse = {
  results: [
    hit("setting", "eq", "Ecualizador", { subtitle: "Audiófilo → EQ" }),
    hit("setting", "nav-engine", "Sistema y rendimiento", { section: "engine" }),
    hit("command", "nowPlayingLyrics", "Letra sincronizada"),
    hit("command", "setVolume0", "Silenciar"),
    hit("track", "t1", "Ecuador", { subtitle: "Sash! · It's My Life", section: null, score: 400, track }),
  ],
  elapsedMs: 3,
};

describe("newest answer only", () => {
  it("drops an answer whose request was overtaken, whether it succeeded or failed", async () => {
    const gate = latestGate();
    let finishFirst!: (v: string) => void;
    let failFirst!: (e: unknown) => void;
    const first = latestOnly(gate, () => new Promise<string>((r) => (finishFirst = r)));
    const second = latestOnly(gate, () => Promise.resolve("eq"));
    finishFirst("e");
    expect(await first).toEqual({ stale: true });
    expect(await second).toEqual({ stale: false, value: "eq" });

    const failing = latestOnly(gate, () => new Promise<string>((_, reject) => (failFirst = reject)));
    gate.cancel();
    failFirst("IPC: consulta inválida");
    expect(await failing).toEqual({ stale: true });
    await expect(latestOnly(gate, () => Promise.reject("IPC: consulta inválida"))).resolves.toEqual({ stale: false, error: "IPC: consulta inválida" });
  });
});

describe("palette model", () => {
  it("sends English only for an English interface", () => {
    const cases: [string | null, string][] = [["en", "en"], ["en-US", "en"], ["EN", "en"], ["es", "es"], ["fr", "es"], ["", "es"], [null, "es"], ["english", "es"]];
    for (const [language, lang] of cases) expect(searchLang(language), String(language)).toBe(lang);
  });

  it("groups hits and walks them with wrapping arrows and group jumps", () => {
    const groups = groupHits(ANSWER.results);
    expect(groups.map((g) => [g.label, g.hits.length])).toEqual([["Ajustes", 2], ["Comandos", 2], ["Pistas", 1]]);
    expect(flatHits(groups).map((h) => h.id)).toEqual(["eq", "nav-engine", "nowPlayingLyrics", "setVolume0", "t1"]);
    const cases: [number, Parameters<typeof moveActive>[2], number][] = [
      [-1, "ArrowDown", 0], [4, "ArrowDown", 0], [0, "ArrowUp", 4], [1, "PageDown", 2], [2, "PageDown", 4], [4, "PageDown", 0],
      [3, "PageUp", 2], [2, "PageUp", 0], [0, "PageUp", 4], [3, "Home", 0], [0, "End", 4],
    ];
    for (const [from, key, to] of cases) expect(moveActive(groups, from, key), `${from} ${key}`).toBe(to);
    expect(moveActive([], 0, "ArrowDown")).toBe(-1);
  });
});

function stored(language: string | null): StoredPreferences {
  return {
    accent_color: null, mode: null, glass_intensity: null, font_family: null, grid_density: null, wallpaper_path: null,
    home_layout: null, show_stats_on_home: null, home_page: null, language, volume: null, party_password: null,
    organize_template: DEFAULT_TEMPLATE, queue_action_remember: null, queue_default_action: null, wallpaper_width: null,
    wallpaper_height: null, wallpaper_media_type: null, oxe_output_device_id: null,
  };
}

function setup(search: (args: CommandArgs) => unknown, language: string | null = null) {
  const shell = installFakeShell({
    get_app_preferences_cmd: () => stored(language),
    save_app_preferences_cmd: () => null,
    global_search_cmd: search,
  });
  const navigate = vi.fn();
  render(
    <NoticeProvider>
      <PreferencesProvider>
        <NavigationContext.Provider value={{ routes: [], current: "inicio", navigate }}>
          <SearchField />
        </NavigationContext.Provider>
      </PreferencesProvider>
    </NoticeProvider>,
  );
  return { shell, navigate };
}

const openPalette = async () => {
  await screen.findByTestId("search-field");
  act(() => void fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
  const input = await screen.findByTestId("search-input");
  expect(document.activeElement).toBe(input);
  return input;
};
const activeId = () => screen.getAllByRole("option").find((o) => o.getAttribute("aria-selected") === "true")?.dataset["id"];

describe("search palette", () => {
  it("shows only the answer to the newest text when answers come back out of order", async () => {
    const pending = new Map<string, (r: GlobalSearchResponse) => void>();
    const { shell } = setup((args) => new Promise((resolve) => pending.set(String(args["query"]), resolve)));
    const input = await openPalette();
    fireEvent.change(input, { target: { value: "e" } });
    await waitFor(() => expect(pending.has("e")).toBe(true));
    fireEvent.change(input, { target: { value: "ec" } });
    await waitFor(() => expect(pending.has("ec")).toBe(true));

    await act(async () => pending.get("ec")!({ results: [ANSWER.results[0]!], elapsedMs: 1 }));
    await screen.findByText("Ecualizador");
    await act(async () => pending.get("e")!(ANSWER));
    expect(screen.getAllByTestId("search-hit").map((o) => o.dataset["id"])).toEqual(["eq"]);
    expect(shell.calls.filter((c) => c.cmd === "global_search_cmd").map((c) => c.args)).toEqual([
      { query: "e", lang: "es", limitSettings: 5, limitCommands: 5, limitTracks: 12 },
      { query: "ec", lang: "es", limitSettings: 5, limitCommands: 5, limitTracks: 12 },
    ]);
  });

  it("asks on every key at once and never lets an older answer replace a newer one", async () => {
    const pending = new Map<string, (r: GlobalSearchResponse) => void>();
    const { shell } = setup((args) => new Promise((resolve) => pending.set(String(args["query"]), resolve)));
    const input = await openPalette();
    const asked = () => shell.calls.filter((c) => c.cmd === "global_search_cmd").map((c) => c.args["query"]);
    // No wait between the keys and the requests: each key's text is asked before the next key.
    for (const text of ["a", "ac", "acd", "acdc"]) {
      await act(async () => void fireEvent.change(input, { target: { value: text } }));
      expect(asked().at(-1)).toBe(text);
    }
    expect(asked()).toEqual(["a", "ac", "acd", "acdc"]);
    const answer = (id: string): GlobalSearchResponse => ({ results: [hit("command", id, id)], elapsedMs: 1 });
    const shown = () => screen.queryAllByTestId("search-hit").map((o) => o.dataset["id"]);
    // Answers out of order: a middle one first, then the newest, then the older ones.
    await act(async () => pending.get("ac")!(answer("ac-hit")));
    expect(shown()).toEqual([]);
    await act(async () => pending.get("acdc")!(answer("acdc-hit")));
    await waitFor(() => expect(shown()).toEqual(["acdc-hit"]));
    await act(async () => pending.get("a")!(answer("a-hit")));
    await act(async () => pending.get("acd")!(answer("acd-hit")));
    expect(shown()).toEqual(["acdc-hit"]);
  });

  it("opens a setting's section, says a command is not built yet and plays a track, by keyboard alone", async () => {
    const sections: (string | null)[] = [];
    const tracks: TrackRequest[] = [];
    const Receivers = () => {
      settingsSectionRequest.useReceiver((s) => sections.push(s));
      libraryTrackRequest.useReceiver((r) => tracks.push(r));
      return null;
    };
    render(<Receivers />);
    const { shell, navigate } = setup(() => ANSWER, "en");

    let input = await openPalette();
    fireEvent.change(input, { target: { value: "ec" } });
    await waitFor(() => expect(activeId()).toBe("eq"));
    expect(screen.getByTestId("search-group-setting").textContent).toContain("Audiófilo → EQ");
    expect(shell.calls.find((c) => c.cmd === "global_search_cmd")?.args["lang"]).toBe("en");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(sections).toEqual(["fidelity"]);
    expect(navigate).toHaveBeenLastCalledWith("ajustes");
    expect(screen.queryByTestId("search-palette")).toBeNull();

    input = await openPalette();
    fireEvent.change(input, { target: { value: "ec" } });
    await waitFor(() => expect(activeId()).toBe("eq"));
    fireEvent.keyDown(input, { key: "PageDown" });
    expect(activeId()).toBe("nowPlayingLyrics");
    expect(screen.getAllByRole("option")[2]?.textContent).toContain("No disponible");
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText(notBuiltText("Letra sincronizada"));

    input = await openPalette();
    fireEvent.change(input, { target: { value: "ec" } });
    await waitFor(() => expect(activeId()).toBe("eq"));
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(activeId()).toBe("t1");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(tracks).toEqual([{ track, play: true }]);
    expect(navigate).toHaveBeenLastCalledWith("biblioteca");

    input = await openPalette();
    fireEvent.change(input, { target: { value: "ec" } });
    await waitFor(() => expect(activeId()).toBe("eq"));
    fireEvent.keyDown(input, { key: "End", ctrlKey: true });
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    expect(tracks[1]).toEqual({ track, play: false });

    input = await openPalette();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByTestId("search-palette")).toBeNull();
  });

  it("hands the player its quick commands: play/pause, next, previous, now playing and the quick volumes", async () => {
    const asked: PlayerCommand[] = [];
    const Receiver = () => {
      playerCommandRequest.useReceiver((c) => asked.push(c));
      return null;
    };
    render(<Receiver />);
    const commands: [string, PlayerCommand][] = [
      ["playPause", { kind: "playPause" }],
      ["nextTrack", { kind: "next" }],
      ["previousTrack", { kind: "previous" }],
      ["nowPlayingImmersive", { kind: "nowPlaying" }],
      ["setVolume50", { kind: "volume", value: 0.5 }],
    ];
    setup(() => ({ results: commands.map(([id]) => hit("command", id, id)), elapsedMs: 1 }));
    for (let i = 0; i < commands.length; i++) {
      const input = await openPalette();
      fireEvent.change(input, { target: { value: "re" } });
      await waitFor(() => expect(screen.getAllByTestId("search-hit")).toHaveLength(commands.length));
      for (let k = 0; k < i; k++) fireEvent.keyDown(input, { key: "ArrowDown" });
      expect(activeId()).toBe(commands[i]![0]);
      fireEvent.keyDown(input, { key: "Enter" });
      await waitFor(() => expect(asked).toHaveLength(i + 1));
    }
    expect(asked).toEqual(commands.map(([, c]) => c));
  });

  it("shows the back-end's refusal and clears the list when the text is emptied", async () => {
    setup((args) => {
      if (String(args["query"]).length > 3) throw "IPC: consulta demasiado larga";
      return ANSWER;
    });
    const input = await openPalette();
    fireEvent.change(input, { target: { value: "ec" } });
    await waitFor(() => expect(screen.getAllByTestId("search-hit")).toHaveLength(5));
    fireEvent.change(input, { target: { value: "ecua" } });
    expect((await screen.findByTestId("search-error")).textContent).toBe("IPC: consulta demasiado larga");
    fireEvent.change(input, { target: { value: "  " } });
    await waitFor(() => expect(screen.queryAllByTestId("search-hit")).toHaveLength(0));
    expect(screen.queryByTestId("search-error")).toBeNull();
  });
});
