import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { PARTY_CLIENTS_EVENT, PARTY_STATUS_EVENT, partyJoinLink, timeLeft } from "./api";
import { PartyView } from "./PartyView";
import type { Track } from "../library/api";
import type { PlayerSnapshot } from "../player/controller";
import { partySnapshot, publicationKey, runPartyCommand, type PartyCommand, type PublishedSnapshot, type RemotePlayer } from "./remote";

afterEach(() => {
  cleanup();
  setShellClient(null);
  vi.restoreAllMocks();
});

describe("party helpers", () => {
  it("puts the token in the join link escaped and counts time as m:ss", () => {
    expect(partyJoinLink("http://192.168.1.2:28765", "a.b+c")).toBe("http://192.168.1.2:28765/?token=a.b%2Bc");
    const cases: [number, string][] = [[900, "15:00"], [61, "1:01"], [0, "0:00"], [-3, "0:00"], [9.7, "0:09"]];
    for (const [secs, text] of cases) expect(timeLeft(secs)).toBe(text);
  });
});

function backend(running: { value: boolean }, configured = { value: false }) {
  const info = () => ({ running: running.value, port: 28765, url: running.value ? "http://127.0.0.1:28765" : null, ws_port: 28767, ws_url: null });
  let pin = "123456";
  let token = "tok-1";
  return installFakeShell({
    get_party_info: info,
    start_party_server: () => ({ ...info(), running: false }),
    stop_party_server: () => null,
    get_party_token_cmd: () => token,
    regenerate_party_token_cmd: () => ((token = "tok-2"), (pin = "654321"), token),
    get_party_pin_status_cmd: () => ({ pin, expires_in: 125 }),
    regenerate_party_pairing_pin_cmd: () => ((pin = "111222"), pin),
    get_party_password_cmd: () => ({ configured: configured.value }),
    set_party_password_cmd: (a) => ((configured.value = a["password"] != null), null),
  });
}

describe("party page", () => {
  it("follows the worker's phases and shows the address, QR and PIN once ready", async () => {
    const running = { value: false };
    const shell = backend(running);
    render(<NoticeProvider><PartyView /></NoticeProvider>);
    await act(async () => fireEvent.click(await screen.findByTestId("party-start")));
    expect(shell.names()).toContain("start_party_server");
    act(() => shell.push(PARTY_STATUS_EVENT, { phase: "starting", running: false, url: null, wsUrl: null, message: null }));
    expect(screen.getByTestId("party-phase").dataset["phase"]).toBe("starting");
    running.value = true;
    act(() => shell.push(PARTY_STATUS_EVENT, { phase: "ready", running: true, url: "http://127.0.0.1:28765", wsUrl: "ws://127.0.0.1:28767", message: null }));
    expect((await screen.findByTestId("party-qr")).dataset["link"]).toBe("http://127.0.0.1:28765/?token=tok-1");
    expect(screen.getByTestId("party-pin").textContent).toBe("123456");
    expect(screen.getByTestId("party-pin-left").textContent).toContain("2:05");
    act(() => shell.push(PARTY_CLIENTS_EVENT, { connected_count: 3 }));
    expect(screen.getByText("3 conectados")).toBeTruthy();

    await act(async () => fireEvent.click(screen.getByTestId("party-pin-renew")));
    await waitFor(() => expect(screen.getByTestId("party-pin").textContent).toBe("111222"));

    vi.spyOn(window, "confirm").mockReturnValue(true);
    await act(async () => fireEvent.click(screen.getByTestId("party-revoke")));
    await waitFor(() => expect(screen.getByTestId("party-qr").dataset["link"]).toBe("http://127.0.0.1:28765/?token=tok-2"));

    act(() => shell.push(PARTY_STATUS_EVENT, { phase: "error", running: false, url: null, wsUrl: null, message: "party_http_not_ready" }));
    expect(screen.getByTestId("party-error").textContent).toBe("party_http_not_ready");
    expect(screen.queryByTestId("party-qr")).toBeNull();
  });

  it("sets and clears the password without keeping it on the page", async () => {
    const configured = { value: false };
    const shell = backend({ value: false }, configured);
    render(<NoticeProvider><PartyView /></NoticeProvider>);
    const input = (await screen.findByTestId("party-password")) as HTMLInputElement;
    fireEvent.change(input, { target: { value: " clave " } });
    await act(async () => fireEvent.click(screen.getByTestId("party-password-save")));
    expect(shell.calls.find((c) => c.cmd === "set_party_password_cmd")?.args).toEqual({ password: " clave " });
    await waitFor(() => expect(screen.getByTestId("party-password-state").textContent).toContain("Hay una contraseña"));
    expect(input.value).toBe("");
    await act(async () => fireEvent.click(screen.getByTestId("party-password-clear")));
    expect(shell.calls.filter((c) => c.cmd === "set_party_password_cmd").at(-1)?.args).toEqual({ password: null });
  });
});

function track(id: string, extra: Partial<Track> = {}): Track {
  return { id, title: `T ${id}`, artist: null, album: null, year: null, genre: null, duration_secs: 100, file_path: `/m/${id}.flac`, cover_path: null, bitrate: null, format: null, created_at: "", ...extra };
}

function snapshotOf(queue: Track[], index: number): PlayerSnapshot {
  return {
    current: queue[index] ?? null, queue, index, contextType: null, playing: true, positionSecs: 12.3, durationSecs: 100, positionTakenAt: 0,
    volume: 0.5, muted: false, shuffle: false, repeat: "off", route: null, crossfading: false, error: null, notice: null, heldBack: null, stopped: false,
  };
}

describe("party remote", () => {
  it("publishes the queue from the current entry, 48 at most, and only when a guest would notice", () => {
    const queue = Array.from({ length: 60 }, (_, i) => track(`q${i}`, i === 3 ? { artist: "Ana", cover_path: "/c.jpg" } : {}));
    const p = partySnapshot(snapshotOf(queue, 3), 12.3);
    expect(p.queue).toHaveLength(48);
    expect(p.queue[0]).toEqual({ track_id: "q3", title: "T q3", artist: "Ana", duration_secs: 100, is_current: true });
    expect(p.queue[1]?.is_current).toBe(false);
    expect(p).toMatchObject({ track_id: "q3", track_artist: "Ana", cover_path: "/c.jpg", is_playing: true, volume: 0.5, repeat_mode: "off" });
    const base = publicationKey(p);
    const cases: [string, PublishedSnapshot, boolean][] = [
      ["a tenth of a second", { ...p, position_secs: 12.31 }, false],
      ["a quarter second", { ...p, position_secs: 12.55 }, true],
      ["a hundredth of volume", { ...p, volume: 0.51 }, true],
      ["shuffle", { ...p, shuffle: true }, true],
      ["queue", { ...p, queue: p.queue.slice(1) }, true],
    ];
    for (const [what, changed, differs] of cases) expect(publicationKey(changed) !== base, what).toBe(differs);
    expect(partySnapshot(snapshotOf([], -1), 0)).not.toHaveProperty("track_id");
  });

  it("carries out the guests' commands on the player", async () => {
    const queue = [track("a"), track("b"), track("c")];
    const done: string[] = [];
    const remote: RemotePlayer = {
      snapshot: () => snapshotOf(queue, 1),
      togglePlay: async () => void done.push("toggle"),
      next: async () => void done.push("next"),
      previous: async () => void done.push("previous"),
      seek: async (s) => void done.push(`seek ${s}`),
      setVolume: (v) => void done.push(`volume ${v}`),
      jump: async (i) => void done.push(`jump ${i}`),
      playNext: (t) => void done.push(`playNext ${t.id}`),
      lookup: async (id) => (id === "z" ? track("z") : null),
      toggleFavorite: async () => void done.push("favorite"),
    };
    const cases: [PartyCommand, string[]][] = [
      [{ action: "toggle_play" }, ["toggle"]],
      [{ action: "seek", value: -4 }, ["seek 0"]],
      [{ action: "set_volume", value: 3 }, ["volume 1"]],
      [{ action: "set_volume" }, []],
      [{ action: "play_queue_index", value: 1 }, ["jump 2"]],
      [{ action: "play_queue_index", value: 5 }, []],
      [{ action: "play_track_id", track_id: "a" }, ["jump 0"]],
      [{ action: "play_track_id", track_id: "z" }, ["playNext z", "next"]],
      [{ action: "play_track_id", track_id: "missing" }, []],
      [{ action: "toggle_favorite" }, ["favorite"]],
      [{ action: "request_track_share" }, []],
    ];
    for (const [command, expected] of cases) {
      done.length = 0;
      await runPartyCommand(remote, command);
      expect(done, command.action).toEqual(expected);
    }
  });
});
