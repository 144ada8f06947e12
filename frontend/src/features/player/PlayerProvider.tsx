// The page's one player, for every view: the library plays through it, the bar and the queue show it, the
// tray and the search palette drive it.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { shellClient } from "../../shell/client";
import { resolvePreferences, useOptionalPreferences } from "../../shared/preferences";
import type { Track } from "../../shared/tracks";
import { assetUrl, mediaUrl } from "../profiles";
import { playerCommandRequest } from "./api";
import { PlayerController, type AudioLike, type PlayerSettings, type PlayerSnapshot } from "./controller";
import { SoundSync, soundChain, soundSettings, type SoundSettingsStore } from "./sound";
import { containerOf } from "./sound/profile";
import { DECODE_MAX_SECS, DecodedAudio, type DecodingContextLike } from "./sound/decoded";
import type { QueueContext } from "./queue";
import { pageSoundPort } from "./soundPort";

/** Where a whole list was played from, without its tracks (the list given beside it). */
export type ListContext = Omit<QueueContext, "tracks">;

export interface PlayerApi extends PlayerSnapshot {
  /** Plays a track; its queue is the given list, else its album or artist. */
  /** `context` names the place a list is (an album plays as one, gapless where the engine can). */
  play(track: Track, list?: Track[] | null, context?: ListContext): Promise<void>;
  playShuffled(list: Track[], context?: ListContext): Promise<void>;
  /** Loads a smart crate into the player (shuffled, its tracks as the pool); throws the back-end's error. */
  loadSmartCrate(id: string): Promise<void>;
  togglePlay(): Promise<void>;
  pause(): Promise<void>;
  /** Stops: the position back to the start, the listen not completed (a media key's Stop). */
  stop(): Promise<void>;
  resume(): Promise<void>;
  next(): Promise<void>;
  previous(): Promise<void>;
  seek(secs: number): Promise<void>;
  jump(index: number): Promise<void>;
  remove(index: number): void;
  clear(): void;
  playNext(track: Track): void;
  addToEnd(track: Track): void;
  /** "Play next" or "add to end", as the preference `queue_default_action` says. */
  enqueue(track: Track): void;
  setVolume(v: number): void;
  toggleMute(): void;
  setShuffle(on: boolean): void;
  cycleRepeat(): void;
  holdBackGenre(): void;
  dismissNotice(): void;
  nowPlayingOpen: boolean;
  setNowPlayingOpen(open: boolean): void;
  /** The preference `queue_default_action`: which of the two queue actions comes first. */
  queueAction: string;
  controller: PlayerController;
}

const PlayerContext = createContext<PlayerApi | null>(null);

export function usePlayer(): PlayerApi {
  const api = useContext(PlayerContext);
  if (!api) throw new Error("usePlayer fuera del reproductor");
  return api;
}

/** The player, when one is mounted (views that also live outside the frame). */
export function useOptionalPlayer(): PlayerApi | null {
  return useContext(PlayerContext);
}

const DEFAULT_PREFS = resolvePreferences(null);

/** The queue's settings: the shuffle's switches are stored with the sound settings. */
export function playerSettingsOf(store: SoundSettingsStore = soundSettings): PlayerSettings {
  const s = store.get();
  return {
    libraryQueueLimit: 100,
    labNewAlgorithms: s.labNewAlgorithms,
    focusModeEnabled: s.focusModeEnabled,
    partyEnabled: s.partyEnabled,
    gameModeEnabled: s.gameModeEnabled,
  };
}

function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function createPageController(language: () => string): PlayerController {
  return new PlayerController({
    sound: pageSoundPort(),
    now: () => performance.now(),
    random: Math.random,
    setTimer: (fn, ms) => setInterval(fn, ms),
    clearTimer: (id) => clearInterval(id as ReturnType<typeof setInterval>),
    storage: pageStorage(),
    createAudio: () => (typeof document === "undefined" ? null : (document.createElement("audio") as unknown as AudioLike)),
    mediaUrl: (path) => (path ? mediaUrl(path) : null),
    createDecoded: () =>
      typeof AudioContext === "undefined"
        ? null
        : new DecodedAudio({ context: () => soundChain().context() as DecodingContextLike, fetch: readBytes }),
    decodedUrl,
    settings: () => playerSettingsOf(),
    language,
    wallClock: () => Date.now(),
  });
}

/**
 * Where the page decodes a track whole to play it on its audio system's clock: a file of the library of known
 * length (a stream, a missing file or a very long track plays on an element).
 */
function decodedUrl(track: Track): string | null {
  const d = track.duration_secs ?? 0;
  if (!track.file_path || track.file_missing || !(d > 0) || d > DECODE_MAX_SECS) return null;
  if (containerOf(track.file_path, track.format).support === "network") return null;
  return assetUrl(track.file_path);
}

async function readBytes(url: string): Promise<ArrayBuffer> {
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
  return answer.arrayBuffer();
}

/**
 * Called from the listener's own play, pause and skip controls, inside their gesture: the page's audio system
 * may start only there, and a gain chain wired later at a change of track needs one that ran. Only where the
 * page's audio plays (the engine off).
 */
function unlockPageAudio(store: SoundSettingsStore = soundSettings): void {
  if (!store.get().oxeEnabled) soundChain().unlock();
}

export function PlayerProvider({ children }: { children: ReactNode }) {
  const preferences = useOptionalPreferences();
  const prefs = preferences?.prefs ?? DEFAULT_PREFS;
  const language = useRef(prefs.language);
  language.current = prefs.language;
  const [controller] = useState(() => createPageController(() => language.current));
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot, controller.getSnapshot);
  const [nowPlayingOpen, setNowPlayingOpen] = useState(false);
  const queueAction = prefs.queueAction;

  useEffect(() => {
    if (shellClient().state === "unavailable") return;
    void controller.start();
    const save = () => void controller.saveNow();
    window.addEventListener("pagehide", save);
    return () => {
      window.removeEventListener("pagehide", save);
      controller.dispose();
    };
  }, [controller]);

  const api = useMemo<PlayerApi>(
    () => ({
      ...snapshot,
      controller,
      nowPlayingOpen,
      setNowPlayingOpen,
      queueAction,
      play: (t, list, context) => {
        unlockPageAudio();
        return controller.play(t, list, context && list ? { ...context, tracks: list } : undefined);
      },
      playShuffled: (list, context) => {
        unlockPageAudio();
        return controller.playShuffled(list, context ? { ...context, tracks: list } : undefined);
      },
      loadSmartCrate: (id) => controller.loadSmartCrate(id),
      togglePlay: () => {
        unlockPageAudio();
        return controller.togglePlay();
      },
      pause: () => controller.pause(),
      stop: () => controller.stop(),
      resume: () => {
        unlockPageAudio();
        return controller.resume();
      },
      next: () => {
        unlockPageAudio();
        return controller.next();
      },
      previous: () => {
        unlockPageAudio();
        return controller.previous();
      },
      seek: (s) => controller.seek(s),
      jump: (i) => {
        unlockPageAudio();
        return controller.jump(i);
      },
      remove: (i) => controller.remove(i),
      clear: () => controller.clear(),
      playNext: (t) => controller.playNext(t),
      addToEnd: (t) => controller.addToEnd(t),
      enqueue: (t) => (queueAction === "addToEnd" ? controller.addToEnd(t) : controller.playNext(t)),
      setVolume: (v) => controller.setVolume(v),
      toggleMute: () => controller.toggleMute(),
      setShuffle: (on) => controller.setShuffle(on),
      cycleRepeat: () => controller.cycleRepeat(),
      holdBackGenre: () => controller.holdBackCurrentGenre(),
      dismissNotice: () => controller.dismissNotice(),
    }),
    [snapshot, controller, nowPlayingOpen, queueAction],
  );

  playerCommandRequest.useReceiver((cmd) => {
    switch (cmd.kind) {
      case "playPause":
        void controller.togglePlay();
        break;
      case "next":
        void controller.next();
        break;
      case "previous":
        void controller.previous();
        break;
      case "volume":
        controller.setVolume(cmd.value);
        break;
      case "nowPlaying":
        setNowPlayingOpen(true);
    }
  });

  // Space plays and pauses, except where it types or presses a control.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.code !== "Space" && e.key !== " ") return;
      if (e.defaultPrevented || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.closest("input, textarea, select, button, [contenteditable=''], [contenteditable='true'], [role='slider'], [role='option'], [role='row'], [role='gridcell']") || t.isContentEditable)) return;
      if (!controller.getSnapshot().current) return;
      e.preventDefault();
      void controller.togglePlay();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller]);

  return (
    <PlayerContext.Provider value={api}>
      {preferences && <SoundSync />}
      {children}
    </PlayerContext.Provider>
  );
}

export function formatTime(secs: number): string {
  if (!Number.isFinite(secs) || secs < 0) secs = 0;
  const s = Math.floor(secs);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${r}` : `${m}:${r}`;
}
