// The output device and exclusive-mode picker of «Reproducción»: the devices the engine sees now, the one
// chosen, the one that sounds (the default while a chosen device is unplugged), and the exclusive mode.
// A device is chosen by its name: the engine's list numbers its devices by position, and a position names
// another device once one is unplugged.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { describeError } from "../../shared/notices";
import { Field, Select, Switch } from "../../shared/ui";
import { invoke } from "../../shell/client";

export interface OutputDeviceEntry {
  id: string;
  name: string;
  is_default: boolean;
  sample_rate_hz: number | null;
  estimated_buffer_frames: number | null;
}

export interface OutputDeviceStatus {
  active: boolean;
  backend: string | null;
  buffer_frames: number | null;
  last_error: string | null;
  output_device_id: string | null;
  device_switching: boolean;
}

export interface DeviceSwitchResult {
  success: boolean;
  active_device_id: string | null;
  rolled_back: boolean;
  drain_ms: number;
  error: string | null;
}

declare module "../../shell/commands" {
  interface Commands {
    list_oxe_devices_cmd: { args: NoArgs; result: OutputDeviceEntry[] };
    get_oxe_exclusive_mode_cmd: { args: NoArgs; result: OutputDeviceStatus };
    set_oxe_exclusive_mode_cmd: { args: { enabled: boolean; deviceId?: string | null }; result: OutputDeviceStatus };
    switch_audio_device_cmd: { args: { deviceId: string }; result: DeviceSwitchResult };
    save_oxe_output_device_cmd: { args: { deviceId: string }; result: null };
  }
}

/** While the picker is shown the list is read again this often: a device plugged in or out shows by itself. */
export const DEVICE_REFRESH_MS = 3000;
export const DEFAULT_DEVICE_LABEL = "Predeterminado del sistema";

/** The device an engine id names in the list: by name, or by its position ("out-2") as the engine numbers them. */
export function deviceNamed(devices: OutputDeviceEntry[], id: string | null | undefined): OutputDeviceEntry | null {
  const text = (id ?? "").trim();
  if (text === "") return null;
  return devices.find((d) => d.name === text) ?? devices.find((d) => d.id === text) ?? null;
}

interface Seen {
  devices: OutputDeviceEntry[];
  mode: OutputDeviceStatus | null;
  /** The device the engine's output is open on (none: the default), when the engine has one. */
  sounding: string | null | undefined;
}

/** What the picker says of the chosen device: connected, or unplugged with the default sounding instead. */
export function fallbackText(devices: OutputDeviceEntry[], chosen: string | null | undefined): string | null {
  const text = (chosen ?? "").trim();
  if (text === "" || deviceNamed(devices, text)) return null;
  const fallback = devices.find((d) => d.is_default);
  return `«${text}» no está conectado: suena por ${fallback ? `«${fallback.name}»` : "el dispositivo predeterminado"} hasta que vuelva.`;
}

export function OutputDeviceFields() {
  const ids = { device: useId(), exclusive: useId() };
  const [seen, setSeen] = useState<Seen | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const live = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const [devices, mode, engine] = await Promise.all([
        invoke("list_oxe_devices_cmd"),
        invoke("get_oxe_exclusive_mode_cmd"),
        invoke("get_oxe_status_cmd").catch(() => null),
      ]);
      if (!live.current) return;
      setSeen({ devices, mode, sounding: engine ? (engine.output_device_id ?? null) : undefined });
      setLoadError(null);
    } catch (err) {
      if (live.current) setLoadError(describeError(err));
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void refresh();
    const timer = setInterval(() => void refresh(), DEVICE_REFRESH_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  const devices = seen?.devices ?? [];
  const chosen = seen?.mode?.output_device_id ?? null;
  const chosenDevice = deviceNamed(devices, chosen);
  const defaultDevice = devices.find((d) => d.is_default) ?? null;
  const missing = fallbackText(devices, chosen);
  // The chosen device unplugged stays in the list, marked, so that the choice shows and can be kept.
  const options = [
    { value: "", label: defaultDevice ? `${DEFAULT_DEVICE_LABEL} (${defaultDevice.name})` : DEFAULT_DEVICE_LABEL },
    ...devices.map((d) => ({ value: d.name, label: d.sample_rate_hz ? `${d.name} · ${Math.round(d.sample_rate_hz / 100) / 10} kHz` : d.name })),
    ...(chosen && !chosenDevice ? [{ value: chosen, label: `${chosen} (desconectado)` }] : []),
  ];
  const value = chosenDevice ? chosenDevice.name : (chosen ?? "");

  const choose = async (name: string) => {
    setBusy(true);
    setOutcome(null);
    try {
      const r = await invoke("switch_audio_device_cmd", { deviceId: name });
      const shown = name === "" ? DEFAULT_DEVICE_LABEL.toLowerCase() : `«${name}»`;
      if (r.success && r.error) setOutcome({ kind: "error", text: `Suena por ${shown}, pero ${r.error}.` });
      else if (r.success) setOutcome({ kind: "ok", text: `Suena por ${shown}.` });
      else {
        const back = r.rolled_back ? " Sigue sonando por el dispositivo anterior." : "";
        setOutcome({ kind: "error", text: `No se pudo cambiar a ${shown}: ${r.error ?? "error desconocido"}.${back}` });
      }
    } catch (err) {
      setOutcome({ kind: "error", text: `No se pudo cambiar de dispositivo: ${describeError(err)}` });
    } finally {
      if (live.current) setBusy(false);
      await refresh();
    }
  };

  const setExclusive = async (enabled: boolean) => {
    setBusy(true);
    setOutcome(null);
    try {
      await invoke("set_oxe_exclusive_mode_cmd", { enabled, deviceId: value || null });
    } catch (err) {
      setOutcome({ kind: "error", text: `No se pudo cambiar el modo exclusivo: ${describeError(err)}` });
    } finally {
      if (live.current) setBusy(false);
      await refresh();
    }
  };

  // «Suena por …» of the last switch is not said while the chosen device is away: the fallback notice says where it sounds.
  const shownOutcome = outcome?.kind === "ok" && missing ? null : outcome;
  const sounding = seen?.sounding;
  const soundingName = sounding === undefined ? null : (deviceNamed(devices, sounding)?.name ?? (sounding ? sounding : (defaultDevice?.name ?? DEFAULT_DEVICE_LABEL)));
  return (
    <>
      <Field
        label="Dispositivo de salida"
        htmlFor={ids.device}
        hint={soundingName ? `El motor nativo suena por «${soundingName}».` : "El motor nativo abre el dispositivo al reproducir."}
      >
        <Select
          id={ids.device}
          value={value}
          disabled={!seen || busy}
          onChange={(e) => void choose(e.target.value)}
          options={options}
          data-testid="settings-output-device"
        />
      </Field>
      <Field
        label="Modo exclusivo"
        htmlFor={ids.exclusive}
        hint="Abre el dispositivo en exclusiva (sin mezclador del sistema), para un DAC que reciba la señal tal cual."
      >
        <Switch
          id={ids.exclusive}
          label="Modo exclusivo"
          checked={seen?.mode?.active ?? false}
          disabled={!seen || busy}
          onChange={(v) => void setExclusive(v)}
          testId="settings-output-exclusive"
        />
      </Field>
      {missing && (
        <p className="field-hint" role="status" data-testid="settings-output-fallback">
          {missing}
        </p>
      )}
      {seen?.mode?.last_error && (
        <p className="field-hint" role="status" data-testid="settings-output-last-error">
          Último error del dispositivo: {seen.mode.last_error}
        </p>
      )}
      {shownOutcome && (
        <p className="field-hint" role={shownOutcome.kind === "error" ? "alert" : "status"} data-testid={`settings-output-${shownOutcome.kind}`}>
          {shownOutcome.text}
        </p>
      )}
      {loadError && (
        <p className="field-hint" role="alert" data-testid="settings-output-load-error">
          No se pudo leer la lista de dispositivos: {loadError}
        </p>
      )}
    </>
  );
}
