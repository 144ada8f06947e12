// The sound layer of the player: route and sound profile, gain, the page's processing chain and the sound
// settings. The player imports from here only.
//
//   const s = soundSettings.get();                 // or useSoundSettings() in a component
//   const { route, profile, quality } = planTrackSound(track, s);
//   if (route.engine === "oxe") invoke("oxe_play_track_cmd", nativePlayArgs(track, s, startSecs));  // with its soundProfile
//   else {
//     prepareElement(audio);                       // once per element, before its first source
//     await playOnWebRoute(soundChain(), audio, track, s);   // may throw SoundChainError (its message is shown)
//   }
//   // crossfade: await soundChain().engage(incoming, profileOfIncoming), then on each tick (timer, ≤ 50 ms)
//   //   await playOnWebRoute(chain, incoming, next, s, { fade: L, smooth: true })
//   //   await playOnWebRoute(chain, outgoing, current, s, { fade: 1 - L, smooth: true, keepState: true })
//   // settings changed while on the native route: invoke("oxe_set_gain_cmd", { gainLinear: nativeGain(track, s) })
//   and invoke("oxe_set_sound_profile_cmd", { soundProfile: nativeSoundProfile(track, s) })
//
// Mount <SoundSync /> once inside the preferences provider; add `soundSettingsRoute` to the player's routes
// (or render <SoundSettingsSection /> where the settings belong).
export {
  EQ_BANDS,
  EQ_PRESETS,
  LOUDNESS_PRESETS,
  bandLabel,
  eqPreset,
  findEqPreset,
  limitingPeak,
  loudnessTarget,
  replayGainCorrection,
  trackGain,
  type GainOptions,
  type ReplayGainMode,
} from "./gain";
export {
  autoEq,
  containerOf,
  engineSoundProfile,
  enhanceIntensity,
  estimateSourceQuality,
  isTikTokTrack,
  playbackRoute,
  profileNeedsProcessing,
  routeQuality,
  soundProfile,
  type PlaybackRoute,
  type SoundProfile,
  type SoundProfileArg,
  type SourceQuality,
} from "./profile";
export {
  nativeCrossfadeArgs,
  nativeGain,
  nativePlayArgs,
  nativeSoundProfile,
  planTrackSound,
  playOnWebRoute,
  webGain,
  type OxeCrossfadeArgs,
  type OxePlayArgs,
  type TrackSound,
} from "./playback";
export {
  EQ_NEEDS_RELOAD,
  PRESS_PLAY,
  SoundChain,
  SoundChainError,
  admitsSource,
  prepareElement,
  setSoundChain,
  soundChain,
  type AudioContextLike,
} from "./chain";
export {
  DEFAULT_SOUND_SETTINGS,
  SOUND_SETTINGS_KEY,
  SoundSettingsStore,
  readSoundSettings,
  resolveVolume,
  soundSettings,
  useSoundSettings,
  type SoundSettings,
} from "./settings";
export { INGEST_RULE_EQ_EVENT } from "./api";
export { SoundSync, applyIngestRuleEq } from "./sync";
export { SoundSettingsPage, SoundSettingsSection } from "./SoundSettingsView";
export { soundSettingsRoute } from "./route";
export { RouteBadge } from "./RouteBadge";
