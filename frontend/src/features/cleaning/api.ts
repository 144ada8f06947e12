// Title and artist cleaning over the whole library.

export interface CleanMetadataResult {
  tracksUpdated: number;
  titlesCleaned: number;
  artistsCleaned: number;
}

declare module "../../shell/commands" {
  interface Commands {
    batch_clean_metadata_cmd: { args: { titleCase?: boolean | null }; result: CleanMetadataResult };
  }
}
