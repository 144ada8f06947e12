import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../shell/client";
import type { ArgsParam, CommandName, ResultOf } from "../shell/commands";

export type CommandState<T> =
  | { status: "loading"; data?: undefined; error?: undefined }
  | { status: "ready"; data: T; error?: undefined }
  | { status: "error"; data?: undefined; error: unknown };

/** Runs a read-only command when the component mounts (and on reload) and tracks its state. */
export function useCommand<K extends CommandName>(
  name: K,
  ...[args]: ArgsParam<K>
): CommandState<ResultOf<K>> & { reload: () => void } {
  const [state, setState] = useState<CommandState<ResultOf<K>>>({ status: "loading" });
  const [epoch, setEpoch] = useState(0);
  const argsKey = JSON.stringify(args ?? {});
  const latest = useRef(0);

  useEffect(() => {
    const ticket = ++latest.current;
    setState({ status: "loading" });
    invoke(name, ...([JSON.parse(argsKey)] as ArgsParam<K>)).then(
      (data) => ticket === latest.current && setState({ status: "ready", data }),
      (error: unknown) => ticket === latest.current && setState({ status: "error", error }),
    );
  }, [name, argsKey, epoch]);

  const reload = useCallback(() => setEpoch((e) => e + 1), []);
  return { ...state, reload };
}
