// Files handed to the program, as a file manager's «Abrir con Vornix» hands them (the desktop entry's %U), in
// the real window: a first start given a file:// URI with escapes plays that file; a later start given a path,
// while the first one runs, hands it over and the window plays it at once; a later start given several queues
// them in the order handed and plays the first. Each time a notice says what plays and «Pistas», left open,
// counts the new tracks without being entered again.

import { spawn } from "node:child_process";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { appEnv } from "./harness.mjs";
import { makeTracks } from "./steps.mjs";
import { log, runWindowScenario, until } from "./window_driver.mjs";

const TRACKS = [
  { title: "Ñu abierto", hz: 330 },
  { title: "Marea", hz: 550 },
  { title: "Niebla", hz: 660 },
  { title: "Ola", hz: 770 },
];

runWindowScenario(async ({ opts, home, step, startWindow }) => {
  // Outside the music folder, where a download or a USB stick leaves them.
  const folder = path.join(home.home, "Descargas");
  const file = (title) => path.join(folder, `${title}.flac`);
  let win = null;

  const barTitle = () => win.script('return document.querySelector("[data-testid=player-bar] [data-testid=player-title]")?.textContent.trim() ?? null');
  const playing = () =>
    win.script('return document.querySelector("[data-testid=player-bar] [data-testid=player-play-pause]")?.getAttribute("aria-label") === "Pausar"');
  const expectPlaying = async (title) => {
    await until(`«${title}» en la barra`, async () => (await barTitle()) === title);
    await until(`«${title}» suena`, playing);
  };
  const expectNotice = (text) =>
    until(`el aviso «${text}»`, () =>
      win.script('return document.querySelector("[data-testid=notice-area]")?.innerText.includes(arguments[0]) ?? false', text),
    );
  // A later start, as the file manager starts one: it hands its files over and gives way.
  const laterStart = async (args) => {
    const later = spawn(opts.app, args, { env: { ...appEnv(home, {}, true), GDK_BACKEND: "x11" }, cwd: home.home, stdio: "ignore" });
    const gone = new Promise((resolve) => later.on("exit", (code) => resolve(code)));
    try {
      const code = await Promise.race([gone, new Promise((r) => setTimeout(() => r("still running"), 30_000))]);
      if (code !== 0) throw new Error(`el arranque posterior terminó con ${code}`);
    } finally {
      later.kill("SIGKILL");
    }
  };

  await step("un primer arranque con un URI file:// con escapes suena el archivo y lo añade a la biblioteca", async () => {
    await makeTracks(folder, TRACKS, { artist: "Faro", album: "Costa" });
    const uri = pathToFileURL(file("Ñu abierto")).href;
    if (!uri.endsWith("/%C3%91u%20abierto.flac")) throw new Error(`el URI no lleva escapes: ${uri}`);
    win = await startWindow({ args: [uri] });
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    await expectPlaying("Ñu abierto");
    await expectNotice("Suena «Ñu abierto»");
    await win.click("nav-biblioteca");
    await win.expectText("track-count", "1 pista");
  });

  await step("un arranque posterior con una ruta se la entrega al que ya corre, que la suena y la cuenta en «Pistas»", async () => {
    await laterStart([file("Marea")]);
    await expectPlaying("Marea");
    await expectNotice("Suena «Marea»");
    // «Pistas» stayed open: it counts the new track without being entered again.
    await win.expectText("track-count", "2 pistas");
  });

  await step("un arranque posterior con varios archivos los pone en la cola en su orden y suena el primero", async () => {
    // One already in the library among them: opening it plays it too.
    await laterStart([file("Niebla"), file("Ola"), file("Ñu abierto")]);
    await expectPlaying("Niebla");
    await expectNotice("3 pistas en la cola; suena «Niebla»");
    await win.expectText("track-count", "4 pistas");
    await win.click("player-queue-toggle");
    const queue = await until("la cola de las tres", async () => {
      const titles = await win.script(
        'return [...document.querySelectorAll("[data-testid=queue-entry] .pl-qtitle")].map((e) => e.textContent.trim())',
      );
      return titles.length === 3 ? titles : null;
    });
    log(`cola: ${queue.join(", ")}`);
    if (queue.join("|") !== "Niebla|Ola|Ñu abierto") throw new Error(`la cola no sigue el orden dado: ${queue.join(", ")}`);
    const current = await win.script('return document.querySelector("[data-testid=queue-entry][aria-current=true] .pl-qtitle")?.textContent.trim() ?? null');
    if (current !== "Niebla") throw new Error(`la entrada actual de la cola es ${current}`);
  });
});
