import { useCallback, useEffect, useMemo, useState } from "react";
import { encode } from "uqr";
import { useNotices } from "../../shared/notices";
import { Badge, Button, Card, Field, TextInput } from "../../shared/ui";
import { invoke, listen } from "../../shell/client";
import {
  PARTY_CLIENTS_EVENT,
  PARTY_STATUS_EVENT,
  partyJoinLink,
  timeLeft,
  type PartyNetworkInfo,
  type PartyPhase,
  type PartyPinStatus,
  type PartyServerInfo,
  type PartyStatusEvent,
} from "./api";
import { GuestsPanel } from "./guests/GuestsPanel";
import { MeshPanel } from "./mesh/MeshPanel";
import { StreamCard } from "./StreamCard";

const PHASE_TEXT: Record<PartyPhase, string> = {
  idle: "Detenida",
  starting: "Iniciando…",
  ready: "En marcha",
  error: "Error al iniciar",
  reconnecting: "Reconectando…",
};
// Pages renew their token every 10 minutes; the QR follows.
const TOKEN_RENEW_MS = 10 * 60 * 1000;

/** A QR code drawn as one SVG path: the text is never put into markup. */
export function QrCode({ text, size = 200 }: { text: string; size?: number }) {
  const path = useMemo(() => {
    const { data } = encode(text, { border: 2 });
    let d = "";
    data.forEach((row, y) => row.forEach((on, x) => on && (d += `M${x} ${y}h1v1h-1z`)));
    return { d, n: data.length };
  }, [text]);
  return (
    <svg className="party-qr" width={size} height={size} viewBox={`0 0 ${path.n} ${path.n}`} role="img" aria-label="Código QR de la fiesta" data-testid="party-qr" data-link={text}>
      <rect width={path.n} height={path.n} fill="#fff" />
      <path d={path.d} fill="#000" />
    </svg>
  );
}

function useNetworkHint(running: boolean): PartyNetworkInfo | null {
  const [info, setInfo] = useState<PartyNetworkInfo | null>(null);
  useEffect(() => {
    if (!running) return setInfo(null);
    // The network command lives with discovery; without it the view shows no hint.
    const call = invoke as unknown as (name: string) => Promise<PartyNetworkInfo>;
    call("get_party_network_info_cmd").then(setInfo, () => setInfo(null));
  }, [running]);
  return info;
}

function Guests({ running }: { running: boolean }) {
  const { notify, reportError } = useNotices();
  const [token, setToken] = useState<string | null>(null);
  const [pin, setPin] = useState<PartyPinStatus | null>(null);
  const [guests, setGuests] = useState(0);
  const [info, setInfo] = useState<PartyServerInfo | null>(null);
  const network = useNetworkHint(running);

  const load = useCallback(async () => {
    try {
      const [i, t, p] = await Promise.all([invoke("get_party_info"), invoke("get_party_token_cmd"), invoke("get_party_pin_status_cmd")]);
      setInfo(i);
      setToken(t);
      setPin(p);
    } catch (err) {
      reportError(err, "No se pudieron leer los datos de la fiesta");
    }
  }, [reportError]);

  useEffect(() => {
    if (!running) return;
    void load();
    const renew = window.setInterval(() => void invoke("get_party_token_cmd").then(setToken, () => {}), TOKEN_RENEW_MS);
    return () => window.clearInterval(renew);
  }, [running, load]);
  useEffect(() => listen<{ connected_count: number }>(PARTY_CLIENTS_EVENT, (e) => setGuests(e.connected_count)), []);
  useEffect(() => {
    if (!pin) return;
    const tick = window.setInterval(() => {
      setPin((p) => (p ? { ...p, expires_in: p.expires_in - 1 } : p));
    }, 1000);
    return () => window.clearInterval(tick);
  }, [pin?.pin]);
  useEffect(() => {
    if (pin && pin.expires_in <= 0) void invoke("get_party_pin_status_cmd").then(setPin, () => {});
  }, [pin]);

  const renewPin = async () => {
    try {
      await invoke("regenerate_party_pairing_pin_cmd");
      setPin(await invoke("get_party_pin_status_cmd"));
    } catch (err) {
      reportError(err, "No se pudo renovar el PIN");
    }
  };
  const revoke = async () => {
    if (!window.confirm("¿Expulsar a todos los invitados? Sus enlaces y el PIN dejarán de valer.")) return;
    try {
      setToken(await invoke("regenerate_party_token_cmd"));
      setPin(await invoke("get_party_pin_status_cmd"));
      notify({ kind: "success", title: "Invitados expulsados", message: "Comparte el nuevo QR o PIN" });
    } catch (err) {
      reportError(err, "No se pudo expulsar a los invitados");
    }
  };

  if (!running || !info?.url) return null;
  return (
    <Card title="Invitados" icon="users" actions={<Badge tone="accent">{`${guests} conectados`}</Badge>}>
      <div className="party-guests">
        {token && <QrCode text={partyJoinLink(info.url, token)} />}
        <div className="party-access">
          <p>
            Dirección: <strong data-testid="party-url">{info.url}</strong>
          </p>
          {network && (
            <p className={network.lan_reachable ? "party-hint" : "party-hint party-hint-warning"} data-testid="party-network-hint">
              {network.network_hint}
            </p>
          )}
          {pin && (
            <p>
              PIN: <strong className="party-pin" data-testid="party-pin">{pin.pin}</strong>{" "}
              <span data-testid="party-pin-left">caduca en {timeLeft(pin.expires_in)}</span>
            </p>
          )}
          <div className="party-actions">
            <Button size="sm" icon="refresh" onClick={() => void renewPin()} data-testid="party-pin-renew">
              Renovar PIN
            </Button>
            <Button size="sm" variant="danger" icon="logout" onClick={() => void revoke()} data-testid="party-revoke">
              Expulsar invitados
            </Button>
          </div>
        </div>
      </div>
    </Card>
  );
}

function PasswordCard() {
  const { notify, reportError } = useNotices();
  const [configured, setConfigured] = useState(false);
  const [password, setPassword] = useState("");
  const refresh = useCallback(() => void invoke("get_party_password_cmd").then((r) => setConfigured(r.configured), () => {}), []);
  useEffect(refresh, [refresh]);

  const save = async (value: string | null) => {
    try {
      await invoke("set_party_password_cmd", { password: value });
      setPassword("");
      refresh();
      notify({ kind: "success", title: value ? "Contraseña guardada" : "Contraseña quitada", message: "Las sesiones abiertas se cerraron" });
    } catch (err) {
      reportError(err, "No se pudo guardar la contraseña");
    }
  };

  return (
    <Card title="Contraseña de la fiesta" icon="lock">
      <p data-testid="party-password-state">{configured ? "Hay una contraseña puesta." : "Sin contraseña: solo entran los invitados con QR o PIN."}</p>
      <Field label="Nueva contraseña" htmlFor="party-password">
        <TextInput id="party-password" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} data-testid="party-password" />
      </Field>
      <div className="party-actions">
        <Button size="sm" variant="primary" disabled={password.trim() === ""} onClick={() => void save(password)} data-testid="party-password-save">
          Guardar
        </Button>
        {configured && (
          <Button size="sm" onClick={() => void save(null)} data-testid="party-password-clear">
            Quitar contraseña
          </Button>
        )}
      </div>
    </Card>
  );
}

/** The party: phones on the local network follow and steer what plays. */
export function PartyView() {
  const { reportError } = useNotices();
  const [status, setStatus] = useState<PartyStatusEvent>({ phase: "idle", running: false, url: null, wsUrl: null, message: null });

  useEffect(() => {
    void invoke("get_party_info").then(
      (i) => i.running && setStatus({ phase: "ready", running: true, url: i.url, wsUrl: i.ws_url, message: null }),
      () => {},
    );
    return listen<PartyStatusEvent>(PARTY_STATUS_EVENT, setStatus);
  }, []);

  const start = async () => {
    try {
      const info = await invoke("start_party_server");
      if (info.running) setStatus({ phase: "ready", running: true, url: info.url, wsUrl: info.ws_url, message: null });
    } catch (err) {
      reportError(err, "No se pudo iniciar la fiesta");
    }
  };
  const stop = async () => {
    try {
      await invoke("stop_party_server");
    } catch (err) {
      reportError(err, "No se pudo detener la fiesta");
    }
  };

  const busy = status.phase === "starting" || status.phase === "reconnecting";
  return (
    <div className="page party-page" data-testid="party-page">
      <Card title="Fiesta" icon="users">
        <p>
          Estado: <strong data-testid="party-phase" data-phase={status.phase}>{PHASE_TEXT[status.phase]}</strong>
        </p>
        {status.phase === "error" && status.message && (
          <p className="party-hint party-hint-warning" data-testid="party-error">
            {status.message}
          </p>
        )}
        <div className="party-actions">
          {status.running ? (
            <Button variant="danger" icon="power" onClick={() => void stop()} data-testid="party-stop">
              Detener fiesta
            </Button>
          ) : (
            <Button variant="primary" icon="play" busy={busy} disabled={busy} onClick={() => void start()} data-testid="party-start">
              Iniciar fiesta
            </Button>
          )}
        </div>
      </Card>
      <Guests running={status.running} />
      <GuestsPanel />
      <MeshPanel />
      <PasswordCard />
      <StreamCard />
    </div>
  );
}
