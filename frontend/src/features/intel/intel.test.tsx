import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setShellClient } from "../../shell/client";
import { NoticeProvider } from "../../shared/notices";
import { installFakeShell } from "../../test/fakeShell";
import type { AcousticRepair, AcousticScanReport, IntelReport } from "./api";
import { IntelView, archiveArgs, wholeNumber } from "./IntelView";
import { MetadataScan, worthAnotherBatch } from "./MetadataScan";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const report: IntelReport = {
  staleTracks: [
    { id: "s1", title: "Nunca oída", artist: "A", filePath: "/m/s1.mp3", lastPlayed: null, daysSincePlay: null },
    { id: "s2", title: "Vieja", artist: "B", filePath: "/m/s2.mp3", lastPlayed: "2024-01-01 10:00:00", daysSincePlay: 700 },
  ],
  lowQualityTracks: [{ id: "l1", title: "Ruidosa", artist: "C", filePath: "/m/l1.mp3", bitrate: 96, format: "mp3" }],
  suspiciousTracks: [
    { id: "x1", title: "Falsa", artist: "D", filePath: "/m/x1.flac", format: "flac", reason: "Conversión sospechosa (FLAC/WAV con corte HF)" },
  ],
  staleTotal: 41,
  lowQualityTotal: 1,
  suspiciousTotal: 1,
};

function intel() {
  let changed = 0;
  render(
    <NoticeProvider>
      <IntelView onChanged={() => changed++} />
    </NoticeProvider>,
  );
  return { changed: () => changed };
}

describe("typed numbers", () => {
  const cases = [
    { text: "365", out: 365 },
    { text: " 0 ", out: 0 },
    { text: "-1", out: null },
    { text: "2.5", out: null },
    { text: "", out: null },
    { text: "1e3", out: null },
  ];
  for (const c of cases) it(JSON.stringify(c.text), () => expect(wholeNumber(c.text)).toBe(c.out));
});

describe("archive arguments", () => {
  it("send the ticked tracks when there are some, else let the report's stale list decide; the folder is trimmed", () => {
    expect(archiveArgs("  /frío ", 400, 20, [])).toEqual({ coldPath: "/frío", staleDays: 400, limit: 20 });
    expect(archiveArgs("/frío", 400, 20, ["s2"])).toEqual({ coldPath: "/frío", staleDays: 400, limit: 20, trackIds: ["s2"] });
  });
});

describe("library report and cold storage", () => {
  it("analyses with the typed bounds and shows the totals and the three lists", async () => {
    const shell = installFakeShell({ analyze_library_intel_cmd: () => report });
    intel();
    fireEvent.change(screen.getByRole("textbox", { name: "Días sin escuchar" }), { target: { value: "400" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Pistas por lista" }), { target: { value: "20" } });
    fireEvent.click(screen.getByRole("button", { name: "Analizar" }));
    await act(async () => {});
    expect(shell.calls.find((c) => c.cmd === "analyze_library_intel_cmd")?.args).toEqual({ staleDays: 400, limit: 20 });
    expect(screen.getByTestId("intel-totals").textContent).toBe("41 sin escuchar · 1 de baja calidad · 1 sospechosa");
    const stale = within(screen.getByTestId("intel-stale")).getAllByRole("row").slice(1);
    expect(stale.map((r) => r.textContent)).toEqual(["Nunca oídaANunca", "ViejaBhace 700 días"]);
    expect(screen.getByTestId("intel-low").textContent).toBe("RuidosaCMP3 · 96 kbps");
    expect(screen.getByTestId("intel-suspicious").textContent).toContain("Conversión sospechosa (FLAC/WAV con corte HF)");
  });

  it("refuses bounds the back-end would refuse, without asking it", async () => {
    const shell = installFakeShell({ analyze_library_intel_cmd: () => report });
    intel();
    fireEvent.change(screen.getByRole("textbox", { name: "Días sin escuchar" }), { target: { value: "-3" } });
    fireEvent.click(screen.getByRole("button", { name: "Analizar" }));
    await act(async () => {});
    expect(shell.names()).toEqual([]);
    expect(screen.getByTestId("notice-area").textContent).toContain("números enteros");
  });

  it("archives the ticked track after asking, shows each failure line and reads the report again", async () => {
    const shell = installFakeShell({
      analyze_library_intel_cmd: () => report,
      archive_stale_tracks_cmd: () => ({ archived: 0, skipped: 1, errors: ["B — Vieja: Ya existe un archivo en destino: /frío/B/x.mp3"] }),
      "plugin:dialog|open": () => "/frío",
    });
    const view = intel();
    fireEvent.click(screen.getByRole("button", { name: "Analizar" }));
    await screen.findByTestId("intel-stale");
    const archive = () => screen.getByRole("button", { name: /^Archivar/ }) as HTMLButtonElement;
    expect(archive().disabled).toBe(true); // no folder yet
    // The folder comes from the folder dialog only: there is no field to type one.
    expect(screen.queryByRole("textbox", { name: "Carpeta de cold storage" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Elegir carpeta…" }));
    await act(async () => {});
    expect(shell.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toEqual({ options: { title: "Carpeta de cold storage", directory: true } });
    expect(screen.getByTestId("cold-path").textContent).toBe("/frío");
    fireEvent.click(screen.getByRole("checkbox", { name: "Elegir Vieja" }));
    expect(archive().textContent).toBe("Archivar 1 elegidas");
    fireEvent.click(archive());
    const confirm = screen.getByTestId("confirm-archive");
    expect(confirm.textContent).toContain("1 archivo se moverá a /frío.");
    expect(shell.names()).not.toContain("archive_stale_tracks_cmd");
    fireEvent.click(within(confirm).getByRole("button", { name: "Archivar" }));
    await act(async () => {});
    expect(shell.calls.find((c) => c.cmd === "archive_stale_tracks_cmd")?.args).toEqual({
      coldPath: "/frío",
      staleDays: 365,
      limit: 50,
      trackIds: ["s2"],
    });
    expect(screen.getByTestId("archive-result").textContent).toBe("0 archivadas · 1 omitidaB — Vieja: Ya existe un archivo en destino: /frío/B/x.mp3");
    expect(shell.calls.filter((c) => c.cmd === "analyze_library_intel_cmd")).toHaveLength(2);
    expect(view.changed()).toBe(1);
  });
});

function repair(id: string): AcousticRepair {
  return { track_id: id, old_title: `Track ${id}`, new_title: `Real ${id}`, new_artist: "Artista", new_album: "", fingerprint: "cp:1" };
}

describe("tag repair by fingerprint", () => {
  const decisions = [
    { name: "a full batch with repairs", r: { scanned: 12, matched: 2, repairs: [] }, out: true },
    { name: "a full batch without repairs would meet the same tracks again", r: { scanned: 12, matched: 0, repairs: [] }, out: false },
    { name: "a short batch reached the end", r: { scanned: 5, matched: 5, repairs: [] }, out: false },
  ];
  for (const c of decisions) it(c.name, () => expect(worthAnotherBatch(c.r)).toBe(c.out));

  it("goes batch by batch until nothing more can change, listing every repair", async () => {
    const batches: AcousticScanReport[] = [
      { scanned: 12, matched: 2, repairs: [repair("1"), repair("2")] },
      { scanned: 12, matched: 1, repairs: [repair("3")] },
      { scanned: 12, matched: 0, repairs: [] },
      { scanned: 12, matched: 9, repairs: [] }, // never reached
    ];
    const shell = installFakeShell({ scan_acoustic_metadata_cmd: () => batches.shift() });
    let changed = 0;
    render(
      <NoticeProvider>
        <MetadataScan onChanged={() => changed++} />
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Revisar hasta terminar" }));
    await act(async () => {});
    expect(shell.calls.map((c) => c.args)).toEqual([{ limit: 12 }, { limit: 12 }, { limit: 12 }]);
    expect(screen.getByTestId("metadata-scan").firstElementChild?.textContent).toBe("3 lotes · 36 revisadas · 3 reparadas");
    const rows = within(screen.getByTestId("metadata-repairs")).getAllByRole("row").slice(1);
    expect(rows.map((r) => r.textContent)).toEqual(["Track 1Real 1Artista", "Track 2Real 2Artista", "Track 3Real 3Artista"]);
    expect(changed).toBe(2);
  });

  it("batch after batch adds up and says when more may be left; a failure keeps what was shown", async () => {
    const answers: (() => unknown)[] = [
      () => ({ scanned: 12, matched: 1, repairs: [repair("1")] }),
      () => ({ scanned: 12, matched: 1, repairs: [repair("2")] }),
      () => Promise.reject("año inválido (usa 1900–2100)"),
    ];
    installFakeShell({ scan_acoustic_metadata_cmd: () => answers.shift()!() });
    render(
      <NoticeProvider>
        <MetadataScan onChanged={() => {}} />
      </NoticeProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Revisar un lote" }));
    await act(async () => {});
    expect(screen.getByTestId("metadata-scan").firstElementChild?.textContent).toBe("1 lote · 12 revisadas · 1 reparada · puede quedar más");
    fireEvent.click(screen.getByRole("button", { name: "Siguiente lote" }));
    await act(async () => {});
    expect(screen.getByTestId("metadata-scan").firstElementChild?.textContent).toBe("2 lotes · 24 revisadas · 2 reparadas · puede quedar más");
    fireEvent.click(screen.getByRole("button", { name: "Siguiente lote" }));
    await act(async () => {});
    expect(screen.getByTestId("notice-area").textContent).toContain("año inválido (usa 1900–2100)");
    // Repairs written before the failure stay listed.
    expect(within(screen.getByTestId("metadata-repairs")).getAllByRole("row")).toHaveLength(3);
  });
});
