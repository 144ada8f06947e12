// The library filter worker: keeps the last list it was sent and answers filter requests against it.
// Requests that queued up behind a long one are dropped for the newest: the page waits only for that.
import { createFilterHandler, type FilterInMessage, type FilterQueryMessage } from "./filterProtocol";

const handle = createFilterHandler();
let newest: FilterQueryMessage | null = null;

function answer(msg: FilterInMessage): void {
  const a = handle(msg);
  if (!a) return;
  (self as unknown as Worker).postMessage(a, a.indices ? [a.indices.buffer] : []);
}

self.onmessage = (e: MessageEvent<FilterInMessage>) => {
  const msg = e.data;
  if (msg.kind === "list") {
    handle(msg);
    return;
  }
  const scheduled = newest !== null;
  newest = msg;
  // Messages already queued run before this timer, so it sees the newest of them.
  if (!scheduled)
    setTimeout(() => {
      const m = newest!;
      newest = null;
      answer(m);
    }, 0);
};
