// The global search: settings, quick commands and library tracks in one answer.
import type { Track } from "../library";

export type SearchHitKind = "setting" | "command" | "track";

export interface GlobalSearchHit {
  kind: SearchHitKind;
  id: string;
  title: string;
  subtitle: string | null;
  /** Present on settings only. */
  section: string | null;
  score: number;
  /** Present on track hits only. */
  track?: Track;
}

export interface GlobalSearchResponse {
  results: GlobalSearchHit[];
  elapsedMs: number;
}

export interface GlobalSearchArgs {
  query: string;
  lang?: string;
  limitSettings?: number;
  limitCommands?: number;
  limitTracks?: number;
}

declare module "../../shell/commands" {
  interface Commands {
    global_search_cmd: { args: GlobalSearchArgs; result: GlobalSearchResponse };
  }
}
