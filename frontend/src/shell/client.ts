// Shell client: the page's only way to reach the back-end. Two transports carry the same
// requests: the desktop window's script-message handlers (WebKit) and the loopback test bridge
// (WebSocket, token taken from the page address). Callers never see which one is in use.

import type { ArgsParam, CommandName, ResultOf } from "./commands";

export type CommandArgs = Record<string, unknown>;
export type EventCallback<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

export type ConnectionState = "connecting" | "open" | "closed" | "unavailable";

export const COMMAND_NOT_FOUND = /^Command (\S+) not found$/;

/** A command that answered with an error value; `message` is the back-end's text. */
export class CommandError extends Error {
  readonly command: string;
  readonly value: unknown;

  constructor(command: string, value: unknown) {
    super(errorText(value));
    this.name = "CommandError";
    this.command = command;
    this.value = value;
  }

  get notFound(): boolean {
    return COMMAND_NOT_FOUND.test(this.message);
  }
}

/** The transport itself failed (no connection, connection lost): the command may not have run. */
export class ConnectionError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ConnectionError";
  }
}

export function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === "object" && "message" in value) {
    const m = (value as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export function isCommandNotFound(err: unknown): boolean {
  return err instanceof CommandError && err.notFound;
}

export interface Transport {
  readonly kind: "webkit" | "bridge";
  /** Resolves with the result value; rejects with the raw error value (or a ConnectionError). */
  request(cmd: string, args: CommandArgs): Promise<unknown>;
  emit(event: string, payload: unknown): void;
  /** The transport hands every back-end event to this sink. */
  onEvent(sink: (event: string, payload: unknown) => void): void;
  onState(cb: (state: ConnectionState, detail?: string) => void): void;
  readonly state: ConnectionState;
  /** Try to connect again after the connection was lost (no-op where there is no connection). */
  reconnect(): void;
}

// Events of a name nobody has listened to yet (the back-end may announce things while the page is still
// starting) wait here and go to the first listener of that name; later events are never held.
const MAX_UNCLAIMED = 32;

/** How long an answer read ahead waits for the view that asked for it. */
const READ_AHEAD_KEPT_MS = 5_000;

export class ShellClient {
  private readonly listeners = new Map<string, Set<EventCallback>>();
  private unclaimed: { event: string; payload: unknown }[] = [];
  private readonly heard = new Set<string>();
  private readonly stateListeners = new Set<(s: ConnectionState, detail?: string) => void>();
  private readonly failureListeners = new Set<(err: CommandError) => void>();
  private detail: string | undefined;
  private readonly ahead = new Map<string, Promise<unknown>>();

  constructor(private readonly transport: Transport) {
    transport.onEvent((event, payload) => this.dispatch(event, payload));
    transport.onState((state, detail) => {
      this.detail = detail;
      for (const cb of [...this.stateListeners]) cb(state, detail);
    });
  }

  get kind(): Transport["kind"] {
    return this.transport.kind;
  }

  get state(): ConnectionState {
    return this.transport.state;
  }

  get stateDetail(): string | undefined {
    return this.detail;
  }

  async invoke<K extends CommandName>(name: K, ...[args]: ArgsParam<K>): Promise<ResultOf<K>> {
    const early = args === undefined ? this.ahead.get(name) : undefined;
    if (early) this.ahead.delete(name);
    try {
      return (await (early ?? this.transport.request(name, (args ?? {}) as CommandArgs))) as ResultOf<K>;
    } catch (err) {
      if (err instanceof ConnectionError) throw err;
      const failure = new CommandError(name, err);
      for (const cb of [...this.failureListeners]) {
        try {
          cb(failure);
        } catch (hookErr) {
          console.error("un observador de errores falló", hookErr);
        }
      }
      throw failure;
    }
  }

  /**
   * Asks now for reads without arguments that views about to mount will ask for one after another: the
   * first `invoke` of each name takes the answer already on its way (its failure included), later ones
   * ask afresh. A name already asked ahead and not yet taken is not asked twice.
   */
  readAhead(names: readonly CommandName[]): void {
    for (const name of names) {
      if (this.ahead.has(name)) continue;
      const answer = this.transport.request(name, {});
      this.ahead.set(name, answer);
      // Its taker sees a failure. An answer no view took soon after it came is of another moment: a later
      // caller asks afresh.
      void answer
        .catch(() => {})
        .then(() =>
          setTimeout(() => {
            if (this.ahead.get(name) === answer) this.ahead.delete(name);
          }, READ_AHEAD_KEPT_MS),
        );
    }
  }

  /** Forgets the answers read ahead that no view took (the start showed another view). */
  dropReadAhead(): void {
    this.ahead.clear();
  }

  /** Every command error, before its caller sees it (a locked vault asks for the PIN wherever it was hit). */
  onCommandError(cb: (err: CommandError) => void): Unlisten {
    this.failureListeners.add(cb);
    return () => this.failureListeners.delete(cb);
  }

  listen<T = unknown>(event: string, cb: EventCallback<T>): Unlisten {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const entry = cb as EventCallback;
    set.add(entry);
    this.heard.add(event);
    const held = this.unclaimed.filter((e) => e.event === event);
    if (held.length > 0) {
      this.unclaimed = this.unclaimed.filter((e) => e.event !== event);
      for (const e of held) this.deliver(entry, event, e.payload);
    }
    return () => {
      const current = this.listeners.get(event);
      current?.delete(entry);
      if (current && current.size === 0) this.listeners.delete(event);
    };
  }

  emit(event: string, payload: unknown = null): void {
    this.transport.emit(event, payload);
  }

  onConnectionState(cb: (s: ConnectionState, detail?: string) => void): Unlisten {
    this.stateListeners.add(cb);
    return () => this.stateListeners.delete(cb);
  }

  reconnect(): void {
    this.transport.reconnect();
  }

  private dispatch(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set) {
      if (this.heard.has(event)) return;
      this.unclaimed.push({ event, payload });
      if (this.unclaimed.length > MAX_UNCLAIMED) this.unclaimed.shift();
      return;
    }
    for (const cb of [...set]) this.deliver(cb, event, payload);
  }

  private deliver(cb: EventCallback, event: string, payload: unknown): void {
    try {
      cb(payload);
    } catch (err) {
      // One faulty listener must not starve the others of the event.
      console.error(`listener de "${event}" falló`, err);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// WebKit transport

interface ScriptHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

export interface WebKitHost {
  webkit?: { messageHandlers?: Record<string, ScriptHandler | undefined> };
  __vornixEvent?: (name: string, payload: unknown) => void;
}

/** The reply handler rejects with an Error carrying the error value; a JSON string is unwrapped. */
function webkitErrorValue(err: unknown): unknown {
  const text = err instanceof Error ? err.message : err;
  if (typeof text === "string" && text.length >= 2 && text.startsWith('"') && text.endsWith('"')) {
    try {
      return JSON.parse(text) as unknown;
    } catch {
      return text;
    }
  }
  return text;
}

export function createWebKitTransport(host: WebKitHost): Transport {
  let sink: (event: string, payload: unknown) => void = () => {};
  host.__vornixEvent = (name, payload) => sink(name, payload);
  const handlers = () => host.webkit?.messageHandlers ?? {};
  return {
    kind: "webkit",
    state: "open",
    async request(cmd, args) {
      const handler = handlers()["vornix"];
      if (!handler) throw new ConnectionError("El canal de comandos de la ventana no está disponible.");
      try {
        return await handler.postMessage({ cmd, args });
      } catch (err) {
        throw webkitErrorValue(err);
      }
    },
    emit(event, payload) {
      handlers()["vornixEmit"]?.postMessage({ event, payload });
    },
    onEvent(cb) {
      sink = cb;
    },
    onState(cb) {
      cb("open");
    },
    reconnect() {},
  };
}

// ---------------------------------------------------------------------------------------------
// Bridge transport

export interface SocketLike {
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

const SOCKET_OPEN = 1;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export interface BridgeOptions {
  /** ws:// address including the token. */
  url: string;
  socket: SocketFactory;
}

export function createBridgeTransport(opts: BridgeOptions): Transport {
  let sink: (event: string, payload: unknown) => void = () => {};
  let stateCb: (s: ConnectionState, detail?: string) => void = () => {};
  let state: ConnectionState = "connecting";
  let socket: SocketLike | null = null;
  let nextId = 1;
  const pending = new Map<number, Pending>();
  // Requests made before the socket opens wait here, in order.
  let queue: string[] = [];

  const setState = (s: ConnectionState, detail?: string) => {
    state = s;
    stateCb(s, detail);
  };

  const failAll = (message: string) => {
    const waiting = [...pending.values()];
    pending.clear();
    queue = [];
    for (const p of waiting) p.reject(new ConnectionError(message));
  };

  const onMessage = (data: unknown) => {
    if (typeof data !== "string") return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    const m = msg as Record<string, unknown>;
    if (typeof m["event"] === "string") {
      sink(m["event"], m["payload"] ?? null);
      return;
    }
    if (typeof m["id"] === "number") {
      const p = pending.get(m["id"]);
      if (!p) return;
      pending.delete(m["id"]);
      if (m["ok"] === true) p.resolve(m["result"] ?? null);
      else p.reject(m["error"] ?? null);
    }
  };

  const connect = () => {
    setState("connecting");
    let s: SocketLike;
    try {
      s = opts.socket(opts.url);
    } catch (err) {
      setState("closed", errorText(err));
      failAll("No se pudo abrir la conexión con Vornix.");
      return;
    }
    socket = s;
    s.onopen = () => {
      if (socket !== s) return;
      setState("open");
      const waiting = queue;
      queue = [];
      for (const text of waiting) s.send(text);
    };
    s.onmessage = (ev) => {
      if (socket === s) onMessage(ev.data);
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (socket !== s) return;
      socket = null;
      setState("closed", "Se perdió la conexión con Vornix.");
      failAll("Se perdió la conexión con Vornix.");
    };
  };

  connect();

  return {
    kind: "bridge",
    get state() {
      return state;
    },
    request(cmd, args) {
      if (state === "closed" || !socket) {
        return Promise.reject(new ConnectionError("Sin conexión con Vornix."));
      }
      const id = nextId++;
      const text = JSON.stringify({ id, cmd, args });
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        if (socket && socket.readyState === SOCKET_OPEN && state === "open") socket.send(text);
        else queue.push(text);
      });
    },
    emit(event, payload) {
      const text = JSON.stringify({ emit: event, payload });
      if (socket && socket.readyState === SOCKET_OPEN && state === "open") socket.send(text);
      else if (state === "connecting") queue.push(text);
    },
    onEvent(cb) {
      sink = cb;
    },
    onState(cb) {
      stateCb = cb;
      cb(state);
    },
    reconnect() {
      if (state === "closed") connect();
    },
  };
}

/** A transport for a page opened without any way to reach the back-end. */
export function createUnavailableTransport(reason: string): Transport {
  return {
    kind: "bridge",
    state: "unavailable",
    request: () => Promise.reject(new ConnectionError(reason)),
    emit() {},
    onEvent() {},
    onState(cb) {
      cb("unavailable", reason);
    },
    reconnect() {},
  };
}

// ---------------------------------------------------------------------------------------------
// Picking the transport

export interface Environment extends WebKitHost {
  location: { protocol: string; host: string; search: string };
  WebSocket?: new (url: string) => SocketLike;
}

export function bridgeUrl(location: Environment["location"]): string | null {
  const token = new URLSearchParams(location.search).get("token");
  if (!token) return null;
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/ws?token=${encodeURIComponent(token)}`;
}

export function createTransport(env: Environment): Transport {
  if (env.webkit?.messageHandlers?.["vornix"]) return createWebKitTransport(env);
  const url = bridgeUrl(env.location);
  if (!url) {
    return createUnavailableTransport(
      "Esta página no se abrió desde Vornix: falta el canal con la aplicación.",
    );
  }
  const Ctor = env.WebSocket;
  if (!Ctor) return createUnavailableTransport("Este navegador no admite WebSocket.");
  return createBridgeTransport({ url, socket: (u) => new Ctor(u) });
}

let shared: ShellClient | null = null;

/** The page's client, made on first use from the page's own environment. */
export function shellClient(): ShellClient {
  if (!shared) shared = new ShellClient(createTransport(window as unknown as Environment));
  return shared;
}

/** Tests and previews swap the client. */
export function setShellClient(client: ShellClient | null): void {
  shared = client;
}

export function invoke<K extends CommandName>(name: K, ...args: ArgsParam<K>): Promise<ResultOf<K>> {
  return shellClient().invoke(name, ...args);
}

export function listen<T = unknown>(event: string, cb: EventCallback<T>): Unlisten {
  return shellClient().listen<T>(event, cb);
}

export function emit(event: string, payload: unknown = null): void {
  shellClient().emit(event, payload);
}

export function onCommandError(cb: (err: CommandError) => void): Unlisten {
  return shellClient().onCommandError(cb);
}
