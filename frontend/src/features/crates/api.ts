// Commands of the smart crates: the kept crates with their counts, the brain-ranked pages of a crate or of
// an unsaved filter, saving and deleting, and the suggestions of the automatic pass. camelCase keys.
import type { Track } from "../library";

export interface SmartCrateFilter {
  bpmMin?: number | null;
  bpmMax?: number | null;
  keys?: string[];
  harmonicMatch?: boolean;
  semanticTags?: string[];
  matchAllTags?: boolean;
  lufsMin?: number | null;
  lufsMax?: number | null;
  missingReplaygain?: boolean;
  incompleteMetadata?: boolean;
  highSkip?: boolean;
  excludeHighSkip?: boolean;
  formatTags?: string[];
}

export interface SmartCrate {
  id: string;
  name: string;
  filter: SmartCrateFilter;
  createdAt: string;
  updatedAt: string;
  position?: number;
  suggested?: boolean;
  expiresAt?: string | null;
  templateId?: string | null;
  reason?: string | null;
  originalAuthor?: string | null;
  shareHash?: string | null;
}

export interface SmartCrateLibraryEntry {
  id: string;
  name: string;
  filter: SmartCrateFilter;
  trackCount: number;
  updatedAt: string;
  position: number;
  originalAuthor: string | null;
}

export interface SmartCrateTracksPage {
  tracks: Track[];
  total: number;
  offset: number;
  limit: number;
  expandedKeys: string[];
}

export interface SuggestedCrateSummary {
  id: string;
  name: string;
  filter: SmartCrateFilter;
  reason: string | null;
  trackCount: number;
  expiresAt: string | null;
  templateId?: string;
}

export interface AutoCratesPassResult {
  expiredPurged: number;
  generated: number;
  skippedWeakSignal: number;
  skippedEmpty: number;
}

declare module "../../shell/commands" {
  interface Commands {
    list_smart_crates_library_cmd: { args: NoArgs; result: SmartCrateLibraryEntry[] };
    query_smart_crate_by_id_cmd: { args: { id: string; offset?: number; limit?: number }; result: SmartCrateTracksPage };
    query_smart_crate_filter_cmd: { args: { filter: SmartCrateFilter; offset?: number; limit?: number }; result: SmartCrateTracksPage };
    upsert_smart_crate_cmd: { args: { crateDef: SmartCrate }; result: SmartCrate };
    delete_smart_crate_cmd: { args: { id: string }; result: boolean };
    list_suggested_smart_crates_cmd: { args: NoArgs; result: SuggestedCrateSummary[] };
    accept_smart_crate_cmd: { args: { id: string }; result: SmartCrate };
    run_auto_crates_pass_cmd: { args: NoArgs; result: AutoCratesPassResult };
  }
}

/** "a, b ,c" → ["a", "b", "c"]: the list fields of the editor. */
export function splitList(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

/** A number field: blank or not a number is no bound. */
export function boundOf(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text.replace(",", "."));
  return Number.isFinite(n) ? n : null;
}
