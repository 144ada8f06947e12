// Two installations of the real program on one machine, each with its own home and bridge, paired over
// 127.0.0.1: A protects its exports and offers pairing; B accepts the offer and shows A's playlists. Then
// A's protected export opens on B with A's recovery key, after a wrong password changed nothing.
import path from "node:path";
import { answerNextDialog, expectText, expectVisible, invokeDirect, runScenario, until } from "./harness.mjs";
import { openTab } from "./steps.mjs";

const PASSWORD = "clave-de-ana";

// Past the welcome, with a local profile (the identity comes with it) and the identity page open.
async function identityPage(page, name, playlists) {
  await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida");
  await page.getByTestId("dual-onboarding-skip").click();
  await expectVisible(page.getByTestId("app-frame"), "la aplicación");
  await invokeDirect(page, "create_profile", { input: { display_name: name } });
  for (const p of playlists) await invokeDirect(page, "create_playlist", { input: { name: p } });
  await page.getByTestId("nav-identidad").click();
  await expectText(page.getByTestId("identity-card"), name, `la identidad de ${name}`);
}

async function expectPlaylists(page, names) {
  await page.getByTestId("nav-biblioteca").click();
  await openTab(page, "listas");
  for (const n of names) await expectText(page.getByTestId("playlist-list"), n, `la lista «${n}»`);
}

async function playlistNames(page) {
  return (await invokeDirect(page, "get_playlists", {})).map((p) => p.name).sort();
}

runScenario(async ({ step, start, otherHome, home }) => {
  // The offering side listens on loopback, on any free port: its offer names the one it took.
  const { page: a } = await start(1, { VORNIX_IDENTITY_SYNC_ADDRESS: "127.0.0.1", VORNIX_IDENTITY_SYNC_PORT: "0" });
  const homeB = otherHome();
  const { page: b } = await start(2, {}, { home: homeB });
  const exported = path.join(home.home, "cuenta-de-ana.vornix-account");
  let recoveryKey = "";
  let offer = "";

  await step("A y B, cada uno con su perfil y su identidad", async () => {
    await identityPage(a, "Ana", ["Cena", "Viaje"]);
    await identityPage(b, "Beto", []);
  });

  await step("A protege sus exportaciones y guarda la clave de recuperación", async () => {
    await a.getByTestId("identity-password").fill(PASSWORD);
    await a.getByTestId("identity-password-again").fill(PASSWORD);
    await a.getByTestId("identity-protect").click();
    const shown = a.getByTestId("identity-recovery-key");
    await expectVisible(shown, "la clave de recuperación");
    recoveryKey = (await shown.innerText()).trim();
    if (recoveryKey.length < 20) throw new Error(`clave de recuperación inesperada: «${recoveryKey}»`);
    await a.getByTestId("identity-recovery-confirm").click();
    await expectText(a.getByTestId("identity-card"), "Pista de la clave de recuperación", "la pista de la clave");
  });

  await step("A ofrece el emparejamiento", async () => {
    await a.getByTestId("pair-offer").click();
    const text = a.getByTestId("pair-offer-text");
    await expectVisible(text, "la oferta");
    offer = await text.inputValue();
    const parsed = JSON.parse(offer);
    if (parsed.host !== "127.0.0.1" || !(parsed.port > 0)) throw new Error(`la oferta no escucha en 127.0.0.1: ${offer}`);
    await expectText(a.getByTestId("pair-countdown"), "4:5", "la cuenta atrás de cinco minutos");
  });

  await step("B pega la oferta, ve el nombre y la huella de A, y se une", async () => {
    const fingerprint = (await a.getByTestId("pair-fingerprint").innerText()).trim();
    await b.getByTestId("pair-paste").fill(offer);
    await expectText(b.getByTestId("pair-preview"), "Ana", "el nombre de A en la vista previa");
    await expectText(b.getByTestId("pair-preview"), fingerprint, "la huella de A en la vista previa");
    await b.getByTestId("pair-accept").click();
    await expectText(b.getByTestId("pair-result"), "2 listas nuevas", "el resultado del emparejamiento");
    await expectText(b.getByTestId("identity-card"), "Ana", "el último equipo de B");
    await expectPlaylists(b, ["Cena", "Viaje"]);
  });

  await step("A exporta su cuenta protegida con una lista más", async () => {
    await invokeDirect(a, "create_playlist", { input: { name: "Madrugada" } });
    await a.getByTestId("identity-export-password").fill(PASSWORD);
    await answerNextDialog(a.url(), { kind: "save", paths: [exported] });
    await a.getByTestId("identity-export").click();
    await expectText(a.getByTestId("identity-transfer-message"), "Cuenta exportada", "la exportación");
  });

  await step("en B una contraseña equivocada no cambia nada", async () => {
    await b.getByTestId("nav-identidad").click();
    const before = { identity: await invokeDirect(b, "get_vornix_identity_cmd", {}), lists: await playlistNames(b) };
    await b.getByTestId("identity-import-password").fill("no-es-la-clave");
    await answerNextDialog(b.url(), { kind: "open", paths: [exported] });
    await b.getByTestId("identity-import").click();
    const message = b.getByTestId("identity-transfer-message");
    await expectVisible(message, "el rechazo de la contraseña");
    const said = await message.innerText();
    if (said.includes("no-es-la-clave") || said.includes(PASSWORD)) throw new Error(`el aviso muestra una contraseña: «${said}»`);
    await until("la identidad y las listas de B siguen igual", async () => {
      const identity = await invokeDirect(b, "get_vornix_identity_cmd", {});
      return JSON.stringify(identity) === JSON.stringify(before.identity) &&
        JSON.stringify(await playlistNames(b)) === JSON.stringify(before.lists);
    });
    if (before.lists.includes("Madrugada")) throw new Error("B ya tenía «Madrugada» antes de importar");
  });

  await step("en B la clave de recuperación de A abre la exportación", async () => {
    await b.getByTestId("identity-import-password").fill("");
    await b.getByTestId("identity-import-key").fill(recoveryKey);
    await answerNextDialog(b.url(), { kind: "open", paths: [exported] });
    await b.getByTestId("identity-import").click();
    await expectText(b.getByTestId("identity-import-result"), "1 playlist nueva, 2 combinadas", "el resultado de la importación");
    await expectPlaylists(b, ["Cena", "Viaje", "Madrugada"]);
  });
});
