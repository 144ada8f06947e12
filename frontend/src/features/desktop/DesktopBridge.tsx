// Mounted once in the frame: keeps the desktop media controls and the Discord presence in step with the
// player, and turns the controls' presses into player actions.
import { useEffect, useRef } from "react";
import { useNotices } from "../../shared/notices";
import { useOptionalPreferences } from "../../shared/preferences";
import { invoke, listen, shellClient } from "../../shell/client";
import { useOptionalPlayer } from "../player";
import { MPRIS_SEEK_EVENT, MPRIS_VOLUME_EVENT, THUMBBAR_STATE_EVENT, THUMBBAR_EVENTS, type DiscordPresence, type MprisSeek, type MprisVolume, type ThumbbarEvent } from "./api";
import { ThumbbarStateSender, addPlaylistHint, initThumbbarWithRetry, nextRepeat, type ThumbbarState } from "./bridge";
import { useDesktopSettings } from "./settings";

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function DesktopBridge() {
  const player = useOptionalPlayer();
  const settings = useDesktopSettings();
  const prefs = useOptionalPreferences();
  const notices = useNotices();
  const playerRef = useRef(player);
  playerRef.current = player;
  const language = prefs?.prefs.language ?? "es";
  const languageRef = useRef(language);
  languageRef.current = language;
  const sender = useRef<ThumbbarStateSender | null>(null);

  // The tray icon shows from the start; one the user turned off is hidden again for this run.
  const trayOff = !settings.trayEnabled;
  useEffect(() => {
    if (trayOff) void invoke("set_tray_enabled", { enabled: false }).catch(() => {});
  }, [trayOff]);

  // The media controls: installed once enabled; presses become the player's actions.
  useEffect(() => {
    if (!settings.windowsThumbbarEnabled) return;
    const s = new ThumbbarStateSender((state) => {
      try {
        shellClient().emit(THUMBBAR_STATE_EVENT, state);
      } catch {
        // No connection yet: the next change sends the state again.
      }
    });
    sender.current = s;
    void initThumbbarWithRetry(() => invoke("init_thumbbar_cmd"), sleep);
    const handlers: Record<ThumbbarEvent, () => void> = {
      "thumbbar-play-pause": () => {
        const p = playerRef.current;
        if (!p) return;
        s.now({ isPlaying: !p.playing, shuffle: p.shuffle, repeat: p.repeat });
        void p.togglePlay();
      },
      "thumbbar-stop": () => {
        const p = playerRef.current;
        if (!p) return;
        s.now({ isPlaying: false, shuffle: p.shuffle, repeat: p.repeat });
        void p.stop();
      },
      "thumbbar-next": () => void playerRef.current?.next(),
      "thumbbar-previous": () => void playerRef.current?.previous(),
      "thumbbar-shuffle": () => {
        const p = playerRef.current;
        if (p) p.setShuffle(!p.shuffle);
      },
      "thumbbar-repeat": () => {
        const p = playerRef.current;
        if (p) p.controller.setRepeat(nextRepeat(p.repeat));
      },
      "thumbbar-favorite": () => {
        const id = playerRef.current?.current?.id;
        if (id) void invoke("toggle_pin", { trackId: id }).catch((err) => notices.reportError(err, "No se pudo marcar como favorita"));
      },
      "thumbbar-add-playlist": () => {
        window.focus();
        notices.notify({ kind: "info", title: addPlaylistHint(languageRef.current) });
      },
    };
    const unlisten = THUMBBAR_EVENTS.map((e) => listen(e, handlers[e]));
    // A seek or a volume from the controls is the listener's own, as if made in the window.
    unlisten.push(
      listen<MprisSeek>(MPRIS_SEEK_EVENT, (ask) => {
        if (ask && Number.isFinite(ask.positionSecs)) void playerRef.current?.seek(Math.max(0, ask.positionSecs));
      }),
      listen<MprisVolume>(MPRIS_VOLUME_EVENT, (ask) => {
        if (ask && Number.isFinite(ask.volume)) playerRef.current?.setVolume(Math.min(1, Math.max(0, ask.volume)));
      }),
    );
    return () => {
      for (const u of unlisten) u();
      s.dispose();
      sender.current = null;
    };
  }, [settings.windowsThumbbarEnabled, notices]);

  const playing = player?.playing ?? false;
  const shuffle = player?.shuffle ?? false;
  const repeat = player?.repeat ?? "off";
  useEffect(() => {
    const state: ThumbbarState = { isPlaying: playing, shuffle, repeat };
    sender.current?.change(state);
  }, [playing, shuffle, repeat, settings.windowsThumbbarEnabled]);

  // Discord: the settings go to the back-end at start and on every change.
  useEffect(() => {
    void invoke("update_discord_presence_cmd", {
      enabled: settings.discordEnabled,
      clientId: settings.discordClientId.trim() ? settings.discordClientId.trim() : null,
    }).catch((err) => notices.reportError(err, "No se pudo aplicar el ajuste de Discord"));
  }, [settings.discordEnabled, settings.discordClientId, notices]);

  // The player publishes on track and play-state changes, with the profile handle.
  const track = player?.current ?? null;
  useEffect(() => {
    if (!settings.discordEnabled || !track) return;
    const p = playerRef.current;
    const presence: DiscordPresence = {
      title: track.title ?? "",
      artist: track.artist ?? "",
      album: track.album ?? null,
      coverPath: track.cover_path ?? null,
      positionSecs: p?.positionSecs ?? 0,
      durationSecs: p?.durationSecs ?? 0,
      isPlaying: playing,
    };
    const slug = settings.discordProfileSlug.trim();
    if (slug) presence.profileSlug = slug;
    void invoke("publish_discord_presence_cmd", { presence }).catch(() => {});
  }, [settings.discordEnabled, settings.discordProfileSlug, track, playing]);

  return null;
}
