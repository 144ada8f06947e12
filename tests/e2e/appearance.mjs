// End-to-end test: the look of the application, driven through the real program's test bridge. A wallpaper
// is downloaded from a stand-in server on 127.0.0.1, shows behind the application and is removed; a theme
// package from the same server is installed and applied: its colours reach the page while the url(),
// @import and @font-face of its sheet reach no server.
//
//   node appearance.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { expectPicture, expectVisible, invokeDirect, runProgram, runScenario, until } from "./harness.mjs";

const PROBE = "rgb(18, 52, 86)";

// The stored copies of a wallpaper under the test's home, by the file name its data link ends with.
function storedCopies(home, link) {
  const name = link.split("/").pop();
  return fs.readdirSync(home, { recursive: true }).filter((f) => path.basename(f) === name);
}

function startStandIn(files) {
  const served = [];
  const server = http.createServer((req, res) => {
    served.push(req.url);
    const file = files[req.url];
    if (!file) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("no");
      return;
    }
    res.writeHead(200, { "Content-Type": file.type });
    res.end(fs.readFileSync(file.path));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, served, port: server.address().port })));
}

async function makeTheme(folder, port) {
  fs.mkdirSync(folder, { recursive: true });
  const leak = (name) => `http://127.0.0.1:${port}/leak/${name}`;
  fs.writeFileSync(path.join(folder, "vornix-theme.json"), JSON.stringify({ name: "Noche Azul", colors: { "vx-probe": PROBE } }));
  fs.writeFileSync(
    path.join(folder, "noche.css"),
    [
      `@import url("${leak("import.css")}");`,
      `@font-face { font-family: Fuga; src: url("${leak("font.woff2")}"); }`,
      `body { background-color: ${PROBE}; background-image: url("${leak("bg.png")}"); font-family: Fuga, sans-serif; }`,
      `.page { cursor: url("${leak("cursor.cur")}"), auto; }`,
      `:root { --vx-sheet: ${PROBE}; --vx-leak: image-set("${leak("set.png")}" 1x); }`,
    ].join("\n"),
  );
  const zip = path.join(path.dirname(folder), "noche.zip");
  await runProgram("zip", ["-j", "-q", zip, path.join(folder, "vornix-theme.json"), path.join(folder, "noche.css")]);
  return zip;
}

runScenario(async ({ home, step, start }) => {
  const work = path.join(home.home, "trabajo");
  const picture = path.join(work, "fondo.png");
  let standIn = null;
  let page = null;
  let stored = null;

  await step("un fondo hecho por ffmpeg y un tema servidos en 127.0.0.1", async () => {
    fs.mkdirSync(work, { recursive: true });
    await runProgram("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=orange:s=320x200",
      "-frames:v", "1", picture]);
    const files = { "/fondo.png": { path: picture, type: "image/png" } };
    standIn = await startStandIn(files);
    files["/noche.zip"] = { path: await makeTheme(path.join(work, "tema"), standIn.port), type: "application/zip" };
  });

  await step("arranque", async () => {
    ({ page } = await start(1));
    await page.getByTestId("dual-onboarding-skip").click();
  });

  await step("Fondos: descargado del enlace, se ve detrás de la aplicación", async () => {
    await page.getByTestId("nav-fondos").click();
    await page.getByTestId("wallpaper-url").fill(`http://127.0.0.1:${standIn.port}/fondo.png`);
    await page.getByTestId("wallpaper-fetch").click();
    const tile = page.locator("[data-testid^='wallpaper-item-']");
    await expectVisible(tile.first(), "el fondo en la galería");
    await expectPicture(tile.first().locator("img"), "la miniatura del fondo");
    await expectPicture(page.getByTestId("appearance-backdrop").locator("img"), "el fondo detrás de la aplicación");
    const size = await tile.first().innerText();
    if (!size.includes("320 × 200")) throw new Error(`tamaño medido en la página: ${size}`);
    if (!standIn.served.includes("/fondo.png")) throw new Error("el servidor no recibió la petición del fondo");
    [stored] = await invokeDirect(page, "get_wallpaper_history_cmd", {});
    if (!stored?.path.startsWith("vornix://data/wallpaper/")) throw new Error(`entrada: ${JSON.stringify(stored)}`);
    if (storedCopies(home.home, stored.path).length !== 1) throw new Error("el archivo del fondo no está guardado");
  });

  await step("Fondos: quitado, deja de verse", async () => {
    await page.locator("[data-testid^='wallpaper-remove-']").first().click();
    await page.locator("[data-testid^='wallpaper-item-']").first().waitFor({ state: "detached" });
    await page.getByTestId("appearance-backdrop").waitFor({ state: "detached" });
    const history = await invokeDirect(page, "get_wallpaper_history_cmd", {});
    const active = await invokeDirect(page, "get_wallpaper_path_cmd", {});
    if (history.length !== 0 || active !== null) throw new Error(`queda: ${JSON.stringify({ history, active })}`);
    if (storedCopies(home.home, stored.path).length !== 0) throw new Error("el archivo del fondo sigue en disco");
  });

  await step("Tema: instalado desde el enlace, sus colores se aplican y su hoja no llega a ningún servidor", async () => {
    await page.getByTestId("nav-tema").click();
    await page.getByTestId("theme-url").fill(`http://127.0.0.1:${standIn.port}/noche.zip`);
    await page.getByTestId("theme-install").click();
    await expectVisible(page.getByTestId("theme-item-noche-azul"), "el tema instalado");
    await until("los colores del tema en la página", () =>
      page.evaluate(
        (probe) =>
          getComputedStyle(document.body).backgroundColor === probe &&
          getComputedStyle(document.documentElement).getPropertyValue("--vx-probe").trim() === probe &&
          getComputedStyle(document.documentElement).getPropertyValue("--vx-sheet").trim() === probe,
        PROBE,
      ),
    );
    // Another page renders with the theme too; then nothing of the sheet may have been asked for.
    await page.getByTestId("nav-fondos").click();
    await page.getByTestId("nav-tema").click();
    const leaked = standIn.served.filter((u) => u.startsWith("/leak/"));
    if (leaked.length > 0) throw new Error(`la hoja del tema pidió ${leaked.join(", ")}`);
    const faces = await page.evaluate(() => [...document.fonts].map((f) => f.family));
    if (faces.some((f) => f.includes("Fuga"))) throw new Error("la hoja del tema declaró su fuente");
  });

  await step("Tema: quitado, la página vuelve a sus colores", async () => {
    await page.getByTestId("theme-remove-noche-azul").click();
    await until("sin los colores del tema", () =>
      page.evaluate((probe) => getComputedStyle(document.body).backgroundColor !== probe, PROBE),
    );
    const leaked = standIn.served.filter((u) => u.startsWith("/leak/"));
    if (leaked.length > 0) throw new Error(`la hoja del tema pidió ${leaked.join(", ")}`);
    standIn.server.close();
  });
});
