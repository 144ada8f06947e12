// The window reaches ready whatever the sound device and the session bus do. A first run (no window) saves the
// home's ALSA device as the output; for the second, with the window, that device's sink stops reading (its
// writes, and so its close, block for good) and there is no session bus, only a dbus-launch on the PATH that
// would never answer. The start must still announce the bridge, show the front-end, note the silent device,
// start no dbus-launch and leave no child unreaped; closing the window ends the program with code 0.
// Runs under xvfb-run; VORNIX_X11_WINDOW names the X11 helper.

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, runScenario } from "./harness.mjs";
import { writePipeSoundDevice } from "./home.mjs";
import { invokeDirect, runProgram, until } from "./steps.mjs";

const TITLE = "Vornix";
const helper = process.env.VORNIX_X11_WINDOW;

// Children of `pid` that ended and were never waited for.
function zombieChildren(pid) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (fields[0] === "Z" && Number(fields[1]) === pid) out.push(`${entry} ${stat.slice(stat.indexOf("("), stat.lastIndexOf(")") + 1)}`);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// The text of every log under `dir` (the program's own log is core/crash_log.txt).
function logsUnder(dir) {
  return fs
    .readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && /(\.log|_log\.txt)$/.test(e.name))
    .map((e) => fs.readFileSync(path.join(e.path ?? e.parentPath, e.name), "utf8"));
}

runScenario(async ({ home, step, start }) => {
  if (!helper || !process.env.DISPLAY) throw new Error("hace falta VORNIX_X11_WINDOW y una pantalla X (xvfb-run)");
  const bin = path.join(home.home, "bin");
  const launched = path.join(home.home, "dbus-launch-ran");
  // The stand-ins (the sink, a dbus-launch) never read and never answer, and end with the program that
  // started them, however the test ends.
  const stuck = "exec tail --pid=$PPID -f /dev/null";
  let app = null;
  let page = null;

  await step("primera ejecución, sin ventana: la salida del hogar queda guardada como la del motor", async () => {
    writePipeSoundDevice(home.home, "cat > /dev/null");
    ({ app, page } = await start(1));
    await page.goto(new URL("/sin-pagina", page.url()).href);
    const devices = await invokeDirect(page, "list_oxe_devices_cmd", {});
    const chosen = devices.find((d) => d.is_default) ?? devices[0];
    if (!chosen) throw new Error(`no hay dispositivos de salida: ${JSON.stringify(devices)}`);
    await invokeDirect(page, "save_oxe_output_device_cmd", { deviceId: chosen.id });
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
  });

  await step("segunda ejecución, con ventana: el sumidero deja de leer y no hay bus de sesión; el arranque llega al final", async () => {
    // The sink never reads: the device takes one pipe's worth and then its writes block.
    writePipeSoundDevice(home.home, stuck);
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, "dbus-launch"), `#!/bin/sh\ntouch ${launched}\n${stuck}\n`, { mode: 0o755 });
    ({ app, page } = await start(2, { PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: undefined }, { window: true }));
    await page.goto(new URL("/sin-pagina", page.url()).href);
    await runProgram(helper, ["wait-painted", TITLE, "90"]);
    await runProgram(helper, ["wait-view", TITLE, "90"]);
    if (fs.existsSync(launched)) throw new Error("se arrancó dbus-launch para buscar un bus de sesión");
    await until("el aviso de la salida que no respondió, en el registro", async () =>
      logsUnder(home.dirs.XDG_DATA_HOME).some((text) => /audio_engine.*la salida .* no respondió/.test(text)),
    );
    const zombies = zombieChildren(app.child.pid);
    if (zombies.length > 0) throw new Error(`procesos hijos sin recoger: ${zombies.join(", ")}`);
    // The engine's status still answers: nothing the page asks waits on the stuck device.
    await invokeDirect(page, "get_oxe_status_cmd", {});
  });

  await step("cerrar la ventana: el programa termina con el código 0", async () => {
    await runProgram(helper, ["close", TITLE]);
    await expectCleanExit(app, "el cierre de la ventana");
  });
});
