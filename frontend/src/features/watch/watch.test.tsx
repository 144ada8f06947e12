import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { PlaylistWatchScheduler, WatchedPlaylist } from "./api";
import { INVALID_URL, boundInterval, newWatchedPlaylist } from "./model";
import { WatchView } from "./WatchView";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

describe("scheduler interval", () => {
  it("stores whole minutes between 5 and 1440 and refuses what is not a number", () => {
    const cases: [string, number | null][] = [
      ["0", 5], ["4", 5], ["5", 5], ["30", 30], [" 15 ", 15], ["1440", 1440], ["1441", 1440], ["100000", 1440],
      ["-3", 5], ["4.6", 5], ["29.5", 30], ["", null], ["abc", null], ["1e3", null], ["15 min", null],
    ];
    for (const [typed, out] of cases) expect(boundInterval(typed), JSON.stringify(typed)).toBe(out);
  });
});

describe("new watched playlist", () => {
  it("makes a UUID and refuses a link the poll would refuse", () => {
    const p = newWatchedPlaylist(" Mix ", " https://www.youtube.com/playlist?list=PL1 ");
    expect(p).toMatchObject({ label: "Mix", url: "https://www.youtube.com/playlist?list=PL1", knownUrls: [], lastQueued: 0 });
    expect(typeof p === "object" && /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(p.id)).toBe(true);
    expect(newWatchedPlaylist("Mix", "ftp://x/y")).toBe(INVALID_URL);
    expect(newWatchedPlaylist("Mix", "https://x/a b")).toBe(INVALID_URL);
    expect(newWatchedPlaylist(" ", "https://x")).toBe("Escribe un nombre para la lista.");
  });
});

function backend() {
  let list: WatchedPlaylist[] = [
    { id: "w1", label: "Mix", url: "https://example.test/list?a=1", knownUrls: ["https://example.test/v/1"], lastPolledAt: "2026-12-01T10:00:00+00:00", lastQueued: 2, lastError: undefined },
    { id: "w2", label: "Rota", url: "ftp://example.test/x", knownUrls: [], lastQueued: 0, lastError: "URL inválida" },
  ];
  const scheduler: PlaylistWatchScheduler = { enabled: true, intervalMin: 15 };
  const shell = installFakeShell({
    get_watched_playlists_cmd: () => list.map((p) => ({ ...p })),
    set_watched_playlists_cmd: (a: CommandArgs) => {
      list = a["items"] as WatchedPlaylist[];
      return null;
    },
    get_playlist_watch_scheduler_cmd: () => ({ ...scheduler }),
    set_playlist_watch_scheduler_cmd: (a: CommandArgs) => {
      scheduler.enabled = a["enabled"] as boolean;
      scheduler.intervalMin = a["intervalMin"] as number;
      return null;
    },
    poll_watched_playlist_cmd: (a: CommandArgs) => {
      if (a["playlistId"] === "w2") throw "URL inválida";
      return { playlistId: "w1", newUrls: ["https://example.test/v/2", "https://example.test/v/3"], queued: 1 };
    },
    poll_all_watched_playlists_cmd: () => {
      scheduler.lastRunAt = "2026-12-17T12:00:00+00:00";
      return {
        playlists: [
          { playlistId: "w1", newUrls: [], queued: 0 },
          { playlistId: "w2", newUrls: [], queued: 0, error: "URL inválida" },
        ],
        totalQueued: 0,
      };
    },
  });
  return { shell, list: () => list, scheduler };
}

const renderView = () =>
  render(
    <NoticeProvider>
      <WatchView />
    </NoticeProvider>,
  );
const row = (label: string) => screen.getAllByTestId("watch-row").find((r) => within(r).getByTestId("watch-label").textContent === label)!;

describe("watched playlists view", () => {
  it("shows each playlist, polls one or all with the outcome, adds with a fresh id and removes after asking", async () => {
    const b = backend();
    renderView();
    await screen.findByTestId("watch-table");
    expect(within(row("Mix")).getByTestId("watch-queued").textContent).toBe("2");
    expect(within(row("Mix")).getByTestId("watch-last-error").textContent).toBe("—");
    expect(within(row("Rota")).getByTestId("watch-last-error").textContent).toBe("URL inválida");
    expect(within(row("Rota")).getByTestId("watch-last-poll").textContent).toBe("Nunca");

    await act(async () => fireEvent.click(within(row("Mix")).getByTestId("watch-poll")));
    expect((await within(row("Mix")).findByTestId("watch-outcome")).textContent).toBe("2 enlaces nuevos · 1 en cola");
    await act(async () => fireEvent.click(within(row("Rota")).getByTestId("watch-poll")));
    expect((await within(row("Rota")).findByTestId("watch-outcome")).textContent).toBe("URL inválida");

    await act(async () => fireEvent.click(screen.getByTestId("watch-poll-all")));
    expect((await screen.findByTestId("watch-summary")).textContent).toBe("2 listas comprobadas · 0 en cola · 1 con error");
    expect(within(row("Mix")).getByTestId("watch-outcome").textContent).toBe("Nada nuevo · 0 en cola");
    await waitFor(() => expect(screen.getByTestId("watch-scheduler-last-run").textContent).not.toContain("Nunca"));

    fireEvent.change(screen.getByTestId("watch-add-label"), { target: { value: "Nueva" } });
    fireEvent.change(screen.getByTestId("watch-add-url"), { target: { value: "notalink" } });
    await act(async () => fireEvent.click(screen.getByTestId("watch-add-submit")));
    expect(screen.getByTestId("watch-add-error").textContent).toBe(INVALID_URL);
    fireEvent.change(screen.getByTestId("watch-add-url"), { target: { value: "https://example.test/nueva" } });
    await act(async () => fireEvent.click(screen.getByTestId("watch-add-submit")));
    await waitFor(() => expect(screen.getAllByTestId("watch-row")).toHaveLength(3));
    const added = b.list()[2]!;
    expect(added).toMatchObject({ label: "Nueva", url: "https://example.test/nueva", knownUrls: [], lastQueued: 0 });
    expect(added.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(b.list()[0]?.knownUrls).toEqual(["https://example.test/v/1"]); // the others go back as they were

    fireEvent.click(within(row("Rota")).getByTestId("watch-remove"));
    const dialog = await screen.findByTestId("confirm-remove-watch");
    await act(async () => fireEvent.click(within(dialog).getByText("Quitar")));
    await waitFor(() => expect(screen.getAllByTestId("watch-row")).toHaveLength(2));
    expect(b.list().map((p) => p.id)).toEqual(["w1", added.id]);
  });

  it("saves the scheduler with the interval held to 5–1440 minutes", async () => {
    const b = backend();
    renderView();
    const interval = (await screen.findByTestId("watch-scheduler-interval")) as HTMLInputElement;
    expect(interval.value).toBe("15");
    const saves = () => b.shell.calls.filter((c) => c.cmd === "set_playlist_watch_scheduler_cmd").map((c) => c.args);

    fireEvent.change(interval, { target: { value: "3" } });
    await act(async () => fireEvent.click(screen.getByTestId("watch-scheduler-save")));
    await waitFor(() => expect(interval.value).toBe("5"));
    fireEvent.change(interval, { target: { value: "2000" } });
    await act(async () => fireEvent.click(screen.getByTestId("watch-scheduler-save")));
    await waitFor(() => expect(interval.value).toBe("1440"));
    await act(async () => fireEvent.click(screen.getByTestId("watch-scheduler-enabled")));
    await waitFor(() => expect(saves()).toHaveLength(3));
    fireEvent.change(interval, { target: { value: "" } });
    await act(async () => fireEvent.click(screen.getByTestId("watch-scheduler-save")));
    expect(screen.getByTestId("watch-scheduler-error").textContent).toBe("Escribe un número de minutos entre 5 y 1440.");
    expect(saves()).toEqual([
      { enabled: true, intervalMin: 5 },
      { enabled: true, intervalMin: 1440 },
      { enabled: false, intervalMin: 1440 },
    ]);
  });
});
