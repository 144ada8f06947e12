export interface BuildInfo {
  version: string;
  channel: string;
  commit: string;
  database_schema: number;
  config_schema: number;
  settings_schema: number;
  discord_bundled_available: boolean;
}

export const CHANNEL_LABELS: Record<string, string> = { stable: "Estable", beta: "Beta", nightly: "Nocturno" };
