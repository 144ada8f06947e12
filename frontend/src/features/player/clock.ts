// The player's clock: each tick follows the engine's status or the page's element, hands the engine what follows,
// sees a track's end or a stop from outside, and steps the page's fades. It also hears the page's elements end or
// fail, and hands a faded or joined track over. It keeps the current track's transition state; the controller
// resets it on a start or seek.
import { invoke } from "../../shell/client";
import type { Track } from "../../shared/tracks";
import type { Engine, RouteChoice, SoundPort } from "./ports";
import type { PlayerPartsHost } from "./host";
import { positionAt, type PlayerSnapshot } from "./snapshot";
import { DECIDE_EVERY_MS, WEB_FADE_AHEAD_SECS, decideCrossfade, nativeVerdict, planHandAhead } from "./transitions";

export const ENGINE_STOPPED_ES = "La reproducción se detuvo: el motor de audio paró la pista.";
export const PLAYBACK_STOPPED_ES = "La reproducción se detuvo fuera de Vornix.";
// How long the page's element may stand paused by itself (a reload after a network error) before it counts as stopped.
const OUTSIDE_PAUSE_MS = 600;
// A new track's first reports may still describe the one before.
const ENGINE_SETTLE_MS = 1500;
// How long before the current track's heard end the next one is loaded: enough for a load on a busy machine, and
// no more (a wired element left loaded and paused for over a second breaks off once it has played what it holds).
const PRELOAD_BEFORE_END_SECS = 0.5;

/** What the clock needs of the player: its snapshot, its parts, and the moves it makes at a track's end. */
export interface ClockHost extends PlayerPartsHost {
  sound: SoundPort;
  refreshHeldBack(): void;
  routeOf(track: Track): RouteChoice;
  startAt(queue: Track[], index: number, startSecs: number, gen: number, record?: boolean, keepError?: boolean): Promise<void>;
  step(steps: number, automatic: boolean): Promise<void>;
  cannotPlay(track: Track, text: string, gen: number): void;
}

export class PlayerClock {
  // The transition state of the current track: a crossfade started for it, its end handled, the last decision.
  triggered = false;
  endHandled = false;
  lastDecision = -Infinity;
  playStartedAt = 0;
  elementPausedSince: number | null = null;

  constructor(private readonly host: ClockHost) {}

  tick(): void {
    const h = this.host;
    const now = h.now();
    h.refreshHeldBack();
    const s = h.snapshot();
    if (!s.playing || !s.current) return;
    h.reports.saveIfDue();
    if (s.route?.engine === "oxe") this.tickNative(now);
    else this.tickWeb(now);
  }

  private tickNative(now: number): void {
    const h = this.host;
    if (h.engine.starting) return;
    h.engine.askIfSilent(now);
    const v = h.engine.status(now);
    const pos = h.engine.positionAt(now);
    const shownBefore = positionAt(h.snapshot(), now);
    if (v && v.active && pos !== null && !h.snapshot().crossfading) {
      const patch: Partial<PlayerSnapshot> = {};
      if (v.duration > 0 && Math.abs(v.duration - h.snapshot().durationSecs) > 0.25) patch.durationSecs = v.duration;
      // The shown position never goes back on a late report: only a seek moves it back.
      const shown = positionAt(h.snapshot(), now);
      if (Math.abs(pos - shown) > 0.3 || patch.durationSecs !== undefined) {
        patch.positionSecs = pos;
        patch.positionTakenAt = now;
      }
      if (Object.keys(patch).length > 0) h.set(patch);
    }
    const d = h.snapshot().durationSecs;
    const p = positionAt(h.snapshot(), now);
    // The engine joins the next track itself, at the current one's last sample: it is handed over ahead of time.
    this.syncHandAhead();
    h.engine.watchSwitch(now, pos, shownBefore);
    if (h.snapshot().crossfading || this.endHandled) return;
    const settled = now - this.playStartedAt > ENGINE_SETTLE_MS;
    const verdict = nativeVerdict(v, pos, d, settled);
    if (verdict === "ended") {
      this.endHandled = true;
      void this.onTrackEnd();
    } else if (verdict === "stopped") {
      this.endHandled = true;
      // A stop from outside puts the engine back at 0: the place is then the one the bar was showing.
      void this.onPlaybackStopped(pos !== null && pos > 0 ? pos : p, true);
    }
  }

  /**
   * The engine or the page's element stopped by itself mid-track (a lost device, a stop from outside): the bar
   * shows it, the listen is not complete, nothing moves on.
   */
  private async onPlaybackStopped(at: number, native: boolean): Promise<void> {
    const h = this.host;
    h.nextGen();
    h.set({ playing: false, positionSecs: Math.max(0, at), positionTakenAt: h.now(), crossfading: false });
    h.listens.close(false);
    h.reports.scheduleSave();
    if (!native) {
      h.set({ error: PLAYBACK_STOPPED_ES });
      return;
    }
    try {
      const st = await invoke("get_oxe_status_cmd");
      h.set({ notice: null, error: st.last_error ? st.last_error : ENGINE_STOPPED_ES });
    } catch {
      h.set({ error: ENGINE_STOPPED_ES });
    }
  }

  private tickWeb(now: number): void {
    const h = this.host;
    const el = h.page.activeElement();
    if (!el || h.page.stepFade(now)) return;
    h.page.watchStall(now);
    const d = Number.isFinite(el.duration) && el.duration > 0 ? el.duration : h.snapshot().durationSecs;
    // What is heard, not the element's own clock, which may run a second ahead: the bar and the fade follow the sound.
    const p = h.page.heard(el);
    // Paused by something else than the player (the system, a lost device) for longer than a reload takes:
    // the bar shows it rather than a clock that no longer moves.
    if (el.paused && !el.ended) {
      this.elementPausedSince ??= now;
      if (now - this.elementPausedSince >= OUTSIDE_PAUSE_MS && now - this.playStartedAt > ENGINE_SETTLE_MS && !this.endHandled) {
        this.endHandled = true;
        void this.onPlaybackStopped(p, false);
        return;
      }
    } else {
      this.elementPausedSince = null;
    }
    if (Math.abs(p - positionAt(h.snapshot(), now)) > 0.3 || Math.abs(d - h.snapshot().durationSecs) > 0.25) {
      h.set({ positionSecs: p, durationSecs: d, positionTakenAt: now });
    }
    if (now - this.lastDecision >= DECIDE_EVERY_MS && d > 0) {
      this.lastDecision = now;
      this.maybeCrossfade(p, d, "html");
    }
    // A decoded track's follower is decoded while it plays, and set to start at its last sample.
    if (d > 0 && (d - p <= PRELOAD_BEFORE_END_SECS || h.page.decodesAhead())) this.maybePreload();
  }

  /**
   * The next track on the page's route is loaded ahead on the other element: without a fade near the end; after
   * a decoded track at any time, and set to join it when the two are to join without a fade.
   */
  private maybePreload(): void {
    const h = this.host;
    const s = h.snapshot();
    const cur = s.current;
    if (!cur || this.triggered || this.endHandled || s.crossfading) return;
    const index = h.planner.next(s, h.gen());
    const next = index === null ? null : (s.queue[index] ?? null);
    if (!next || h.routeOf(next).engine !== "html") return;
    const settings = h.sound.transitions();
    if (h.page.decodesAhead()) {
      const plan = planHandAhead({
        settings,
        repeat: s.repeat,
        durationSecs: s.durationSecs,
        current: cur,
        next,
        currentIsTikTok: h.sound.isTikTok(cur),
        nextIsTikTok: h.sound.isTikTok(next),
        nextPlaysNative: true,
      });
      h.page.preload(next, plan?.fadeMs === 0);
      return;
    }
    if (!settings.crossfadeEnabled) h.page.preload(next);
  }

  /** Hands the engine what follows the current track, while it plays there. */
  private syncHandAhead(): void {
    const h = this.host;
    const s = h.snapshot();
    const cur = s.current;
    if (!cur || s.route?.engine !== "oxe" || !s.playing) return;
    const sound = h.sound;
    const index = h.planner.next(s, h.gen());
    const next = index === null ? null : (s.queue[index] ?? null);
    h.engine.syncHandAhead({
      index,
      track: next,
      settings: sound.transitions(),
      repeat: s.repeat,
      currentIsTikTok: sound.isTikTok(cur),
      nextIsTikTok: next ? sound.isTikTok(next) : false,
      nextPlaysNative: next ? h.routeOf(next).engine === "oxe" : false,
    });
  }

  /** The web view's route fades its two elements into each other; the engine's crossfade is handed ahead. */
  private maybeCrossfade(p: number, d: number, engine: Engine): void {
    const h = this.host;
    const s = h.snapshot();
    const cur = s.current;
    if (!cur || this.triggered) return;
    const nextIndex = h.planner.next(s, h.gen());
    const next = nextIndex === null ? null : (s.queue[nextIndex] ?? null);
    const sound = h.sound;
    const nextRoute = next ? h.routeOf(next) : null;
    const plan = decideCrossfade({
      settings: sound.transitions(),
      crossfading: s.crossfading,
      triggered: this.triggered,
      repeat: s.repeat,
      positionSecs: p,
      durationSecs: d,
      current: cur,
      next,
      currentIsTikTok: sound.isTikTok(cur),
      nextIsTikTok: next ? sound.isTikTok(next) : false,
      nextPlaysNative: nextRoute?.engine === engine,
      aheadSecs: WEB_FADE_AHEAD_SECS,
    });
    if (!plan || !next || nextIndex === null) return;
    void h.page.crossfade(cur, next, nextIndex, plan.startSecs, plan.endSecs);
  }

  /**
   * After a fade: the queue, the current track and the listening records move to the incoming track, all in one
   * turn, so that a click meanwhile acts on the track the bar then shows.
   */
  handOver(outgoing: Track, next: Track, nextIndex: number, startSecs: number): void {
    const h = this.host;
    const taken = h.listens.take();
    this.completedListen(outgoing);
    this.triggered = false;
    this.endHandled = false;
    this.playStartedAt = h.now();
    h.set({
      index: nextIndex,
      current: next,
      route: h.routeOf(next),
      crossfading: false,
      positionSecs: startSecs,
      durationSecs: next.duration_secs || 0,
      positionTakenAt: h.now(),
    });
    h.listens.playing(next);
    if (taken) void h.listens.closeTaken(taken, true);
    h.reports.scheduleSave();
  }

  private async onTrackEnd(): Promise<void> {
    const h = this.host;
    const t = h.snapshot().current;
    if (!t) return;
    h.listens.close(true);
    this.completedListen(t);
    // The fade and the end use one draw for the next entry, so a shuffled end goes where the hand-ahead went.
    const kept = h.planner.takeNext(h.snapshot(), h.gen());
    if (kept !== undefined && kept !== null) {
      await h.startAt(h.snapshot().queue, kept, 0, h.nextGen(), true, true);
      return;
    }
    await h.step(1, true);
  }

  onElementEnded(): void {
    const h = this.host;
    const s = h.snapshot();
    if (h.page.fading || s.crossfading || this.endHandled || !s.playing) return;
    // Its end is still to be heard: a fade that is due before then is planned now (the decisions may have
    // missed it, the timer held up), and the end is the fade's.
    const el = h.page.activeElement();
    const d = el && Number.isFinite(el.duration) && el.duration > 0 ? el.duration : s.durationSecs;
    if (el && d > 0) this.maybeCrossfade(h.page.heard(el), d, "html");
    if (this.triggered) return;
    this.endHandled = true;
    void this.onTrackEnd();
  }

  /** The page's element failed for good: the track cannot play. */
  onElementFailed(text: string): void {
    const h = this.host;
    const gen = h.nextGen();
    const cur = h.snapshot().current;
    if (cur) h.cannotPlay(cur, text, gen);
    else h.set({ playing: false, error: text });
  }

  private completedListen(track: Track): void {
    this.host.planner.completed(track);
    this.host.refreshHeldBack();
  }
}
