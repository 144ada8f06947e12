// Settings → Escritorio: the desktop media controls, the tray icon and the Discord presence.
import { useNotices } from "../../shared/notices";
import { useCommand } from "../../shared/useCommand";
import { invoke } from "../../shell/client";
import { Card, Field, Switch, TextInput } from "../../shared/ui";
import { desktopSettings, useDesktopSettings } from "./settings";

export function DesktopSettingsView() {
  const s = useDesktopSettings();
  const info = useCommand("get_app_build_info_cmd");
  const bundled = info.data?.discord_bundled_available ?? false;
  const notices = useNotices();
  const setTray = (enabled: boolean) => {
    const before = s.trayEnabled;
    desktopSettings.update({ trayEnabled: enabled });
    invoke("set_tray_enabled", { enabled }).catch((err: unknown) => {
      desktopSettings.update({ trayEnabled: before });
      notices.reportError(err, "No se pudo cambiar el icono de la bandeja");
    });
  };
  return (
    <div className="page desktop-settings" data-testid="desktop-settings">
      <Card>
        <h2>Reproductor</h2>
        <Switch
          label="Controles multimedia del escritorio"
          checked={s.windowsThumbbarEnabled}
          onChange={(v) => desktopSettings.update({ windowsThumbbarEnabled: v })}
          testId="desktop-thumbbar"
        />
        <p className="hint">Reproducir, pausar, siguiente, anterior, aleatorio y repetición desde el escritorio (MPRIS).</p>
        <Switch label="Icono en la bandeja del sistema" checked={s.trayEnabled} onChange={setTray} testId="desktop-tray" />
      </Card>
      <Card>
        <h2>Discord</h2>
        <Switch
          label="Mostrar lo que escucho en Discord"
          checked={s.discordEnabled}
          onChange={(v) => desktopSettings.update({ discordEnabled: v })}
          testId="desktop-discord"
        />
        <Field label="Application ID" htmlFor="desktop-discord-id" hint="Vacío: el de esta compilación.">
          <TextInput
            id="desktop-discord-id"
            data-testid="desktop-discord-id"
            inputMode="numeric"
            value={s.discordClientId}
            maxLength={64}
            onChange={(e) => desktopSettings.update({ discordClientId: e.target.value })}
          />
        </Field>
        <Field label="Perfil" htmlFor="desktop-discord-slug" hint="Se muestra tras «@» junto al artista.">
          <TextInput
            id="desktop-discord-slug"
            data-testid="desktop-discord-slug"
            value={s.discordProfileSlug}
            maxLength={64}
            onChange={(e) => desktopSettings.update({ discordProfileSlug: e.target.value })}
          />
        </Field>
        {!bundled && !s.discordClientId.trim() ? (
          <p className="hint" data-testid="desktop-discord-note">
            Esta compilación no incluye un Application ID de Discord: escribe el tuyo para activar la presencia.
          </p>
        ) : null}
      </Card>
    </div>
  );
}
