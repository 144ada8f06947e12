import type { PublishedSnapshot } from "./remote";

// The party: its server, the guests' credentials (token, PIN, password) and its status events.

export interface PartyServerInfo {
  running: boolean;
  port: number;
  url: string | null;
  ws_port: number;
  ws_url: string | null;
}

export type PartyPhase = "idle" | "starting" | "ready" | "error" | "reconnecting";

export interface PartyStatusEvent {
  phase: PartyPhase;
  running: boolean;
  url: string | null;
  wsUrl: string | null;
  message: string | null;
}

export interface PartyPinStatus {
  pin: string;
  expires_in: number;
}

export interface PartyNetworkInfo {
  host_ip: string;
  is_private_lan: boolean;
  interface_kind: "loopback" | "lan" | "public";
  network_hint: string;
  ws_port: number;
  http_port: number;
  lan_reachable: boolean;
}

export const PARTY_STATUS_EVENT = "vornix-party-status";
export const PARTY_CLIENTS_EVENT = "party-remote-clients";

/** The link a phone opens from the QR: the party's address with a token that the page moves out of the bar. */
export function partyJoinLink(url: string, token: string): string {
  return `${url}/?token=${encodeURIComponent(token)}`;
}

/** Seconds as m:ss. */
export function timeLeft(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

declare module "../../shell/commands" {
  interface Commands {
    start_party_server: { args: NoArgs; result: PartyServerInfo };
    stop_party_server: { args: NoArgs; result: null };
    get_party_info: { args: NoArgs; result: PartyServerInfo };
    get_party_token_cmd: { args: NoArgs; result: string };
    regenerate_party_token_cmd: { args: NoArgs; result: string };
    get_party_pairing_pin_cmd: { args: NoArgs; result: string };
    regenerate_party_pairing_pin_cmd: { args: NoArgs; result: string };
    get_party_pin_status_cmd: { args: NoArgs; result: PartyPinStatus };
    get_party_password_cmd: { args: NoArgs; result: { configured: boolean } };
    set_party_password_cmd: { args: { password?: string | null }; result: null };
    party_publish_state: { args: { snapshot: PublishedSnapshot }; result: null };
  }
}
