import { useCallback, useState } from "react";
import { useNotices } from "./notices";

/** Runs one action at a time: `busy` names the running one; a failure becomes an error notice titled `what`. */
export function useBusyRun() {
  const notices = useNotices();
  const [busy, setBusy] = useState<string | null>(null);
  const run = useCallback(
    async <T>(what: string, job: () => Promise<T>, done?: (v: T) => void) => {
      setBusy(what);
      try {
        // Not `done?.(await job())`: without `done` that would skip the job itself.
        const value = await job();
        done?.(value);
      } catch (err) {
        notices.reportError(err, what);
      } finally {
        setBusy(null);
      }
    },
    [notices],
  );
  return { busy, run };
}
