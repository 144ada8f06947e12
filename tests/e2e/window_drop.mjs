// Files dropped on the real window from another X client, as a file manager drops them: a real XDND drag of a
// text/uri-list (the X11 helper's "drop", speaking the source's side) onto the window under Xvfb. One file whose
// name holds a space and a letter outside ASCII plays on the engine at once, with its notice, and «Pistas», left
// open, shows its row without being entered again; two files dropped together are queued in the order dropped
// and the first plays; a folder dropped plays its files in the order of their names. A picture dropped on the
// track panel's cover is still the page's: WebKit hands it to the cover editor, and nothing new plays.
//
// Runs on a display of its own (with_display.sh); VORNIX_X11_WINDOW names the X11 helper.

import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { writePipeSoundDevice } from "./home.mjs";
import { runProgram } from "./harness.mjs";
import { makeTracks } from "./steps.mjs";
import { log, runWindowScenario, until } from "./window_driver.mjs";

const TITLE = "Vornix";
const helper = process.env.VORNIX_X11_WINDOW;

// A drop from the helper at x,y of the window (the middle of the list unless told); its lines say what the
// window answered.
function drop(uris, [x, y] = [700, 420]) {
  return new Promise((resolve, reject) => {
    execFile(helper, ["drop", TITLE, String(x), String(y), ...uris], { timeout: 90_000 }, (err, stdout, stderr) => {
      const said = `${stdout}${stderr}`.trim();
      log(`caída: ${said.replaceAll("\n", " | ")}`);
      if (err) reject(new Error(`la ventana no tomó la caída (${err.code ?? err.signal}): ${said}`));
      else resolve(stdout);
    });
  });
}

runWindowScenario(async ({ home, step, startWindow }) => {
  if (!helper) throw new Error("hace falta VORNIX_X11_WINDOW, el programa de X11 de las pruebas");
  // Outside the music folder, where a download or a USB stick leaves them.
  const folder = path.join(home.home, "Descargas");
  const file = (title) => path.join(folder, `${title}.flac`);
  const recording = path.join(home.home, "grabacion.raw");
  const recorded = () => (fs.existsSync(recording) ? fs.statSync(recording).size : 0);
  let win = null;

  const barTitle = () => win.script('return document.querySelector("[data-testid=player-bar] [data-testid=player-title]")?.textContent.trim() ?? null');
  const playing = () =>
    win.script('return document.querySelector("[data-testid=player-bar] [data-testid=player-play-pause]")?.getAttribute("aria-label") === "Pausar"');
  // The bar shows it, and the engine plays that very file: its path, moving on, heard on the home's device.
  const expectPlaying = async (title, filePath) => {
    const before = recorded();
    await until(`«${title}» en la barra`, async () => (await barTitle()) === title);
    await until(`«${title}» suena`, playing);
    const first = await until(`el motor abre ${filePath}`, async () => {
      const s = await win.invoke("get_oxe_status_cmd");
      return s.active && s.current_path === filePath ? s : null;
    });
    await until(`el motor avanza en ${title}`, async () => {
      const s = await win.invoke("get_oxe_status_cmd");
      return s.current_path === filePath && s.position_secs > first.position_secs + 0.5;
    });
    // Half a second of sound (48 kHz, two 16-bit channels) reached the device.
    await until(`se oye ${title}`, () => recorded() > before + 96_000);
  };
  const expectNotice = (text) =>
    until(`el aviso «${text}»`, () =>
      win.script('return document.querySelector("[data-testid=notice-area]")?.innerText.includes(arguments[0]) ?? false', text),
    );
  const queueTitles = () =>
    win.script('return [...document.querySelectorAll("[data-testid=queue-entry] .pl-qtitle")].map((e) => e.textContent.trim())');
  const idOf = async (title) => {
    const tracks = await win.invoke("get_tracks");
    return tracks.find((t) => t.title === title)?.id ?? null;
  };

  await step("una pista soltada, con espacio y «Ñ» en el nombre, suena y aparece en «Pistas» abierta", async () => {
    await makeTracks(folder, [{ title: "Ñu abierto", hz: 330 }, { title: "Marea", hz: 550 }, { title: "Niebla", hz: 660 }], {
      artist: "Faro",
      album: "Costa",
    });
    await makeTracks(path.join(folder, "Disco suelto"), [{ title: "02 Ola", hz: 770 }, { title: "01 Bruma", hz: 440 }], {
      artist: "Faro",
      album: "Disco suelto",
    });
    // Paced as a sound card would be: the pipe takes the samples at their own rate.
    writePipeSoundDevice(home.home, `ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f s16le pipe:1 >> ${recording}`);
    win = await startWindow({ args: [] });
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    await win.click("nav-biblioteca");
    const uri = pathToFileURL(file("Ñu abierto")).href;
    if (!uri.endsWith("/%C3%91u%20abierto.flac")) throw new Error(`el URI no lleva escapes: ${uri}`);
    const answer = await drop([uri]);
    if (!/estado acepta=1 acción=XdndActionCopy/.test(answer)) throw new Error(`la ventana no aceptó una copia: ${answer}`);
    await expectPlaying("Ñu abierto", file("Ñu abierto"));
    await expectNotice("Suena «Ñu abierto»");
    await win.expectText("track-count", "1 pista");
    await win.row("track-list", "Ñu abierto");
    const id = await idOf("Ñu abierto");
    await until("el estado guardado tiene la pista soltada", async () => {
      const s = await win.invoke("get_playback_state");
      return s.track_id === id;
    });
  });

  await step("dos pistas soltadas juntas van a la cola en su orden y suena la primera", async () => {
    await drop([pathToFileURL(file("Marea")).href, pathToFileURL(file("Niebla")).href]);
    await expectPlaying("Marea", file("Marea"));
    await expectNotice("2 pistas en la cola; suena «Marea»");
    await win.expectText("track-count", "3 pistas");
    await win.click("player-queue-toggle");
    const queue = await until("la cola de las dos", async () => {
      const titles = await queueTitles();
      return titles.length === 2 ? titles : null;
    });
    log(`cola: ${queue.join(", ")}`);
    if (queue.join("|") !== "Marea|Niebla") throw new Error(`la cola no sigue el orden soltado: ${queue.join(", ")}`);
    const current = await win.script('return document.querySelector("[data-testid=queue-entry][aria-current=true] .pl-qtitle")?.textContent.trim() ?? null');
    if (current !== "Marea") throw new Error(`la entrada actual de la cola es ${current}`);
    await win.click("player-queue-toggle");
  });

  await step("una carpeta soltada suena sus pistas en el orden de sus nombres", async () => {
    await drop([pathToFileURL(path.join(folder, "Disco suelto")).href + "/"]);
    await expectPlaying("01 Bruma", path.join(folder, "Disco suelto", "01 Bruma.flac"));
    await expectNotice("2 pistas en la cola; suena «01 Bruma»");
    await win.expectText("track-count", "5 pistas");
  });

  await step("una imagen soltada en la portada del panel de la pista sigue siendo de la página", async () => {
    const picture = path.join(folder, "portada roja.png");
    await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "color=c=red:s=64x64", "-frames:v", "1", picture]);
    await win.click(() => win.row("track-list", "Niebla"));
    const zone = await win.seen("track-cover-drop");
    const [x, y] = await win.script(
      "const r = arguments[0].getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]",
      zone,
    );
    // What the page hears of the drag, and where.
    await win.script(`
      window.__vornixE2eDrag = [];
      for (const type of ["dragover", "drop"])
        addEventListener(type, (e) => window.__vornixE2eDrag.push(type + (e.target.closest?.("[data-testid=track-cover-drop]") ? " en la portada" : " fuera")), true);
      return true;`);
    await drop([pathToFileURL(picture).href], [x, y]);
    const heard = await until("la página recibe la caída", async () => {
      const events = await win.script("return window.__vornixE2eDrag");
      return events.some((e) => e.startsWith("drop ")) ? events : null;
    }).catch(async (err) => {
      throw new Error(`${err.message}: oyó ${(await win.script("return window.__vornixE2eDrag")).join(", ")}`);
    });
    log(`la página oyó: ${[...new Set(heard)].join(", ")}`);
    if (!heard.includes("dragover en la portada") || !heard.includes("drop en la portada"))
      throw new Error(`la caída no llegó a la portada: ${heard.join(", ")}`);
    // Nothing was opened: what plays and the library are as they were.
    if ((await barTitle()) !== "01 Bruma") throw new Error(`la imagen cambió lo que suena: ${await barTitle()}`);
    await win.expectText("track-count", "5 pistas");
  });
});
