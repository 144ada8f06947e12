import type { PartyNetworkInfo } from "../api";

// Mesh sessions (host or follow one shared listening session) and the parties others announce on the LAN.

export interface MeshSession {
  sessionId: string;
  joinCode: string;
  metadataOnly: boolean;
  hostId: string;
  createdAtMs: number;
  active: boolean;
  peerCount: number;
}

export interface PartyHost {
  name: string;
  host: string;
  port: number;
  ws_url: string;
}

/** "Vornix-ana._vornix-party._tcp.local." → "Vornix-ana" */
export function hostLabel(name: string): string {
  const cut = name.indexOf("._vornix-party.");
  return cut > 0 ? name.slice(0, cut) : name;
}

declare module "../../../shell/commands" {
  interface Commands {
    create_mesh_session_cmd: { args: NoArgs; result: MeshSession };
    join_mesh_session_cmd: { args: { joinCode: string }; result: MeshSession };
    get_mesh_session_cmd: { args: NoArgs; result: MeshSession | null };
    end_mesh_session_cmd: { args: NoArgs; result: null };
    discover_party_hosts_cmd: { args: { timeoutMs?: number | null }; result: PartyHost[] };
    get_party_network_info_cmd: { args: NoArgs; result: PartyNetworkInfo };
  }
}
