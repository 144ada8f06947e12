// End-to-end test: the doors of features that had none, through the real program's test bridge. «Rendimiento»
// shows the machine and its resources and saves the flight recorder where the dialog says; «Fiesta» switches the
// LAN audio stream (kept on 127.0.0.1); «Mi perfil» turns profiles on after «Continuar sin perfiles», accepts a
// profile's terms, analyses and maintains the profiles, and turns them off again; a track and a playlist are sent
// to another profile from the library.
//
//   node views.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import path from "node:path";
import { answerNextDialog, expectText, expectVisible, invokeDirect, notice, runScenario, until } from "./harness.mjs";
import { makeTracks, openTab, selectTrack } from "./steps.mjs";

runScenario(async ({ home, step, start }) => {
  let app;
  let page;
  let pageUrl;
  const musicRoot = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix");

  await step("arranque sin perfiles", async () => {
    ({ app, page } = await start(1, { VORNIX_PARTY_LOOPBACK: "1" }));
    pageUrl = await app.url;
    await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida del primer arranque");
    await page.getByTestId("dual-onboarding-skip").click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación");
  });

  await step("«Rendimiento»: el equipo, sus recursos y el registro de vuelo guardado donde se eligió", async () => {
    await page.getByTestId("nav-rendimiento").click();
    await expectText(page.getByTestId("hardware-profile"), "Núcleos", "el equipo");
    await expectText(page.getByTestId("system-resources"), "Vornix: memoria", "los recursos");
    await expectVisible(page.getByRole("table", { name: "Programas con más memoria" }), "los programas con más memoria");
    const saved = path.join(home.home, "registro.json");
    await answerNextDialog(pageUrl, { kind: "save", paths: [saved] });
    await page.getByTestId("flight-recorder-export").click();
    await notice(page, "Registro de vuelo guardado");
    const doc = JSON.parse(fs.readFileSync(saved, "utf8"));
    if (!Array.isArray(doc.entries) || typeof doc.version !== "string") throw new Error(`el registro guardado no es el esperado: ${JSON.stringify(doc).slice(0, 200)}`);
  });

  await step("«Salud»: lo que encontró la comprobación al arrancar", async () => {
    await page.getByTestId("nav-salud").click();
    await expectText(page.getByTestId("startup-check"), "Todo en orden", "la comprobación al arrancar");
  });

  await step("«Fiesta»: transmitir a la red local, y detenerlo", async () => {
    await page.getByTestId("nav-fiesta").click();
    const status = page.getByTestId("lan-stream-status");
    await expectText(status, "Detenida", "la transmisión detenida");
    await page.getByTestId("lan-stream-toggle").click();
    await expectText(status, "Transmitiendo", "la transmisión en marcha");
    await expectText(status, "puerto UDP 28769", "el puerto de la transmisión");
    await page.getByTestId("lan-stream-toggle").click();
    await expectText(status, "Detenida", "la transmisión detenida otra vez");
  });

  await step("«Mi perfil»: activar los perfiles tras «Continuar sin perfiles»", async () => {
    await page.getByTestId("nav-perfil").click();
    await expectText(page.getByTestId("profiles-mode"), "desactivados", "los perfiles desactivados");
    await page.getByTestId("profiles-toggle").click();
    await expectText(page.getByTestId("profiles-mode"), "activados", "los perfiles activados");
    const state = await invokeDirect(page, "get_dual_state", {});
    if (!state.dualEnabled) throw new Error("el programa no tiene los perfiles activados");
  });

  let bea;
  await step("entrar en un perfil nuevo; las condiciones de otro se aceptan desde «Mi perfil»", async () => {
    await page.getByTestId("profile-menu").click();
    await page.getByTestId("profile-menu-switch").click();
    await expectVisible(page.getByTestId("identity-gate"), "la puerta de los perfiles");
    await page.getByTestId("profile-create-open").click();
    const dialog = page.getByTestId("profile-create-dialog");
    await dialog.getByTestId("profile-create-name").fill("Ana");
    await dialog.getByTestId("profile-create-eula").check();
    await dialog.getByRole("button", { name: "Crear perfil" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Entrar en Ana", exact: true }).click();
    await expectVisible(page.getByTestId("app-frame"), "la aplicación en el perfil de Ana");
    // A second profile made elsewhere (another window, the command line), whose terms nobody accepted yet.
    bea = await invokeDirect(page, "create_dual_profile_cmd", { displayName: "Bea", accentColor: "#10b981" });
    await page.getByTestId("nav-inicio").click();
    await page.getByTestId("nav-perfil").click();
    const row = page.getByTestId(`profile-eula-${bea.slug}`);
    await expectText(row, "sin aceptar", "las condiciones de Bea sin aceptar");
    await row.getByRole("button", { name: "Aceptar" }).click();
    await expectText(row, "Condiciones aceptadas", "las condiciones de Bea aceptadas");
    const eula = await invokeDirect(page, "get_profile_eula_status_cmd", { profileId: bea.id });
    if (!eula.accepted) throw new Error("el programa no guardó la aceptación");
  });

  await step("la salud de los perfiles y su mantenimiento", async () => {
    await page.getByTestId("profiles-health-run").click();
    const table = page.getByTestId("profiles-health");
    await expectText(table, "Ana", "la salud de Ana");
    await expectText(table, "Bea", "la salud de Bea");
    await page.getByTestId("profiles-maintenance-run").click();
    await expectText(page.getByTestId("profiles-maintenance"), "compactada", "el mantenimiento hecho");
  });

  await step("una pista y una lista enviadas a otro perfil desde la biblioteca", async () => {
    const folder = path.join(musicRoot, "Faro");
    await makeTracks(folder, [{ title: "Vigía", hz: 440 }], { artist: "Lúa", album: "Faro" });
    await invokeDirect(page, "import_folder_cmd", { folderPath: folder });
    await page.getByTestId("nav-biblioteca").click();
    await expectText(page.getByTestId("track-count"), "1 pista", "la pista importada");
    await selectTrack(page, "Vigía");
    const send = page.getByTestId("send-track-to-profile");
    await expectVisible(send, "el envío a otro perfil");
    await send.getByRole("combobox", { name: "Perfil de destino" }).selectOption({ label: "Bea" });
    await send.getByRole("button", { name: "Enviar" }).click();
    await notice(page, "La pista está en el perfil de Bea");

    const [track] = (await invokeDirect(page, "get_tracks_page", { offset: 0, limit: 5 })).tracks;
    const list = await invokeDirect(page, "create_playlist", { input: { name: "Faros" } });
    await invokeDirect(page, "add_track_to_playlist", { playlistId: list.id, trackId: track.id });
    await openTab(page, "listas");
    await page.getByRole("button", { name: /Faros/ }).first().click();
    const sendList = page.getByTestId("send-playlist-to-profile");
    await sendList.getByRole("combobox", { name: "Perfil de destino" }).selectOption({ label: "Bea" });
    await sendList.getByRole("button", { name: "Enviar" }).click();
    await notice(page, "1 pista en el perfil de Bea");
  });

  await step("desactivar los perfiles", async () => {
    await page.getByTestId("nav-perfil").click();
    await page.getByTestId("profiles-toggle").click();
    await expectText(page.getByTestId("profiles-mode"), "desactivados", "los perfiles desactivados");
    await until("el programa sin perfiles", async () => !(await invokeDirect(page, "get_dual_state", {})).dualEnabled);
  });
});
