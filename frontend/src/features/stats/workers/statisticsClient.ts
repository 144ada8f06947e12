// The page's side of the statistics worker; without workers the analysis runs on the page.
import type { StatsAnswer, StatsRequest } from "../model";
import { analyseStatistics } from "./statistics";

export function runStatistics(request: StatsRequest): Promise<StatsAnswer> {
  if (typeof Worker === "undefined") return Promise.resolve().then(() => analyseStatistics(request));
  return new Promise((resolve, reject) => {
    let worker: Worker;
    try {
      worker = new Worker(new URL("./statistics.worker.ts", import.meta.url), { type: "module" });
    } catch {
      resolve(analyseStatistics(request));
      return;
    }
    worker.onmessage = (e: MessageEvent<{ answer: StatsAnswer }>) => {
      worker.terminate();
      resolve(e.data.answer);
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(new Error(e.message || "statistics worker failed"));
    };
    worker.postMessage({ id: 1, request });
  });
}
