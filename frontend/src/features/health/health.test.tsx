import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { PlayerController } from "../player/controller";
import { track } from "../player/testTracks";
import { enclosingRoot, nextRoots, shieldTone, type SentinelStatus } from "./api";
import { HealthPage } from "./HealthPage";
import { dropDeletedTrack, dropDeletedTracks } from "./wiring";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const status = (over: Partial<SentinelStatus> = {}): SentinelStatus => ({
  watcherActive: true,
  watchRoots: ["/music"],
  repairsLogged: false,
  shieldLevel: "yellow",
  missingFiles: 2,
  remappedFiles: 1,
  cacheFlushed: 0,
  integrityOk: true,
  criticalMessage: null,
  lastIdleCheckMs: 0,
  pendingDuplicates: 0,
  resolvedDuplicates: 0,
  pendingSemanticTags: 4,
  missingWatchRoots: [],
  ...over,
});

const engine = {
  system: { vornix_ram_mb: 120, vornix_cpu_percent: 1.5, system_ram_used_gb: 4, system_ram_total_gb: 16, cpu_usage_percent: 3 },
  ingest_pending: 0,
  ingest_running: 0,
  max_workers: 1,
  sqlite: { page_count: 1, freelist_count: 0, wal_mode: true, track_count: 20, ingest_active: 0 },
  party_running: false,
  party_latency_ms: null,
  db_query_latency_ms: 1,
};

describe("health page", () => {
  it("shows the shield and counts, follows live status and edits the watched folders", async () => {
    const sent: string[][] = [];
    const shell = installFakeShell({
      get_sentinel_status_cmd: () => status(),
      get_engine_health_cmd: () => engine,
      get_startup_integrity_cmd: () => ({ checked: true, healthy: true, problems: [] }),
      "plugin:dialog|open": () => "/extra",
      sentinel_set_watch_roots_cmd: (args) => {
        const roots = (args as { roots: string[] }).roots;
        sent.push(roots);
        return status({ watchRoots: roots });
      },
      run_semantic_backfill_cmd: () => ({ processed: 3, tagged: 2, pending: 1 }),
    });
    render(<NoticeProvider><HealthPage /></NoticeProvider>);
    const shield = await screen.findByTestId("health-shield");
    expect(shield.dataset.level).toBe("yellow");
    expect(screen.getByTestId("health-missing").textContent).toBe("2");
    expect(screen.getByTestId("health-tags-pending").textContent).toBe("4");

    act(() => shell.push("vornix-sentinel-health", status({ shieldLevel: "red", criticalMessage: "Integridad de biblioteca requiere revisión manual", integrityOk: false })));
    expect(screen.getByTestId("health-shield").dataset.level).toBe("red");
    expect(screen.getByRole("alert").textContent).toContain("revisión manual");

    await act(async () => fireEvent.click(screen.getByText("Añadir carpeta")));
    await waitFor(() => expect(sent).toEqual([["/music", "/extra"]]));
    expect(screen.getByTestId("health-roots").textContent).toContain("/extra");
    await act(async () => fireEvent.click(screen.getByLabelText("Dejar de vigilar /extra")));
    expect(sent[1]).toEqual(["/music"]);

    await act(async () => fireEvent.click(screen.getByText("Etiquetar ahora")));
    expect((await screen.findByTestId("health-backfill")).textContent).toBe("3 revisadas · 2 etiquetadas · 1 pendientes");

    act(() => shell.push("vornix-sentinel-repair", { database: "brain", action: "rebuilt", messageEs: "Cerebro reconstruido", messageEn: "Brain rebuilt" }));
    expect(screen.getByTestId("health-repairs").textContent).toBe("Cerebro reconstruido");
  });
});

describe("sentinel helpers", () => {
  it("shows what the check at start found, once it has run", async () => {
    let answers = 0;
    installFakeShell({
      get_sentinel_status_cmd: () => status(),
      get_engine_health_cmd: () => engine,
      get_startup_integrity_cmd: () =>
        ++answers === 1
          ? { checked: false, healthy: true, problems: [] }
          : { checked: true, healthy: false, problems: ["ffmpeg no encontrado", "base de datos: la verificación de integridad falló"] },
    });
    render(<NoticeProvider><HealthPage /></NoticeProvider>);
    const card = await screen.findByTestId("startup-check");
    expect(card.textContent).toContain("Comprobando");
    await waitFor(() => expect(screen.getByTestId("startup-check").textContent).toContain("ffmpeg no encontrado"), { timeout: 3000 });
    expect(screen.getByTestId("startup-check").textContent).toContain("la verificación de integridad falló");
  });

  it("says which watched folder is out of reach and which lies inside another, each still removable", async () => {
    const sent: string[][] = [];
    installFakeShell({
      get_sentinel_status_cmd: () =>
        status({ watchRoots: ["/music", "/media/disco/Música", "/music/Entrada"], missingWatchRoots: ["/media/disco/Música"] }),
      get_engine_health_cmd: () => engine,
      get_startup_integrity_cmd: () => ({ checked: true, healthy: true, problems: [] }),
      sentinel_set_watch_roots_cmd: (args) => {
        sent.push((args as { roots: string[] }).roots);
        return status({ watchRoots: ["/music", "/media/disco/Música"], missingWatchRoots: ["/media/disco/Música"] });
      },
    });
    render(<NoticeProvider><HealthPage /></NoticeProvider>);
    await screen.findByTestId("health-roots");
    const rows = screen.getAllByTestId("health-root");
    expect(rows.map((r) => r.dataset.missing ?? "")).toEqual(["", "true", ""]);
    expect(rows[1]?.textContent).toContain("No disponible");
    expect(rows[2]?.textContent).toContain("Dentro de /music");
    await act(async () => fireEvent.click(screen.getByLabelText("Dejar de vigilar /music/Entrada")));
    expect(sent).toEqual([["/music", "/media/disco/Música"]]);
    expect(screen.getAllByTestId("health-root")).toHaveLength(2);
  });

  it("maps shields to tones and edits root lists", () => {
    expect(enclosingRoot(["/m", "/m/a", "/mx"], "/m/a")).toBe("/m");
    expect(enclosingRoot(["/m", "/mx"], "/mx")).toBeNull();
    expect(enclosingRoot(["/", "/m"], "/m")).toBe("/");
    expect(["green", "yellow", "red", ""].map(shieldTone)).toEqual(["success", "warning", "danger", "neutral"]);
    expect(nextRoots(["/m"], { add: "/m" })).toEqual(["/m"]);
    expect(nextRoots(["/m", "/x"], { remove: "/x" })).toEqual(["/m"]);
  });

  it("drops a deleted track from the queue and moves on only when it is current", async () => {
    const cases = [
      { name: "current", current: "b", queue: ["a", "b", "c", "b"], nexts: 1, left: ["a", "c"] },
      { name: "queued only", current: "a", queue: ["a", "b", "c", "b"], nexts: 0, left: ["a", "c"] },
      { name: "elsewhere", current: "a", queue: ["a", "c"], nexts: 0, left: ["a", "c"] },
    ];
    for (const c of cases) {
      let queue = c.queue.map((id) => track(id));
      let current = track(c.current);
      let nexts = 0;
      const fake = {
        getSnapshot: () => ({ current, queue }),
        next: async () => {
          nexts++;
          current = track("c");
        },
        remove: (i: number) => {
          if (queue[i]?.id === current.id) return;
          queue = queue.filter((_, j) => j !== i);
        },
      } as unknown as PlayerController;
      await dropDeletedTrack(fake, "b");
      expect({ name: c.name, nexts, left: queue.map((t) => t.id) }).toEqual({ name: c.name, nexts: c.nexts, left: c.left });
    }
  });

  it("drops many deleted tracks in one pass and moves on past every one that plays", async () => {
    const cases = [
      { name: "current and the next gone", current: "a", queue: ["a", "b", "c", "d", "b"], gone: ["a", "b"], nexts: 2, left: ["c", "d"] },
      { name: "queued only", current: "c", queue: ["a", "b", "c"], gone: ["a", "b", "x"], nexts: 0, left: ["c"] },
      { name: "nothing after them", current: "c", queue: ["c"], gone: ["c"], nexts: 1, left: ["c"] },
    ];
    for (const c of cases) {
      let queue = c.queue.map((id) => track(id));
      let current = track(c.current);
      let nexts = 0;
      const fake = {
        getSnapshot: () => ({ current, queue }),
        next: async () => {
          nexts++;
          const at = queue.findIndex((t) => t.id === current.id);
          if (at + 1 < queue.length) current = queue[at + 1]!;
        },
        remove: (i: number) => {
          if (queue[i]?.id === current.id) return;
          queue = queue.filter((_, j) => j !== i);
        },
      } as unknown as PlayerController;
      await dropDeletedTracks(fake, c.gone);
      expect({ name: c.name, nexts, left: queue.map((t) => t.id) }).toEqual({ name: c.name, nexts: c.nexts, left: c.left });
    }
  });
});
