import { useCallback, useEffect, useState } from "react";
import { useNotices } from "../../../shared/notices";
import { Button, Card, Field, TextInput } from "../../../shared/ui";
import { invoke } from "../../../shell/client";
import { hostLabel, type MeshSession, type PartyHost } from "./api";

/** Host or follow a shared listening session, and the parties on the local network. */
export function MeshPanel() {
  const { reportError } = useNotices();
  const [session, setSession] = useState<MeshSession | null>(null);
  const [code, setCode] = useState("");
  const [hosts, setHosts] = useState<PartyHost[] | null>(null);
  const [searching, setSearching] = useState(false);

  useEffect(() => {
    invoke("get_mesh_session_cmd", {}).then(setSession, reportError);
  }, [reportError]);

  const create = useCallback(() => invoke("create_mesh_session_cmd", {}).then(setSession, reportError), [reportError]);
  const join = useCallback(
    () => invoke("join_mesh_session_cmd", { joinCode: code }).then((s) => (setSession(s), setCode("")), reportError),
    [code, reportError],
  );
  const end = useCallback(() => invoke("end_mesh_session_cmd", {}).then(() => setSession(null), reportError), [reportError]);
  const discover = useCallback(() => {
    setSearching(true);
    invoke("discover_party_hosts_cmd", { timeoutMs: 2000 })
      .then(setHosts, (e) => (setHosts([]), reportError(e)))
      .finally(() => setSearching(false));
  }, [reportError]);

  return (
    <Card title="Sesión compartida">
      {session ? (
        <div data-testid="mesh-session">
          <p>
            {session.peerCount === 0 ? "Eres el anfitrión. Código para unirse: " : "Sigues la sesión con el código "}
            <strong data-testid="mesh-code">{session.joinCode}</strong>
          </p>
          <Button onClick={end} data-testid="mesh-end">
            Terminar sesión
          </Button>
        </div>
      ) : (
        <div>
          <Button onClick={create} data-testid="mesh-create">
            Crear sesión
          </Button>
          <Field label="Código de la sesión">
            <TextInput value={code} onChange={(e) => setCode(e.target.value)} data-testid="mesh-join-code" />
          </Field>
          <Button onClick={join} disabled={code.trim().length === 0} data-testid="mesh-join">
            Unirse
          </Button>
        </div>
      )}
      <h4>Fiestas en tu red</h4>
      <Button onClick={discover} disabled={searching} data-testid="mesh-discover">
        {searching ? "Buscando…" : "Buscar en la red"}
      </Button>
      {hosts && hosts.length === 0 && <p data-testid="mesh-no-hosts">No se encontró ninguna fiesta en la red.</p>}
      {hosts && hosts.length > 0 && (
        <ul data-testid="mesh-hosts">
          {hosts.map((h) => (
            <li key={`${h.host}:${h.port}`}>
              {hostLabel(h.name)} · {h.host}:{h.port}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
