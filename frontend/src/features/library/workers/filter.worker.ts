// The library filter worker: keeps the last list it was sent and answers filter requests against it.
// Requests that queued up behind a long one are dropped for the newest: the page waits only for that.
import { createFilterHandler, newestRequestOnly, type FilterInMessage } from "./filterProtocol";

const intake = newestRequestOnly(
  createFilterHandler(),
  (a) => (self as unknown as Worker).postMessage(a, a.indices ? [a.indices.buffer] : []),
  (run) => void setTimeout(run, 0),
);

self.onmessage = (e: MessageEvent<FilterInMessage>) => intake(e.data);
