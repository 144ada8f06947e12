import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import type { ChooserOptions } from "../../shared/dialogs";
import type { FlaggedTrack, ImportSummary, Playlist, Track } from "./api";
import { HealthView, SUSPICIOUS_SCAN_LIMIT } from "./HealthView";
import { ImportView } from "./ImportView";
import { PlaylistsView, movedOrder } from "./PlaylistsView";
import { PlayerProvider } from "../player/PlayerProvider";
import type { VaultStatus } from "../vault/api";
import { publishVaultStatus } from "../vault/store";
import { TrackPanel, loudnessText, tagChanges, verifyTrackFile } from "./TrackPanel";

afterEach(() => {
  cleanup();
  setShellClient(null);
  publishVaultStatus(null);
});

const base: Track = {
  id: "a",
  title: "Uno",
  artist: "Grupo",
  album: null,
  year: 1999,
  genre: null,
  duration_secs: 60,
  file_path: "/m/a.mp3",
  cover_path: null,
  bitrate: null,
  format: "mp3",
  created_at: "2026-01-01T00:00:00+00:00",
};
const form = { title: "Uno", artist: "Grupo", album: "", genre: "", year: "1999" };

describe("tag edits", () => {
  const cases = [
    { name: "nothing changed", change: {}, out: {} },
    { name: "only what changed, trimmed", change: { album: " Disco ", genre: "Rock" }, out: { album: "Disco", genre: "Rock" } },
    { name: "a new year", change: { year: "2001" }, out: { year: 2001 } },
    { name: "a year that is not a number", change: { year: "dos mil" }, out: "El año debe ser un número entero." },
    { name: "an empty title", change: { title: "  " }, out: "El título no puede quedar vacío." },
  ];
  for (const c of cases) it(c.name, () => expect(tagChanges(base, { ...form, ...c.change })).toEqual(c.out));
});

describe("file check", () => {
  const cases = [
    { name: "a present file answers the track", verify: () => base, stored: base, out: base },
    {
      name: "a file still missing answers the track as the failure left it marked",
      verify: () => Promise.reject("Archivo no encontrado en disco"),
      stored: { ...base, file_missing: true },
      out: { ...base, file_missing: true },
    },
    { name: "any other failure stays a failure", verify: () => Promise.reject("pista no encontrada"), stored: null, out: "pista no encontrada" },
  ];
  for (const c of cases)
    it(c.name, async () => {
      installFakeShell({ verify_track_file_cmd: c.verify, get_track: () => c.stored });
      const got = await verifyTrackFile("a").catch((err: unknown) => (err instanceof Error ? err.message : String(err)));
      expect(got).toEqual(c.out);
    });
});

describe("the panel's playlists", () => {
  it("are read again when a list was made elsewhere, and a deleted one is no longer chosen", async () => {
    const trip: Playlist = { id: "p1", name: "Viaje", track_ids: [], created_at: "", cover_path: null, description: null, accent_color: null };
    let lists: Playlist[] = [];
    const shell = installFakeShell({
      get_playlists: () => lists,
      get_track_audio_quality_cmd: () => Promise.reject("sin analizar"),
      add_track_to_playlist: () => ({ ...trip, track_ids: ["a"] }),
    });
    const panel = (key: number) => (
      <NoticeProvider>
        <PlayerProvider>
          <TrackPanel track={base} onChanged={() => {}} playlistsKey={key} />
        </PlayerProvider>
      </NoticeProvider>
    );
    const view = render(panel(0));
    await act(async () => {});
    expect(screen.queryByRole("combobox", { name: "Lista de reproducción" })).toBeNull();

    lists = [trip];
    view.rerender(panel(1));
    const chooser = await screen.findByRole("combobox", { name: "Lista de reproducción" });
    fireEvent.change(chooser, { target: { value: "p1" } });
    fireEvent.click(screen.getByRole("button", { name: "Añadir a la lista" }));
    await act(async () => {});
    expect(shell.calls.find((c) => c.cmd === "add_track_to_playlist")?.args).toEqual({ playlistId: "p1", trackId: "a" });

    lists = [{ ...trip, id: "p2", name: "Otra" }];
    view.rerender(panel(2));
    await screen.findByRole("option", { name: "Otra" });
    expect((screen.getByRole("combobox", { name: "Lista de reproducción" }) as HTMLSelectElement).value).toBe("");
    expect((screen.getByRole("button", { name: "Añadir a la lista" }) as HTMLButtonElement).disabled).toBe(true);
    expect(shell.calls.filter((c) => c.cmd === "get_playlists")).toHaveLength(3);
  });
});

describe("similar tracks from the panel", () => {
  it("asks for the selected track's neighbours only when opened, and asks again for the next track", async () => {
    const near: Track = { ...base, id: "b", title: "Dos", artist: "Otro" };
    const shell = installFakeShell({
      get_playlists: () => [],
      get_track_audio_quality_cmd: () => null,
      get_similar_tracks_cmd: (args) => (args.trackId === "a" ? [{ track: near, score: 0.87 }] : []),
    });
    const panel = (t: Track) => (
      <NoticeProvider>
        <PlayerProvider>
          <TrackPanel track={t} onChanged={() => {}} />
        </PlayerProvider>
      </NoticeProvider>
    );
    const view = render(panel(base));
    await act(async () => {});
    expect(shell.names()).not.toContain("get_similar_tracks_cmd");

    fireEvent.click(screen.getByRole("button", { name: "Pistas parecidas" }));
    const items = await screen.findAllByTestId("similar-item");
    expect(items.map((i) => i.textContent)).toEqual(["Dos — Otro 87 %"]);
    expect(shell.calls.find((c) => c.cmd === "get_similar_tracks_cmd")?.args).toEqual({ trackId: "a", limit: 12 });

    view.rerender(panel(near));
    await screen.findByTestId("similar-empty");
    expect(shell.calls.filter((c) => c.cmd === "get_similar_tracks_cmd").map((c) => c.args.trackId)).toEqual(["a", "b"]);

    fireEvent.click(screen.getByRole("button", { name: "Pistas parecidas" }));
    expect(screen.queryByRole("region", { name: "Pistas parecidas" })).toBeNull();
  });
});

describe("playlist order", () => {
  it("moves one track one place and refuses to leave the list", () => {
    expect(movedOrder(["a", "b", "c"], 1, -1)).toEqual(["b", "a", "c"]);
    expect(movedOrder(["a", "b", "c"], 1, 1)).toEqual(["a", "c", "b"]);
    expect(movedOrder(["a", "b", "c"], 0, -1)).toBeNull();
    expect(movedOrder(["a", "b", "c"], 2, 1)).toBeNull();
  });
});

describe("import", () => {
  it("imports the folder the dialog picked, shows its progress, then the summary", async () => {
    let finish!: (s: ImportSummary) => void;
    const shell = installFakeShell({
      "plugin:dialog|open": () => "/home/u/Descargas/discos",
      import_folder_cmd: () => new Promise<ImportSummary>((r) => (finish = r)),
    });
    let imported = 0;
    render(
      <NoticeProvider>
        <ImportView onImported={() => imported++} />
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Elegir carpeta…" }));
    await screen.findByTestId("import-progress");
    expect(shell.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({ options: { title: "Importar carpeta", directory: true } });
    expect(shell.calls.find((c) => c.cmd === "import_folder_cmd")?.args).toEqual({ folderPath: "/home/u/Descargas/discos" });

    act(() => shell.push("library-import-progress", { phase: "probing", done: 10, total: 40 }));
    expect(screen.getByText("Leyendo archivos: 10 de 40")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Progreso de la importación" }).getAttribute("aria-valuenow")).toBe("25");

    await act(async () => finish({ added: 38, removed: 0, updated: 1, skipped: 0 }));
    expect((await screen.findByTestId("import-summary")).textContent).toContain("38 añadidas");
    expect(imported).toBe(1);
  });

  it("imports the files the dialog picked, several at once, offering the types that play", async () => {
    const shell = installFakeShell({
      "plugin:dialog|open": () => ["/home/u/a.flac", "/home/u/b.wv"],
      import_audio_files_cmd: () => ({ added: 2, removed: 0, updated: 0, skipped: 0 }),
    });
    let imported = 0;
    render(
      <NoticeProvider>
        <ImportView onImported={() => imported++} />
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Importar archivos…" }));
    expect((await screen.findByTestId("import-summary")).textContent).toContain("2 añadidas");
    const options = (shell.calls.find((c) => c.cmd === "plugin:dialog|open")?.args as { options: ChooserOptions }).options;
    expect(options.multiple).toBe(true);
    expect(options.filters?.[0]?.extensions).toEqual(expect.arrayContaining(["flac", "mp3", "wv", "aiff", "wma", "mka"]));
    expect(shell.calls.find((c) => c.cmd === "import_audio_files_cmd")?.args).toEqual({ paths: ["/home/u/a.flac", "/home/u/b.wv"] });
    expect(imported).toBe(1);
  });

  it("names the files it left out and why", async () => {
    installFakeShell({
      "plugin:dialog|open": () => "/home/u/Descargas/mezcla",
      import_folder_cmd: () => ({
        added: 1,
        removed: 0,
        updated: 0,
        skipped: 2,
        skippedFiles: [
          { path: "/home/u/Descargas/mezcla/notas.mp3", reason: "sin pista de audio" },
          { path: "/home/u/Descargas/mezcla/tubo.flac", reason: "no es un archivo normal" },
        ],
      }),
    });
    render(
      <NoticeProvider>
        <ImportView onImported={() => {}} />
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Elegir carpeta…" }));
    const list = await screen.findByRole("list", { name: "Archivos omitidos" });
    expect(list.textContent).toContain("/home/u/Descargas/mezcla/notas.mp3 — sin pista de audio");
    expect(list.textContent).toContain("/home/u/Descargas/mezcla/tubo.flac — no es un archivo normal");
    expect(screen.getByTestId("import-summary").textContent).toContain("2 omitidas");
  });

  it("imports a typed folder as the user's choice, and a refusal of it shows as a notice", async () => {
    const refusal = "acceso denegado: Fuera de directorios autorizados de Vornix";
    const shell = installFakeShell({
      import_folder_cmd: (args) => {
        if ((args as { folderPath: string }).folderPath === "/etc") throw new Error(refusal);
        return { added: 3, removed: 0, updated: 0, skipped: 0 };
      },
    });
    render(
      <NoticeProvider>
        <ImportView onImported={() => {}} />
      </NoticeProvider>,
    );
    const field = screen.getByRole("textbox", { name: "Ruta de la carpeta" });
    fireEvent.change(field, { target: { value: " /home/u/Discos " } });
    fireEvent.click(screen.getByRole("button", { name: "Importar" }));
    expect((await screen.findByTestId("import-summary")).textContent).toContain("3 añadidas");
    expect(shell.calls.find((c) => c.cmd === "import_folder_cmd")?.args).toEqual({ folderPath: "/home/u/Discos", typed: true });

    fireEvent.change(field, { target: { value: "/etc" } });
    fireEvent.click(screen.getByRole("button", { name: "Importar" }));
    const notice = await screen.findByRole("alert");
    expect(notice.textContent).toContain("No se pudo importar la carpeta");
    expect(notice.textContent).toContain(refusal);
  });

  it("does nothing when the dialog is cancelled", async () => {
    const shell = installFakeShell({ "plugin:dialog|open": () => null });
    render(
      <NoticeProvider>
        <ImportView onImported={() => {}} />
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Elegir carpeta…" }));
    await act(async () => {});
    expect(shell.names().filter((n) => n !== "get_music_root")).toEqual(["plugin:dialog|open"]);
  });
});

describe("loudness of one track", () => {
  const cases = [
    { name: "never measured", t: {}, out: "Sin medir" },
    { name: "measured, no tags yet", t: { replaygain_lufs: -9.04 }, out: "-9.0 LUFS" },
    {
      name: "measured with gain and peak",
      t: { replaygain_lufs: -14, replaygain_track_gain_db: 2.5, replaygain_track_peak: 0.8912 },
      out: "-14.0 LUFS · ganancia +2.50 dB · pico 0.891",
    },
    { name: "measured silence", t: { loudness_absent: true }, out: "Sin sonoridad medible (silencio o menos de 0,4 s)" },
    {
      name: "measured too short for a loudness, with its peak",
      t: { loudness_absent: true, replaygain_track_peak: 0.776 },
      out: "Sin sonoridad medible (silencio o menos de 0,4 s) · pico 0.776",
    },
  ];
  for (const c of cases) it(c.name, () => expect(loudnessText(c.t)).toBe(c.out));

  it("the panel analyses the track and hands the measured track back", async () => {
    const measured: Track = { ...base, replaygain_lufs: -11.2, replaygain_track_gain_db: -6.8 };
    const shell = installFakeShell({
      get_playlists: () => [],
      get_track_audio_quality_cmd: () => null,
      get_track_identity_cmd: () => null,
      analyze_track_cmd: () => measured,
    });
    const got: (Track | null)[] = [];
    render(
      <NoticeProvider>
        <PlayerProvider>
          <TrackPanel track={base} onChanged={(t) => got.push(t)} />
        </PlayerProvider>
      </NoticeProvider>,
    );
    expect(screen.getByTestId("track-loudness").textContent).toBe("Sin medir");
    fireEvent.click(screen.getByRole("button", { name: "Analizar volumen" }));
    await act(async () => {});
    expect(shell.calls.find((c) => c.cmd === "analyze_track_cmd")?.args).toEqual({ trackId: "a" });
    expect(got).toEqual([measured]);
  });
});

describe("gains the file could not take", () => {
  const note = "solo en la biblioteca: el archivo es de solo lectura";

  it("the panel's notice and loudness say the gain is only in the library, and why", async () => {
    const measured: Track = { ...base, replaygain_lufs: -11.2, replaygain_track_gain_db: -6.8, replaygain_file_note: note };
    installFakeShell({
      get_playlists: () => [],
      get_track_audio_quality_cmd: () => null,
      get_track_identity_cmd: () => null,
      analyze_track_cmd: () => measured,
    });
    const { rerender } = render(
      <NoticeProvider>
        <PlayerProvider>
          <TrackPanel track={base} onChanged={() => {}} />
        </PlayerProvider>
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Analizar volumen" }));
    await act(async () => {});
    expect(screen.getByTestId("notice-area").textContent).toContain(note);
    rerender(
      <NoticeProvider>
        <PlayerProvider>
          <TrackPanel track={measured} onChanged={() => {}} />
        </PlayerProvider>
      </NoticeProvider>,
    );
    expect(screen.getByTestId("track-gain-note").textContent).toContain(note);
  });

  it("the library scan lists every file that kept its gains out, over all its batches", async () => {
    const batches = [
      { scanned: 40, analyzed: 40, skipped: 0, remaining: 1, onlyInLibrary: [`Uno: ${note}`] },
      { scanned: 1, analyzed: 1, skipped: 0, remaining: 0, onlyInLibrary: ["Dos: solo en la biblioteca: no hay espacio libre en el disco"] },
    ];
    installFakeShell({ get_library_health: () => Promise.reject("sin informe"), scan_library_loudness_cmd: () => batches.shift() });
    render(
      <NoticeProvider>
        <PlayerProvider>
          <HealthView onChanged={() => {}} onSelectTrack={() => {}} />
        </PlayerProvider>
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Analizar volumen" }));
    await act(async () => {});
    const lines = [...screen.getByTestId("loudness-only-in-library").querySelectorAll("li")].map((li) => li.textContent);
    expect(lines).toEqual([`Uno: ${note}`, "Dos: solo en la biblioteca: no hay espacio libre en el disco"]);
  });
});

describe("suspicious conversions", () => {
  it("examines the newest lossless files, lists the flagged ones with the reason and refreshes the library", async () => {
    const flagged: FlaggedTrack = { id: "f", title: "Falsa", artist: "Grupo", filePath: "/m/f.flac", format: "flac", reason: "Espectrograma / bitrate sugiere transcodificación lossy" };
    const shell = installFakeShell({ get_library_health: () => Promise.reject("sin informe"), scan_suspicious_audio_cmd: () => [flagged] });
    let changed = 0;
    render(
      <NoticeProvider>
        <PlayerProvider>
          <HealthView onChanged={() => changed++} onSelectTrack={() => {}} />
        </PlayerProvider>
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Buscar conversiones sospechosas" }));
    await act(async () => {});
    expect(shell.calls.find((c) => c.cmd === "scan_suspicious_audio_cmd")?.args).toEqual({ limit: SUSPICIOUS_SCAN_LIMIT });
    expect(screen.getByTestId("suspicious-scan").textContent).toBe("FalsaGrupoFLACEspectrograma / bitrate sugiere transcodificación lossy");
    expect(changed).toBe(1);
  });
});

describe("a private playlist while the vault is locked", () => {
  it("says so in the list's place, with no failure notice, and shows the tracks once the vault opens", async () => {
    const night: Playlist = { id: "p1", name: "Noche", track_ids: ["a"], created_at: "", cover_path: null, description: null, accent_color: null };
    const vault: VaultStatus = {
      pin_enabled: true,
      lock_on_startup: true,
      lock_on_minimize: false,
      auto_lock_minutes: 0,
      incognito_enabled: false,
      private_folder_paths: [],
      secure_folders: [],
      private_playlist_ids: ["p1"],
      encryption_enabled: false,
      unlocked: false,
    };
    const shell = installFakeShell({
      get_vault_status_cmd: () => ({ ...vault }),
      get_playlists: () => [night],
      get_playlist_tracks: () => (vault.unlocked ? [base] : Promise.reject("Vornix Vault bloqueado — playlist privada")),
    });
    render(
      <NoticeProvider>
        <PlayerProvider>
          <PlaylistsView onSelectTrack={() => {}} />
        </PlayerProvider>
      </NoticeProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: /Noche/ }));
    const refused = await screen.findByTestId("playlist-refused");
    expect(refused.textContent).toBe("Vornix Vault bloqueado — playlist privada. Desbloquea el Vault para ver sus pistas.");
    expect(screen.queryByText("No se pudo abrir la lista")).toBeNull();
    expect(screen.queryByTestId("playlist-tracks")).toBeNull();

    vault.unlocked = true;
    await act(async () => publishVaultStatus({ ...vault }));
    expect(await screen.findByText("Uno")).toBeTruthy();
    expect(screen.queryByTestId("playlist-refused")).toBeNull();
    expect(shell.calls.filter((c) => c.cmd === "get_playlist_tracks")).toHaveLength(2);
  });

  it("shows any other failure in the list's place too, never an endless wait", async () => {
    installFakeShell({
      get_vault_status_cmd: () => Promise.reject("sin vault"),
      get_playlists: () => [{ id: "p2", name: "Día", track_ids: [], created_at: "", cover_path: null, description: null, accent_color: null }],
      get_playlist_tracks: () => Promise.reject("playlist no encontrada"),
    });
    render(
      <NoticeProvider>
        <PlayerProvider>
          <PlaylistsView onSelectTrack={() => {}} />
        </PlayerProvider>
      </NoticeProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: /Día/ }));
    expect((await screen.findByTestId("playlist-refused")).textContent).toBe("playlist no encontrada");
    expect(await screen.findByText("No se pudo abrir la lista")).toBeTruthy();
  });
});

describe("music folder", () => {
  it("shows where imported music goes and moves it to the folder the dialog picked", async () => {
    const shell = installFakeShell({
      get_music_root: () => "/home/u/Música/Vornix",
      "plugin:dialog|open": () => "/media/disco/Música",
      set_music_root: (args) => (args as { newRoot: string }).newRoot,
    });
    render(
      <NoticeProvider>
        <ImportView onImported={() => {}} />
      </NoticeProvider>,
    );
    const field = screen.getByRole("textbox", { name: "Carpeta donde Vornix guarda la música" }) as HTMLInputElement;
    await act(async () => {});
    expect(field.value).toBe("/home/u/Música/Vornix");
    fireEvent.click(screen.getByRole("button", { name: "Elegir…" }));
    expect(await screen.findByText("Carpeta de música cambiada")).toBeTruthy();
    expect(shell.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({ options: { title: "Carpeta de música", directory: true } });
    expect(shell.calls.find((c) => c.cmd === "set_music_root")?.args).toEqual({ newRoot: "/media/disco/Música" });
    expect(field.value).toBe("/media/disco/Música");
  });

  it("keeps a typed folder trimmed, and a refusal leaves the folder as it was", async () => {
    const shell = installFakeShell({
      get_music_root: () => "/home/u/Música",
      set_music_root: () => {
        throw new Error("La carpeta no existe");
      },
    });
    render(
      <NoticeProvider>
        <ImportView onImported={() => {}} />
      </NoticeProvider>,
    );
    await act(async () => {});
    const field = screen.getByRole("textbox", { name: "Carpeta donde Vornix guarda la música" });
    fireEvent.change(field, { target: { value: "  /no/hay  " } });
    fireEvent.submit(screen.getByRole("form", { name: "Carpeta de música" }));
    expect((await screen.findByRole("alert")).textContent).toContain("La carpeta no existe");
    expect(shell.calls.find((c) => c.cmd === "set_music_root")?.args).toEqual({ newRoot: "/no/hay" });
  });
});

describe("harmonic neighbours in the panel", () => {
  it("shows the keys that mix with the track's, asks again for another key, and asks nothing for a track without one", async () => {
    const shell = installFakeShell({
      get_playlists: () => [],
      get_track_audio_quality_cmd: () => null,
      get_harmonic_neighbors_cmd: (args) => (args.key === "8A" ? ["8A", "7A", "9A", "8B"] : ["1B", "12B", "2B", "1A"]),
    });
    const panel = (t: Track) => (
      <NoticeProvider>
        <PlayerProvider>
          <TrackPanel track={t} onChanged={() => {}} />
        </PlayerProvider>
      </NoticeProvider>
    );
    const view = render(panel({ ...base, musical_key: "8A" }));
    expect((await screen.findByTestId("track-harmonic")).textContent).toBe(" · combina con 8A, 7A, 9A, 8B");
    expect(screen.getByTestId("track-key").textContent).toContain("8A");
    view.rerender(panel({ ...base, id: "b", musical_key: " B " }));
    await vi.waitFor(() => expect(screen.getByTestId("track-harmonic").textContent).toContain("1B, 12B"));
    view.rerender(panel({ ...base, id: "c", musical_key: null }));
    await act(async () => {});
    expect(screen.queryByTestId("track-key")).toBeNull();
    expect(shell.calls.filter((c) => c.cmd === "get_harmonic_neighbors_cmd").map((c) => c.args)).toEqual([{ key: "8A" }, { key: "B" }]);
  });
});
