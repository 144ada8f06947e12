// Three lossy tracks of a list on the page's audio with the native engine off, in the real window with a
// desktop's sound server (PulseAudio's null sink, its monitor recorded). A lossy track goes through the page's
// gain chain (its limiter), and a wired element keeps sound of its own inside the chain's path after the
// element says it ended. Each track is a tone of its own with a 3 kHz marker in its last 100 ms: the recording
// must hold every track whole, marker included, at the level its ReplayGain gives it (the volume times the
// album's correction to -18 LUFS, both read by ffmpeg from the files), measured by the program while the list
// already plays: the first track is heard at the volume alone, the next ones at their measured gain. Played
// twice: with the crossfade off each join must be within 20 ms; with the crossfade on (its default 280 ms) the next track must come in that long
// before the last one's end, and the one before is still heard to its end.

import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { runProgram } from "./harness.mjs";
import { startSoundServer } from "./home.mjs";
import { log, runWindowScenario, until } from "./window_driver.mjs";

const ARTIST = "Señales Claras";
const ALBUM = "Marcas";
const SECS = 3;
const MARK_SECS = 0.1;
const MARK_HZ = 3000;
const TRACKS = [
  { title: "Primera marca", hz: 400 },
  { title: "Segunda marca", hz: 600 },
  { title: "Tercera marca", hz: 800 },
];
const RATE = 48_000;
// 10 ms blocks: every tone above makes whole cycles in one, so each is read apart from the others.
const BLOCK = RATE / 100;
const JOIN_MS = 20;
const FADE_MS = 280;
// How far the heard overlap may lie from the fade: the heard edges of a fade are read where a tone rises above,
// or sinks under, a fiftieth of the loudest level (a fiftieth of the fade, 5.6 ms, at each edge), in 5 ms
// windows a millisecond apart; the rest is the timer that starts the incoming element.
const FADE_SLACK_MS = 20;
// The player's volume as a new home has it, and the loudness ReplayGain brings an album to ("replaygain" preset).
const VOLUME = 0.85;
const TARGET_LUFS = -18;
// How far a track's heard level may lie from the level its gain gives it: the automatic equaliser lifts the bands
// near 1 kHz by up to half a decibel, and the program and ffmpeg each read the loudness their own way.
const LEVEL_SLACK_DB = 1.5;

// ffmpeg's reading of the files: the album's integrated loudness and peak (the three played as one), and the
// peak amplitude of each file's own tone (its RMS times √2, from the body's middle).
function ffmpegReading(files) {
  const run = (args) => {
    const r = spawnSync("ffmpeg", ["-hide_banner", "-nostdin", ...args, "-f", "null", "-"], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr.slice(-400)}`);
    return r.stderr;
  };
  const inputs = files.flatMap((f) => ["-i", f]);
  const joined = files.map((_, i) => `[${i}]`).join("");
  const album = run([...inputs, "-filter_complex", `${joined}concat=n=${files.length}:v=0:a=1,ebur128=peak=sample`]);
  const lufs = Number(/I:\s+(-?[\d.]+) LUFS/.exec(album.slice(album.lastIndexOf("Summary:")))?.[1]);
  const peakDb = Number(/Peak:\s+(-?[\d.]+) dBFS/.exec(album.slice(album.lastIndexOf("Summary:")))?.[1]);
  const tones = files.map((f) => {
    const out = run(["-i", f, "-af", "atrim=0.5:2.5,astats=measure_overall=RMS_level:measure_perchannel=none"]);
    return Math.SQRT2 * 10 ** (Number(/RMS level dB:\s+(-?[\d.]+)/.exec(out)?.[1]) / 20);
  });
  if (!Number.isFinite(lufs) || !Number.isFinite(peakDb) || !tones.every(Number.isFinite)) throw new Error(`ffmpeg no leyó los niveles: ${lufs} ${peakDb} ${tones}`);
  return { lufs, peakDb, tones };
}

// The gain ReplayGain in album mode gives a track: the volume times the correction to the target, no more than
// the album's peak allows.
function albumGain({ lufs, peakDb }) {
  return Math.min(VOLUME * 10 ** ((TARGET_LUFS - lufs) / 20), 1 / 10 ** (peakDb / 20));
}

// The left channel of the sound server's monitor (raw floats, stereo).
function readLeft(file) {
  const data = fs.readFileSync(file);
  const out = new Float32Array(Math.floor(data.length / 8));
  for (let i = 0; i < out.length; i++) out[i] = data.readFloatLE(i * 8);
  return out;
}

// The amplitude of one frequency in samples [from, from + n) (Goertzel).
function toneLevel(x, from, n, hz) {
  const w = (2 * Math.PI * hz) / RATE;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = from; i < from + n; i++) {
    const s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return (2 * Math.sqrt(Math.max(0, power))) / n;
}

/**
 * Where each tone sounds in the recording, in blocks: for each track its body (its own tone) and the marker
 * that follows it, and between two tracks the gap (silence, ms) or the overlap (both at once, ms).
 */
function readJoins(x, { share = 2 } = {}) {
  const blocks = Math.floor(x.length / BLOCK);
  const level = (b, hz) => toneLevel(x, b * BLOCK, BLOCK, hz);
  // The level the page plays at depends on the volume and the loudness settings: tones are judged against the
  // loudest block of any of them.
  let loudest = 0;
  for (let b = 0; b < blocks; b++) for (const hz of [MARK_HZ, ...TRACKS.map((t) => t.hz)]) loudest = Math.max(loudest, level(b, hz));
  if (loudest < 1e-3) return { loudest, tracks: TRACKS.map((t) => ({ title: t.title, heard: false })), joins: [] };
  // On at half the full level: a tone filling half a block (an edge) is on, the smear of a phase jump is not.
  // Under a crossfade each edge is faded: a tone is on from a fiftieth of the level (share 50). Each track's
  // tone against its own full level (its marker against the track's), so a track played louder or softer than
  // another is read alike.
  const full = new Map(TRACKS.map((t) => [t.hz, 0]));
  for (let b = 0; b < blocks; b++) for (const t of TRACKS) full.set(t.hz, Math.max(full.get(t.hz), level(b, t.hz)));
  let markRef = loudest;
  const on = (b, hz) => level(b, hz) > (hz === MARK_HZ ? markRef : full.get(hz)) / share;
  const quiet = loudest / 25;
  const firstFrom = (hz, from) => {
    for (let b = from; b < blocks; b++) if (on(b, hz)) return b;
    return -1;
  };
  // Where a tone sets in for at least 50 ms: the click of another track's edge has a little of every tone.
  const onsetFrom = (hz, from) => {
    for (let b = firstFrom(hz, from); b >= 0; b = firstFrom(hz, b + 1)) if (runEnd(hz, b) - b >= 5) return b;
    return -1;
  };
  const lastOf = (hz, from) => {
    for (let b = blocks - 1; b >= from; b--) if (on(b, hz)) return b;
    return -1;
  };
  const runEnd = (hz, from) => {
    let b = from;
    while (b < blocks && on(b, hz)) b++;
    return b;
  };
  const heardBlocks = (hz, from, to) => {
    let n = 0;
    for (let b = from; b < to; b++) if (on(b, hz)) n++;
    return n;
  };
  // Each track's tone is its own: its body runs from its first block to its marker, which follows at once; what of
  // it is heard is counted in blocks (a drop inside it counts as missing).
  const tracks = [];
  let at = 0;
  for (const t of TRACKS) {
    markRef = full.get(t.hz);
    const start = onsetFrom(t.hz, at);
    if (start < 0) {
      tracks.push({ title: t.title, heard: false });
      continue;
    }
    const last = lastOf(t.hz, start);
    // Sought past the body's first half: the marker of the track before may still sound at its start.
    let markStart = onsetFrom(MARK_HZ, start + ((SECS - MARK_SECS) * 100) / 2);
    // The block where the body gives way to the marker holds some of each: either may fall under half in it.
    if (markStart > last + 2) markStart = -1;
    const bodyEnd = markStart < 0 ? last + 1 : Math.max(markStart, start + 1);
    const markEnd = markStart < 0 ? -1 : runEnd(MARK_HZ, markStart);
    tracks.push({
      title: t.title,
      heard: true,
      level: full.get(t.hz),
      start,
      bodyMs: heardBlocks(t.hz, start, bodyEnd) * 10,
      markMs: markStart < 0 ? 0 : (markEnd - markStart) * 10,
      end: markStart < 0 ? bodyEnd : markEnd,
    });
    at = start + 1;
  }
  const joins = [];
  for (let i = 0; i + 1 < tracks.length; i++) {
    const a = tracks[i];
    const b = tracks[i + 1];
    if (!a.heard || !b.heard) {
      joins.push(null);
      continue;
    }
    // Silence between the two, counted in samples where neither sounds; an overlap in blocks where both do.
    let silent = 0;
    let run = 0;
    for (let s = (a.end - 2) * BLOCK; s < (b.start + 2) * BLOCK && s < x.length; s++) {
      run = Math.abs(x[s]) < quiet ? run + 1 : 0;
      silent = Math.max(silent, run);
    }
    const gapMs = silent > 2 ? (silent / RATE) * 1000 : 0;
    // Both at once, to the millisecond: 5 ms windows (whole cycles of every tone still) a millisecond apart.
    const fine = RATE / 200;
    const hop = RATE / 1000;
    const fineOn = (s, hz) => toneLevel(x, s, fine, hz) > full.get(hz === MARK_HZ ? TRACKS[i].hz : hz) / share;
    // Timed by the marker (a track cut short has none: then by the blocks).
    let lastA = -1;
    let firstB = -1;
    const scanTo = Math.min(x.length, (Math.max(a.end, b.start) + 3) * BLOCK);
    for (let s = (Math.min(a.end, b.start) - 3) * BLOCK; a.markMs > 0 && s + fine <= scanTo; s += hop) {
      if (fineOn(s, MARK_HZ)) lastA = s;
      if (firstB < 0 && fineOn(s, TRACKS[i + 1].hz)) firstB = s;
    }
    const overlapMs = lastA >= 0 && firstB >= 0 ? Math.max(0, ((lastA - firstB) / RATE) * 1000) : Math.max(0, a.end - b.start) * 10;
    joins.push({ gapMs, overlapMs });
  }
  return { loudest, tracks, joins };
}

// What the page saw: each element's plays and ends, and the audio system's latency, by the page's clock.
const WATCH_PAGE = `
  if (!window.__vornixE2eTimeline) {
    const line = (window.__vornixE2eTimeline = []);
    const t0 = performance.now();
    const note = (what) => line.push(Math.round(performance.now() - t0) + " ms " + what);
    const seen = new Set();
    const name = (el) => decodeURIComponent(el.currentSrc || el.src).split("/").pop();
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...args) {
      if (!seen.has(this)) {
        seen.add(this);
        const el = this;
        el.addEventListener("ended", () => note("ended " + name(el) + " at " + el.currentTime.toFixed(3)));
        el.addEventListener("playing", () => note("playing " + name(el)));
        for (const what of ["loadstart", "seeked", "error"]) el.addEventListener(what, () => note(what + " " + name(el) + " at " + el.currentTime.toFixed(3)));
      }
      note("play() " + name(this) + " from " + this.currentTime.toFixed(3));
      return play.apply(this, args);
    };
    const pause = HTMLMediaElement.prototype.pause;
    HTMLMediaElement.prototype.pause = function () {
      note("pause() " + name(this) + " at " + this.currentTime.toFixed(3));
      return pause.apply(this);
    };
    // A track decoded into the audio system plays from buffer sources: their starts and ends, on its clock.
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when = 0, offset = 0, ...rest) {
      const node = this;
      const ctx = node.context;
      const secs = node.buffer ? node.buffer.duration.toFixed(3) : "?";
      note("start buffer of " + secs + " s from " + offset.toFixed(3) + " at " + when.toFixed(4) + " (now " + ctx.currentTime.toFixed(4) + ")");
      node.addEventListener("ended", () => note("ended buffer of " + secs + " s (now " + ctx.currentTime.toFixed(4) + ")"));
      return start.call(this, when, offset, ...rest);
    };
    const Ctx = window.AudioContext;
    window.AudioContext = function (...args) {
      const ctx = new Ctx(...args);
      window.__vornixE2eContext = ctx;
      return ctx;
    };
    window.AudioContext.prototype = Ctx.prototype;
  }
  return true;
`;

runWindowScenario(async ({ home, step, startWindow, artifacts }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", ALBUM);
  // Kept with the artifacts: `sox -t raw -r 48000 -e float -b 32 -c 2 grabacion.raw grabacion.wav` to listen.
  const recording = path.join(artifacts, "grabacion.raw");
  let win = null;
  let sound = null;
  let reading = null;

  await step(`tres pistas Ogg Vorbis de ${SECS} s, cada una con su tono y una marca de 3 kHz en sus últimos 100 ms`, async () => {
    fs.mkdirSync(folder, { recursive: true });
    for (const [i, t] of TRACKS.entries()) {
      const body = `sine=frequency=${t.hz}:duration=${SECS - MARK_SECS}:sample_rate=44100`;
      const mark = `sine=frequency=${MARK_HZ}:duration=${MARK_SECS}:sample_rate=44100`;
      await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", body, "-f", "lavfi",
        "-i", mark, "-filter_complex", "[0][1]concat=n=2:v=0:a=1,volume=-6dB,aformat=channel_layouts=stereo", "-c:a", "libvorbis",
        "-q:a", "6", "-metadata", `title=${t.title}`, "-metadata", `artist=${ARTIST}`, "-metadata", `album=${ALBUM}`,
        "-metadata", `track=${i + 1}`, path.join(folder, `${i + 1} ${t.title}.ogg`)]);
    }
    reading = ffmpegReading(TRACKS.map((t, i) => path.join(folder, `${i + 1} ${t.title}.ogg`)));
    log(`ffmpeg: el álbum a ${reading.lufs} LUFS, pico ${reading.peakDb} dBFS; tonos de ${reading.tones.map((a) => a.toFixed(4)).join(", ")}`);
    sound = await startSoundServer(home.home, until);
    process.once("exit", () => sound.stop());
  });

  await step("la ventana, las pistas importadas; el motor nativo y el fundido entre pistas apagados", async () => {
    win = await startWindow({ env: { PULSE_SERVER: sound.address } });
    await win.script(WATCH_PAGE);
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    const summary = await win.invoke("import_folder_cmd", { folderPath: folder });
    if (summary.added !== TRACKS.length) throw new Error(`importadas ${JSON.stringify(summary)}`);
    // Their loudness is measured once the list plays (as the idle pass may get to them then).
    await win.click("nav-sonido");
    for (const id of ["sound-oxe", "sound-crossfade"]) {
      const checked = () => win.script(`return document.querySelector("[data-testid=${id}]")?.getAttribute("aria-checked") ?? null`);
      // The sound view comes in on its own time: its switch is read once it is there.
      if ((await until(`«${id}»`, checked)) === "true") await win.click(id);
      await until(`«${id}» apagado`, async () => (await checked()) === "false");
    }
  });

  // One run of the list, recorded: the page's timeline of it is logged.
  const playList = async (recording, whilePlaying = async () => {}) => {
    await win.click("nav-biblioteca");
    await win.click("css:label:has([data-testid=library-tab-artistas])");
    const back = await win.script('return [...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Volver a")) || null');
    if (back) await win.click(back);
    const seenBefore = (await win.script("return (window.__vornixE2eTimeline || []).length")) ?? 0;
    const timeline = async () => ((await win.script("return window.__vornixE2eTimeline || []")) ?? []).slice(seenBefore);
    const stop = sound.record(recording);
    await new Promise((r) => setTimeout(r, 500));
    await win.click(() =>
      win.findBy(
        `«${ARTIST}»`,
        'return [...document.querySelectorAll("[data-testid=artists-grid] button")].find((b) => b.textContent.includes(arguments[0])) || null',
        ARTIST,
      ),
    );
    await win.click("detail-play");
    await win.expectText("player-title", TRACKS[0].title);
    const route = await until("la ruta del audio de la página", async () => {
      const r = await win.script('const e = document.querySelector("[data-testid=player-route]"); return e ? e.dataset.engine + " " + e.dataset.reason : null');
      return r?.startsWith("html") ? r : null;
    });
    log(`ruta: ${route}`);
    await whilePlaying();
    await win.expectText("player-title", TRACKS[2].title, 30_000);
    // The last track's end: the player stops on it (its element's end, or its decoded buffer's, lets it go).
    await until("la última pista termina", () =>
      win.script('return document.querySelector("[data-testid=player-play-pause]")?.getAttribute("aria-label") !== "Pausar"'), 30_000);
    // What is still inside the sound path comes out after the player stops.
    await new Promise((r) => setTimeout(r, 2500));
    await stop();
    const ctx = await win.script("const c = window.__vornixE2eContext; return c ? [c.state, c.baseLatency ?? null, c.outputLatency ?? null] : null");
    log(`sistema de audio de la página (estado, baseLatency, outputLatency): ${JSON.stringify(ctx)}`);
    for (const line of await timeline()) log(`página: ${line}`);
  };

  // Each track whole with its marker; each join within 20 ms of silence, and an overlap of `overlapMs` (± `slackMs`).
  // The gain each track is heard at (`measured`): its ReplayGain's ("yes"), the volume alone for a track that started
  // before its loudness was measured ("no"), either for one that may have started while its record was read.
  const judge = (recording, { share, overlapMs, slackMs, measured = () => "yes" }) => {
    const { loudest, tracks, joins } = readJoins(readLeft(recording), { share });
    log(`el tono más fuerte de la grabación: ${loudest.toFixed(4)}`);
    const faults = [];
    for (const t of tracks) {
      if (!t.heard) {
        faults.push(`«${t.title}» no se oye`);
        continue;
      }
      log(`«${t.title}»: desde ${(t.start / 100).toFixed(2)} s, su tono ${t.bodyMs} ms (nivel ${t.level.toFixed(4)}), su marca ${t.markMs} ms`);
      const wantBody = (SECS - MARK_SECS) * 1000;
      const i = tracks.indexOf(t);
      const gains = { yes: [albumGain(reading)], no: [VOLUME], either: [albumGain(reading), VOLUME] }[measured(i)];
      const offs = gains.map((g) => 20 * Math.log10(t.level / (reading.tones[i] * g)));
      const offDb = offs.reduce((a, b) => (Math.abs(b) < Math.abs(a) ? b : a));
      const want = reading.tones[i] * gains[offs.indexOf(offDb)];
      log(`«${t.title}»: nivel ${t.level.toFixed(4)}, con su ganancia ${want.toFixed(4)} (${offDb >= 0 ? "+" : ""}${offDb.toFixed(1)} dB; medida: ${measured(i)})`);
      if (Math.abs(offDb) > LEVEL_SLACK_DB) faults.push(`«${t.title}»: se oye a ${offDb.toFixed(1)} dB de su nivel`);
      if (t.markMs < 70) faults.push(`«${t.title}»: su marca final se oye ${t.markMs} ms (de 100)`);
      if (Math.abs(t.bodyMs - wantBody) > 30) faults.push(`«${t.title}»: su tono se oye ${t.bodyMs} ms (de ${wantBody})`);
      // From its first sound to its marker's end it lasts what the file does: a break inside it stretches that.
      const spanMs = (t.end - t.start) * 10;
      if (t.markMs > 0 && Math.abs(spanMs - SECS * 1000) > 30) faults.push(`«${t.title}»: suena a lo largo de ${spanMs} ms (de ${SECS * 1000}), con un corte`);
    }
    for (const [i, j] of joins.entries()) {
      if (!j) continue;
      const text = `unión ${i + 1}→${i + 2}: silencio ${j.gapMs.toFixed(1)} ms, solape ${j.overlapMs.toFixed(1)} ms`;
      log(text);
      if (j.gapMs > JOIN_MS || Math.abs(j.overlapMs - overlapMs) > slackMs) faults.push(text);
    }
    if (faults.length > 0) throw new Error(faults.join("; "));
  };

  // How long the loudness scan took once the first track played.
  let scanMs = Infinity;
  const measureLoudness = async () => {
    const t0 = Date.now();
    const scan = await win.invoke("scan_library_loudness_cmd", {});
    scanMs = Date.now() - t0;
    const rows = await win.invoke("get_tracks_by_artist", { artist: ARTIST });
    if (rows.length !== TRACKS.length || !rows.every((t) => Number.isFinite(t.replaygain_album_lufs)))
      throw new Error(`sin sonoridad medida: ${JSON.stringify(scan)} ${JSON.stringify(rows.map((t) => [t.title, t.replaygain_lufs, t.replaygain_album_lufs]))}`);
    log(`sonoridad medida con la primera pista sonando, en ${scanMs} ms`);
  };

  await step("«Reproducir» del artista: la lista suena entera por el audio de la página y se graba; su sonoridad se mide mientras", () =>
    playList(recording, measureLoudness),
  );

  // The player reads the records of what plays and what follows every 2 s: the second track (3 s after the first)
  // has its measured gain when the scan answered within 0.7 s, the third one always.
  await step("en la grabación: cada pista entera con su marca, cada unión a menos de 20 ms, y la sonoridad medida en las siguientes", async () =>
    judge(recording, { share: 2, overlapMs: 0, slackMs: JOIN_MS, measured: (i) => (i === 0 ? "no" : i === 2 || scanMs < 700 ? "yes" : "either") }),
  );

  const faded = path.join(artifacts, "grabacion-fundido.raw");
  await step(`el fundido entre pistas encendido (${FADE_MS} ms): la lista suena otra vez y se graba`, async () => {
    await win.click("nav-sonido");
    const checked = () => win.script('return document.querySelector("[data-testid=sound-crossfade]")?.getAttribute("aria-checked") ?? null');
    if ((await until("«sound-crossfade»", checked)) !== "true") await win.click("sound-crossfade");
    await until("«sound-crossfade» encendido", async () => (await checked()) === "true");
    await playList(faded);
  });

  await step(`en la grabación: cada pista entera con su marca, cada una entra ${FADE_MS} ms antes del final de la anterior`, async () =>
    judge(faded, { share: 50, overlapMs: FADE_MS, slackMs: FADE_SLACK_MS }),
  );
});
