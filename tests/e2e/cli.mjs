// The command-line tool against the real program: the program's command server (asked for with
// VORNIX_CLI_SERVER=1) writes its token and the port it got, `vornix-cli status` answers its sentence, and pause,
// play, toggle and next move the player the page shows; without the token nothing gets through. The fixed port
// 19789 is held by someone else throughout (this test when it is free, else whoever has it), so the run
// never depends on it: the program takes another port and the tool finds it. A run whose server cannot start says
// so in the window.

import { execFile } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { expectCleanExit, expectVisible, notice, runScenario } from "./harness.mjs";
import { expectText, expectTrackCount, invokeDirect, makeTracks, runProgram, selectTrack, startWithLibrary, until } from "./steps.mjs";

const TRACKS = [
  { title: "Norte", hz: 440 },
  { title: "Sur", hz: 660 },
];

function cli(program, home, args) {
  return new Promise((resolve) => {
    execFile(program, args, { env: { PATH: process.env.PATH, HOME: home.home, ...home.dirs }, timeout: 20_000 }, (err, stdout, stderr) =>
      resolve({ code: err ? err.code ?? 1 : 0, stdout, stderr }),
    );
  });
}

/** Holds 127.0.0.1:19789 when it is free; when another program has it, that program holds it for us. */
function holdFixedPort() {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => socket.destroy());
    server.once("error", () => resolve(null));
    server.listen(19789, "127.0.0.1", () => resolve(server));
  });
}

runScenario(async ({ opts, home, step, start }) => {
  const program = path.join(path.dirname(opts.app), "vornix-cli");
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const token = path.join(home.dirs.XDG_STATE_HOME, "com.lumdo.vornix", "cli-token");
  const portFile = path.join(home.dirs.XDG_STATE_HOME, "com.lumdo.vornix", "cli-port");
  const holder = await holdFixedPort();
  let app = null;
  let page = null;
  const bar = () => page.getByTestId("player-bar");
  const playing = async () => (await bar().getByTestId("player-play-pause").getAttribute("aria-label")) === "Pausar";

  await step("dos pistas hechas por ffmpeg; arranque con el servidor de comandos", async () => {
    await makeTracks(folder, TRACKS, { artist: "Brújula", album: "Puntos" });
    ({ app, page } = await startWithLibrary(start, folder, TRACKS.length, { VORNIX_CLI_SERVER: "1" }));
    await until("el token del servidor de comandos", async () => fs.existsSync(token));
    if ((fs.statSync(token).mode & 0o777) !== 0o600) throw new Error("el token no es 0600");
    const port = Number(fs.readFileSync(portFile, "utf8").trim());
    if (!(port > 0 && port !== 19789)) throw new Error(`el puerto anotado con 19789 ocupado: ${port}`);
  });

  await step("vornix-cli status responde", async () => {
    const out = await cli(program, home, ["status"]);
    // The server's sentence, not its HTTP reply.
    if (out.code !== 0 || out.stdout !== "Vornix activo\n") throw new Error(`status: ${JSON.stringify(out)}`);
  });

  await step("«Norte» suena; pause, play, toggle y next desde la terminal", async () => {
    await selectTrack(page, "Norte");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(bar().getByTestId("player-title"), "Norte", "«Norte» en la barra");
    await until("suena", playing);
    let out = await cli(program, home, ["pause"]);
    if (out.code !== 0) throw new Error(`pause: ${out.stderr}`);
    await until("en pausa por la terminal", async () => !(await playing()));
    out = await cli(program, home, ["play"]);
    if (out.code !== 0 || out.stdout !== "play\n") throw new Error(`play: ${JSON.stringify(out)}`);
    await until("suena otra vez por la terminal", playing);
    // play on a playing player leaves it playing: the toggle after it pauses, the next one plays again.
    out = await cli(program, home, ["play"]);
    if (out.code !== 0) throw new Error(`play: ${out.stderr}`);
    out = await cli(program, home, ["toggle"]);
    if (out.code !== 0) throw new Error(`toggle: ${out.stderr}`);
    await until("toggle pausa lo que sonaba", async () => !(await playing()));
    out = await cli(program, home, ["toggle"]);
    if (out.code !== 0) throw new Error(`toggle: ${out.stderr}`);
    await until("toggle lo reanuda", playing);
    out = await cli(program, home, ["next"]);
    if (out.code !== 0) throw new Error(`next: ${out.stderr}`);
    await expectText(bar().getByTestId("player-title"), "Sur", "la siguiente por la terminal");
  });

  await step("sin el token no entra nada", async () => {
    const kept = fs.readFileSync(token);
    fs.writeFileSync(token, "0".repeat(64) + "\n");
    const out = await cli(program, home, ["pause"]);
    fs.writeFileSync(token, kept);
    if (out.code !== 1 || out.stderr !== "No autorizado\n") throw new Error(`un token ajeno: ${JSON.stringify(out)}`);
    if (!(await playing())) throw new Error("el reproductor se paró con un token ajeno");
  });

  await step("un servidor de comandos que no arranca se avisa en la ventana", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
    // Where the token goes stands a folder that is not empty: the next run cannot write its token.
    fs.mkdirSync(path.join(token, "ocupado"), { recursive: true });
    ({ app, page } = await start(2, { VORNIX_CLI_SERVER: "1" }));
    await notice(page, "El servidor de comandos no está disponible: vornix-cli no podrá controlar Vornix en esta sesión");
    if (fs.existsSync(portFile)) throw new Error("quedó un puerto anotado sin servidor");
    const out = await cli(program, home, ["status"]);
    if (out.code === 0) throw new Error(`status sin servidor: ${JSON.stringify(out)}`);
  });
  holder?.close();
});
