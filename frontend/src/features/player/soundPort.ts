// The player's view of the sound layer: route, gains and element levels from the stored sound settings.
import type { Track } from "../../shared/tracks";
import type { AudioLike, RouteChoice, SoundPort } from "./ports";
import {
  isTikTokTrack,
  nativeGain,
  nativeSoundProfile,
  planTrackSound,
  playOnWebRoute,
  prepareElement,
  routeQuality,
  soundChain,
  soundProfile,
  soundSettings,
  webGain,
  type SoundSettingsStore,
} from "./sound";
import { readTransitions } from "./transitions";

export function pageSoundPort(store: SoundSettingsStore = soundSettings): SoundPort {
  const media = (el: AudioLike) => el as unknown as HTMLMediaElement;
  return {
    route(track: Track, options): RouteChoice {
      const s = store.get();
      const plan = planTrackSound(track, options?.engineOff ? { ...s, oxeEnabled: false } : s);
      const q = routeQuality(track, plan.route);
      return { engine: plan.route.engine, reason: plan.route.reason, label: q.label, detail: [q.engine, q.detail].filter(Boolean).join(" · ") };
    },
    nativeGain: (track, volume) => nativeGain(track, { ...store.get(), volume }),
    engineProfile: (track) => nativeSoundProfile(track, store.get()),
    preset: () => store.get().oxeDspPreset,
    transitions: () => readTransitions(store.get()),
    isTikTok: (track) => isTikTokTrack(track),
    volume: () => store.get().volume,
    setVolume: (v) => store.setVolume(v),
    prepareElement: (el) => prepareElement(media(el)),
    async applyElement(el, track, volume, fade) {
      const s = { ...store.get(), volume };
      // The incoming element of a fade starts silent, wired into the chain when its profile or the chain's use asks.
      if (fade === 0) await soundChain().engage(media(el), soundProfile(track, s));
      else await playOnWebRoute(soundChain(), media(el), track, s, { fade });
    },
    setElementLevel(el, track, volume, fade) {
      const s = { ...store.get(), volume };
      soundChain().setLevel(media(el), webGain(track, s, soundProfile(track, s), fade));
    },
    heardPosition: (el) => soundChain().heardPosition(media(el)),
    heardFrom: (el, position, inMs) => soundChain().heardFrom(media(el), position, inMs / 1000),
    pendingTail: (el) => soundChain().pendingTail(media(el)),
    hush: (el) => soundChain().hush(media(el)),
    async prime(el, track, volume) {
      const s = { ...store.get(), volume };
      await soundChain().prime(media(el), webGain(track, s, soundProfile(track, s)));
    },
    rampLevel(el, track, volume, fromFade, toFade, start, end) {
      const s = { ...store.get(), volume };
      const full = webGain(track, s, soundProfile(track, s));
      soundChain().rampElementGain(media(el), full * fromFade, full * toFade, start, end);
    },
    onChange: (cb) => store.subscribe(cb),
  };
}
