import { ShellClient, setShellClient, type CommandArgs, type Transport } from "../shell/client";
import type { CommandName } from "../shell/commands";

type Handler = (args: CommandArgs) => unknown;

/** Answers by command name; a name the page never sends does not compile. */
export type FakeHandlers = Partial<Record<CommandName, Handler>>;

/** A back-end stand-in: answers commands from a table, records every call and can push events. */
export function installFakeShell(handlers: FakeHandlers) {
  const calls: { cmd: string; args: CommandArgs }[] = [];
  let sink: (event: string, payload: unknown) => void = () => {};
  const transport: Transport = {
    kind: "bridge",
    state: "open",
    async request(cmd, args) {
      calls.push({ cmd, args });
      const h = handlers[cmd as CommandName];
      if (!h) throw `Command ${cmd} not found`;
      return h(args);
    },
    emit() {},
    onEvent(cb) {
      sink = cb;
    },
    onState(cb) {
      cb("open");
    },
    reconnect() {},
  };
  const client = new ShellClient(transport);
  setShellClient(client);
  return { client, calls, handlers, push: (event: string, payload: unknown) => sink(event, payload), names: () => calls.map((c) => c.cmd) };
}
