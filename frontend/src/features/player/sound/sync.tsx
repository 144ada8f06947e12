// The page-wide side of the sound settings: the volume follows the preferences (and is saved there), the
// native engine hears the DSP preset and spatial settings, and an ingest rule's equaliser preset is applied.
import { useEffect, useRef } from "react";
import { invoke, listen } from "../../../shell/client";
import { usePreferences } from "../../../shared/preferences";
import { INGEST_RULE_EQ_EVENT, type IngestRuleEq } from "./api";
import { resolveVolume, soundSettings, type SoundSettings, type SoundSettingsStore } from "./settings";

/** Applies an "ingest-rule-eq" payload; false when it names no known preset. */
export function applyIngestRuleEq(payload: unknown, store: SoundSettingsStore = soundSettings): boolean {
  const preset = payload && typeof payload === "object" ? (payload as Partial<IngestRuleEq>).eqPreset : undefined;
  return typeof preset === "string" && store.applyEqPreset(preset);
}

/** Hands the engine the settings it keeps itself. Failures are left to the next change. */
export async function pushNativeSettings(s: SoundSettings): Promise<void> {
  try {
    await invoke("set_oxe_dsp_preset_cmd", { preset: s.oxeDspPreset });
    await invoke("set_oxe_spatial_cmd", { enabled: s.spatialAudioEnabled && s.oxeEnabled, bitPerfect: s.bitPerfectMode });
  } catch {
    // The engine may be absent (notice instance); playback reports its own errors.
  }
}

const VOLUME_SAVE_DELAY_MS = 400;

/** Mount once inside the preferences provider (the player's provider does). Renders nothing. */
export function SoundSync({ store = soundSettings }: { store?: SoundSettingsStore }) {
  const { stored, status, save } = usePreferences();
  const storedVolume = stored?.volume ?? null;
  const storedRef = useRef(storedVolume);
  storedRef.current = storedVolume;
  const adopted = useRef(false);
  // A page change not yet saved: a reading of the preferences in the meantime must not move the volume back.
  const saving = useRef(0);

  // The stored volume is taken once it is read, and again when the preferences are read anew.
  useEffect(() => {
    if (status !== "ready" || saving.current > 0) return;
    adopted.current = true;
    store.setVolume(resolveVolume(storedVolume));
  }, [status, storedVolume, store]);

  // A volume changed on the page is saved after the slider rests.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let last = store.get().volume;
    const off = store.subscribe(() => {
      const v = store.get().volume;
      if (v === last) return;
      last = v;
      if (!adopted.current || v === resolveVolume(storedRef.current)) return;
      if (timer) clearTimeout(timer);
      else saving.current++;
      timer = setTimeout(() => {
        timer = null;
        void save({ volume: v })
          .catch(() => undefined)
          .finally(() => saving.current--);
      }, VOLUME_SAVE_DELAY_MS);
    });
    return () => {
      off();
      if (timer) {
        clearTimeout(timer);
        saving.current--;
      }
    };
  }, [store, save]);

  // The engine's own settings follow the stored ones.
  useEffect(() => {
    let sent = "";
    const push = () => {
      const s = store.get();
      const key = JSON.stringify([s.oxeDspPreset, s.spatialAudioEnabled && s.oxeEnabled, s.bitPerfectMode]);
      if (key === sent) return;
      sent = key;
      void pushNativeSettings(s);
    };
    push();
    return store.subscribe(push);
  }, [store]);

  useEffect(() => listen(INGEST_RULE_EQ_EVENT, (payload) => void applyIngestRuleEq(payload, store)), [store]);

  return null;
}
