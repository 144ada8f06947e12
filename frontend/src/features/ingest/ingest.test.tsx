import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NavigationContext } from "../../shared/navigation";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { ingestFrame, ingestJob } from "../../test/ingest";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import type { LinkPreflightResult } from "./api";
import { AddLinkView } from "./AddLinkView";
import { IngestSettings } from "./IngestSettings";
import { LiveIngest, resetLiveIngest } from "./live";
import { orderJobs, retryText, tidyRules } from "./model";

afterEach(() => {
  cleanup();
  resetLiveIngest();
  setShellClient(null);
});


describe("live progress", () => {
  it("merges JSON reports and frames; the newest wins, a frame of the same stage keeps the message", () => {
    const live = new LiveIngest();
    live.report({ job_id: "j1", stage: "downloading", progress: 37.5, message: "Descargando audio…", speed_bps: 2048, eta_secs: 12, title: "Canción" });
    expect(live.get("j1")).toMatchObject({ stage: "downloading", progress: 0.375, message: "Descargando audio…", speedBps: 2048, title: "Canción" });
    live.frame({ jobId: "j1", stage: "downloading", progress: 0.5 });
    expect(live.get("j1")).toMatchObject({ stage: "downloading", progress: 0.5, message: "Descargando audio…", title: "Canción" });
    live.frame({ jobId: "j1", stage: "transcoding", progress: 0.1 });
    expect(live.get("j1")).toEqual({ stage: "transcoding", progress: 0.1, message: undefined, speedBps: undefined, etaSecs: undefined, title: "Canción" });
    // Out-of-range values are held to the bar's ends; an unknown stage is ignored.
    live.report({ job_id: "j1", stage: "tagging", progress: 250, message: null });
    expect(live.get("j1")?.progress).toBe(1);
    live.report({ job_id: "j1", stage: "bogus" as never, progress: 0.2, message: null });
    expect(live.get("j1")?.stage).toBe("tagging");
  });

  it("follows a job id longer than a frame carries by its first 64 bytes", () => {
    const live = new LiveIngest();
    const long = "x".repeat(70);
    live.frame({ jobId: "x".repeat(64), stage: "downloading", progress: 0.3 });
    expect(live.get(long)?.progress).toBe(0.3);
  });

  it("shows a stored row for a job that does not run, the live report for one that runs", () => {
    const live = new LiveIngest();
    live.frame({ jobId: "j1", stage: "downloading", progress: 0.8 });
    expect(live.view(ingestJob({ status: "running", stage: "downloading", progress: 10 })).progress).toBe(0.8);
    expect(live.view(ingestJob({ status: "error", stage: "error", progress: 10 }))).toEqual({ stage: "error", progress: 0.1 });
  });
});

describe("ingest helpers", () => {
  it("orders the queue: running, waiting, failed, finished, each in the back-end's order", () => {
    const list = [
      ingestJob({ id: "c", status: "complete" }),
      ingestJob({ id: "p1", status: "pending" }),
      ingestJob({ id: "e", status: "error" }),
      ingestJob({ id: "r", status: "running" }),
      ingestJob({ id: "p2", status: "pending" }),
    ];
    expect(orderJobs(list).map((j) => j.id)).toEqual(["r", "p1", "p2", "e", "c"]);
  });

  it("says when a retry comes, from either stored time form", () => {
    const now = new Date("2026-12-17T12:00:00Z");
    const cases: [string | undefined, string | null][] = [
      [undefined, null],
      ["no es una fecha", null],
      ["2026-12-17 12:00:30", "Reintento en 30 s"],
      ["2026-12-17T12:04:00+00:00", "Reintento en 4 min"],
      ["2026-12-17 11:59:00", "Reintento en breve"],
    ];
    for (const [at, want] of cases) expect(retryText(at, now), String(at)).toBe(want);
  });

  it("trims rules before they are stored and names a nameless one by its text", () => {
    const [r] = tidyRules([
      { id: "1", name: " ", urlContains: " soundcloud.com ", ingestQuality: "", normalizeOnIngest: false, analyzeOnIngest: null, eqPreset: "  " },
    ]);
    expect(r).toEqual({ id: "1", name: "soundcloud.com", urlContains: "soundcloud.com", ingestQuality: null, normalizeOnIngest: false, analyzeOnIngest: null, eqPreset: null });
  });
});

const THUMB = "data:image/png;base64,iVBORw0KGgo=";
const preflight = (over: Partial<LinkPreflightResult> = {}): LinkPreflightResult => ({
  url: "https://example.test/v/1",
  ok: true,
  platform: "generic",
  normalized_url: "https://example.test/v/1",
  title: "Marea alta",
  artist: "Lúa Norte",
  thumbnail_url: THUMB,
  duration_secs: 245,
  is_playlist: false,
  entry_count: 1,
  estimated_hours: null,
  warnings: [],
  error: null,
  from_cache: false,
  ...over,
});

function renderAdd(handlers: FakeHandlers) {
  const shell = installFakeShell(handlers);
  const visited: string[] = [];
  render(
    <NoticeProvider>
      <NavigationContext.Provider value={{ routes: [], current: "anadir-enlace", navigate: (id) => visited.push(id) }}>
        <AddLinkView />
      </NavigationContext.Provider>
    </NoticeProvider>,
  );
  const paste = (url: string) => {
    fireEvent.change(screen.getByRole("textbox", { name: "Enlace" }), { target: { value: url } });
    fireEvent.click(screen.getByRole("button", { name: "Comprobar" }));
  };
  return { shell, paste, visited };
}

describe("add a link", () => {
  it("refuses a link that is no http(s) address without asking the back-end", async () => {
    const { shell, paste } = renderAdd({});
    paste("ftp://example.test/a");
    expect((await screen.findByTestId("ingest-check-error")).textContent).toBe("URL inválida");
    expect(shell.calls).toEqual([]);
  });

  it("says a link is already in the library or the queue and runs no preflight", async () => {
    for (const state of ["library", "queued"] as const) {
      const { shell, paste } = renderAdd({ lookup_ingest_url_cmd: () => ({ state, trackId: "t1", jobId: "j9" }) });
      paste("  https://example.test/v/1 ");
      const known = await screen.findByTestId("ingest-known");
      expect(known.getAttribute("data-state")).toBe(state);
      expect(known.textContent).toContain(state === "library" ? "ya está en tu biblioteca" : "ya está en la cola");
      expect(shell.calls).toEqual([{ cmd: "lookup_ingest_url_cmd", args: { url: "https://example.test/v/1" } }]);
      cleanup();
    }
  });

  it("shows the preflight card, starts with the chosen options and follows the job to the library", async () => {
    let row = ingestJob({ id: "job-7", url: "https://example.test/v/1" });
    const { shell, paste, visited } = renderAdd({
      lookup_ingest_url_cmd: () => ({ state: "none" }),
      check_link_metadata_cmd: () => preflight({ warnings: ["Duración larga"] }),
      start_ingest: () => row,
      get_ingest_jobs: () => [row],
      get_track: (a: CommandArgs) => ({ id: a["id"], title: "Marea alta" }),
    });
    paste("https://example.test/v/1");
    const card = await screen.findByTestId("preflight-card");
    expect(within(card).getByRole("img", { name: "Miniatura de Marea alta" }).getAttribute("src")).toBe(THUMB);
    expect(within(card).getByTestId("preflight-artist").textContent).toBe("Lúa Norte");
    expect(within(card).getByTestId("preflight-duration").textContent).toBe("4:05");
    expect(within(card).getByTestId("preflight-platform").textContent).toContain("Web");
    expect(screen.getByTestId("preflight-warnings").textContent).toBe("Duración larga");

    fireEvent.click(screen.getByTestId("ingest-quality-flac"));
    fireEvent.click(screen.getByTestId("ingest-normalize"));
    fireEvent.click(screen.getByTestId("ingest-start"));
    await screen.findByTestId("ingest-follow");
    expect(shell.calls.find((c) => c.cmd === "start_ingest")?.args).toEqual({ url: "https://example.test/v/1", quality: "flac", normalize: false, analyze: true });
    expect(screen.queryByTestId("preflight-card")).toBeNull();

    act(() => shell.push("vornix-bin", ingestFrame(3, 420, "job-7")));
    const bar = await screen.findByRole("progressbar", { name: "Progreso" });
    expect(bar.getAttribute("aria-valuenow")).toBe("42");
    expect(screen.getByTestId("ingest-stage").textContent).toBe("Descargando");
    // Another job's frame does not move this bar.
    act(() => shell.push("vornix-bin", ingestFrame(4, 900, "job-8")));
    expect(bar.getAttribute("aria-valuenow")).toBe("42");

    row = { ...row, status: "complete", stage: "ready", progress: 100, track_id: "t1" };
    act(() => shell.push("ingest-progress", { job_id: "job-7", stage: "ready", progress: 100, message: "Añadida a tu biblioteca" }));
    expect((await screen.findByTestId("ingest-done")).textContent).toContain("Añadida a tu biblioteca");
    fireEvent.click(screen.getByTestId("ingest-open-track"));
    await waitFor(() => expect(visited).toEqual(["biblioteca"]));
    expect(shell.calls.find((c) => c.cmd === "get_track")?.args).toEqual({ id: "t1" });
  });

  it("shows a refusal without the start button, and a failed job's error", async () => {
    const { paste } = renderAdd({
      lookup_ingest_url_cmd: () => ({ state: "none" }),
      check_link_metadata_cmd: () => preflight({ ok: false, error: "La playlist supera el límite de 100 pistas", is_playlist: true, entry_count: 140, estimated_hours: 9.5 }),
    });
    paste("https://example.test/list");
    expect((await screen.findByTestId("preflight-refusal")).textContent).toBe("La playlist supera el límite de 100 pistas");
    expect(screen.getByTestId("preflight-entries").textContent).toBe("140 pistas · unas 9,5 h");
    expect(screen.queryByTestId("ingest-start")).toBeNull();
    cleanup();

    let row = ingestJob({ id: "job-9" });
    const second = renderAdd({
      lookup_ingest_url_cmd: () => ({ state: "none" }),
      check_link_metadata_cmd: () => preflight(),
      start_ingest: () => row,
      get_ingest_jobs: () => [row],
    });
    second.paste("https://example.test/v/1");
    fireEvent.click(await screen.findByTestId("ingest-start"));
    await screen.findByTestId("ingest-follow");
    row = { ...row, status: "error", stage: "error", error: "yt-dlp falló: HTTP Error 404" };
    act(() => second.shell.push("ingest-progress", { job_id: "job-9", stage: "error", progress: 0, message: "Error" }));
    expect((await screen.findByTestId("ingest-failed")).textContent).toBe("yt-dlp falló: HTTP Error 404");
  });
});

describe("ingest settings", () => {
  it("adds, edits and removes rules and stores them tidied", async () => {
    let stored = [{ id: "r1", name: "SoundCloud", urlContains: "soundcloud.com", ingestQuality: "max", normalizeOnIngest: null, analyzeOnIngest: false, eqPreset: null }];
    const shell = installFakeShell({
      get_ingest_rules_cmd: () => stored,
      set_ingest_rules_cmd: (a: CommandArgs) => {
        stored = (a["rules"] as typeof stored).filter((r) => r.urlContains.trim() !== "");
        return null;
      },
      get_post_ingest_script_cmd: () => null,
    });
    render(
      <NoticeProvider>
        <IngestSettings />
      </NoticeProvider>,
    );
    await screen.findAllByTestId("ingest-rule");
    fireEvent.click(screen.getByTestId("ingest-rule-add"));
    const rows = screen.getAllByTestId("ingest-rule");
    expect(rows).toHaveLength(2);
    fireEvent.change(within(rows[1]!).getByRole("textbox", { name: "Texto del enlace" }), { target: { value: " bandcamp.com " } });
    fireEvent.change(within(rows[1]!).getByRole("combobox", { name: "Calidad de la regla" }), { target: { value: "flac" } });
    fireEvent.change(within(rows[1]!).getByRole("combobox", { name: "Normalizar con la regla" }), { target: { value: "false" } });
    fireEvent.click(within(rows[0]!).getByRole("button", { name: "Quitar la regla SoundCloud" }));
    fireEvent.click(screen.getByTestId("ingest-rules-save"));
    await waitFor(() => expect(shell.names()).toContain("set_ingest_rules_cmd"));
    const sent = shell.calls.find((c) => c.cmd === "set_ingest_rules_cmd")!.args["rules"] as typeof stored;
    expect(sent).toEqual([
      { id: expect.any(String), name: "bandcamp.com", urlContains: "bandcamp.com", ingestQuality: "flac", normalizeOnIngest: false, analyzeOnIngest: null, eqPreset: null },
    ]);
  });

  it("takes the post-download program from the open dialog only", async () => {
    const shell = installFakeShell({
      get_ingest_rules_cmd: () => [],
      get_post_ingest_script_cmd: () => null,
      "plugin:dialog|open": () => "/home/u/bin/etiquetar",
      set_post_ingest_script_cmd: () => null,
    });
    render(
      <NoticeProvider>
        <IngestSettings />
      </NoticeProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("ingest-script").textContent).toBe("Ningún programa elegido"));
    expect(screen.queryByRole("textbox", { name: "Programa" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Elegir programa…" }));
    await waitFor(() => expect(screen.getByTestId("ingest-script").textContent).toBe("/home/u/bin/etiquetar"));
    expect(shell.calls.find((c) => c.cmd === "set_post_ingest_script_cmd")?.args).toEqual({ script: "/home/u/bin/etiquetar" });
  });

  it("refuses a discoveries file that is not a pack before sending it, imports one that is, and checks the tools", async () => {
    const shell = installFakeShell({
      get_ingest_rules_cmd: () => [],
      get_post_ingest_script_cmd: () => "/usr/local/bin/etiquetar",
      import_discoveries_cmd: () => ({ queued: 1, skipped: 0 }),
      verify_runtime_integrity_cmd: () => ({ healthy: false, problems: ["yt-dlp no encontrado"] }),
    });
    render(
      <NoticeProvider>
        <IngestSettings />
      </NoticeProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("ingest-script").textContent).toBe("/usr/local/bin/etiquetar"));
    const input = screen.getByTestId("discoveries-file");
    const cases: [string, string][] = [
      ["{no", "El archivo no es JSON válido."],
      ['{"version":2,"entries":[]}', "El archivo no es una lista de descubrimientos de Vornix."],
    ];
    for (const [text, want] of cases) {
      fireEvent.change(input, { target: { files: [new File([text], "d.json", { type: "application/json" })] } });
      await waitFor(() => expect(screen.getByTestId("discoveries-outcome").textContent).toBe(want));
    }
    expect(shell.names()).not.toContain("import_discoveries_cmd");

    const pack = { version: 1, exportedAt: "2026-12-17T10:00:00+00:00", entries: [{ title: "Orilla", artist: "Lúa Norte", sourceUrl: "https://example.test/o", ingestedAt: "2026-12-01T10:00:00+00:00" }] };
    fireEvent.change(input, { target: { files: [new File([JSON.stringify(pack)], "d.json", { type: "application/json" })] } });
    await waitFor(() => expect(screen.getByTestId("discoveries-outcome").textContent).toBe("1 en cola · 0 ya estaban"));
    expect(shell.calls.find((c) => c.cmd === "import_discoveries_cmd")?.args).toEqual({ pack });

    fireEvent.click(screen.getByTestId("ingest-tools-check"));
    const report = await screen.findByTestId("ingest-tools-report");
    expect(report.getAttribute("data-healthy")).toBe("false");
    expect(within(report).getByRole("list").textContent).toBe("yt-dlp no encontrado");
  });
});
