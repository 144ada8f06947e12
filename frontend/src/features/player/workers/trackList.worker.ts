// The track-list worker: paints the library list's rows on the OffscreenCanvas the page handed over.
import { createTrackListHandler, type TrackListMessage } from "./trackPaint";

const handle = createTrackListHandler();

self.onmessage = (e: MessageEvent<TrackListMessage>) => handle(e.data);
