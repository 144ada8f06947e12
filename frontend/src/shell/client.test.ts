import { describe, expect, it, vi } from "vitest";
import {
  CommandError,
  ConnectionError,
  ShellClient,
  bridgeUrl,
  createBridgeTransport,
  createTransport,
  createWebKitTransport,
  type SocketLike,
  type WebKitHost,
} from "./client";

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: Record<string, unknown>[] = [];

  constructor(readonly url: string) {}

  send(data: string) {
    this.sent.push(JSON.parse(data) as Record<string, unknown>);
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
}

function bridgeClient() {
  const sockets: FakeSocket[] = [];
  const transport = createBridgeTransport({
    url: "ws://127.0.0.1:9/ws?token=t",
    socket: (u) => {
      const s = new FakeSocket(u);
      sockets.push(s);
      return s;
    },
  });
  return { client: new ShellClient(transport), sockets };
}

describe("bridge transport", () => {
  it("queues requests until the socket opens and matches replies by id", async () => {
    const { client, sockets } = bridgeClient();
    const ws = sockets[0]!;
    const a = client.invoke("get_app_build_info_cmd");
    const b = client.invoke("save_app_preferences_cmd", { input: { mode: "dark" } });
    expect(ws.sent).toHaveLength(0);

    ws.open();
    expect(ws.sent).toEqual([
      { id: 1, cmd: "get_app_build_info_cmd", args: {} },
      { id: 2, cmd: "save_app_preferences_cmd", args: { input: { mode: "dark" } } },
    ]);

    // Replies out of order; an error value becomes a CommandError with the back-end's text.
    ws.deliver({ id: 2, ok: false, error: "Command save_app_preferences_cmd not found" });
    ws.deliver({ id: 1, ok: true, result: { version: "0.1.86" } });
    await expect(a).resolves.toEqual({ version: "0.1.86" });
    const err = await b.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect((err as CommandError).message).toBe("Command save_app_preferences_cmd not found");
    expect((err as CommandError).notFound).toBe(true);
  });

  it("delivers events to listeners until they unlisten, and sends emits", () => {
    const { client, sockets } = bridgeClient();
    const ws = sockets[0]!;
    ws.open();
    // Announced before anyone listened: handed to the first listener, once.
    ws.deliver({ event: "db-auto-healed", payload: ["early"] });
    const seen: unknown[] = [];
    const other = vi.fn();
    const off = client.listen("db-auto-healed", (p) => seen.push(p));
    client.listen("profile-switch-phase", other);

    ws.deliver({ event: "db-auto-healed", payload: [{ database: "brain" }] });
    off();
    ws.deliver({ event: "db-auto-healed", payload: [] });
    ws.deliver({ event: "profile-switch-phase", payload: null });
    ws.deliver("not an object");
    ws.onmessage?.({ data: "{broken" });

    expect(seen).toEqual([["early"], [{ database: "brain" }]]);
    const late = vi.fn();
    client.listen("db-auto-healed", late);
    expect(late).not.toHaveBeenCalled();
    expect(other).toHaveBeenCalledTimes(1);

    client.emit("vornix-thumbbar-state", { playing: true });
    expect(ws.sent.at(-1)).toEqual({ emit: "vornix-thumbbar-state", payload: { playing: true } });
  });

  it("rejects pending and later requests with a ConnectionError when the socket closes, then reconnects", async () => {
    const { client, sockets } = bridgeClient();
    const states: string[] = [];
    client.onConnectionState((s) => states.push(s));
    sockets[0]!.open();
    const pending = client.invoke("get_crash_recovery_cmd");
    sockets[0]!.close();

    await expect(pending).rejects.toBeInstanceOf(ConnectionError);
    await expect(client.invoke("get_app_build_info_cmd")).rejects.toBeInstanceOf(ConnectionError);
    expect(client.state).toBe("closed");

    client.reconnect();
    expect(sockets).toHaveLength(2);
    const again = client.invoke("get_app_launch_mode_cmd");
    sockets[1]!.open();
    sockets[1]!.deliver({ id: sockets[1]!.sent[0]!["id"], ok: true, result: "primary" });
    await expect(again).resolves.toBe("primary");
    expect(states).toEqual(["open", "closed", "connecting", "open"]);
  });
});

describe("webkit transport", () => {
  it("posts {cmd, args}, unwraps JSON-string rejections and routes __vornixEvent", async () => {
    const posted: unknown[] = [];
    const host: WebKitHost = {
      webkit: {
        messageHandlers: {
          vornix: {
            postMessage: (m: unknown) => {
              posted.push(m);
              const { cmd } = m as { cmd: string };
              if (cmd === "resolve_vornix_uri_cmd") return Promise.resolve({ a: 1 });
              return Promise.reject(new Error('"invalid args `input` for command `x`: bad"'));
            },
          },
          vornixEmit: { postMessage: (m: unknown) => posted.push(m) },
        },
      },
    };
    const client = new ShellClient(createWebKitTransport(host));
    await expect(client.invoke("resolve_vornix_uri_cmd", { uri: "vornix://data/a" })).resolves.toEqual({ a: 1 });
    await expect(client.invoke("exit_app_cmd")).rejects.toThrow("invalid args `input` for command `x`: bad");

    const got = vi.fn();
    client.listen("vornix://deep-link", got);
    host.__vornixEvent?.("vornix://deep-link", "vornix://track/1");
    expect(got).toHaveBeenCalledWith("vornix://track/1");

    client.emit("vornix-playback-state-updated", 3);
    expect(posted).toEqual([
      { cmd: "resolve_vornix_uri_cmd", args: { uri: "vornix://data/a" } },
      { cmd: "exit_app_cmd", args: {} },
      { event: "vornix-playback-state-updated", payload: 3 },
    ]);
  });
});

describe("transport choice", () => {
  const loc = (search: string) => ({ protocol: "http:", host: "127.0.0.1:4321", search });

  it("builds the bridge address from the page token and refuses without one", async () => {
    expect(bridgeUrl(loc("?token=a%2Bb"))).toBe("ws://127.0.0.1:4321/ws?token=a%2Bb");
    expect(bridgeUrl(loc(""))).toBeNull();

    const made: string[] = [];
    class WS extends FakeSocket {
      constructor(u: string) {
        super(u);
        made.push(u);
      }
    }
    expect(createTransport({ location: loc("?token=x"), WebSocket: WS }).kind).toBe("bridge");
    expect(made).toEqual(["ws://127.0.0.1:4321/ws?token=x"]);

    const none = new ShellClient(createTransport({ location: loc(""), WebSocket: WS }));
    expect(none.state).toBe("unavailable");
    await expect(none.invoke("get_app_build_info_cmd")).rejects.toBeInstanceOf(ConnectionError);

    const webkit = { location: loc("?token=x"), webkit: { messageHandlers: { vornix: { postMessage: () => null } } } };
    expect(createTransport(webkit).kind).toBe("webkit");
  });
});

describe("reads asked ahead", () => {
  // A back-end whose every answer differs from the one before: a taken answer tells which request it was.
  function countingClient(fail: string[] = []) {
    const asked: string[] = [];
    const transport = {
      kind: "bridge" as const,
      state: "open" as const,
      async request(cmd: string) {
        asked.push(cmd);
        if (fail.includes(cmd)) throw `fallo de ${cmd}`;
        return `${cmd}#${asked.length}`;
      },
      emit() {},
      onEvent() {},
      onState() {},
      reconnect() {},
    };
    return { client: new ShellClient(transport), asked };
  }

  it("hands the first invoke the answer on its way and asks afresh after", async () => {
    const { client, asked } = countingClient();
    client.readAhead(["get_app_preferences_cmd", "get_dual_state"]);
    client.readAhead(["get_dual_state"]); // still pending: not asked twice
    expect(asked).toEqual(["get_app_preferences_cmd", "get_dual_state"]);
    await expect(client.invoke("get_dual_state")).resolves.toBe("get_dual_state#2");
    await expect(client.invoke("get_dual_state")).resolves.toBe("get_dual_state#3");
    await expect(client.invoke("get_app_preferences_cmd")).resolves.toBe("get_app_preferences_cmd#1");
    expect(asked).toEqual(["get_app_preferences_cmd", "get_dual_state", "get_dual_state"]);
  });

  const cases = [
    { name: "an invoke with arguments asks itself", call: (c: ShellClient) => c.invoke("get_app_preferences_cmd", {} as never), taken: false },
    { name: "dropped answers are never handed out", drop: true, call: (c: ShellClient) => c.invoke("get_app_preferences_cmd"), taken: false },
    { name: "an invoke without arguments takes it", call: (c: ShellClient) => c.invoke("get_app_preferences_cmd"), taken: true },
  ];
  it.each(cases)("$name", async ({ call, drop, taken }) => {
    const { client, asked } = countingClient();
    client.readAhead(["get_app_preferences_cmd"]);
    if (drop) client.dropReadAhead();
    await expect(call(client)).resolves.toBe(taken ? "get_app_preferences_cmd#1" : "get_app_preferences_cmd#2");
    expect(asked).toHaveLength(taken ? 1 : 2);
  });

  // An answer read ahead that no view took belongs to the start: a caller long after asks afresh.
  it.each([
    { name: "its answer", fail: [] as string[] },
    { name: "its failure", fail: ["get_dual_state"] },
  ])("forgets $name when no view took it soon after", async ({ fail }) => {
    vi.useFakeTimers();
    try {
      const { client, asked } = countingClient(fail);
      client.readAhead(["get_dual_state"]);
      await vi.advanceTimersByTimeAsync(4_000);
      expect(client["ahead"].has("get_dual_state")).toBe(true);
      await vi.advanceTimersByTimeAsync(2_000);
      await client.invoke("get_dual_state").catch(() => {});
      expect(asked).toEqual(["get_dual_state", "get_dual_state"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("gives its taker the failure as a command error, seen by the error observers", async () => {
    const { client } = countingClient(["get_dual_state"]);
    const seen: string[] = [];
    client.onCommandError((e) => seen.push(`${e.command}: ${e.message}`));
    client.readAhead(["get_dual_state"]);
    await Promise.resolve();
    expect(seen).toEqual([]); // nobody took it yet
    const err = await client.invoke("get_dual_state").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(seen).toEqual(["get_dual_state: fallo de get_dual_state"]);
  });
});
