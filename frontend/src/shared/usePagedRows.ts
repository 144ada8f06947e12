import { useEffect, useMemo, useReducer, useState } from "react";
import { PagedRows, type PageFetcher } from "./pagedRows";

/**
 * Paged rows that start over whenever `key` changes (a new query or a refresh); re-renders as pages arrive.
 * A first page that fails is the list's `error` until `retry` or a new key asks again. With `keepShown`, the rows of the
 * old key stay until the new key's first page is here.
 */
export function usePagedRows<T>(fetcher: PageFetcher<T>, pageSize: number, key: string, { keepShown = false } = {}) {
  const [version, bump] = useReducer((n: number) => n + 1, 0);
  const rows = useMemo(() => new PagedRows<T>(fetcher, pageSize, bump), [pageSize]); // eslint-disable-line react-hooks/exhaustive-deps
  const [attempt, retry] = useReducer((n: number) => n + 1, 0);
  const [failure, setFailure] = useState<{ key: string; attempt: number; error: unknown } | null>(null);
  useEffect(() => {
    let current = true;
    if (keepShown) rows.replace(fetcher);
    else rows.reset(fetcher);
    rows.ensure(0).catch((error: unknown) => {
      if (current) setFailure({ key, attempt, error });
    });
    return () => {
      current = false;
    };
  }, [rows, key, attempt]); // eslint-disable-line react-hooks/exhaustive-deps
  const error = failure && failure.key === key && failure.attempt === attempt && rows.total === null ? failure.error : null;
  return { rows, total: rows.total, version, error, retry };
}
