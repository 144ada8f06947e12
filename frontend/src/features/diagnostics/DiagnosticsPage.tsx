import { useCallback, useEffect, useState } from "react";
import { useNotices } from "../../shared/notices";
import { Button, Card, ErrorState, Field, LoadingState, Select, Switch } from "../../shared/ui";
import { invoke } from "../../shell/client";
import { chooseSavePath, formatCrashTime, REPORT_CATEGORIES, type TelemetryStatus } from "./api";

/** «Privacidad y diagnóstico»: the telemetry switch, a problem report, the crash log and the exports. */
export function DiagnosticsPage() {
  return (
    <div className="page-stack" data-testid="diagnostics-page">
      <TelemetryCard />
      <ReportCard />
      <CrashLogCard />
      <ExportsCard />
    </div>
  );
}

function TelemetryCard() {
  const { reportError } = useNotices();
  const [status, setStatus] = useState<TelemetryStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    setError(null);
    invoke("get_telemetry_status_cmd").then(setStatus, (err: unknown) => setError(String(err)));
  }, []);
  useEffect(load, [load]);

  const toggle = async (enabled: boolean) => {
    setBusy(true);
    try {
      await invoke("set_telemetry_enabled_cmd", { enabled });
      load();
    } catch (err) {
      reportError(err, "No se pudo cambiar la telemetría");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Privacidad y diagnóstico" icon="shield" sectionId="privacy">
      {error && <ErrorState message={error} onRetry={load} compact />}
      {!error && !status && <LoadingState compact />}
      {status && (
        <>
          <Switch
            checked={status.enabled}
            onChange={(v) => void toggle(v)}
            label="Enviar estadísticas anónimas de uso y errores"
            disabled={busy}
            testId="telemetry-switch"
          />
          <p className="muted">
            Se cuentan los errores por categoría, el tiempo de arranque, el uso de memoria y de funciones y los resultados de las
            actualizaciones. No se envían rutas, nombres de archivo, nombres de usuario ni de equipo: el equipo se identifica con
            un código derivado que no se puede revertir.
          </p>
          <dl className="info-grid info-grid-compact" data-testid="telemetry-counts">
            <dt>Eventos en espera</dt>
            <dd>{status.pendingEvents}</dd>
            <dt>Errores contados</dt>
            <dd>{status.countedErrors}</dd>
            <dt>Contadores de uso</dt>
            <dd>{status.featureCounters}</dd>
            <dt>Último envío</dt>
            <dd>{status.lastFlushAt ? formatCrashTime(status.lastFlushAt) : "nunca"}</dd>
          </dl>
        </>
      )}
    </Card>
  );
}

function ReportCard() {
  const { notify, reportError } = useNotices();
  const [category, setCategory] = useState(REPORT_CATEGORIES[0]!.value);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const send = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke("submit_support_report_cmd", { category, message });
      setMessage("");
      notify({ kind: "success", title: "Informe enviado", message: "Gracias por contarnos el problema." });
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      if (!(err instanceof Error)) reportError(err, "No se pudo enviar el informe");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Informar de un problema" icon="alert" sectionId="report">
      <Field label="Tipo de problema" htmlFor="report-category">
        <Select id="report-category" value={category} onChange={(e) => setCategory(e.target.value)} options={REPORT_CATEGORIES} data-testid="report-category" />
      </Field>
      <Field label="Describe el problema" htmlFor="report-message" hint="Al menos 5 caracteres. No incluyas contraseñas ni datos personales.">
        <textarea id="report-message" className="input" rows={4} maxLength={4000} value={message} onChange={(e) => setMessage(e.target.value)} data-testid="report-message" />
      </Field>
      {error && (
        <p className="form-error" role="alert" data-testid="report-error">
          {error}
        </p>
      )}
      <div className="card-actions">
        <Button variant="primary" busy={busy} disabled={busy} onClick={() => void send()} data-testid="report-send">
          Enviar informe
        </Button>
      </div>
    </Card>
  );
}

function CrashLogCard() {
  const [lines, setLines] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    setError(null);
    invoke("get_crash_log_tail_cmd", { maxLines: 80 }).then(setLines, (err: unknown) => setError(String(err)));
  }, []);
  useEffect(load, [load]);
  return (
    <Card
      title="Registro de fallos"
      icon="history"
      sectionId="crash-log"
      actions={
        <Button variant="ghost" size="sm" icon="refresh" onClick={load} data-testid="crash-log-refresh">
          Actualizar
        </Button>
      }
    >
      {error && <ErrorState message={error} onRetry={load} compact />}
      {!error && !lines && <LoadingState compact />}
      {lines && lines.length === 0 && <p className="muted">El registro está vacío.</p>}
      {lines && lines.length > 0 && (
        <pre className="log-tail" data-testid="crash-log-tail">
          {lines.join("\n")}
        </pre>
      )}
    </Card>
  );
}

function ExportsCard() {
  const { notify, reportError } = useNotices();
  const [bundle, setBundle] = useState<string | null>(null);
  const [busy, setBusy] = useState<"bundle" | "save" | "zip" | null>(null);

  const makeBundle = async () => {
    setBusy("bundle");
    try {
      setBundle(await invoke("export_blackbox_log_cmd", { minutes: 5 }));
    } catch (err) {
      reportError(err, "No se pudo preparar el paquete de soporte");
    } finally {
      setBusy(null);
    }
  };
  const copyBundle = async () => {
    if (!bundle) return;
    try {
      await navigator.clipboard.writeText(bundle);
      notify({ kind: "success", title: "Copiado", message: "El paquete de soporte está en el portapapeles." });
    } catch (err) {
      reportError(err, "No se pudo copiar");
    }
  };
  const saveBundle = async () => {
    if (!bundle) return;
    setBusy("save");
    try {
      const path = await chooseSavePath({ title: "Guardar paquete de soporte", defaultPath: "vornix-soporte.txt" });
      if (path) {
        await invoke("write_text_file_cmd", { path, contents: bundle });
        notify({ kind: "success", title: "Guardado", message: "Paquete de soporte guardado." });
      }
    } catch (err) {
      reportError(err, "No se pudo guardar el paquete de soporte");
    } finally {
      setBusy(null);
    }
  };
  const saveZip = async () => {
    setBusy("zip");
    try {
      const destPath = await chooseSavePath({
        title: "Guardar diagnóstico",
        defaultPath: "vornix-diagnostico.zip",
        filters: [{ name: "ZIP", extensions: ["zip"] }],
      });
      if (destPath) {
        await invoke("export_diagnostic_zip_cmd", { destPath });
        notify({ kind: "success", title: "Diagnóstico guardado", message: destPath });
      }
    } catch (err) {
      reportError(err, "No se pudo guardar el diagnóstico");
    } finally {
      setBusy(null);
    }
  };

  return (
    <Card title="Material para soporte" icon="download" sectionId="support-exports">
      <p className="muted">
        El paquete de soporte va cifrado: solo lo abre quien conoce el identificador de esta instalación. El diagnóstico es un ZIP con
        el registro, la configuración (sin contraseñas) y el estado del motor.
      </p>
      <div className="card-actions">
        <Button busy={busy === "bundle"} disabled={busy !== null} onClick={() => void makeBundle()} data-testid="bundle-make">
          Preparar paquete de soporte
        </Button>
        <Button busy={busy === "zip"} disabled={busy !== null} onClick={() => void saveZip()} data-testid="diagnostic-zip">
          Guardar diagnóstico (ZIP)
        </Button>
      </div>
      {bundle && (
        <>
          <textarea className="input mono" rows={4} readOnly value={bundle} data-testid="bundle-text" />
          <div className="card-actions">
            <Button variant="ghost" onClick={() => void copyBundle()} data-testid="bundle-copy">
              Copiar
            </Button>
            <Button variant="ghost" busy={busy === "save"} disabled={busy !== null} onClick={() => void saveBundle()} data-testid="bundle-save">
              Guardar…
            </Button>
          </div>
        </>
      )}
    </Card>
  );
}
