// The engine's sound copied to the local network as it plays (48 kHz stereo PCM in UDP packets), for listeners that
// are not phones in the party: switched here, with what it has sent.
import { useState } from "react";
import { describeError, useNotices } from "../../shared/notices";
import { Badge, Button, Card, ErrorState, LoadingState } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import { invoke } from "../../shell/client";

export interface StreamStatus {
  active: boolean;
  udp_port: number;
  buffer_ms: number;
  codec: string;
  packets_sent: number;
}

declare module "../../shell/commands" {
  interface Commands {
    get_oxe_stream_status_cmd: { args: NoArgs; result: StreamStatus };
    start_oxe_stream_cmd: { args: { bufferMs?: number }; result: StreamStatus };
    stop_oxe_stream_cmd: { args: NoArgs; result: StreamStatus };
  }
}

export function StreamCard() {
  const notices = useNotices();
  const read = useCommand("get_oxe_stream_status_cmd");
  const [status, setStatus] = useState<StreamStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const shown = status ?? (read.status === "ready" ? read.data : null);
  const turn = async (on: boolean) => {
    setBusy(true);
    try {
      setStatus(await invoke(on ? "start_oxe_stream_cmd" : "stop_oxe_stream_cmd"));
    } catch (err) {
      notices.reportError(err, on ? "No se pudo empezar la transmisión" : "No se pudo detener la transmisión");
    } finally {
      setBusy(false);
    }
  };
  const refresh = async () => {
    try {
      setStatus(await invoke("get_oxe_stream_status_cmd"));
    } catch (err) {
      notices.reportError(err, "No se pudo leer la transmisión");
    }
  };
  return (
    <Card
      title="Transmisión en la red local"
      icon="volume"
      actions={
        shown && (
          <Button
            variant={shown.active ? "danger" : "primary"}
            busy={busy}
            onClick={() => void turn(!shown.active)}
            data-testid="lan-stream-toggle"
          >
            {shown.active ? "Detener transmisión" : "Transmitir"}
          </Button>
        )
      }
    >
      {shown ? (
        <>
          <p data-testid="lan-stream-status" data-active={shown.active}>
            <Badge tone={shown.active ? "success" : "neutral"}>{shown.active ? "Transmitiendo" : "Detenida"}</Badge>{" "}
            {`${shown.codec} · puerto UDP ${shown.udp_port} · búfer de ${shown.buffer_ms} ms · ${shown.packets_sent.toLocaleString("es-ES")} paquetes enviados`}
          </p>
          <Button size="sm" icon="refresh" onClick={() => void refresh()} data-testid="lan-stream-refresh">
            Actualizar
          </Button>
        </>
      ) : read.status === "error" ? (
        <ErrorState compact title="No se pudo leer la transmisión" message={describeError(read.error)} onRetry={read.reload} />
      ) : (
        <LoadingState compact />
      )}
    </Card>
  );
}
