import { describe, expect, it } from "vitest";
import type { RouteChoice, SoundPort } from "./ports";
import { chooseRoute, failureOf } from "./routing";
import { track } from "./testTracks";

describe("the route the player takes", () => {
  const choice = (engine: "oxe" | "html", reason: string): RouteChoice => ({ engine, reason, label: null, detail: null });
  // The sound side's answer: the engine for a local file unless asked as if the engine were off.
  const port: Pick<SoundPort, "route"> = {
    route: (t, options) =>
      t.file_path.startsWith("http") ? choice("html", "network_stream") : options?.engineOff ? choice("html", "oxe_disabled") : choice("oxe", "oxe_native"),
  };
  it("follows the sound settings while the engine has an output, the page's elements once it has none", () => {
    const local = track("a");
    const stream = track("s", { file_path: "https://radio.test/s" });
    const cases: [string, ReturnType<typeof track>, boolean, [string, string]][] = [
      ["a local file, engine usable", local, true, ["oxe", "oxe_native"]],
      ["a local file, engine without output", local, false, ["html", "engine_no_output"]],
      ["a stream, engine usable", stream, true, ["html", "network_stream"]],
      ["a stream, engine without output", stream, false, ["html", "network_stream"]],
    ];
    for (const [name, t, usable, want] of cases) {
      const r = chooseRoute(port, t, usable);
      expect([r.engine, r.reason], name).toEqual(want);
    }
    const broken: Pick<SoundPort, "route"> = {
      route: () => {
        throw new Error("ajustes ilegibles");
      },
    };
    expect(chooseRoute(broken, local, true)).toMatchObject({ engine: "html", reason: "unknown" });
  });

  it("tells an engine without output from a busy engine and from a track it cannot read", () => {
    const cases: [string, ReturnType<typeof failureOf>][] = [
      ["Salida de audio no disponible", "no_output"],
      ["Salida de audio: Sin dispositivo de salida predeterminado", "no_output"],
      ["OXE no inicializado", "no_output"],
      ["Motor de audio ocupado", "engine"],
      ["Hilo OXE desconectado", "engine"],
      ["OXE no pudo iniciar la pista", "engine"],
      ["Codec: decoder not found", "track"],
      ["Archivo no encontrado: /m/a.flac", "track"],
      ["", "track"],
    ];
    for (const [text, want] of cases) expect(failureOf(text), text).toBe(want);
  });
});
