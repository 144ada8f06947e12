// The sound settings: native engine, DSP preset, enhance mode, equaliser (presets and bands), bass,
// preamplifier, boost, ReplayGain, loudness target, crossfade and smart crossfade, and the shuffle.
import { useId } from "react";
import { Button, Card, Field, Segmented, Select, Switch } from "../../../shared/ui";
import { EQ_BANDS, EQ_PRESETS, LOUDNESS_PRESETS, bandLabel } from "./gain";
import {
  OXE_DSP_PRESETS,
  soundSettings,
  useSoundSettings,
  type EnhanceMode,
  type LoudnessPreset,
  type SoundSettingsStore,
} from "./settings";
import "./sound.css";

const DSP_LABELS: Record<string, string> = {
  transparent: "Transparente",
  vinyl_warmth: "Calidez de vinilo",
  concert_hall: "Sala de conciertos",
  studio_dry: "Estudio seco",
};

const ENHANCE: { value: EnhanceMode; label: string }[] = [
  { value: "original", label: "Original" },
  { value: "enhanced", label: "Mejorado" },
  { value: "max", label: "Máximo" },
];

const db = (v: number) => `${v > 0 ? "+" : ""}${v.toFixed(1)} dB`;

function Range({
  id,
  value,
  min,
  max,
  step,
  onChange,
  testId,
  format,
  vertical,
}: {
  id?: string;
  value: number;
  min: number;
  max: number;
  step: number;
  onChange: (v: number) => void;
  testId: string;
  format: (v: number) => string;
  vertical?: boolean;
}) {
  return (
    <div className={vertical ? "sound-band" : "range-row"}>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
        data-testid={testId}
      />
      <output className="range-value">{format(value)}</output>
    </div>
  );
}

// What the page's own player lacks, said where the listener turns the engine off.
export const ENGINE_ON_HINT = {
  es: "Las pistas de la biblioteca suenan en el motor propio, con el ecualizador y el realce aplicados en él.",
  en: "The library's tracks play on Vornix's own engine, with the equaliser and enhancement applied there.",
};
export const ENGINE_OFF_HINT = {
  es: "Apagado: suena el reproductor del navegador, sin el dispositivo de salida elegido, con cortes entre pistas y un segundo reproductor en el escritorio.",
  en: "Off: the browser's player plays, without the chosen output device, with gaps between tracks and a second media player on the desktop.",
};

export function SoundSettingsSection({ store = soundSettings }: { store?: SoundSettingsStore }) {
  const s = useSoundSettings(store);
  const ids = { dsp: useId(), bass: useId(), pre: useId(), boost: useId(), loud: useId(), fade: useId(), preset: useId() };
  const set = store.update.bind(store);
  const loudness = LOUDNESS_PRESETS.find((p) => p.key === s.loudnessPreset);

  return (
    <div className="sound-settings" data-testid="sound-settings">
      <Card title="Motor de audio" icon="power" sectionId="sound-engine">
        <Field label="Motor nativo (OXE)" hint={s.oxeEnabled ? ENGINE_ON_HINT.es : ENGINE_OFF_HINT.es}>
          <Switch label="Motor nativo" checked={s.oxeEnabled} onChange={(v) => set({ oxeEnabled: v })} testId="sound-oxe" />
        </Field>
        <Field label="Preset DSP del motor" htmlFor={ids.dsp}>
          <Select
            id={ids.dsp}
            value={s.oxeDspPreset}
            onChange={(e) => set({ oxeDspPreset: e.target.value })}
            options={[...new Set([...OXE_DSP_PRESETS, s.oxeDspPreset])].map((p) => ({ value: p, label: DSP_LABELS[p] ?? p }))}
            data-testid="sound-dsp-preset"
          />
        </Field>
        <Field label="Audio espacial">
          <Switch
            label="Audio espacial"
            checked={s.spatialAudioEnabled}
            onChange={(v) => set({ spatialAudioEnabled: v })}
            disabled={!s.oxeEnabled}
            testId="sound-spatial"
          />
        </Field>
        <Field label="Bit-perfect" hint="Sin ReplayGain, ecualizador ni realce.">
          <Switch label="Bit-perfect" checked={s.bitPerfectMode} onChange={(v) => set({ bitPerfectMode: v })} testId="sound-bitperfect" />
        </Field>
        <Field label="Modo de realce">
          <Segmented label="Modo de realce" value={s.vornixEnhanceMode} options={ENHANCE} onChange={(v) => set({ vornixEnhanceMode: v })} testId="sound-enhance" />
        </Field>
      </Card>

      <Card
        title="Ecualizador"
        icon="sliders"
        sectionId="sound-eq"
        actions={
          <Switch label="Ecualizador" checked={s.eqEnabled} onChange={(v) => set({ eqEnabled: v })} testId="sound-eq-enabled" />
        }
      >
        <Field label="Preset" htmlFor={ids.preset}>
          <Select
            id={ids.preset}
            value={s.eqPreset}
            onChange={(e) => store.applyEqPreset(e.target.value)}
            options={[
              ...EQ_PRESETS.map((p) => ({ value: p.key, label: p.label })),
              ...(s.eqPreset === "custom" ? [{ value: "custom", label: "Personalizado" }] : []),
            ]}
            data-testid="sound-eq-preset"
          />
        </Field>
        <div className="sound-bands" role="group" aria-label="Bandas del ecualizador">
          {EQ_BANDS.map((hz, i) => (
            <label key={hz} className="sound-band-cell">
              <Range
                vertical
                value={s.eqGains[i] ?? 0}
                min={-12}
                max={12}
                step={0.5}
                onChange={(v) => store.setBand(i, v)}
                testId={`sound-band-${i}`}
                format={(v) => v.toFixed(1)}
              />
              <span className="sound-band-label">{bandLabel(hz)}</span>
            </label>
          ))}
        </div>
        <Field label="Graves" htmlFor={ids.bass}>
          <Range id={ids.bass} value={s.eqBassBoost} min={0} max={12} step={0.5} onChange={(v) => set({ eqBassBoost: v })} testId="sound-bass" format={db} />
        </Field>
        <Field label="Preamplificador" htmlFor={ids.pre}>
          <Range id={ids.pre} value={s.eqPreamp} min={-6} max={6} step={0.5} onChange={(v) => set({ eqPreamp: v })} testId="sound-preamp" format={db} />
        </Field>
        <Field label="Refuerzo de volumen" htmlFor={ids.boost}>
          <Range id={ids.boost} value={s.volumeBoost} min={1} max={3} step={0.05} onChange={(v) => set({ volumeBoost: v })} testId="sound-boost" format={(v) => `×${v.toFixed(2)}`} />
        </Field>
        <Button variant="ghost" size="sm" onClick={() => store.applyEqPreset("flat")} data-testid="sound-eq-reset">
          Restablecer
        </Button>
      </Card>

      <Card title="Volumen y ReplayGain" icon="volume" sectionId="sound-loudness">
        <Field label="ReplayGain">
          <Switch
            label="ReplayGain"
            checked={s.replaygainEnabled}
            onChange={(v) => set({ replaygainEnabled: v })}
            disabled={s.bitPerfectMode}
            testId="sound-replaygain"
          />
        </Field>
        <Field label="Modo de ReplayGain">
          <Segmented
            label="Modo de ReplayGain"
            value={s.replaygainMode}
            options={[
              { value: "album", label: "Álbum" },
              { value: "track", label: "Pista" },
            ]}
            onChange={(v) => set({ replaygainMode: v })}
            testId="sound-replaygain-mode"
          />
        </Field>
        <Field label="Objetivo de sonoridad" hint={loudness?.description.es} htmlFor={ids.loud}>
          <Select
            id={ids.loud}
            value={s.loudnessPreset}
            onChange={(e) => set({ loudnessPreset: e.target.value as LoudnessPreset })}
            options={LOUDNESS_PRESETS.map((p) => ({ value: p.key, label: p.label.es }))}
            data-testid="sound-loudness"
          />
        </Field>
      </Card>

      <Card title="Transiciones" icon="music" sectionId="sound-transitions">
        <Field label="Fundido entre pistas">
          <Switch label="Fundido entre pistas" checked={s.crossfadeEnabled} onChange={(v) => set({ crossfadeEnabled: v })} testId="sound-crossfade" />
        </Field>
        <Field label="Reproducción sin pausas">
          <Switch label="Reproducción sin pausas" checked={s.gaplessPlayback} onChange={(v) => set({ gaplessPlayback: v })} testId="sound-gapless" />
        </Field>
        <Field label="Duración del fundido" htmlFor={ids.fade}>
          <Range id={ids.fade} value={s.crossfadeMs} min={0} max={10000} step={10} onChange={(v) => set({ crossfadeMs: v })} testId="sound-crossfade-ms" format={(v) => `${Math.round(v)} ms`} />
        </Field>
        <Field label="Fundido inteligente" hint="Recorta silencios y adapta la duración al análisis de las pistas.">
          <Switch
            label="Fundido inteligente"
            checked={s.smartCrossfadeEnabled}
            onChange={(v) => set({ smartCrossfadeEnabled: v })}
            testId="sound-smart-crossfade"
          />
        </Field>
      </Card>

      <Card title="Aleatorio" icon="shuffle" sectionId="sound-shuffle">
        <Field
          label="Aleatorio inteligente"
          hint="La siguiente pista se elige por afinidad, género, tempo, tu perfil de escucha y el género apartado, en vez de al azar."
        >
          <Switch label="Aleatorio inteligente" checked={s.labNewAlgorithms} onChange={(v) => set({ labNewAlgorithms: v })} testId="sound-smart-shuffle" />
        </Field>
        <Field label="Modo concentración" hint="Prefiere pistas etiquetadas para concentrarse (focus, work, lofi, chill).">
          <Switch label="Modo concentración" checked={s.focusModeEnabled} onChange={(v) => set({ focusModeEnabled: v })} testId="sound-focus-mode" />
        </Field>
        <Field label="Modo fiesta" hint="Prefiere pistas con energía.">
          <Switch label="Modo fiesta" checked={s.partyEnabled} onChange={(v) => set({ partyEnabled: v })} testId="sound-party-mode" />
        </Field>
        <Field label="Modo juego" hint="Prefiere pistas con energía mientras juegas.">
          <Switch label="Modo juego" checked={s.gameModeEnabled} onChange={(v) => set({ gameModeEnabled: v })} testId="sound-game-mode" />
        </Field>
      </Card>
    </div>
  );
}

/** The sound settings as a page of their own (route "sonido"). */
export function SoundSettingsPage() {
  return <SoundSettingsSection />;
}
