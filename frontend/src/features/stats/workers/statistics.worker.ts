// The statistics worker: one analysis per request, nothing kept between them.
import type { StatsRequest } from "../model";
import { analyseStatistics } from "./statistics";

self.onmessage = (e: MessageEvent<{ id: number; request: StatsRequest }>) => {
  (self as unknown as Worker).postMessage({ id: e.data.id, answer: analyseStatistics(e.data.request) });
};
