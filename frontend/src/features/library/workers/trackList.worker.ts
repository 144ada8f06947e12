// The track-list worker: paints a list's rows on the OffscreenCanvas the page handed over. Paint requests that
// queued up within one frame are painted once, the newest, with the frame.
import { createTrackListHandler, type TrackListMessage } from "./trackPaint";

const handle = createTrackListHandler();
const nextFrame: (run: () => void) => void =
  typeof requestAnimationFrame === "function" ? (run) => void requestAnimationFrame(run) : (run) => void setTimeout(run, 0);
let pending: TrackListMessage | null = null;

self.onmessage = (e: MessageEvent<TrackListMessage>) => {
  const msg = e.data;
  if (msg.kind !== "paint") {
    handle(msg);
    return;
  }
  const scheduled = pending !== null;
  pending = msg;
  if (!scheduled)
    nextFrame(() => {
      const newest = pending!;
      pending = null;
      handle(newest);
    });
};
