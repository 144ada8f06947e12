// What the player asks of the sound layer for one track: its route, profile, label and the gain and command
// arguments of each route. Pure.
import type { Track } from "../../../shared/tracks";
import type { SoundChain } from "./chain";
import { trackGain } from "./gain";
import {
  engineSoundProfile,
  estimateSourceQuality,
  playbackRoute,
  soundProfile,
  type PlaybackRoute,
  type SoundProfile,
  type SoundProfileArg,
  type SourceQuality,
} from "./profile";
import type { SoundSettings } from "./settings";

export interface TrackSound {
  route: PlaybackRoute;
  profile: SoundProfile;
  quality: SourceQuality;
}

export function planTrackSound(track: Track, s: SoundSettings): TrackSound {
  const profile = soundProfile(track, s);
  return { route: playbackRoute(track, s, profile), profile, quality: estimateSourceQuality(track) };
}

/** The processing the engine applies to the track with these settings (null: none). */
export function nativeSoundProfile(track: Track, s: SoundSettings): SoundProfileArg | null {
  return engineSoundProfile(soundProfile(track, s));
}

/** The gain on the native route: the volume with ReplayGain unless bit-perfect. */
export function nativeGain(track: Track | null, s: SoundSettings, fade = 1): number {
  return trackGain(track, s.volume, {
    replaygain: s.replaygainEnabled && !s.bitPerfectMode,
    bitPerfect: s.bitPerfectMode,
    mode: s.replaygainMode,
    loudnessPreset: s.loudnessPreset,
    fade,
  });
}

/** The gain of a web-view element with the track's profile (and a fade level during a crossfade). */
export function webGain(track: Track | null, s: SoundSettings, profile: SoundProfile, fade = 1): number {
  return trackGain(track, s.volume, {
    replaygain: profile.replaygainEnabled,
    bitPerfect: profile.bitPerfect,
    mode: s.replaygainMode,
    loudnessPreset: s.loudnessPreset,
    fade,
  });
}

export interface OxePlayArgs {
  trackId: string;
  preset: string;
  startSecs?: number;
  gainLinear: number;
  soundProfile: SoundProfileArg | null;
}

export interface OxeCrossfadeArgs extends OxePlayArgs {
  fadeMs: number;
}

export function nativePlayArgs(track: Track, s: SoundSettings, startSecs?: number): OxePlayArgs {
  return {
    trackId: track.id,
    preset: s.oxeDspPreset,
    ...(startSecs !== undefined && startSecs > 0 ? { startSecs } : {}),
    gainLinear: nativeGain(track, s),
    soundProfile: nativeSoundProfile(track, s),
  };
}

export function nativeCrossfadeArgs(track: Track, s: SoundSettings, startSecs: number, fadeMs: number): OxeCrossfadeArgs {
  return { ...nativePlayArgs(track, s, startSecs), fadeMs: Math.max(0, Math.round(fadeMs)) };
}

/**
 * Plays a track's element on the web view route: the profile's state goes to the chain, and the element is
 * wired into it unless `bitPerfectMode` is on, when it needs processing or its gain exceeds 1.001; otherwise
 * it plays at a volume of the gain. `fade` is the crossfade level; `keepState` leaves the chain's state alone
 * (the outgoing element of a crossfade).
 */
export async function playOnWebRoute(
  chain: SoundChain,
  element: HTMLMediaElement,
  track: Track,
  s: SoundSettings,
  options: { fade?: number; smooth?: boolean; keepState?: boolean } = {},
): Promise<{ path: "chain" | "direct"; gain: number; profile: SoundProfile }> {
  const profile = soundProfile(track, s);
  const gain = webGain(track, s, profile, options.fade ?? 1);
  const path = await chain.route(element, profile, gain, {
    bitPerfect: s.bitPerfectMode,
    smooth: options.smooth,
    keepState: options.keepState,
  });
  return { path, gain, profile };
}
