import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { ingestFrame, ingestJob } from "../../test/ingest";
import { installFakeShell } from "../../test/fakeShell";
import type { IngestJob } from "../ingest/api";
import { resetLiveIngest } from "../ingest/live";
import { DownloadsView } from "./DownloadsView";
import downloads from "./extension";
import { queueControls, resetUserNotices } from "./queue";

afterEach(() => {
  cleanup();
  resetLiveIngest();
  resetUserNotices();
  queueControls.reset();
  setShellClient(null);
});


/** A queue that behaves as the back-end's: cancel errors the job, retry puts it back in the queue. */
function backend() {
  const jobs: IngestJob[] = [
    ingestJob({ id: "a", status: "running", stage: "downloading", progress: 10, title: "Primera" }),
    ingestJob({ id: "b", status: "pending", title: "Segunda", retry_count: 1, next_retry_at: "2999-01-01 00:00:00" }),
    ingestJob({ id: "c", status: "complete", stage: "ready", progress: 100, title: "Hecha", track_id: "t1" }),
  ];
  const queue = { paused: false, maxWorkers: 1 };
  const shell = installFakeShell({
    get_ingest_jobs: () => jobs.map((j) => ({ ...j })),
    cancel_ingest_job_cmd: (a: CommandArgs) => {
      const j = jobs.find((x) => x.id === a["jobId"])!;
      Object.assign(j, { status: "error", stage: "error", error: "Ingesta cancelada por el usuario" });
      return null;
    },
    retry_ingest_job_cmd: (a: CommandArgs) => {
      const j = jobs.find((x) => x.id === a["jobId"])!;
      Object.assign(j, { status: "pending", stage: "verifying", error: null, retry_count: 0 });
      return null;
    },
    get_ingest_queue_state: () => ({ ...queue }),
    set_ingest_paused: (a: CommandArgs) => {
      queue.paused = a["paused"] as boolean;
      return null;
    },
    set_ingest_max_workers: (a: CommandArgs) => {
      queue.maxWorkers = a["maxWorkers"] as number;
      return null;
    },
  });
  return { shell, jobs, queue };
}

const renderView = () =>
  render(
    <NoticeProvider>
      <DownloadsView />
    </NoticeProvider>,
  );
const row = (id: string) => screen.getAllByTestId("download-row").find((r) => r.getAttribute("data-job-id") === id)!;

describe("downloads view", () => {
  it("lists the jobs with their state, moves a running bar live, cancels and retries", async () => {
    const { shell } = backend();
    renderView();
    await screen.findByTestId("downloads-table");
    expect(screen.getAllByTestId("download-row").map((r) => r.getAttribute("data-job-id"))).toEqual(["a", "b", "c"]);
    expect(within(row("b")).getByTestId("download-retry").textContent).toMatch(/^Reintento a las .* \(intento 2\)$/);
    expect(within(row("c")).getByTestId("download-complete").textContent).toBe("Añadida a tu biblioteca");
    expect(within(row("c")).queryByRole("button")).toBeNull();

    act(() => shell.push("vornix-bin", ingestFrame(3, 640, "a")));
    await waitFor(() => expect(within(row("a")).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("64"));
    // A frame for a job that is not running does not draw over its stored state.
    act(() => shell.push("vornix-bin", ingestFrame(3, 500, "b")));
    expect(within(row("b")).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");

    fireEvent.click(within(row("a")).getByRole("button", { name: "Cancelar Primera" }));
    await waitFor(() => expect(row("a").getAttribute("data-status")).toBe("error"));
    expect(within(row("a")).getByTestId("download-error").textContent).toBe("Ingesta cancelada por el usuario");
    expect(shell.calls.find((c) => c.cmd === "cancel_ingest_job_cmd")?.args).toEqual({ jobId: "a" });

    fireEvent.click(within(row("a")).getByRole("button", { name: "Reintentar Primera" }));
    await waitFor(() => expect(row("a").getAttribute("data-status")).toBe("pending"));
    expect(shell.calls.find((c) => c.cmd === "retry_ingest_job_cmd")?.args).toEqual({ jobId: "a" });
  });

  it("pauses and resumes the queue and sets the worker limit within its bounds", async () => {
    const { shell } = backend();
    renderView();
    await screen.findByTestId("downloads-table");
    const toggle = () => screen.getByRole("switch", { name: "Pausar la cola" }) as HTMLButtonElement;
    fireEvent.click(toggle());
    await screen.findByTestId("downloads-paused-note");
    // The note comes with the stored state, the switch back a moment later, once the save has ended: a user
    // cannot click it before, and neither does the test.
    await waitFor(() => expect(toggle().disabled).toBe(false));
    fireEvent.click(toggle());
    await waitFor(() => expect(screen.queryByTestId("downloads-paused-note")).toBeNull());
    expect(shell.calls.filter((c) => c.cmd === "set_ingest_paused").map((c) => c.args)).toEqual([{ paused: true }, { paused: false }]);

    const input = screen.getByTestId("downloads-workers");
    for (const bad of ["0", "9", "2.5", "dos"]) {
      fireEvent.change(input, { target: { value: bad } });
      fireEvent.click(screen.getByTestId("downloads-workers-save"));
      expect(screen.getByTestId("downloads-workers-error").textContent, bad).toBe("Escribe un número entre 1 y 8.");
    }
    fireEvent.change(input, { target: { value: "3" } });
    fireEvent.click(screen.getByTestId("downloads-workers-save"));
    await waitFor(() => expect(shell.names()).toContain("set_ingest_max_workers"));
    expect(shell.calls.filter((c) => c.cmd === "set_ingest_max_workers").map((c) => c.args)).toEqual([{ maxWorkers: 3 }]);
    expect(screen.queryByTestId("downloads-workers-error")).toBeNull();
  });

  it("shows the queue's pause and worker limit as the back-end holds them when the page opens", async () => {
    const { queue } = backend();
    Object.assign(queue, { paused: true, maxWorkers: 4 });
    renderView();
    await screen.findByTestId("downloads-paused-note");
    expect(screen.getByRole("switch", { name: "Pausar la cola" }).getAttribute("aria-checked")).toBe("true");
    expect((screen.getByTestId("downloads-workers") as HTMLInputElement).value).toBe("4");
  });

  it("keeps the back-end's notices even when they came before the view opened", async () => {
    const { shell } = backend();
    const Watcher = downloads.headerItems![0]!;
    render(
      <NoticeProvider>
        <Watcher />
      </NoticeProvider>,
    );
    act(() => shell.push("vornix-user-notice", { level: "warn", message: "Importación incompleta: disco lleno", source: "ingest" }));
    // Shown at once as a notice wherever the user is…
    expect(await screen.findByText("Importación incompleta: disco lleno")).toBeTruthy();
    cleanup();
    // …and listed in "Descargas" later.
    renderView();
    expect((await screen.findByTestId("downloads-notices")).textContent).toBe("Importación incompleta: disco lleno");
  });
});
