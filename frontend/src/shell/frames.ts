// The back-end's compact binary events: "vornix-bin" carries one frame as standard Base64 text. A frame is
// the format byte 2, a kind byte and the kind's payload. Kind 2 is an ingest job's progress, sent far more
// often than its JSON twin "ingest-progress".

import { listen, type Unlisten } from "./client";

export const BIN_EVENT = "vornix-bin";
export const FRAME_FORMAT = 2;
export const KIND_INGEST_PROGRESS = 2;

/** The ingest stages in the order whose index a kind-2 frame carries. */
export const INGEST_STAGES = [
  "verifying",
  "validating",
  "extracting",
  "downloading",
  "transcoding",
  "normalizing",
  "tagging",
  "indexing",
  "playable",
  "ready",
  "complete",
  "error",
] as const;
export type IngestStage = (typeof INGEST_STAGES)[number];

export interface BinFrame {
  kind: number;
  payload: Uint8Array;
}

export interface IngestProgressFrame {
  jobId: string;
  stage: IngestStage;
  /** 0..1, from the frame's thousandths. */
  progress: number;
}

function base64Bytes(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  try {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

/** A frame from the event's payload; null for anything that is not a Base64 frame of format 2. */
export function decodeBinFrame(payload: unknown): BinFrame | null {
  if (typeof payload !== "string") return null;
  const bytes = base64Bytes(payload);
  if (!bytes || bytes.length < 2 || bytes[0] !== FRAME_FORMAT) return null;
  return { kind: bytes[1]!, payload: bytes.subarray(2) };
}

const jobIdText = new TextDecoder("utf-8");

/** Record 1: stage, thousandths (u16 LE), n, n bytes of the job id. A short or unknown record gives null. */
export function decodeIngestProgress(payload: Uint8Array): IngestProgressFrame | null {
  if (payload.length < 5 || payload[0] !== 1) return null;
  const stage = INGEST_STAGES[payload[1]!];
  const thousandths = payload[2]! | (payload[3]! << 8);
  const n = payload[4]!;
  if (!stage || thousandths > 1000 || n > 64 || payload.length < 5 + n) return null;
  return { jobId: jobIdText.decode(payload.subarray(5, 5 + n)), stage, progress: thousandths / 1000 };
}

/** Calls `cb` for every kind-2 frame; other kinds and damaged frames are passed over. */
export function listenIngestFrames(cb: (frame: IngestProgressFrame) => void): Unlisten {
  return listen<unknown>(BIN_EVENT, (payload) => {
    const frame = decodeBinFrame(payload);
    if (!frame || frame.kind !== KIND_INGEST_PROGRESS) return;
    const progress = decodeIngestProgress(frame.payload);
    if (progress) cb(progress);
  });
}
