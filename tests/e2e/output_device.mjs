// The output device picker of «Ajustes» on ALSA devices declared in the test's .asoundrc, each a pipe that
// records what it is given: the default device and a second one standing for a USB DAC. Chosen while a track
// plays, the DAC takes the sound and the default stops; the system's default chosen again takes it back.
// Then the DAC is gone at the next start (the .asoundrc no longer declares it): the picker says so, and the
// track plays on the default device instead of not at all.

import fs from "node:fs";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { expectText, invokeDirect, makeTracks, selectTrack, until, useNativeEngine } from "./steps.mjs";

const DAC = "vornix_dac";

// The default device (a plug over a recording pipe) and, when asked, the DAC (another recording pipe).
function writeDevices(home, files, { dac }) {
  const pipe = (file) => `"|ffmpeg -hide_banner -loglevel error -nostdin -re -f s16le -ar 48000 -ac 2 -i pipe:0 -f s16le pipe:1 >> ${file}"`;
  let text =
    `pcm.!default { type plug slave { pcm "vornix_main" format S16_LE rate 48000 channels 2 } }\n` +
    `pcm.vornix_main { type file slave.pcm "null" format "raw" file ${pipe(files.main)} }\n`;
  if (dac)
    text +=
      `pcm.${DAC} { type plug slave { pcm "vornix_dac_pipe" format S16_LE rate 48000 channels 2 } hint { show on description "DAC de prueba" } }\n` +
      `pcm.vornix_dac_pipe { type file slave.pcm "null" format "raw" file ${pipe(files.dac)} }\n`;
  fs.writeFileSync(path.join(home, ".asoundrc"), text);
}

const size = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);

// The recording that grows while the other one stands still.
async function soundsOn(label, growing, still) {
  const g0 = size(growing);
  const s0 = size(still);
  await until(`${label}: su grabación crece`, async () => size(growing) > g0 + 48000 * 4);
  // The other pipe may still take what was on its way when the switch came: it then stands still.
  let s1 = size(still);
  await until(`${label}: la otra calla`, async () => {
    const g1 = size(growing);
    await new Promise((r) => setTimeout(r, 400));
    const s2 = size(still);
    const quiet = s2 === s1 && size(growing) > g1;
    s1 = s2;
    return quiet;
  });
  if (s1 < s0) throw new Error("una grabación se acortó");
}

runScenario(async ({ home, step, start }) => {
  const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
  const files = { main: path.join(home.home, "principal.raw"), dac: path.join(home.home, "dac.raw") };
  let app = null;
  let page = null;
  const picker = () => page.getByTestId("settings-output-device");
  const openSettings = async () => {
    await page.getByTestId("nav-ajustes").click();
    await expectVisible(picker(), "el selector de dispositivo");
  };
  const play = async () => {
    await page.getByTestId("nav-biblioteca").click();
    await selectTrack(page, "Faro");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(page.getByTestId("player-bar").getByTestId("player-title"), "Faro", "«Faro» en la barra");
  };

  await step("una pista hecha por ffmpeg; dos dispositivos ALSA que graban: el predeterminado y el DAC", async () => {
    await makeTracks(folder, [{ title: "Faro", hz: 440 }], { artist: "Costa Norte", album: "Luces" });
    writeDevices(home.home, files, { dac: true });
  });

  await step("«Faro» suena en el motor nativo por el dispositivo predeterminado", async () => {
    ({ app, page } = await start(1));
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await useNativeEngine(page);
    await play();
    await soundsOn("el predeterminado", files.main, files.dac);
  });

  await step("en «Ajustes», el DAC elegido mientras suena: la música pasa al DAC", async () => {
    await openSettings();
    const labels = await picker().locator("option").allTextContents();
    if (!labels.some((l) => l.startsWith(DAC))) throw new Error(`el DAC no está en la lista: ${labels.join(" | ")}`);
    await picker().selectOption(DAC);
    await expectText(page.getByTestId("settings-output-ok"), `Suena por «${DAC}».`, "el cambio hecho");
    await soundsOn("el DAC", files.dac, files.main);
  });

  await step("el predeterminado del sistema elegido de nuevo se la devuelve; el DAC queda elegido para la próxima", async () => {
    await picker().selectOption("");
    await soundsOn("el predeterminado otra vez", files.main, files.dac);
    await picker().selectOption(DAC);
    await soundsOn("el DAC otra vez", files.dac, files.main);
    await page.getByTestId("player-bar").getByRole("button", { name: "Pausar" }).click();
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
    await page.close();
  });

  await step("el DAC ya no está al arrancar: «Ajustes» lo dice y «Faro» suena por el predeterminado", async () => {
    writeDevices(home.home, files, { dac: false });
    ({ app, page } = await start(2));
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    await openSettings();
    await expectText(
      page.getByTestId("settings-output-fallback"),
      `«${DAC}» no está conectado: suena por «default» hasta que vuelva.`,
      "el aviso del DAC ausente",
    );
    await play();
    await soundsOn("el predeterminado en lugar del DAC", files.main, files.dac);
    const engine = await invokeDirect(page, "get_oxe_status_cmd", {});
    if (engine.last_error) throw new Error(`el motor dice: ${engine.last_error}`);
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
