import type { IngestJob } from "../features/ingest/api";

/** Base64 of raw bytes, as the back-end sends a binary frame. */
export const base64Of = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

/** A kind-2 frame as the back-end builds it: format 2, kind 2, record 1, stage, thousandths (LE), n, the id's bytes. */
export function ingestFrame(stage: number, thousandths: number, jobId: string | number[]): string {
  const id = typeof jobId === "string" ? [...new TextEncoder().encode(jobId)] : jobId;
  return base64Of([2, 2, 1, stage, thousandths & 0xff, thousandths >> 8, id.length, ...id]);
}

/** An ingest job row as get_ingest_jobs answers it; pending at its first stage unless told. */
export const ingestJob = (over: Partial<IngestJob>): IngestJob => ({
  id: "j1",
  url: `https://example.test/${over.id ?? "j1"}`,
  status: "pending",
  stage: "verifying",
  progress: 0,
  title: null,
  artist: null,
  error: null,
  track_id: null,
  ...over,
});
