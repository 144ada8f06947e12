import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { DEVICE_REFRESH_MS, OutputDeviceFields, deviceNamed, fallbackText, type OutputDeviceEntry, type OutputDeviceStatus } from "./OutputDevice";

const speakers: OutputDeviceEntry = { id: "out-0", name: "Altavoces", is_default: true, sample_rate_hz: 48000, estimated_buffer_frames: 240 };
const dac: OutputDeviceEntry = { id: "out-1", name: "USB DAC", is_default: false, sample_rate_hz: 96000, estimated_buffer_frames: 480 };

/** A machine whose devices and engine the test changes: the back-end answers what it holds now. */
function machine() {
  const m = {
    devices: [speakers, dac],
    mode: { active: false, backend: "wasapi_shared", buffer_frames: 480, last_error: null, output_device_id: null, device_switching: false } as OutputDeviceStatus,
    sounding: null as string | null,
    switchAnswer: null as null | { success: boolean; rolled_back: boolean; error: string | null },
  };
  const shell = installFakeShell({
    list_oxe_devices_cmd: () => m.devices,
    get_oxe_exclusive_mode_cmd: () => m.mode,
    get_oxe_status_cmd: () => ({ active: true, output_device_id: m.sounding }),
    switch_audio_device_cmd: (a) => {
      const asked = String(a.deviceId);
      const answer = m.switchAnswer ?? { success: true, rolled_back: false, error: null };
      if (answer.success) {
        m.mode = { ...m.mode, output_device_id: asked === "" ? null : asked };
        m.sounding = asked === "" ? null : asked;
      }
      return { ...answer, active_device_id: m.sounding, drain_ms: 0 };
    },
    set_oxe_exclusive_mode_cmd: (a) => {
      m.mode = { ...m.mode, active: Boolean(a.enabled), backend: a.enabled ? "wasapi_exclusive" : "wasapi_shared" };
      return m.mode;
    },
  });
  return { m, shell };
}

const select = () => screen.getByTestId("settings-output-device") as HTMLSelectElement;
const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  setShellClient(null);
  vi.useRealTimers();
});

describe("the output device picker", () => {
  it("lists the devices, switches to the one chosen and says where it sounds", async () => {
    const { shell } = machine();
    render(<OutputDeviceFields />);
    await settle();
    expect([...select().options].map((o) => o.textContent)).toEqual([
      "Predeterminado del sistema (Altavoces)",
      "Altavoces · 48 kHz",
      "USB DAC · 96 kHz",
    ]);
    expect(select().value).toBe("");
    fireEvent.change(select(), { target: { value: "USB DAC" } });
    await settle();
    expect(shell.calls.find((c) => c.cmd === "switch_audio_device_cmd")?.args).toEqual({ deviceId: "USB DAC" });
    expect(screen.getByTestId("settings-output-ok").textContent).toBe("Suena por «USB DAC».");
    expect(select().value).toBe("USB DAC");
    expect(screen.getByText("El motor nativo suena por «USB DAC».")).toBeTruthy();
  });

  it("shows the fallback when the chosen device is unplugged, and the device again when it is back", async () => {
    const { m } = machine();
    m.mode = { ...m.mode, output_device_id: "USB DAC" };
    m.sounding = "USB DAC";
    render(<OutputDeviceFields />);
    await settle();
    expect(screen.queryByTestId("settings-output-fallback")).toBeNull();
    m.devices = [speakers];
    m.sounding = null;
    await act(async () => void (await vi.advanceTimersByTimeAsync(DEVICE_REFRESH_MS)));
    expect(screen.getByTestId("settings-output-fallback").textContent).toBe("«USB DAC» no está conectado: suena por «Altavoces» hasta que vuelva.");
    expect(select().value).toBe("USB DAC");
    expect(screen.getByText("USB DAC (desconectado)")).toBeTruthy();
    expect(screen.getByText("El motor nativo suena por «Altavoces».")).toBeTruthy();
    m.devices = [speakers, dac];
    m.sounding = "USB DAC";
    await act(async () => void (await vi.advanceTimersByTimeAsync(DEVICE_REFRESH_MS)));
    expect(screen.queryByTestId("settings-output-fallback")).toBeNull();
  });

  it("no longer says it sounds by the chosen device once that device is gone, and says it again when it is back", async () => {
    const { m } = machine();
    render(<OutputDeviceFields />);
    await settle();
    fireEvent.change(select(), { target: { value: "USB DAC" } });
    await settle();
    expect(screen.getByTestId("settings-output-ok").textContent).toBe("Suena por «USB DAC».");
    m.devices = [speakers];
    m.sounding = null;
    await act(async () => void (await vi.advanceTimersByTimeAsync(DEVICE_REFRESH_MS)));
    expect(screen.queryByTestId("settings-output-ok")).toBeNull();
    expect(screen.getByTestId("settings-output-fallback").textContent).toBe("«USB DAC» no está conectado: suena por «Altavoces» hasta que vuelva.");
    m.devices = [speakers, dac];
    m.sounding = "USB DAC";
    await act(async () => void (await vi.advanceTimersByTimeAsync(DEVICE_REFRESH_MS)));
    expect(screen.queryByTestId("settings-output-fallback")).toBeNull();
    expect(screen.getByTestId("settings-output-ok").textContent).toBe("Suena por «USB DAC».");
    expect(screen.getByText("El motor nativo suena por «USB DAC».")).toBeTruthy();
  });

  it("a refused switch says why and that the previous device sounds on", async () => {
    const { m } = machine();
    m.switchAnswer = { success: false, rolled_back: true, error: "Dispositivo ocupado" };
    render(<OutputDeviceFields />);
    await settle();
    fireEvent.change(select(), { target: { value: "USB DAC" } });
    await settle();
    expect(screen.getByTestId("settings-output-error").textContent).toBe(
      "No se pudo cambiar a «USB DAC»: Dispositivo ocupado. Sigue sonando por el dispositivo anterior.",
    );
    expect(select().value).toBe("");
  });

  it("switches the exclusive mode for the chosen device", async () => {
    const { m, shell } = machine();
    m.mode = { ...m.mode, output_device_id: "USB DAC" };
    render(<OutputDeviceFields />);
    await settle();
    fireEvent.click(screen.getByTestId("settings-output-exclusive"));
    await settle();
    expect(shell.calls.find((c) => c.cmd === "set_oxe_exclusive_mode_cmd")?.args).toEqual({ enabled: true, deviceId: "USB DAC" });
    expect(m.mode.active).toBe(true);
  });

  it.each([
    { name: "by name", id: "USB DAC", want: "USB DAC" },
    { name: "by the engine's position", id: "out-1", want: "USB DAC" },
    { name: "blank: the default", id: "  ", want: null },
    { name: "unknown", id: "Auriculares", want: null },
  ])("finds a device $name", ({ id, want }) => {
    expect(deviceNamed([speakers, dac], id)?.name ?? null).toBe(want);
  });

  it("has no fallback without a choice", () => {
    expect(fallbackText([speakers], null)).toBeNull();
    expect(fallbackText([], "USB DAC")).toBe("«USB DAC» no está conectado: suena por el dispositivo predeterminado hasta que vuelva.");
  });
});
