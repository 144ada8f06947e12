// The sound layer of the player: route and sound profile, gain, the page's processing chain and the sound
// settings. The player imports from here only.
//
//   const s = soundSettings.get();                 // or useSoundSettings() in a component
//   const { route, profile, quality } = planTrackSound(track, s);
//   if (route.engine === "oxe") invoke("oxe_play_track_cmd", nativePlayArgs(track, s, startSecs));
//   else {
//     prepareElement(audio);                       // once per element, before its first source
//     await soundChain().route(audio, profile, webGain(track, s, profile));
//   }
//   // crossfade frames: soundChain().setLevel(el, webGain(track, s, profile, level))
//   // settings changed while on the native route: invoke("oxe_set_gain_cmd", { gainLinear: nativeGain(track, s) })
//
// Mount <SoundSync /> once inside the preferences provider; add `soundSettingsRoute` to the player's routes
// (or render <SoundSettingsSection /> where the settings belong).
export {
  EQ_BANDS,
  EQ_PRESETS,
  LOUDNESS_PRESETS,
  bandLabel,
  eqPreset,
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
  enhanceIntensity,
  estimateSourceQuality,
  isTikTokTrack,
  playbackRoute,
  profileNeedsProcessing,
  routeQuality,
  soundProfile,
  type PlaybackRoute,
  type SoundProfile,
  type SourceQuality,
} from "./profile";
export {
  nativeCrossfadeArgs,
  nativeGain,
  nativePlayArgs,
  planTrackSound,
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
