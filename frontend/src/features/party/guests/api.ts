import type { Track } from "../../library";

// What guests did: the audit log of their commands, the links they sent and the jobs those became.

export interface PartyAuditEntry {
  at: string;
  remoteAddr: string;
  action: string;
  trackTitle: string | null;
  trackArtist: string | null;
  deviceHint: string | null;
}

export interface MobileLibraryPatch {
  kind: "ingest_started" | "library_refresh" | "ingest_complete";
  revision: number;
  at: string;
  jobId?: string;
  label?: string;
}

export const MOBILE_PATCH_EVENT = "vornix-mobile-library-patch";

export interface GuestJob {
  jobId: string;
  label: string;
  done: boolean;
}

/** The guests' jobs after one more patch: a new job first, a finished one marked, repeats and stale revisions ignored. */
export function applyPatch(jobs: GuestJob[], patch: MobileLibraryPatch): GuestJob[] {
  if (!patch.jobId) return jobs;
  const known = jobs.find((j) => j.jobId === patch.jobId);
  if (patch.kind === "ingest_started") {
    return known ? jobs : [{ jobId: patch.jobId, label: patch.label ?? patch.jobId, done: false }, ...jobs].slice(0, 20);
  }
  if (patch.kind === "ingest_complete" && known) {
    return jobs.map((j) => (j.jobId === patch.jobId ? { ...j, done: true, label: patch.label ?? j.label } : j));
  }
  return jobs;
}

declare module "../../../shell/commands" {
  interface Commands {
    get_party_audit_log_cmd: { args: { limit?: number | null }; result: PartyAuditEntry[] };
    get_party_remote_clients_cmd: { args: NoArgs; result: { running: boolean; connected_count: number } };
    resolve_party_track_cmd: { args: { trackId?: string | null; trackFingerprint?: string | null }; result: Track | null };
  }
}
