import { useEffect, useState } from "react";
import { describeError, useNotices } from "../../shared/notices";
import { Badge, Button, Card, ErrorState, LoadingState } from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import { invoke, listen } from "../../shell/client";
import { OPTIMIZER_STATE_EVENT, RECOVERY_EVENT, type OptimizerState } from "./api";
import { FlightRecorderCard, HardwareCard, ResourcesCard } from "./SystemView";

const TIER_LABELS: Record<string, string> = { ultra: "Ultra", balanced: "Equilibrado", eco: "Eco" };
const tier = (t: string) => TIER_LABELS[t] ?? t;

function StateCard({ state }: { state: OptimizerState }) {
  const rows: [string, string][] = [
    ["Perfil", state.active_profile],
    ["Nivel de arranque", tier(state.tiv_boot_tier)],
    ["Nivel efectivo", tier(state.tiv_effective_tier)],
    ["CPU", `${state.cpu_percent.toFixed(1)} %`],
    ["RAM libre", `${state.ram_available_gb.toFixed(1)} GB`],
    ["Alimentación", state.on_battery ? "Batería" : "Corriente"],
    ["Límite de fotogramas", `${state.profile.fps_limit} fps`],
    ["Búfer de audio", `${state.oxe_buffer_ms} ms`],
  ];
  return (
    <Card title="Estado del optimizador" icon="chart">
      <dl className="perf-grid" data-testid="optimizer-state">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {state.main_thread_recovery && (
        <Badge tone="warning">
          <span data-testid="main-thread-recovery">main_thread_recovery</span>
        </Badge>
      )}
      {state.frame_stressed && <Badge tone="warning">Carga de fotogramas</Badge>}
    </Card>
  );
}

export function PerformanceView() {
  const notices = useNotices();
  const [state, setState] = useState<OptimizerState | null>(null);
  const [failed, setFailed] = useState<unknown>(null);
  const budget = useCommand("get_scheduler_snapshot_cmd");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    invoke("get_optimizer_state_cmd").then(setState, setFailed);
    const un = [
      listen<OptimizerState>(OPTIMIZER_STATE_EVENT, (s) => {
        setState(s);
        budget.reload();
      }),
      listen(RECOVERY_EVENT, () => invoke("get_optimizer_state_cmd").then(setState, () => undefined)),
    ];
    return () => un.forEach((u) => u());
  }, []);

  const reload = async () => {
    setBusy(true);
    try {
      setState(await invoke("reload_optimizer_rules_cmd"));
      budget.reload();
    } catch (e) {
      notices.reportError(e, "No se pudieron recargar las reglas");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="perf-page">
      {state ? (
        <StateCard state={state} />
      ) : failed ? (
        <ErrorState title="El optimizador aún no está listo" message={describeError(failed)} />
      ) : (
        <LoadingState />
      )}
      <Card title="Trabajo en segundo plano" icon="sliders">
        {budget.status === "ready" ? (
          <p data-testid="background-budget">
            <Badge tone={budget.data.budget === "full_background" ? "success" : "warning"}>{budget.data.budget}</Badge> {budget.data.reason}
          </p>
        ) : (
          <LoadingState compact />
        )}
      </Card>
      <Card
        title="Reglas"
        icon="settings"
        actions={
          <Button onClick={() => void reload()} busy={busy} data-testid="reload-rules">
            Recargar reglas
          </Button>
        }
      >
        <p>
          Archivo: <code>optimizations.json</code> en la carpeta de datos de Vornix.
        </p>
      </Card>
      <HardwareCard />
      <ResourcesCard />
      <FlightRecorderCard />
    </div>
  );
}
