import { useEffect, useRef } from "react";

/**
 * A request from one view to another that may not be on screen yet (the search palette opening a settings
 * section or a track in the library): a receiver that is mounted gets it at once; otherwise the newest request
 * waits for the first receiver to mount.
 */
export interface Handoff<T> {
  send(value: T): void;
  /** Calls `receive` for a waiting request and for every later one while the component is mounted. */
  useReceiver(receive: (value: T) => void): void;
}

export function createHandoff<T>(): Handoff<T> {
  let waiting: { value: T } | null = null;
  const receivers = new Set<(value: T) => void>();
  return {
    send(value) {
      if (receivers.size === 0) {
        waiting = { value };
        return;
      }
      for (const r of [...receivers]) r(value);
    },
    useReceiver(receive) {
      const latest = useRef(receive);
      latest.current = receive;
      useEffect(() => {
        const r = (value: T) => latest.current(value);
        receivers.add(r);
        if (waiting) {
          const held = waiting.value;
          waiting = null;
          r(held);
        }
        return () => {
          receivers.delete(r);
        };
      }, []);
    },
  };
}
