import { invoke } from "../../shell/client";

export interface SecureFolderEntry {
  path: string;
  label: string;
}

export interface VaultStatus {
  pin_enabled: boolean;
  lock_on_startup: boolean;
  lock_on_minimize: boolean;
  auto_lock_minutes: number;
  incognito_enabled: boolean;
  private_folder_paths: string[];
  secure_folders: SecureFolderEntry[];
  private_playlist_ids: string[];
  encryption_enabled: boolean;
  unlocked: boolean;
  /** What is wrong with vault.json while it is damaged and not yet resolved; null otherwise. */
  damaged?: string | null;
}

export interface SecureFolderSummary {
  path: string;
  label: string;
  trackCount: number;
  exists: boolean;
}

export interface PrivateStats {
  encrypted: number;
  pending: number;
  totalPrivate: number;
}

export interface VaultSettingsInput {
  lockOnStartup?: boolean;
  lockOnMinimize?: boolean;
  autoLockMinutes?: number;
  incognitoEnabled?: boolean;
}

declare module "../../shell/commands" {
  interface Commands {
    get_vault_status_cmd: { args: NoArgs; result: VaultStatus };
    update_vault_settings_cmd: { args: VaultSettingsInput; result: VaultStatus };
    set_vault_incognito_runtime_cmd: { args: { active: boolean }; result: null };
    touch_vault_activity_cmd: { args: NoArgs; result: null };
    verify_vault_pin_cmd: { args: { pin: string }; result: boolean };
    setup_vault_pin_cmd: { args: { pin: string; oldPin?: string }; result: null };
    remove_vault_pin_cmd: { args: { pin: string }; result: null };
    lock_vault_cmd: { args: NoArgs; result: null };
    accept_recovered_vault_cmd: { args: { pin?: string }; result: VaultStatus };
    set_vault_private_targets_cmd: { args: { folderPaths?: string[]; playlistIds?: string[] }; result: VaultStatus };
    set_secure_folders_cmd: { args: { folders: SecureFolderEntry[] }; result: VaultStatus };
    get_secure_folders_summary_cmd: { args: NoArgs; result: SecureFolderSummary[] };
    set_vault_encryption_cmd: { args: { enabled: boolean; pin?: string }; result: VaultStatus };
    encrypt_vault_library_cmd: { args: { limit?: number }; result: PrivateStats };
    decrypt_vault_library_cmd: { args: { limit?: number }; result: PrivateStats };
    get_vault_encryption_status_cmd: { args: NoArgs; result: PrivateStats };
    track_requires_decrypted_read: { args: { trackId: string }; result: boolean };
  }
}

export const VAULT_FOLDERS_EVENT = "vornix-vault-folders-updated";

export const vaultApi = {
  status: () => invoke("get_vault_status_cmd"),
  updateSettings: (input: VaultSettingsInput) => invoke("update_vault_settings_cmd", input),
  setIncognito: (active: boolean) => invoke("set_vault_incognito_runtime_cmd", { active }),
  touch: () => invoke("touch_vault_activity_cmd"),
  unlock: (pin: string) => invoke("verify_vault_pin_cmd", { pin }),
  setPin: (pin: string, oldPin?: string) => invoke("setup_vault_pin_cmd", oldPin ? { pin, oldPin } : { pin }),
  removePin: (pin: string) => invoke("remove_vault_pin_cmd", { pin }),
  lock: () => invoke("lock_vault_cmd"),
  acceptRecovered: (pin?: string) => invoke("accept_recovered_vault_cmd", pin ? { pin } : {}),
  setFolders: (folders: SecureFolderEntry[]) => invoke("set_secure_folders_cmd", { folders }),
  setPrivatePlaylists: (playlistIds: string[]) => invoke("set_vault_private_targets_cmd", { playlistIds }),
  foldersSummary: () => invoke("get_secure_folders_summary_cmd"),
  setEncryption: (enabled: boolean, pin?: string) =>
    invoke("set_vault_encryption_cmd", pin ? { enabled, pin } : { enabled }),
  sealBatch: () => invoke("encrypt_vault_library_cmd", {}),
  openBatch: () => invoke("decrypt_vault_library_cmd", {}),
  encryptionStatus: () => invoke("get_vault_encryption_status_cmd"),
};
