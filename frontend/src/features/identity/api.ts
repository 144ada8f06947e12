// Commands of the identity page: the public view, export protection, and the account export and import.

export type IdentityStorageKind = "local" | "lan" | "shared_folder" | "external";

/** The public view of the identity; it never carries the private key. */
export interface IdentityView {
  schema_version: number;
  id: string;
  name: string;
  created: string;
  public_key: string;
  sync_mode: IdentityStorageKind;
  sync_folder?: string;
  auto_sync: boolean;
  auto_backup: boolean;
  last_synced_at?: string;
  last_exported_at?: string;
  last_import_at?: string;
  last_auto_backup_at?: string;
  last_peer_name?: string;
  change_counter: number;
  last_change_reason?: string;
  last_auto_backup_reason?: string;
  has_recovery_key: boolean;
  recovery_key_hint?: string;
}

export type SignatureStatus = "valid" | "invalid" | "missing" | "trusted" | "expired";

export interface AccountImportResult {
  identity_id: string;
  playlists_imported: number;
  playlists_merged: number;
  tracks_linked: number;
  tracks_missing: number;
  pinned_linked: number;
  settings_json?: string;
  signature_status: SignatureStatus;
}

declare module "../../shell/commands" {
  interface Commands {
    ensure_vornix_identity_cmd: { args: NoArgs; result: IdentityView };
    get_vornix_identity_cmd: { args: NoArgs; result: IdentityView | null };
    bump_identity_change_counter_cmd: { args: { delta?: number | null; reason?: string | null }; result: null };
    setup_identity_export_encryption_cmd: { args: { exportPassword: string }; result: string };
    reset_identity_export_password_cmd: { args: { recoveryKey: string; newPassword: string }; result: null };
    verify_identity_recovery_key_cmd: { args: { recoveryKey: string }; result: boolean };
    export_vornix_account_cmd: {
      args: { destPath: string; settingsJson?: string | null; password?: string | null };
      result: null;
    };
    import_vornix_account_cmd: {
      args: { sourcePath: string; password?: string | null; recoveryKey?: string | null; mergeSettings: boolean };
      result: AccountImportResult;
    };
    run_identity_auto_backup_cmd: {
      args: { settingsJson?: string | null; changeThreshold?: number | null; daily?: boolean | null };
      result: string | null;
    };
  }
}

/** The signature status in words for the import summary. */
export function signatureWords(status: SignatureStatus): string {
  switch (status) {
    case "trusted":
      return "Firmado por esta identidad";
    case "expired":
      return "Firmado con una clave anterior de esta identidad";
    case "valid":
      return "Firma válida de otra identidad";
    case "invalid":
      return "Firma no válida: el archivo fue alterado o está dañado";
    case "missing":
      return "Sin firma: no se puede comprobar su origen";
  }
}

/** Whether the import summary must warn the user. */
export function signatureNeedsWarning(status: SignatureStatus): boolean {
  return status === "invalid" || status === "missing";
}

/** The key's short fingerprint: the first 16 characters of the public key in groups of four. */
export function keyFingerprint(publicKey: string): string {
  return (publicKey.slice(0, 16).match(/.{1,4}/g) ?? []).join(" ");
}
