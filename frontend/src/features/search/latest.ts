// Answers to requests sent while typing arrive in any order; only the newest request's answer may show.

export interface LatestGate {
  /** Starts a request; the returned check says whether it is still the newest. */
  begin(): () => boolean;
  /** Makes every request started so far stale (the field was emptied or closed). */
  cancel(): void;
}

export function latestGate(): LatestGate {
  let newest = 0;
  return {
    begin() {
      const ticket = ++newest;
      return () => ticket === newest;
    },
    cancel() {
      newest++;
    },
  };
}

export type LatestOutcome<T> = { stale: true } | { stale: false; value: T } | { stale: false; error: unknown };

/** Runs `job` and reports its outcome, or that a newer request of `gate` started meanwhile. */
export async function latestOnly<T>(gate: LatestGate, job: () => Promise<T>): Promise<LatestOutcome<T>> {
  const current = gate.begin();
  try {
    const value = await job();
    return current() ? { stale: false, value } : { stale: true };
  } catch (error) {
    return current() ? { stale: false, error } : { stale: true };
  }
}
