// End-to-end test: the crash helper (a small program linked with the real panic hook) panics on a worker and
// dies of SIGSEGV on the program's data folder. The program starts after it, the page offers the pending
// crash, «Enviar informe» posts it to a telemetry stand-in on 127.0.0.1 with the private paths masked, and the
// diagnostic ZIP saved through the save dialog passes `unzip -t`.
//
//   VORNIX_E2E_CRASH_HELPER=build/dev/app/workers/vornix_crash_helper \
//   node diagnostics.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { answerNextDialog, expectVisible, runScenario } from "./harness.mjs";
import { notice, runProgram, until } from "./steps.mjs";

// Answers every POST to /api/telemetry with 200 and keeps the raw bodies.
async function telemetryStandIn() {
  const bodies = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      if (req.method === "POST" && req.url === "/api/telemetry") bodies.push(Buffer.concat(chunks).toString("utf8"));
      res.writeHead(req.method === "POST" ? 200 : 404).end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { bodies, server, url: `http://127.0.0.1:${server.address().port}/api/telemetry` };
}

runScenario(async ({ home, step, start }) => {
  const helper = process.env.VORNIX_E2E_CRASH_HELPER;
  if (!helper || !fs.existsSync(helper)) throw new Error("falta VORNIX_E2E_CRASH_HELPER (el programa que se estrella)");
  const dataDir = path.join(home.dirs.XDG_DATA_HOME, "com.lumdo.vornix");
  // What must never leave the machine: a music path under the user's home.
  const secret = path.join(home.home, "Música", "Artista Secreto", "tema.flac");
  const standIn = await telemetryStandIn();
  let page = null;
  let pageUrl = "";
  try {
    await step("el programa de prueba entra en pánico en un hilo y muere por SIGSEGV sobre la carpeta de datos", async () => {
      fs.mkdirSync(dataDir, { recursive: true });
      const r = spawnSync(helper, [dataDir, secret], { env: { ...process.env, HOME: home.home, ...home.dirs }, encoding: "utf8" });
      if (r.signal !== "SIGSEGV") throw new Error(`el programa de prueba terminó con ${r.signal ?? r.status}: ${r.stderr}`);
      if (!r.stdout.includes("survived the worker's panic")) throw new Error(`sin el pánico del hilo: ${r.stdout}`);
    });

    await step("arranque: la oferta del fallo pendiente, con su primera línea", async () => {
      let app = null;
      ({ app, page } = await start(1, { VORNIX_TELEMETRY_URL: standIn.url }));
      pageUrl = await app.url;
      const wizard = page.getByTestId("dual-onboarding");
      await expectVisible(wizard.or(page.getByTestId("app-frame")), "la bienvenida o la aplicación");
      if (await wizard.isVisible()) await page.getByTestId("dual-onboarding-skip").click();
      await expectVisible(page.getByTestId("pending-crash"), "la oferta del fallo pendiente");
      const preview = await page.getByTestId("pending-crash-preview").innerText();
      if (!preview.includes("panicked at")) throw new Error(`la primera línea: ${preview}`);
      if (preview.includes("Secreto") || preview.includes(home.home)) throw new Error(`la oferta muestra la ruta privada: ${preview}`);
    });

    await step("«Enviar informe»: el sustituto lo recibe, sin la ruta privada", async () => {
      await page.getByTestId("pending-crash-send").click();
      await until("el informe en el sustituto", async () => standIn.bodies.some((b) => b.includes("crash_dump")));
      await until("la oferta se cierra", async () => (await page.getByTestId("pending-crash").count()) === 0);
      const body = standIn.bodies.find((b) => b.includes("crash_dump"));
      JSON.parse(body);
      for (const leak of ["Secreto", "tema.flac", home.home]) {
        if (body.includes(leak)) throw new Error(`el informe enviado lleva «${leak}»: ${body.slice(0, 400)}`);
      }
    });

    await step("«Privacidad y diagnóstico»: el ZIP guardado con el diálogo pasa unzip -t", async () => {
      const zip = path.join(home.home, "diagnostico.zip");
      await page.getByTestId("nav-diagnostico").click();
      await expectVisible(page.getByTestId("diagnostics-page"), "la página de diagnóstico");
      await answerNextDialog(pageUrl, { kind: "save", paths: [zip] });
      await page.getByTestId("diagnostic-zip").click();
      await until("el ZIP escrito", async () => fs.existsSync(zip));
      await runProgram("unzip", ["-tq", zip]);
    });

    await step("«Guardar paquete de soporte»: el paquete queda donde se eligió en el diálogo", async () => {
      const saved = path.join(home.home, "vornix-soporte.txt");
      await page.getByTestId("bundle-make").click();
      await until("el paquete preparado", async () => ((await page.getByTestId("bundle-text").inputValue()) ?? "").length > 0);
      const bundle = await page.getByTestId("bundle-text").inputValue();
      await answerNextDialog(pageUrl, { kind: "save", paths: [saved] });
      await page.getByTestId("bundle-save").click();
      await notice(page, "Paquete de soporte guardado");
      if (fs.readFileSync(saved, "utf8") !== bundle) throw new Error("el archivo guardado no es el paquete mostrado");
    });
  } finally {
    standIn.server.close();
  }
});
