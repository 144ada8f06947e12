import { useEffect, useMemo, useReducer } from "react";
import { PagedRows, type PageFetcher } from "./pagedRows";

/** Paged rows that start over whenever `key` changes (a new query or a refresh); re-renders as pages arrive. */
export function usePagedRows<T>(fetcher: PageFetcher<T>, pageSize: number, key: string) {
  const [version, bump] = useReducer((n: number) => n + 1, 0);
  const rows = useMemo(() => new PagedRows<T>(fetcher, pageSize, bump), [pageSize]); // eslint-disable-line react-hooks/exhaustive-deps
  const [, setFirst] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    rows.reset(fetcher);
    void rows.ensure(0).catch(() => setFirst());
  }, [rows, key]); // eslint-disable-line react-hooks/exhaustive-deps
  return { rows, total: rows.total, version };
}
