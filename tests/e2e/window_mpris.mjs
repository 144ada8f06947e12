// The desktop media controls in the real window under Xvfb, on a private session bus (dbus-run-session):
// the player is on the bus from the start of a run without a window; a track left paused by a first run
// comes back in the window's player; Debian's playerctl then drives it
// over MPRIS (play-pause, loop, shuffle) and reads the player's metadata, status, loop and shuffle back.
// Loop and shuffle come back only through the page: MPRIS presses the buttons, the page changes its
// player and reports its state, and the player shows it. On the native engine, the window's
// default (the enhancement set to «Original» by clicks through XTest, aimed where headless Chromium lays the
// page out at the window's size), the position playerctl reads moves with the engine's, a seek and a volume set by playerctl reach the engine.
// While a track plays, on the page's own audio elements (the engine switched off in the window) and on the
// engine, the bus (its own name list, not only playerctl's) holds one media player, ours: WebKit's media
// session publishes none of its own, so a play-pause sent to whatever player comes first reaches ours, and
// the sound stops with it. playerctl stop stops: MPRIS says Stopped, at the track's start.

import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { centreOf, expectText, invokeDirect, runProgram, selectTrack, until, useNativeEngine, windowDriver } from "./steps.mjs";

const TITLE = "Vornix";
const WINDOW = { width: 1280, height: 800 };
const helper = process.env.VORNIX_X11_WINDOW;



// A program's standard output, trimmed; "" when it fails.
function output(program, args) {
  return new Promise((resolve) => {
    execFile(program, args, (err, stdout) => resolve(err ? "" : stdout.trim()));
  });
}

// playerctl on our player ("" when it fails: no player yet); `anyPlayer` leaves the choice to playerctl, as a
// desktop's media key does.
const playerctl = (...args) => output("playerctl", ["-p", "vornix", ...args]);
const anyPlayer = (...args) => output("playerctl", args);

// Every media player on the bus, from the bus's own list of names.
async function mprisNames() {
  const reply = await output("gdbus", [
    "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
    "org.freedesktop.DBus.ListNames",
  ]);
  if (!reply) throw new Error("el bus no dio su lista de nombres");
  return [...reply.matchAll(/'(org\.mpris\.MediaPlayer2\.[^']+)'/g)].map((m) => m[1]).sort();
}

// One player on the bus and for playerctl, and it is ours.
async function expectOnlyOurPlayer(when) {
  const names = await mprisNames();
  const listed = (await output("playerctl", ["-l"])).split("\n").filter(Boolean);
  if (names.length !== 1 || names[0] !== "org.mpris.MediaPlayer2.vornix" || listed.length !== 1 || listed[0] !== "vornix") {
    throw new Error(`${when}: en el bus ${JSON.stringify(names)}, playerctl -l ${JSON.stringify(listed)}; se esperaba solo vornix`);
  }
}

// The largest sample (16-bit, absolute) the sound device is given from `from` bytes on; 0 for nothing.
function loudestSince(file, from) {
  const data = fs.readFileSync(file).subarray(from - (from % 4));
  let peak = 0;
  for (let i = 0; i + 1 < data.length; i += 2) peak = Math.max(peak, Math.abs(data.readInt16LE(i)));
  return peak;
}
const recorded = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);


runScenario(async ({ home, step, start }) => {
  if (!helper || !process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS) {
    throw new Error("hace falta VORNIX_X11_WINDOW, una pantalla X (xvfb-run) y un bus de sesión (dbus-run-session)");
  }
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const recording = path.join(home.home, "grabacion.raw");
  let app = null;
  let page = null;
  const transport = () => invokeDirect(page, "get_playback_transport_cmd", {});
  const engine = () => invokeDirect(page, "get_oxe_status_cmd", {});
  const spots = {};
  const centre = async (locator, name) => (spots[name] = await centreOf(locator, name));
  const { x11, click: clickAt, changing } = windowDriver(helper, TITLE, path.join(home.home, "antes.rgb"));
  const click = (name) => clickAt(spots[name]);

  await step("una pista hecha por ffmpeg; un dispositivo ALSA que graba lo que suena", async () => {
    fs.mkdirSync(folder, { recursive: true });
    await runProgram("ffmpeg", [
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=60",
      "-c:a", "flac", "-metadata", "title=Faro", "-metadata", "artist=Costa Norte", "-metadata", "album=Luces",
      path.join(folder, "Faro.flac"),
    ]);
    writePipeSoundDevice(home.home, `ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f s16le pipe:1 >> ${recording}`);
  });

  await step("primera ejecución, sin ventana: importar, tocar «Faro» y pausarla", async () => {
    ({ app, page } = await start(1));
    await page.setViewportSize(WINDOW);
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    // The media controls are there from the start, with the welcome still open and no window at all.
    await until("playerctl ve a Vornix desde el arranque", async () => (await playerctl("status")) !== "");
    if ((await playerctl("metadata", "title")) !== "") throw new Error("un título sin nada sonando");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await useNativeEngine(page);
    // Where the window's sound settings are, as this engine lays the page out at the window's size.
    await page.locator("nav.nav").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await centre(page.locator("nav.nav"), "barra");
    await centre(page.getByTestId("nav-sonido"), "sonido");
    await centre(page.getByTestId("sound-oxe"), "motor");
    await centre(page.getByTestId("sound-enhance-original"), "original");
    await page.getByTestId("nav-biblioteca").click();
    await selectTrack(page, "Faro");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    const bar = page.getByTestId("player-bar");
    await expectText(bar.getByTestId("player-title"), "Faro", "«Faro» en la barra");
    await until("el motor suena", async () => (await transport()).position_secs >= 1);
    await bar.getByRole("button", { name: "Pausar" }).click();
    await until("el estado guardado", async () => {
      const s = await invokeDirect(page, "get_playback_state", {});
      return s.track_id && !s.is_playing;
    });
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
  });

  // The sound settings in the window: the navigation scrolled to its end, then the settings opened.
  const openSoundSettings = async () => {
    await x11("wait-view", TITLE, "90");
    await changing(() => x11("scroll", TITLE, String(spots["barra"][0]), String(spots["barra"][1]), "60"));
    await changing(() => click("sonido"));
  };
  const startWindow = async (run) => {
    ({ app, page } = await start(run, {}, { window: true }));
    // The bridge's own page would be a second player: the test keeps only its cookie.
    await page.goto(new URL("/sin-pagina", page.url()).href);
    await runProgram(helper, ["wait-painted", TITLE, "90"]);
    await until("playerctl ve a Vornix", async () => (await playerctl("status")) === "Paused");
    await until("los metadatos siguen al reproductor", async () => (await playerctl("metadata", "title")) === "Faro");
    if ((await playerctl("metadata", "artist")) !== "Costa Norte") throw new Error("el artista no llegó a MPRIS");
  };
  // playerctl without -p, as a media key: «Faro» sounds, our player says Playing, and it is the only one.
  const playFromTheDesktop = async (onEngine) => {
    await expectOnlyOurPlayer("antes de tocar");
    await anyPlayer("play-pause");
    await until("MPRIS dice Playing", async () => (await playerctl("status")) === "Playing");
    await until("la ventana toca «Faro»", async () => (await invokeDirect(page, "get_playback_state", {})).is_playing);
    await until("y avanza", async () => Number(await playerctl("position")) >= 2);
    // A loaded machine may take its time: the device's own samples decide, however long they take.
    const slow = 60_000;
    await until("suena en el dispositivo", async () => loudestSince(recording, Math.max(0, recorded(recording) - 192000)) > 1000, slow);
    if ((await transport()).playing !== onEngine) throw new Error(onEngine ? "el motor no toca" : "toca el motor, no la página");
    await expectOnlyOurPlayer("mientras suena");
  };
  // playerctl without -p pauses our player, the window keeps the pause, and the device gets silence.
  const pauseFromTheDesktop = async () => {
    await anyPlayer("play-pause");
    await until("MPRIS dice Paused", async () => (await playerctl("status")) === "Paused");
    await until("la ventana guarda la pausa", async () => !(await invokeDirect(page, "get_playback_state", {})).is_playing, 60_000);
    await new Promise((r) => setTimeout(r, 1000));
    const from = recorded(recording);
    await new Promise((r) => setTimeout(r, 2000));
    const peak = loudestSince(recording, from);
    if (peak > 64) throw new Error(`en pausa el dispositivo recibe sonido (pico ${peak})`);
    if ((await playerctl("status")) !== "Paused") throw new Error("MPRIS dejó de decir Paused");
    await expectOnlyOurPlayer("en pausa");
  };

  await step("segunda ejecución, con ventana: el reproductor MPRIS aparece con «Faro»; el motor apagado en la ventana", async () => {
    await startWindow(2);
    await openSoundSettings();
    await changing(() => click("motor"));
  });

  await step("los elementos de la página tocan «Faro» por playerctl play-pause sin -p; en el bus un solo reproductor, el nuestro", async () => {
    await playFromTheDesktop(false);
  });

  await step("playerctl play-pause sin -p pausa nuestro reproductor, la ventana y el sonido", async () => {
    await pauseFromTheDesktop();
    await runProgram(helper, ["close", TITLE]);
    await expectCleanExit(app, "el cierre de la ventana");
  });

  await step("tercera ejecución: el motor encendido de nuevo, como viene; playerctl play-pause sin -p lo toca y lo pausa, un solo reproductor", async () => {
    await startWindow(3);
    await openSoundSettings();
    await changing(() => click("motor"));
    await playFromTheDesktop(true);
    await pauseFromTheDesktop();
    // The enhancement off, so the gain is the volume.
    await changing(() => click("original"));
  });

  await step("playerctl play-pause cambia el estado; loop Playlist y shuffle On van y vuelven por la página", async () => {
    await playerctl("play-pause");
    await until("MPRIS dice Playing", async () => (await playerctl("status")) === "Playing");
    await playerctl("loop", "Playlist");
    await until("repetir todo", async () => (await playerctl("loop")) === "Playlist");
    await playerctl("shuffle", "On");
    await until("aleatorio", async () => (await playerctl("shuffle")) === "On");
  });

  await step("playerctl pausa y reanuda: «Faro» en el motor nativo", async () => {
    await playerctl("pause");
    await until("MPRIS dice Paused", async () => (await playerctl("status")) === "Paused");
    await playerctl("play");
    await until("el motor toca «Faro»", async () => (await transport()).playing && (await transport()).position_secs >= 1);
    await until("MPRIS dice Playing", async () => (await playerctl("status")) === "Playing");
  });

  await step("la posición de MPRIS sigue al motor; CanSeek; playerctl position 30 lleva el motor a 30 s", async () => {
    const near = async () => {
      const before = (await transport()).position_secs;
      const seen = Number(await playerctl("position"));
      const after = (await transport()).position_secs;
      return seen >= before - 0.25 && seen <= after + 0.25 ? seen : null;
    };
    let first = null;
    await until("playerctl lee la posición del motor", async () => (first = await near()) !== null && first >= 1);
    await until("la posición avanza", async () => {
      const now = await near();
      return now !== null && now >= first + 1;
    });
    const canSeek = await new Promise((resolve) => {
      execFile(
        "gdbus",
        ["call", "--session", "--dest", "org.mpris.MediaPlayer2.vornix", "--object-path", "/org/mpris/MediaPlayer2", "--method",
          "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", "CanSeek"],
        (err, stdout) => resolve(err ? "" : stdout.trim()),
      );
    });
    if (canSeek !== "(<true>,)") throw new Error(`CanSeek: ${canSeek}`);
    await playerctl("position", "30");
    await until("el motor salta a 30 s", async () => {
      const t = await transport();
      return t.playing && t.position_secs >= 30 && t.position_secs < 36;
    });
    await until("playerctl lo lee", async () => Math.abs(Number(await playerctl("position")) - (await transport()).position_secs) < 0.5);
  });

  await step("el volumen de MPRIS es el de la aplicación; playerctl volume 0.5 llega al motor", async () => {
    await until("MPRIS lee 0.85", async () => Math.abs(Number(await playerctl("volume")) - 0.85) < 1e-6);
    const gain = (await engine()).gain_linear;
    await playerctl("volume", "0.5");
    await until("la página lo toma y lo cuenta", async () => Math.abs(Number(await playerctl("volume")) - 0.5) < 1e-6);
    await until("el motor suena a la nueva ganancia", async () => Math.abs((await engine()).gain_linear - (gain * 0.5) / 0.85) < 0.01);
  });

  await step("playerctl stop: MPRIS dice Stopped, al principio de la pista; el motor calla", async () => {
    await anyPlayer("stop");
    await until("MPRIS lo cuenta", async () => (await playerctl("status")) === "Stopped" && Number(await playerctl("position")) === 0);
    await until("el motor no toca", async () => !(await transport()).playing);
    await expectOnlyOurPlayer("parado");
  });

  await step("cerrar la ventana", async () => {
    await runProgram(helper, ["close", TITLE]);
    await expectCleanExit(app, "el cierre de la ventana");
  });
});
