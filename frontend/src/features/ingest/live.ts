// Live progress of ingest jobs, kept for the whole page: the binary frames move the bar between the JSON
// reports, which add the message, speed and time left. The newest report of a job wins.

import { useSyncExternalStore } from "react";
import { listen } from "../../shell/client";
import { INGEST_STAGES, listenIngestFrames, type IngestProgressFrame, type IngestStage } from "../../shell/frames";
import type { DownloadProgress, IngestJob, IngestStatus } from "./api";

export interface LiveProgress {
  stage: IngestStage;
  /** 0..1 */
  progress: number;
  message?: string;
  speedBps?: number;
  etaSecs?: number;
  title?: string;
}

export const STAGE_LABELS: Record<IngestStage, string> = {
  verifying: "Verificando",
  validating: "Validando",
  extracting: "Leyendo datos",
  downloading: "Descargando",
  transcoding: "Convirtiendo",
  normalizing: "Normalizando",
  tagging: "Etiquetando",
  indexing: "Indexando",
  playable: "Ya se puede escuchar",
  ready: "Lista",
  complete: "Completada",
  error: "Error",
};

export const STATUS_LABELS: Record<IngestStatus, string> = {
  pending: "En cola",
  running: "En curso",
  complete: "Completada",
  error: "Error",
};

/** A report's progress as a fraction: above 1 it is a percentage; clamped to 0..1. */
export function progressFraction(value: number): number {
  if (!Number.isFinite(value)) return 0;
  const v = value > 1 ? value / 100 : value;
  return Math.min(1, Math.max(0, v));
}

/** Stages after which the job is done with, for better or worse. */
export function isFinalStage(stage: IngestStage): boolean {
  return stage === "ready" || stage === "complete" || stage === "error";
}

// A kind-2 frame carries at most 64 bytes of the job id.
const frameKey = (jobId: string) => new TextEncoder().encode(jobId).length > 64 ? jobIdPrefix(jobId) : jobId;

function jobIdPrefix(jobId: string): string {
  const bytes = new TextEncoder().encode(jobId).subarray(0, 64);
  return new TextDecoder("utf-8").decode(bytes);
}

type Listener = () => void;

export class LiveIngest {
  private readonly jobs = new Map<string, LiveProgress>();
  private readonly listeners = new Set<Listener>();
  private version = 0;

  /** Applies a JSON report. */
  report(p: DownloadProgress): void {
    if (typeof p?.job_id !== "string" || !INGEST_STAGES.includes(p.stage)) return;
    const prev = this.jobs.get(frameKey(p.job_id));
    const next: LiveProgress = {
      stage: p.stage,
      progress: progressFraction(p.progress),
      message: p.message ?? undefined,
      speedBps: p.speed_bps ?? undefined,
      etaSecs: p.eta_secs ?? undefined,
      title: p.title ?? prev?.title,
    };
    this.set(frameKey(p.job_id), next);
  }

  /** Applies a binary frame: stage and bar only; the last message stays while the stage is the same. */
  frame(f: IngestProgressFrame): void {
    const prev = this.jobs.get(f.jobId);
    const sameStage = prev?.stage === f.stage;
    this.set(f.jobId, {
      stage: f.stage,
      progress: f.progress,
      message: sameStage ? prev?.message : undefined,
      speedBps: sameStage ? prev?.speedBps : undefined,
      etaSecs: sameStage ? prev?.etaSecs : undefined,
      title: prev?.title,
    });
  }

  get(jobId: string): LiveProgress | undefined {
    return this.jobs.get(frameKey(jobId));
  }

  /** A job read from the back-end shows its live report while it runs, else what the row says. */
  view(job: IngestJob): LiveProgress {
    const live = job.status === "running" ? this.get(job.id) : undefined;
    return live ?? { stage: job.stage, progress: progressFraction(job.progress) };
  }

  subscribe = (l: Listener): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  snapshot = (): number => this.version;

  private set(key: string, value: LiveProgress): void {
    this.jobs.set(key, value);
    this.version++;
    for (const l of [...this.listeners]) l();
  }
}

let shared: { live: LiveIngest; stop: () => void } | null = null;

/** The page's store, listening from its first use. */
export function liveIngest(): LiveIngest {
  if (!shared) {
    const live = new LiveIngest();
    const a = listen<DownloadProgress>("ingest-progress", (p) => live.report(p));
    const b = listenIngestFrames((f) => live.frame(f));
    shared = {
      live,
      stop: () => {
        a();
        b();
      },
    };
  }
  return shared.live;
}

/** Tests start each case with a fresh store on their own shell. */
export function resetLiveIngest(): void {
  shared?.stop();
  shared = null;
}

/** Re-renders on every report; returns the store. */
export function useLiveIngest(): LiveIngest {
  const live = liveIngest();
  useSyncExternalStore(live.subscribe, live.snapshot);
  return live;
}

export function formatDuration(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs) || secs < 0) return "—";
  const total = Math.round(secs);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function formatSpeed(bps: number | undefined): string | null {
  if (bps === undefined || !Number.isFinite(bps) || bps <= 0) return null;
  if (bps >= 1024 * 1024) return `${(bps / (1024 * 1024)).toFixed(1).replace(".", ",")} MB/s`;
  return `${Math.max(1, Math.round(bps / 1024))} KB/s`;
}
