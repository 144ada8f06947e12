// Every door of the real window under a desktop's usual descriptor limit (1,024): the media route, the test
// bridge, the command server, the LAN identity server and the party's HTTP and WebSocket doors each get 1,100
// idle connections from here (no token needed to connect), held all at once. Then `vornix-cli status` answers,
// the media route serves a track whole, and the program still reads its files (a folder imported). The WebKit
// processes the window started hold none of the program's listening sockets, and a door that turned strangers
// away says so once in the log.

import { execFile } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { runProgram } from "./harness.mjs";
import { childrenOf, log, runWindowScenario, until } from "./window_driver.mjs";

const LIMIT = 1024;
const FLOOD = 1100;

function cli(program, home, args) {
  return new Promise((resolve) => {
    execFile(program, args, { env: { PATH: process.env.PATH, HOME: home.home, ...home.dirs }, timeout: 20_000 }, (err, stdout, stderr) =>
      resolve({ code: err ? err.code ?? 1 : 0, stdout, stderr }),
    );
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function makeTrack(folder, title, hz) {
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, `${title}.flac`);
  await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
    `sine=frequency=${hz}:duration=10`, "-c:a", "flac", "-metadata", `title=${title}`, "-metadata", "artist=Umbral",
    "-metadata", "album=Puertas", file]);
  return file;
}

// `count` connections to 127.0.0.1:`port` that send nothing; resolves once each is connected or refused.
async function flood(port, count) {
  const sockets = [];
  await Promise.all(
    Array.from({ length: count }, () => new Promise((resolve) => {
      const s = net.connect({ host: "127.0.0.1", port });
      s.on("connect", resolve);
      s.on("error", resolve);
      s.on("close", resolve);
      sockets.push(s);
    })),
  );
  return sockets;
}

// The socket inodes a process holds.
function socketInodes(pid) {
  const out = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) out.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  return out;
}

// The listening TCP sockets of the program: port → inode, from the kernel's table, kept to the program's own.
function listeners(pid) {
  const own = socketInodes(pid);
  const out = new Map();
  for (const table of ["tcp", "tcp6"]) {
    const lines = fs.readFileSync(`/proc/${pid}/net/${table}`, "utf8").trim().split("\n").slice(1);
    for (const line of lines) {
      const f = line.trim().split(/\s+/);
      if (f[3] === "0A" && own.has(f[9])) out.set(parseInt(f[1].split(":")[1], 16), f[9]);
    }
  }
  return out;
}

function descriptorsOf(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

runWindowScenario(async ({ opts, home, step, startWindow }) => {
  const program = path.join(path.dirname(opts.app), "vornix-cli");
  const first = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Umbral");
  const later = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Despues");
  const portFile = path.join(home.dirs.XDG_STATE_HOME, "com.lumdo.vornix", "cli-port");
  let win = null;
  let track = null;
  let media = null;
  const doors = new Map(); // name → port
  const held = [];

  await step("dos pistas hechas por ffmpeg", async () => {
    track = await makeTrack(first, "Dintel", 440);
    await makeTrack(later, "Jamba", 550);
  });

  await step(`la ventana bajo un límite de ${LIMIT} descriptores, con el puente, el servidor de comandos y la fiesta`, async () => {
    const identityPort = await freePort();
    win = await startWindow({
      nofile: LIMIT,
      args: ["--test-bridge"],
      env: {
        VORNIX_CLI_SERVER: "1",
        VORNIX_LOG: "info", // the doors' notice is an information line
        VORNIX_PARTY_LOOPBACK: "1",
        VORNIX_IDENTITY_SYNC_ADDRESS: "127.0.0.1",
        VORNIX_IDENTITY_SYNC_PORT: String(identityPort),
      },
    });
    const limits = fs.readFileSync(`/proc/${win.pid}/limits`, "utf8");
    if (!new RegExp(`Max open files\\s+${LIMIT}\\s+${LIMIT}`).test(limits)) throw new Error(`límites del programa:\n${limits}`);
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
    const summary = await win.invoke("import_folder_cmd", { folderPath: first });
    if (summary.added !== 1) throw new Error(`importadas ${JSON.stringify(summary)}`);

    media = await win.script("return window.__vornixMediaBase ?? null");
    if (!/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/.test(media ?? "")) throw new Error(`la ruta de medios: ${media}`);
    doors.set("la ruta de medios", Number(new URL(media).port));
    const bridge = await until("el aviso del puente en el registro", () => /vornix-test-bridge http:\/\/127\.0\.0\.1:(\d+)\//.exec(win.tail(400)));
    doors.set("el puente de pruebas", Number(bridge[1]));
    await until("el puerto del servidor de comandos", () => fs.existsSync(portFile));
    doors.set("el servidor de comandos", Number(fs.readFileSync(portFile, "utf8").trim()));

    await win.invoke("create_profile", { input: { display_name: "Portera" } }); // the identity comes with it
    // The announcement may find no mDNS daemon here; the door opens before it is made.
    await win.invoke("start_identity_sync_server_cmd", {}).catch(() => {});
    doors.set("el servidor de identidad", identityPort);
    await win.invoke("start_party_server", {});
    let party = null;
    await until("la fiesta en marcha", async () => {
      party = await win.invoke("get_party_info", {});
      return party.running;
    }).catch(() => {
      throw new Error(`la fiesta no arranca: ${JSON.stringify(party)}\n${win.tail(20)}`);
    });
    const partyPorts = [party.port, party.ws_port];
    doors.set("la fiesta (HTTP)", partyPorts[0]);
    doors.set("la fiesta (WebSocket)", partyPorts[1]);

    const open = listeners(win.pid);
    for (const [name, port] of doors) if (!open.has(port)) throw new Error(`${name} no escucha en ${port}: ${[...open.keys()]}`);
  });

  await step("los procesos de WebKit no tienen ninguna puerta del programa", async () => {
    const ours = listeners(win.pid);
    const children = childrenOf(win.pid);
    if (children.length === 0) throw new Error("la ventana no tiene procesos hijos");
    for (const child of children) {
      let name = "";
      try {
        name = fs.readFileSync(`/proc/${child}/comm`, "utf8").trim();
      } catch {
        continue; // gone meanwhile
      }
      const held = socketInodes(child);
      const leaked = [...ours].filter(([, inode]) => held.has(inode)).map(([port]) => port);
      if (leaked.length > 0) throw new Error(`${name} (${child}) tiene las puertas ${leaked.join(", ")}`);
    }
  });

  await step(`${FLOOD} conexiones quietas a cada puerta, todas a la vez`, async () => {
    const byDoor = new Map();
    for (const [name, port] of doors) {
      const sockets = await flood(port, FLOOD);
      byDoor.set(name, sockets);
      held.push(...sockets);
    }
    // The doors have taken what they will of their backlogs.
    await new Promise((resolve) => setTimeout(resolve, 2_000));
    for (const [name, sockets] of byDoor) log(`${name}: ${sockets.filter((s) => !s.destroyed).length} de ${FLOOD} siguen abiertas`);
  });

  await step("vornix-cli status responde, la ruta sirve la pista entera y el programa lee sus archivos", async () => {
    const status = await cli(program, home, ["status"]);
    // With its window the program says it runs.
    if (status.code !== 0 || status.stdout !== "Vornix en ejecución\n") throw new Error(`status: ${JSON.stringify(status)}`);
    const res = await fetch(`${media}${encodeURIComponent(track)}`, { signal: AbortSignal.timeout(20_000) });
    const body = Buffer.from(await res.arrayBuffer());
    if (res.status !== 200 || !body.equals(fs.readFileSync(track))) throw new Error(`la pista: ${res.status}, ${body.length} bytes`);
    const summary = await win.invoke("import_folder_cmd", { folderPath: later });
    if (summary.added !== 1) throw new Error(`importadas ${JSON.stringify(summary)}`);
    const used = descriptorsOf(win.pid);
    log(`el programa tiene ${used} descriptores abiertos de ${LIMIT}`);
    if (used > LIMIT / 2) throw new Error(`el programa tiene ${used} descriptores abiertos`);
    const logged = win.tail(100_000);
    if (/Too many open files|os error 24/.test(logged)) throw new Error("el registro dice que faltan descriptores");
    const told = logged.split("\n").filter((l) => l.includes("la ruta de medios: llena"));
    if (told.length !== 1) throw new Error(`la ruta de medios avisó ${told.length} veces de que está llena`);
  });

  await step("salir desde la página: el programa termina", async () => {
    for (const s of held) s.destroy();
    await win.quit();
  });
});
