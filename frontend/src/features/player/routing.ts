// Which way a track plays, as the player takes it from the sound side: the sound settings' route while the
// engine has an output, the page's elements for the rest of the run once it has none. Pure.
import type { Track } from "../../shared/tracks";
import type { RouteChoice, SoundPort } from "./ports";

export function chooseRoute(sound: Pick<SoundPort, "route">, track: Track, engineUsable: boolean): RouteChoice {
  try {
    const route = sound.route(track);
    if (engineUsable || route.engine !== "oxe") return route;
    return { ...sound.route(track, { engineOff: true }), reason: "engine_no_output" };
  } catch {
    return { engine: "html", reason: "unknown", label: null, detail: null };
  }
}

/**
 * What an engine's refusal says failed: its output ("no_output": nothing can play on it), the engine itself
 * ("engine": busy, stopped, not started; passing over the queue would fail on every track alike) or the track.
 */
export function failureOf(text: string): "no_output" | "engine" | "track" {
  if (text.startsWith("Salida de audio") || text.startsWith("OXE no inicializado")) return "no_output";
  if (["Motor de audio ocupado", "Hilo OXE desconectado", "OXE no pudo iniciar la pista"].some((p) => text.startsWith(p))) return "engine";
  return "track";
}

export function isAbort(err: unknown): boolean {
  return err instanceof Error && err.name === "AbortError";
}
