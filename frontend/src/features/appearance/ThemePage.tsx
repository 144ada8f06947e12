// «Tema»: the look (mode, accent, font, glass, density) and theme packages installed from a link.
import { useState, type FormEvent } from "react";
import { useNotices } from "../../shared/notices";
import { FONTS, useOptionalPreferences, type GridDensity, type ThemeMode } from "../../shared/preferences";
import { Button, Card, Field, Segmented, Select, TextInput } from "../../shared/ui";
import { appearanceApi, type InstalledTheme, type SaveThemeConfigInput } from "./api";
import { applyInstalledTheme, clearInstalledTheme } from "./applyTheme";
import { activeThemeId, forgetTheme, installedThemes, rememberTheme, setActiveThemeId } from "./store";
import "./appearance.css";

function LookCard() {
  const prefs = useOptionalPreferences();
  const { reportError } = useNotices();
  const p = prefs?.prefs;
  const save = async (input: SaveThemeConfigInput) => {
    try {
      await appearanceApi.saveTheme(input);
      await prefs?.reload();
    } catch (err) {
      reportError(err, "No se pudo guardar el tema");
    }
  };
  return (
    <Card title="Aspecto" icon="palette">
      <Field label="Modo">
        <Segmented<ThemeMode>
          label="Modo"
          value={p?.mode ?? "dark"}
          onChange={(v) => void save({ mode: v })}
          testId="theme-mode"
          options={[
            { value: "dark", label: "Oscuro" },
            { value: "light", label: "Claro" },
            { value: "system", label: "Sistema" },
          ]}
        />
      </Field>
      <Field label="Color de acento">
        <input
          type="color"
          value={p?.accent ?? "#7c6cff"}
          onChange={(e) => void save({ accent_color: e.target.value })}
          data-testid="theme-accent"
          aria-label="Color de acento"
        />
      </Field>
      <Field label="Fuente">
        <Select
          value={p?.font ?? "system"}
          onChange={(e) => void save({ font_family: e.target.value })}
          options={FONTS.map((f) => ({ value: f.value, label: f.label }))}
          data-testid="theme-font"
          aria-label="Fuente"
        />
      </Field>
      <Field label="Efecto cristal">
        <input
          type="range"
          min={0}
          max={255}
          value={p?.glass ?? 140}
          onChange={(e) => void save({ glass_intensity: Number(e.target.value) })}
          data-testid="theme-glass"
          aria-label="Efecto cristal"
        />
      </Field>
      <Field label="Densidad">
        <Segmented<GridDensity>
          label="Densidad"
          value={p?.density ?? "comfortable"}
          onChange={(v) => void save({ grid_density: v })}
          testId="theme-density"
          options={[
            { value: "compact", label: "Compacta" },
            { value: "comfortable", label: "Cómoda" },
            { value: "spacious", label: "Amplia" },
          ]}
        />
      </Field>
    </Card>
  );
}

function PackagesCard() {
  const { notify, reportError } = useNotices();
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [themes, setThemes] = useState<InstalledTheme[]>(installedThemes);
  const [active, setActive] = useState<string | null>(activeThemeId);

  const apply = async (theme: InstalledTheme) => {
    try {
      await applyInstalledTheme(theme);
      setActiveThemeId(theme.id);
      setActive(theme.id);
    } catch (err) {
      reportError(err, "No se pudo aplicar el tema");
    }
  };
  const install = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      const theme = await appearanceApi.installTheme(url.trim());
      setThemes(rememberTheme(theme));
      setUrl("");
      notify({ kind: "success", title: `Tema instalado: ${theme.name}` });
      await apply(theme);
    } catch (err) {
      reportError(err, "No se pudo instalar el tema");
    } finally {
      setBusy(false);
    }
  };
  const remove = (theme: InstalledTheme) => {
    if (active === theme.id) {
      clearInstalledTheme();
      setActive(null);
    }
    setThemes(forgetTheme(theme.id));
  };

  return (
    <Card title="Temas instalados" icon="download">
      <form className="appearance-row" onSubmit={install}>
        <TextInput
          value={url}
          onChange={(e) => setUrl(e.target.value)}
          placeholder="https://…/tema.zip"
          aria-label="Enlace del tema"
          data-testid="theme-url"
        />
        <Button type="submit" variant="primary" icon="download" busy={busy} disabled={!url.trim()} data-testid="theme-install">
          Instalar
        </Button>
      </form>
      {themes.length === 0 ? (
        <p className="muted">Ningún tema instalado.</p>
      ) : (
        <ul className="plain-list">
          {themes.map((t) => (
            <li key={t.id} className="appearance-row" data-testid={`theme-item-${t.id}`}>
              <span>{t.name}</span>
              {active === t.id ? (
                <Button size="sm" variant="ghost" icon="x" onClick={() => { clearInstalledTheme(); setActiveThemeId(null); setActive(null); }} data-testid={`theme-unapply-${t.id}`}>
                  Dejar de usar
                </Button>
              ) : (
                <Button size="sm" icon="check" onClick={() => void apply(t)} data-testid={`theme-apply-${t.id}`}>
                  Aplicar
                </Button>
              )}
              <Button size="sm" variant="ghost" icon="trash" onClick={() => remove(t)} data-testid={`theme-remove-${t.id}`}>
                Quitar
              </Button>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export function ThemePage() {
  return (
    <div className="page" data-testid="theme-page">
      <LookCard />
      <PackagesCard />
    </div>
  );
}
