import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import type { Track } from "../library/api";
import { PlayerProvider } from "../player/PlayerProvider";
import { DEFAULT_SOUND_SETTINGS, soundSettings } from "../player/sound";
import type { DuplicateGroup, DuplicateScanReport } from "./api";
import { DuplicatesView, fingerprintMissing, formatOf, scanSummary, similarityText, type FingerprintRun } from "./DuplicatesView";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

function group(id: number, ids: string[], keeper: string): DuplicateGroup {
  return {
    id,
    fingerprint: "cp:1,2,3",
    trackIds: ids,
    // An id whose track was deleted stays in the group's ids but has no entry.
    tracks: ids.filter((t) => t !== "gone").map((t, i) => ({
      id: t,
      title: `Canción ${t}`,
      artist: "Grupo",
      format: i === 0 ? "flac" : "mp3",
      bitrate: i === 0 ? 900 : 128,
      durationSecs: 185,
      createdAt: "2026-01-01",
      qualityScore: i === 0 ? 108 : 47,
      isSuggestedKeeper: t === keeper,
    })),
    similarityScore: 0.9731,
    suggestedKeeperId: keeper,
    createdAt: "2026-01-02",
  };
}

/** A back-end whose open groups are a list the commands really close. */
function duplicatesBackend(extra: FakeHandlers = {}) {
  let open = [group(7, ["a", "b"], "a"), group(9, ["c", "d", "gone"], "c")];
  const close = (id: unknown) => (open = open.filter((g) => g.id !== id));
  const shell = installFakeShell({
    get_library_duplicates_cmd: () => open,
    resolve_library_duplicate_cmd: (args) => {
      const g = open.find((x) => x.id === args.groupId)!;
      close(args.groupId);
      return { ...g, suggestedKeeperId: args.keepTrackId };
    },
    dismiss_library_duplicate_cmd: (args) => (close(args.groupId), null),
    optimize_library_duplicates_cmd: () => {
      const kept = open.map((g) => g.suggestedKeeperId!);
      open = [];
      return { resolvedGroups: kept.length, keptTracks: kept };
    },
    ...extra,
  });
  return { shell, setOpen: (g: DuplicateGroup[]) => (open = g) };
}

function view() {
  return render(
    <NoticeProvider>
      <PlayerProvider>
        <DuplicatesView />
      </PlayerProvider>
    </NoticeProvider>,
  );
}

const groupIds = () => screen.queryAllByTestId("duplicate-group").map((g) => g.getAttribute("data-group-id"));

describe("duplicates view", () => {
  it("scans (busy, then the report) and shows each copy with its facts and the suggested keeper", async () => {
    let finish!: (r: DuplicateScanReport) => void;
    const { shell } = duplicatesBackend({ scan_library_duplicates_cmd: () => new Promise<DuplicateScanReport>((r) => (finish = r)) });
    view();
    await screen.findAllByTestId("duplicate-group");
    fireEvent.click(screen.getByRole("button", { name: "Buscar duplicados" }));
    const busy = await screen.findByRole("button", { name: "Buscando…" });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish({ processed: 12, duplicatesFound: 2, pendingGroups: 2 }));
    expect(screen.getByTestId("duplicate-scan").textContent).toBe("12 huellas revisadas · 2 grupos encontrados · 2 pendientes");
    // The list is read again after the scan.
    expect(shell.calls.filter((c) => c.cmd === "get_library_duplicates_cmd")).toHaveLength(2);

    const first = screen.getByRole("table", { name: "Copias del grupo 7" });
    const cells = within(first)
      .getAllByRole("row")
      .slice(1)
      .map((r) => within(r).getAllByRole("cell").slice(0, 5).map((c) => c.textContent?.trim()));
    expect(cells).toEqual([
      ["Canción a Sugerida", "Grupo", "FLAC · 900 kbps", "3:05", "108"],
      ["Canción b", "Grupo", "MP3 · 128 kbps", "3:05", "47"],
    ]);
    // A group that lost a track says so; its similarity is the lowest within it.
    const second = screen.getAllByTestId("duplicate-group")[1]!;
    expect(second.textContent).toContain("3 copias · similitud 97,3 %");
    expect(second.textContent).toContain("1 ya no están en la biblioteca");
  });

  const actions = [
    {
      name: "keeping a copy other than the suggested one closes its group with that copy",
      act: () => fireEvent.click(screen.getByRole("button", { name: "Conservar Canción b" })),
      sent: { cmd: "resolve_library_duplicate_cmd", args: { groupId: 7, keepTrackId: "b" } },
      left: ["9"],
    },
    {
      name: "dismissing closes only that group",
      act: () => fireEvent.click(within(screen.getAllByTestId("duplicate-group")[1]!).getByRole("button", { name: "Descartar" })),
      sent: { cmd: "dismiss_library_duplicate_cmd", args: { groupId: 9 } },
      left: ["7"],
    },
    {
      name: "resolving all asks first, then closes every group by its keeper",
      act: () => {
        fireEvent.click(screen.getByRole("button", { name: "Resolver todos" }));
        fireEvent.click(within(screen.getByTestId("confirm-resolve-duplicates")).getByRole("button", { name: "Resolver todos" }));
      },
      sent: { cmd: "optimize_library_duplicates_cmd", args: {} },
      left: [],
    },
  ];
  for (const c of actions)
    it(c.name, async () => {
      const { shell } = duplicatesBackend();
      view();
      await screen.findAllByTestId("duplicate-group");
      c.act();
      await act(async () => {});
      const closing = shell.calls.filter((x) => x.cmd.endsWith("_duplicate_cmd") || x.cmd.startsWith("optimize"));
      expect(closing).toEqual([c.sent]);
      expect(groupIds()).toEqual(c.left);
      if (c.left.length === 0) expect(screen.getByTestId("duplicates-empty")).toBeTruthy();
    });

  it("cancelling the resolve-all question closes nothing", async () => {
    const { shell } = duplicatesBackend();
    view();
    await screen.findAllByTestId("duplicate-group");
    fireEvent.click(screen.getByRole("button", { name: "Resolver todos" }));
    fireEvent.click(within(screen.getByTestId("confirm-resolve-duplicates")).getByRole("button", { name: "Cancelar" }));
    await act(async () => {});
    expect(shell.names()).not.toContain("optimize_library_duplicates_cmd");
    expect(groupIds()).toEqual(["7", "9"]);
  });

  it("a duplicate found in the background refreshes the list and says so; other file events do not", async () => {
    const { shell, setOpen } = duplicatesBackend();
    view();
    await screen.findAllByTestId("duplicate-group");
    const reads = () => shell.calls.filter((c) => c.cmd === "get_library_duplicates_cmd").length;
    act(() => shell.push("vornix-sentinel-sync", { kind: "modified", path: "/m/x.mp3", trackId: null }));
    await act(async () => {});
    expect(reads()).toBe(1);
    setOpen([group(11, ["e", "f"], "f")]);
    act(() => shell.push("vornix-sentinel-sync", { kind: "duplicate_detected", path: "/m/e.mp3", trackId: "e" }));
    await act(async () => {});
    expect(reads()).toBe(2);
    expect(groupIds()).toEqual(["11"]);
    expect(screen.getByTestId("notice-area").textContent).toContain("Duplicado detectado");
  });

  it("plays a copy through the engine by its track id", async () => {
    const track: Track = {
      id: "b", title: "Canción b", artist: "Grupo", album: null, year: null, genre: null, duration_secs: 185,
      file_path: "/m/b.mp3", cover_path: null, bitrate: 128, format: "mp3", created_at: "",
    };
    const { shell } = duplicatesBackend({
      get_track: (args) => (args.id === "b" ? track : null),
      oxe_play_track_cmd: () => null,
      record_play: () => null,
      start_listen_session: () => 1,
      get_playback_transport_cmd: () => ({ kind: "oxe", playing: true, position_secs: 0, duration_secs: 185 }),
    });
    soundSettings.update({ oxeEnabled: true, vornixEnhanceMode: "original" });
    view();
    await screen.findAllByTestId("duplicate-group");
    fireEvent.click(screen.getByRole("button", { name: "Reproducir Canción b" }));
    await vi.waitFor(() => expect(shell.calls.find((c) => c.cmd === "oxe_play_track_cmd")?.args).toMatchObject({ trackId: "b" }));
    soundSettings.update({ oxeEnabled: DEFAULT_SOUND_SETTINGS.oxeEnabled, vornixEnhanceMode: DEFAULT_SOUND_SETTINGS.vornixEnhanceMode });
  });
});

describe("fingerprints before a scan", () => {
  it("walks every page and fingerprints only present tracks without one, counting those that got one", async () => {
    const tracks = Array.from({ length: 1203 }, (_, i) => ({
      id: `t${i}`,
      has_fingerprint: i % 400 !== 0,
      file_missing: i === 800,
    }));
    const shell = installFakeShell({
      get_tracks_page: (a) => {
        const offset = a.offset as number;
        const limit = a.limit as number;
        return { tracks: tracks.slice(offset, offset + limit), total: tracks.length, offset, limit };
      },
      // The first file cannot be read.
      probe_track_acoustic_fingerprint_cmd: (a) => (a.trackId === "t0" ? null : "cp:9"),
    });
    const seen: FingerprintRun[] = [];
    const run = await fingerprintMissing((r) => seen.push(r));
    expect(shell.calls.filter((c) => c.cmd === "get_tracks_page").map((c) => c.args.offset)).toEqual([0, 500, 1000]);
    expect(shell.calls.filter((c) => c.cmd.startsWith("probe")).map((c) => c.args.trackId)).toEqual(["t0", "t400", "t1200"]);
    expect(run).toEqual({ total: 3, done: 3, made: 2 });
    expect(seen.map((r) => r.done)).toEqual([0, 1, 2, 3]);
  });
});

describe("fpcalc on the machine", () => {
  const cases = [
    { name: "present: no warning", answer: () => true, warned: false },
    { name: "missing: the view says the scan cannot use the fingerprints", answer: () => false, warned: true },
    { name: "a back-end that cannot tell: no warning", answer: undefined, warned: false },
  ];
  for (const c of cases)
    it(c.name, async () => {
      installFakeShell({ get_library_duplicates_cmd: () => [], ...(c.answer ? { fpcalc_available_cmd: c.answer } : {}) });
      view();
      await screen.findByTestId("duplicates-empty");
      await act(async () => {});
      expect(screen.queryByTestId("fpcalc-missing") !== null).toBe(c.warned);
    });
});

describe("fingerprinting from the view", () => {
  it("shows the count as it goes, and says so when a failure stops it", async () => {
    const tracks = ["a", "b"].map((id) => ({ id, has_fingerprint: false }));
    let fail = false;
    installFakeShell({
      get_library_duplicates_cmd: () => [],
      get_tracks_page: () => ({ tracks, total: 2, offset: 0, limit: 500 }),
      probe_track_acoustic_fingerprint_cmd: () => (fail ? Promise.reject("Carpeta de música inválida: x") : "cp:1"),
    });
    view();
    fireEvent.click(screen.getByRole("button", { name: "Calcular huellas que faltan" }));
    await act(async () => {});
    expect(screen.getByTestId("fingerprint-run").textContent).toBe("Huellas calculadas: 2 de 2");
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "Calcular huellas que faltan" }));
    await act(async () => {});
    expect(screen.getByTestId("fingerprint-run").textContent).toBe("Huellas: 0 de 2 (interrumpido)");
    expect(screen.getByTestId("notice-area").textContent).toContain("Carpeta de música inválida: x");
  });
});

describe("duplicate facts", () => {
  it("the scan report counts in the singular and the plural", () => {
    expect(scanSummary({ processed: 1, duplicatesFound: 1, pendingGroups: 1 })).toBe("1 huella revisada · 1 grupo encontrado · 1 pendiente");
    expect(scanSummary({ processed: 0, duplicatesFound: 0, pendingGroups: 3 })).toBe("0 huellas revisadas · 0 grupos encontrados · 3 pendientes");
  });
  const cases = [
    { format: "flac", bitrate: 1024, out: "FLAC · 1024 kbps" },
    { format: null, bitrate: 192, out: "192 kbps" },
    { format: "opus", bitrate: null, out: "OPUS" },
    { format: null, bitrate: null, out: "—" },
  ];
  for (const c of cases) it(`${c.format}/${c.bitrate}`, () => expect(formatOf(c)).toBe(c.out));
  it("similarity as a percentage with one decimal, kept within 0–100", () => {
    expect([0.95, 1, 1.2, -0.1].map(similarityText)).toEqual(["95,0 %", "100,0 %", "100,0 %", "0,0 %"]);
  });
});
