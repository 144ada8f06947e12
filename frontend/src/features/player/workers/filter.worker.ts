// The library filter worker: keeps the last list it was sent and answers filter requests against it.
import { createFilterHandler, type FilterInMessage } from "./filterProtocol";

const handle = createFilterHandler();

self.onmessage = (e: MessageEvent<FilterInMessage>) => {
  const answer = handle(e.data);
  if (answer) (self as unknown as Worker).postMessage(answer, answer.indices ? [answer.indices.buffer] : []);
};
