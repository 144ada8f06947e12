// The page asks the window about itself as its window library does: «plugin:window|inner_size» and its
// neighbours answer with the real window's figures (the page's own size in device pixels, WebDriver's window
// rectangle), and follow a resize; what the window cannot answer says so, and the opener keeps to its scope.

import { runWindowScenario, until } from "./window_driver.mjs";

const UNAVAILABLE = "no disponible en esta plataforma";

runWindowScenario(async ({ step, startWindow }) => {
  let win = null;

  await step("la ventana", async () => {
    win = await startWindow();
    await win.click("dual-onboarding-skip");
    await win.seen("app-frame");
  });

  for (const size of [
    { width: 1100, height: 760 },
    { width: 1280, height: 820 },
  ]) {
    await step(`«inner_size» y «outer_size» miden la ventana de ${size.width}×${size.height}`, async () => {
      await win.setViewport(size);
      const scale = await win.invoke("plugin:window|scale_factor");
      const ratio = await win.script("return window.devicePixelRatio");
      if (scale !== ratio) throw new Error(`scale_factor ${scale}, la página ${ratio}`);
      await until("el tamaño de la ventana", async () => {
        const inner = await win.invoke("plugin:window|inner_size");
        const [w, h] = await win.script("return [window.innerWidth, window.innerHeight]");
        return inner.width === w * scale && inner.height === h * scale ? inner : null;
      }, 5_000).catch(async () => {
        throw new Error(`inner_size ${JSON.stringify(await win.invoke("plugin:window|inner_size"))}, la página ${size.width}×${size.height}`);
      });
      const rect = await win.cmd("GET", "/window/rect");
      const outer = await win.invoke("plugin:window|outer_size");
      if (outer.width !== rect.width * scale || outer.height !== rect.height * scale)
        throw new Error(`outer_size ${JSON.stringify(outer)}, WebDriver ${rect.width}×${rect.height}`);
      const position = await win.invoke("plugin:window|outer_position");
      if (position.x !== rect.x * scale || position.y !== rect.y * scale)
        throw new Error(`outer_position ${JSON.stringify(position)}, WebDriver ${rect.x},${rect.y}`);
    });
  }

  await step("las preguntas de estado responden; lo que la ventana no sabe lo dice", async () => {
    if ((await win.invoke("plugin:window|is_visible")) !== true) throw new Error("is_visible no es true");
    if ((await win.invoke("plugin:window|is_minimized")) !== false) throw new Error("is_minimized no es false");
    if (typeof (await win.invoke("plugin:window|title")) !== "string") throw new Error("title no es un texto");
    const monitor = await win.invoke("plugin:window|current_monitor").then(
      () => "respondió",
      (err) => err.message,
    );
    if (!monitor.includes(`plugin:window|current_monitor ${UNAVAILABLE}`)) throw new Error(`current_monitor: ${monitor}`);
    const local = await win.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }).then(
      () => "abrió",
      (err) => err.message,
    );
    if (!local.includes("dirección no permitida")) throw new Error(`open_url de un archivo: ${local}`);
  });
});
