// The Discord presence end to end, in headless Chromium through the test bridge: a stand-in for the
// Discord client's local socket (the real framing: u32 LE opcode and length, then JSON) in the app's
// runtime folder; the settings page switches the presence on with an application id, a played track
// reaches the stand-in as SET_ACTIVITY with its title, and switching it off clears the activity and says
// goodbye.

import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { expectVisible, runScenario } from "./harness.mjs";
import { invokeDirect, runProgram, selectTrack, until } from "./steps.mjs";

const CLIENT_ID = "1234567890123456789";

// The stand-in: answers the handshake with READY and every SET_ACTIVITY with its nonce; records what came.
function fakeDiscord(socketPath) {
  const seen = { handshakes: [], activities: [], closes: 0 };
  fs.rmSync(socketPath, { force: true });
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 8) {
        const op = buf.readUInt32LE(0);
        const len = buf.readUInt32LE(4);
        if (buf.length < 8 + len) return;
        const body = JSON.parse(buf.subarray(8, 8 + len).toString("utf8"));
        buf = buf.subarray(8 + len);
        const reply = (opcode, obj) => {
          const text = Buffer.from(JSON.stringify(obj), "utf8");
          const head = Buffer.alloc(8);
          head.writeUInt32LE(opcode, 0);
          head.writeUInt32LE(text.length, 4);
          sock.write(Buffer.concat([head, text]));
        };
        if (op === 0) {
          seen.handshakes.push(body);
          reply(1, { cmd: "DISPATCH", evt: "READY", data: { v: 1 }, nonce: null });
        } else if (op === 2) {
          seen.closes += 1;
          sock.end();
        } else if (op === 1 && body.cmd === "SET_ACTIVITY") {
          seen.activities.push(body.args.activity ?? null);
          reply(1, { cmd: "SET_ACTIVITY", evt: null, data: {}, nonce: body.nonce });
        }
      }
    });
    sock.on("error", () => {});
  });
  server.listen(socketPath);
  return { seen, close: () => server.close() };
}

runScenario(async ({ home, step, start }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  fs.mkdirSync(home.dirs.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const discord = fakeDiscord(path.join(home.dirs.XDG_RUNTIME_DIR, "discord-ipc-0"));
  let page = null;

  await step("una pista hecha por ffmpeg", async () => {
    fs.mkdirSync(folder, { recursive: true });
    await runProgram("ffmpeg", [
      "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
      "-c:a", "libvorbis", "-q:a", "2", "-metadata", "title=Faro", "-metadata", "artist=Costa Norte", "-metadata", "album=Luces",
      path.join(folder, "Faro.ogg"),
    ]);
  });

  await step("arrancar; «Escritorio»: Discord encendido con un Application ID", async () => {
    ({ page } = await start(1));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-escritorio").click();
    await expectVisible(page.getByTestId("desktop-discord-note"), "la nota sin Application ID");
    await page.getByTestId("desktop-discord-id").fill(CLIENT_ID);
    await page.getByTestId("desktop-discord").click();
    await until("el saludo a Discord con el id", async () => discord.seen.handshakes.some((h) => h.client_id === CLIENT_ID));
  });

  await step("tocar «Faro»: Discord muestra el título y el artista", async () => {
    await page.getByTestId("nav-biblioteca").click();
    await selectTrack(page, "Faro");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await until("SET_ACTIVITY con «Faro»", async () =>
      discord.seen.activities.some((a) => a && a.details === "Faro" && a.state.startsWith("Costa Norte")),
    );
  });

  await step("apagar Discord: la actividad se borra y la conexión se despide", async () => {
    const before = discord.seen.activities.length;
    await page.getByTestId("nav-escritorio").click();
    await page.getByTestId("desktop-discord").click();
    await until("la actividad borrada", async () => discord.seen.activities.slice(before).includes(null));
    await until("el cierre", async () => discord.seen.closes >= 1);
  });

  discord.close();
});
