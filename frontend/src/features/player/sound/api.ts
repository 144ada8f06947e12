// Commands of the sound settings. Keys and shapes are the back-end's.
/** The payload of "ingest-rule-eq": the equaliser preset an ingest rule names. */
export interface IngestRuleEq {
  eqPreset: string;
}

export const INGEST_RULE_EQ_EVENT = "ingest-rule-eq";

declare module "../../../shell/commands" {
  interface Commands {
    set_oxe_dsp_preset_cmd: { args: { preset: string }; result: null };
    set_oxe_spatial_cmd: { args: { enabled: boolean; profile?: string; width?: number; bitPerfect?: boolean }; result: null };
  }
}
