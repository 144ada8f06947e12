// The machine under the program: its hardware, what it uses now (with the busiest programs) and the flight
// recorder's last entries, saved where the user picks.
import { useState } from "react";
import { describeError, useNotices } from "../../shared/notices";
import { Button, Card, ErrorState, LoadingState } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import { invoke } from "../../shell/client";
import { chooseSavePath } from "../diagnostics";

const TOP_PROCESSES = 5;

function Facts({ rows, testId }: { rows: [string, string][]; testId: string }) {
  return (
    <dl className="perf-grid" data-testid={testId}>
      {rows.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

const gb = (n: number) => `${n.toFixed(1)} GB`;
const pct = (n: number) => `${n.toFixed(1)} %`;

export function HardwareCard() {
  const hw = useCommand("get_hardware_profile_cmd");
  return (
    <Card title="Equipo" icon="chart">
      {hw.status === "ready" ? (
        <Facts
          testId="hardware-profile"
          rows={[
            ["Procesador", hw.data.cpu_brand || "Desconocido"],
            ["Núcleos", String(hw.data.cpu_cores)],
            ["Memoria", gb(hw.data.ram_total_gb)],
            ["Disco", `${gb(hw.data.disk_free_gb)} libres de ${gb(hw.data.disk_total_gb)}`],
            ["Tipo de disco", hw.data.rotational_disk ? "Giratorio" : "Sólido"],
            ["Nivel", hw.data.performance_tier],
            ["Alimentación", hw.data.on_battery ? "Batería" : "Corriente"],
          ]}
        />
      ) : hw.status === "error" ? (
        <ErrorState compact title="No se pudo leer el equipo" message={describeError(hw.error)} onRetry={hw.reload} />
      ) : (
        <LoadingState compact />
      )}
    </Card>
  );
}

export function ResourcesCard() {
  const res = useCommand("get_system_resources_cmd");
  const top = useCommand("get_top_processes_cmd", { limit: TOP_PROCESSES });
  const reload = () => {
    res.reload();
    top.reload();
  };
  return (
    <Card
      title="Recursos"
      icon="sliders"
      actions={
        <Button size="sm" icon="refresh" onClick={reload} data-testid="resources-refresh">
          Actualizar
        </Button>
      }
    >
      {res.status === "ready" ? (
        <Facts
          testId="system-resources"
          rows={[
            ["Vornix: memoria", `${res.data.vornix_ram_mb.toFixed(0)} MB`],
            ["Vornix: procesador", pct(res.data.vornix_cpu_percent)],
            ["Sistema: memoria", `${gb(res.data.system_ram_used_gb)} de ${gb(res.data.system_ram_total_gb)}`],
            ["Sistema: procesador", pct(res.data.cpu_usage_percent)],
          ]}
        />
      ) : res.status === "error" ? (
        <ErrorState compact title="No se pudieron leer los recursos" message={describeError(res.error)} onRetry={reload} />
      ) : (
        <LoadingState compact />
      )}
      {top.status === "ready" ? (
        <table className="perf-table" aria-label="Programas con más memoria">
          <thead>
            <tr>
              <th>Programa</th>
              <th>Memoria</th>
              <th>Procesador</th>
            </tr>
          </thead>
          <tbody>
            {top.data.map((p, i) => (
              <tr key={`${p.exe_name}-${i}`}>
                <td>{p.exe_name}</td>
                <td>{`${p.memory_mb.toFixed(0)} MB`}</td>
                <td>{pct(p.cpu_percent)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : top.status === "error" ? (
        <ErrorState compact title="No se pudieron leer los programas" message={describeError(top.error)} onRetry={reload} />
      ) : null}
    </Card>
  );
}

export function FlightRecorderCard() {
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      const path = await chooseSavePath({
        title: "Guardar registro de vuelo",
        defaultPath: "vornix-registro-de-vuelo.json",
        filters: [{ name: "JSON", extensions: ["json"] }],
      });
      if (!path) return;
      const contents = await invoke("export_flight_recorder_cmd");
      await invoke("write_text_file_cmd", { path, contents });
      notices.notify({ kind: "success", title: "Guardado", message: "Registro de vuelo guardado." });
    } catch (err) {
      notices.reportError(err, "No se pudo guardar el registro de vuelo");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card
      title="Registro de vuelo"
      icon="download"
      actions={
        <Button onClick={() => void save()} busy={busy} data-testid="flight-recorder-export">
          Exportar…
        </Button>
      }
    >
      <p>Las últimas órdenes y sucesos del programa, para adjuntarlos a un informe de un fallo.</p>
    </Card>
  );
}
