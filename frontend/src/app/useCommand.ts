import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, type CommandArgs } from "../shell/client";

export type CommandState<T> =
  | { status: "loading"; data?: undefined; error?: undefined }
  | { status: "ready"; data: T; error?: undefined }
  | { status: "error"; data?: undefined; error: unknown };

/** Runs a read-only command when the component mounts (and on reload) and tracks its state. */
export function useCommand<T>(name: string, args?: CommandArgs): CommandState<T> & { reload: () => void } {
  const [state, setState] = useState<CommandState<T>>({ status: "loading" });
  const [epoch, setEpoch] = useState(0);
  const argsKey = JSON.stringify(args ?? {});
  const latest = useRef(0);

  useEffect(() => {
    const ticket = ++latest.current;
    setState({ status: "loading" });
    invoke<T>(name, JSON.parse(argsKey) as CommandArgs).then(
      (data) => ticket === latest.current && setState({ status: "ready", data }),
      (error: unknown) => ticket === latest.current && setState({ status: "error", error }),
    );
  }, [name, argsKey, epoch]);

  const reload = useCallback(() => setEpoch((e) => e + 1), []);
  return { ...state, reload };
}
