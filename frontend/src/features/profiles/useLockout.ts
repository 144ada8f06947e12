import { useEffect, useState } from "react";

/** Keeps a control disabled until the lock-out the back-end announced has run out. */
export function useLockout(): { locked: boolean; lockFor: (seconds: number) => void } {
  const [until, setUntil] = useState(0);
  useEffect(() => {
    if (until === 0) return;
    const left = until - Date.now();
    if (left <= 0) {
      setUntil(0);
      return;
    }
    const t = setTimeout(() => setUntil(0), left);
    return () => clearTimeout(t);
  }, [until]);
  return { locked: until !== 0, lockFor: (s) => setUntil(Date.now() + Math.max(1, s) * 1000) };
}
