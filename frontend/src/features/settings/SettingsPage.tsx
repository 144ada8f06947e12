import { useEffect, useId, useMemo, useRef, useState } from "react";
import { useDraft } from "../../shared/useDraft";
import { CHANNEL_LABELS } from "../../shared/buildInfo";
import { useNavigation } from "../../shared/navigation";
import { describeError, useNotices } from "../../shared/notices";
import {
  DEFAULT_TEMPLATE,
  FONTS,
  HOME_SECTIONS,
  applyTheme,
  diffPreferences,
  usePreferences,
  type GridDensity,
  type Preferences,
  type QueueAction,
  type ThemeMode,
} from "../../shared/preferences";
import {
  Badge,
  Button,
  Card,
  ErrorState,
  Field,
  IconButton,
  LoadingState,
  Segmented,
  Select,
  Switch,
  TextInput,
} from "../../shared/ui";
import { useCommand } from "../../shared/useCommand";
import { invoke } from "../../shell/client";
import { PipelineMetricsCard } from "../identify";
import { IngestSettings } from "../ingest";
import { OutputDeviceFields } from "./OutputDevice";
import { settingsSectionRequest } from "./sectionRequest";

const ACCENTS = ["#7c6cff", "#3b82f6", "#14b8a6", "#22c55e", "#f59e0b", "#f43f5e", "#ec4899"];

const QUEUE_LABELS: Record<QueueAction, string> = {
  playNext: "Reproducir a continuación",
  addToEnd: "Añadir al final de la cola",
  playNowClear: "Reproducir ya y vaciar la cola",
};

const percent = (v: number) => `${Math.round(v * 100)} %`;

export function SettingsPage() {
  const { status, prefs, error, reload } = usePreferences();
  if (status === "loading") return <LoadingState label="Cargando ajustes…" />;
  if (status === "error")
    return <ErrorState title="No se pudieron cargar los ajustes" message={describeError(error)} onRetry={() => void reload()} />;
  return (
    <>
      <SettingsForm saved={prefs} />
      <IngestSettings />
    </>
  );
}

function SettingsForm({ saved }: { saved: Preferences }) {
  const { save } = usePreferences();
  const { notify, reportError } = useNotices();
  const { routes } = useNavigation();
  // A fresh read from the back-end replaces the draft.
  const [draft, setDraft] = useDraft(saved);
  const [saving, setSaving] = useState(false);
  const ids = { accent: useId(), font: useId(), home: useId(), queue: useId(), lang: useId(), tpl: useId(), glass: useId(), vol: useId() };

  // The look is previewed while editing and put back if the page closes without saving.
  const savedRef = useRef(saved);
  savedRef.current = saved;
  useEffect(() => applyTheme(draft), [draft]);
  useEffect(() => () => applyTheme(savedRef.current), []);

  const changes = useMemo(() => diffPreferences(saved, draft), [saved, draft]);
  const dirty = Object.keys(changes).length > 0;
  const set = <K extends keyof Preferences>(key: K, value: Preferences[K]) => setDraft((d) => ({ ...d, [key]: value }));

  const onSave = async () => {
    setSaving(true);
    try {
      await save(changes);
      notify({ kind: "success", title: "Ajustes guardados" });
    } catch (err) {
      reportError(err, "No se pudieron guardar los ajustes");
    } finally {
      setSaving(false);
    }
  };

  const moveSection = (index: number, delta: number) => {
    const list = [...draft.homeLayout];
    const target = index + delta;
    if (target < 0 || target >= list.length) return;
    [list[index], list[target]] = [list[target]!, list[index]!];
    set("homeLayout", list);
  };

  // The search palette opens a section; one this page does not have opens the page at its start.
  const formRef = useRef<HTMLFormElement>(null);
  const [shown, setShown] = useState<string | null>(null);
  settingsSectionRequest.useReceiver((section) => {
    // Two frames: the frame focuses the page title when it navigates, and the section comes after it.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const form = formRef.current;
        if (!form) return;
        // The ingest settings follow the form on the same page.
        const page = form.parentElement ?? form;
        const card = section ? page.querySelector<HTMLElement>(`[data-section="${CSS.escape(section)}"]`) : null;
        (card ?? form).scrollIntoView?.({ block: "start" });
        card?.focus();
        setShown(card ? section : "inicio");
      }),
    );
  });

  const known = new Map(HOME_SECTIONS.map((h) => [h.id, h.label]));
  const homeOptions = routes.filter((r) => !r.hidden).map((r) => ({ value: r.id, label: r.label }));
  if (!homeOptions.some((o) => o.value === draft.homePage)) homeOptions.push({ value: draft.homePage, label: draft.homePage });

  return (
    <form
      className="page page-settings"
      onSubmit={(e) => {
        e.preventDefault();
        if (dirty && !saving) void onSave();
      }}
      data-testid="settings-form"
      data-shown-section={shown ?? undefined}
      ref={formRef}
    >
      <Card title="Apariencia" icon="palette" sectionId="visual">
        <Field label="Tema" hint="El tema del sistema sigue la preferencia de tu escritorio.">
          <Segmented<ThemeMode>
            label="Tema"
            value={draft.mode}
            onChange={(v) => set("mode", v)}
            testId="settings-mode"
            options={[
              { value: "dark", label: "Oscuro" },
              { value: "light", label: "Claro" },
              { value: "system", label: "Sistema" },
            ]}
          />
        </Field>
        <Field label="Color de acento" htmlFor={ids.accent}>
          <div className="swatches" role="radiogroup" aria-label="Colores sugeridos">
            {ACCENTS.map((c) => (
              <button
                key={c}
                type="button"
                role="radio"
                aria-checked={draft.accent === c}
                aria-label={`Acento ${c}`}
                className={`swatch ${draft.accent === c ? "is-active" : ""}`}
                style={{ background: c }}
                onClick={() => set("accent", c)}
              />
            ))}
            <input
              id={ids.accent}
              type="color"
              className="color-input"
              value={draft.accent}
              onChange={(e) => set("accent", e.target.value.toLowerCase())}
              aria-label="Color personalizado"
              data-testid="settings-accent"
            />
          </div>
        </Field>
        <Field label="Intensidad del cristal" hint="Transparencia y desenfoque de los paneles." htmlFor={ids.glass}>
          <div className="range-row">
            <input
              id={ids.glass}
              type="range"
              min={0}
              max={255}
              value={draft.glass}
              onChange={(e) => set("glass", Number(e.target.value))}
              data-testid="settings-glass"
            />
            <output className="range-value">{percent(draft.glass / 255)}</output>
          </div>
        </Field>
        <Field label="Tipografía" htmlFor={ids.font}>
          <Select
            id={ids.font}
            value={draft.font}
            onChange={(e) => set("font", e.target.value)}
            options={FONTS.map((f) => ({ value: f.value, label: f.label }))}
            data-testid="settings-font"
          />
        </Field>
        <Field label="Densidad de las cuadrículas">
          <Segmented<GridDensity>
            label="Densidad de las cuadrículas"
            value={draft.density}
            onChange={(v) => set("density", v)}
            testId="settings-density"
            options={[
              { value: "compact", label: "Compacta" },
              { value: "comfortable", label: "Cómoda" },
              { value: "spacious", label: "Amplia" },
            ]}
          />
        </Field>
        <WallpaperField />
      </Card>

      <Card title="Inicio" icon="layout">
        <Field label="Página al abrir Vornix" htmlFor={ids.home}>
          <Select
            id={ids.home}
            value={draft.homePage}
            onChange={(e) => set("homePage", e.target.value)}
            options={homeOptions}
            data-testid="settings-home-page"
          />
        </Field>
        <Field label="Mostrar estadísticas en el inicio">
          <Switch
            label="Mostrar estadísticas en el inicio"
            checked={draft.showStatsOnHome}
            onChange={(v) => set("showStatsOnHome", v)}
            testId="settings-show-stats"
          />
        </Field>
        <div className="subsection">
          <p className="subsection-title">Secciones del inicio</p>
          <ul className="reorder-list" data-testid="settings-home-layout">
            {draft.homeLayout.map((item, i) =>
              known.has(item.id) ? (
                <li key={item.id} className="reorder-item">
                  <span className="reorder-label">{known.get(item.id)}</span>
                  <IconButton icon="up" label="Subir" disabled={i === 0} onClick={() => moveSection(i, -1)} />
                  <IconButton icon="down" label="Bajar" disabled={i === draft.homeLayout.length - 1} onClick={() => moveSection(i, 1)} />
                  <Switch
                    label={`Mostrar ${known.get(item.id)}`}
                    checked={item.visible}
                    onChange={(v) => set("homeLayout", draft.homeLayout.map((x, j) => (j === i ? { ...x, visible: v } : x)))}
                    testId={`settings-home-section-${item.id}`}
                  />
                </li>
              ) : null,
            )}
          </ul>
        </div>
      </Card>

      <Card title="Reproducción" icon="volume" sectionId="playback">
        <Field label="Volumen" htmlFor={ids.vol}>
          <div className="range-row">
            <input
              id={ids.vol}
              type="range"
              min={0}
              max={100}
              value={Math.round(draft.volume * 100)}
              onChange={(e) => set("volume", Number(e.target.value) / 100)}
              data-testid="settings-volume"
            />
            <output className="range-value">{percent(draft.volume)}</output>
          </div>
        </Field>
        <Field label="Al añadir a la cola" htmlFor={ids.queue}>
          <Select
            id={ids.queue}
            value={draft.queueAction}
            onChange={(e) => set("queueAction", e.target.value as QueueAction)}
            options={(Object.keys(QUEUE_LABELS) as QueueAction[]).map((k) => ({ value: k, label: QUEUE_LABELS[k] }))}
            data-testid="settings-queue-action"
          />
        </Field>
        <Field label="Recordar la elección" hint="No volver a preguntar qué hacer al añadir a la cola.">
          <Switch
            label="Recordar la elección"
            checked={draft.queueRemember}
            onChange={(v) => set("queueRemember", v)}
            testId="settings-queue-remember"
          />
        </Field>
        <OutputDeviceFields />
      </Card>

      <Card title="Idioma y biblioteca" icon="sliders" sectionId="general">
        <Field label="Idioma" hint="La interfaz está disponible en español." htmlFor={ids.lang}>
          <Select
            id={ids.lang}
            value={draft.language}
            onChange={(e) => set("language", e.target.value)}
            options={[{ value: "es", label: "Español" }, ...(draft.language !== "es" ? [{ value: draft.language, label: draft.language }] : [])]}
            data-testid="settings-language"
          />
        </Field>
        <Field
          label="Plantilla para organizar archivos"
          htmlFor={ids.tpl}
          hint={
            <>
              Usa <code>{"{artist}"}</code>, <code>{"{album}"}</code>, <code>{"{track}"}</code> y <code>{"{ext}"}</code>.
            </>
          }
        >
          <TextInput
            id={ids.tpl}
            value={draft.organizeTemplate}
            placeholder={DEFAULT_TEMPLATE}
            onChange={(e) => set("organizeTemplate", e.target.value)}
            onBlur={(e) => set("organizeTemplate", e.target.value.trim() || DEFAULT_TEMPLATE)}
            spellCheck={false}
            data-testid="settings-organize-template"
          />
        </Field>
      </Card>

      <PartyPasswordCard />
      <PipelineMetricsCard />
      <BuildInfoCard />

      <div className={`save-bar ${dirty ? "is-visible" : ""}`} aria-hidden={!dirty} data-testid="settings-save-bar">
        <span>Tienes cambios sin guardar.</span>
        <div className="save-bar-actions">
          <Button variant="ghost" onClick={() => setDraft(saved)} disabled={!dirty || saving} data-testid="settings-discard">
            Descartar
          </Button>
          <Button type="submit" variant="primary" icon="check" busy={saving} disabled={!dirty} data-testid="settings-save">
            Guardar cambios
          </Button>
        </div>
      </div>
    </form>
  );
}

function WallpaperField() {
  const { prefs, stored, save } = usePreferences();
  const { reportError } = useNotices();
  const [busy, setBusy] = useState(false);
  if (!prefs.wallpaperPath) {
    return (
      <Field label="Fondo de pantalla">
        <span className="value-text muted">Ninguno</span>
      </Field>
    );
  }
  const size = stored?.wallpaper_width && stored.wallpaper_height ? `${stored.wallpaper_width} × ${stored.wallpaper_height}` : null;
  return (
    <Field label="Fondo de pantalla" hint={size ?? undefined}>
      <Button
        size="sm"
        variant="ghost"
        icon="x"
        busy={busy}
        onClick={async () => {
          setBusy(true);
          try {
            await save({ wallpaper_path: "" });
          } catch (err) {
            reportError(err, "No se pudo quitar el fondo");
          } finally {
            setBusy(false);
          }
        }}
        data-testid="settings-wallpaper-clear"
      >
        Quitar fondo
      </Button>
    </Field>
  );
}

function PartyPasswordCard() {
  const { save } = usePreferences();
  const { notify, reportError } = useNotices();
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState<"set" | "clear" | null>(null);
  const id = useId();

  const run = async (kind: "set" | "clear") => {
    setBusy(kind);
    try {
      // A blank value clears the password; the stored form is only a hash.
      await save({ party_password: kind === "set" ? value : "" });
      setValue("");
      notify({ kind: "success", title: kind === "set" ? "Contraseña de fiesta guardada" : "Contraseña de fiesta eliminada" });
    } catch (err) {
      reportError(err, "No se pudo cambiar la contraseña de fiesta");
    } finally {
      setBusy(null);
    }
  };

  return (
    <Card title="Modo fiesta" icon="shield" sectionId="connectivity">
      <Field label="Contraseña de fiesta" htmlFor={id} hint="Se guarda cifrada; nunca se vuelve a mostrar.">
        <div className="inline-controls">
          <TextInput
            id={id}
            type="password"
            autoComplete="new-password"
            value={value}
            placeholder="Contraseña"
            onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (value.trim()) void run("set");
              }
            }}
            data-testid="settings-party-password"
          />
          <Button busy={busy === "set"} disabled={!value.trim() || busy !== null} onClick={() => void run("set")} data-testid="settings-party-password-save">
            Guardar
          </Button>
          <Button variant="ghost" busy={busy === "clear"} disabled={busy !== null} onClick={() => void run("clear")} data-testid="settings-party-password-clear">
            Quitar
          </Button>
        </div>
      </Field>
    </Card>
  );
}

function BuildInfoCard() {
  const info = useCommand("get_app_build_info_cmd");
  const { reportError } = useNotices();
  return (
    <Card title="Acerca de Vornix" icon="info">
      {info.status === "loading" && <LoadingState compact label="Leyendo la información de la versión…" />}
      {info.status === "error" && <ErrorState compact message={describeError(info.error)} onRetry={info.reload} />}
      {info.status === "ready" && (
        <dl className="info-grid" data-testid="build-info">
          <dt>Versión</dt>
          <dd data-testid="build-version">
            {info.data.version} <Badge tone="accent">{CHANNEL_LABELS[info.data.channel] ?? info.data.channel}</Badge>
          </dd>
          <dt>Revisión</dt>
          <dd>
            <code>{info.data.commit}</code>
            <Button
              size="sm"
              variant="ghost"
              onClick={() => {
                const text = `Vornix ${info.data.version} (${info.data.channel}, ${info.data.commit})`;
                navigator.clipboard?.writeText(text).catch((err: unknown) => reportError(err, "No se pudo copiar"));
              }}
            >
              Copiar
            </Button>
          </dd>
          <dt>Esquemas</dt>
          <dd>
            base de datos {info.data.database_schema} · configuración {info.data.config_schema} · ajustes {info.data.settings_schema}
          </dd>
          <dt>Presencia en Discord</dt>
          <dd>{info.data.discord_bundled_available ? "Incluida" : "No incluida en esta compilación"}</dd>
        </dl>
      )}
      <div className="card-foot">
        <Button
          variant="danger"
          icon="power"
          size="sm"
          onClick={() => invoke("exit_app_cmd").catch((err: unknown) => reportError(err, "No se pudo cerrar Vornix"))}
          data-testid="settings-exit"
        >
          Salir de Vornix
        </Button>
      </div>
    </Card>
  );
}
