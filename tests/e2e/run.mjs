// End-to-end test: the real application, started without its window, driven through its loopback test
// bridge by headless Chromium. On the first start a user answers the welcome question by choosing
// profiles, creates a PIN-protected profile, enters it, saves a preference, quits; the application
// starts again on the same data folder, does not ask again, and the preference is still there.
//
//   node run.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]
//
// Installs its own dependencies (npm ci) when they are missing or older than package-lock.json.
// Never downloads a browser: Chromium comes from the system.

import {
  ACTION_PATIENCE_MS,
  expectCleanExit,
  expectVisible,
  runScenario,
} from "./harness.mjs";

const PROFILE_NAME = "Ana";
const PIN = "4826";
const WRONG_PIN = "1111";

// ---- the user's steps -----------------------------------------------------------------------

async function chooseProfilesOnFirstStart(page) {
  const wizard = page.getByTestId("dual-onboarding");
  await expectVisible(wizard, "la bienvenida del primer arranque");
  // The keyboard starts on the first answer; Enter takes it.
  try {
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "dual-onboarding-enable", null, {
      timeout: ACTION_PATIENCE_MS,
    });
  } catch {
    throw new Error("el foco no empieza en «Usar perfiles»");
  }
  await page.keyboard.press("Enter");
  await wizard.waitFor({ state: "detached" });
}

async function createProfileWithPin(page) {
  await expectVisible(page.getByTestId("identity-gate"), "la puerta de perfiles");
  await page.getByTestId("profile-create-open").click();
  const dialog = page.getByTestId("profile-create-dialog");
  await expectVisible(dialog, "el diálogo «Nuevo perfil»");
  await dialog.getByTestId("profile-create-name").fill(PROFILE_NAME);
  await dialog.getByRole("switch", { name: "Proteger con PIN" }).click();
  await dialog.getByTestId("profile-create-pin").fill(PIN);
  await dialog.getByTestId("profile-create-pin-confirm").fill(PIN);
  await dialog.getByTestId("profile-create-eula").check();
  await dialog.getByRole("button", { name: "Crear perfil" }).click();
  await expectVisible(page.getByText(`Perfil «${PROFILE_NAME}» creado.`), "el aviso de perfil creado");
  await dialog.waitFor({ state: "detached" });
}

function profileCard(page) {
  return page.getByRole("button", { name: `Entrar en ${PROFILE_NAME} (protegido con PIN)` });
}

async function enterProfileWithPin(page, { tryWrongPinFirst }) {
  await expectVisible(profileCard(page), `la tarjeta del perfil ${PROFILE_NAME} con candado`);
  await profileCard(page).click();
  const dialog = page.getByTestId("profile-pin-dialog");
  await expectVisible(dialog, "el diálogo del PIN");
  if (tryWrongPinFirst) {
    await dialog.getByTestId("profile-pin-input").fill(WRONG_PIN);
    await dialog.getByRole("button", { name: "Entrar" }).click();
    // Refused either in the dialog itself or by the switch overlay, which leads back to the gate.
    const inDialog = dialog.getByTestId("profile-pin-input-error");
    const inOverlay = page.getByTestId("profile-switch-error");
    await expectVisible(inDialog.or(inOverlay), "el rechazo del PIN equivocado");
    if (await page.getByTestId("app-frame").isVisible()) throw new Error("un PIN equivocado abrió el perfil");
    if (await inOverlay.isVisible()) {
      await page.getByTestId("profile-switch-back").click();
      await expectVisible(profileCard(page), "la puerta de perfiles tras el rechazo");
      await profileCard(page).click();
      await expectVisible(dialog, "el diálogo del PIN otra vez");
    }
  }
  await dialog.getByTestId("profile-pin-input").fill(PIN);
  await dialog.getByRole("button", { name: "Entrar" }).click();
  await expectVisible(page.getByTestId("app-frame"), `la aplicación dentro del perfil ${PROFILE_NAME}`);
}

function densityGroup(page) {
  return page.getByRole("radiogroup", { name: "Densidad de las cuadrículas" });
}

async function openSettings(page) {
  await page.getByTestId("nav-ajustes").click();
  await expectVisible(page.getByTestId("settings-form"), "el formulario de ajustes");
}

async function savePreference(page) {
  await openSettings(page);
  const spacious = densityGroup(page).getByRole("radio", { name: "Amplia" });
  if (await spacious.isChecked()) throw new Error("la densidad «Amplia» ya estaba elegida en un perfil nuevo");
  await densityGroup(page).locator("label", { hasText: "Amplia" }).click();
  if (!(await spacious.isChecked())) throw new Error("la densidad «Amplia» no quedó elegida");
  await page.getByTestId("settings-save").click();
  // Saved: the save bar leaves once nothing is pending.
  await page.waitForFunction(
    () => !document.querySelector('[data-testid="settings-save-bar"]')?.classList.contains("is-visible"),
    null,
    { timeout: ACTION_PATIENCE_MS },
  );
}

async function expectPreferenceKept(page) {
  await openSettings(page);
  const spacious = densityGroup(page).getByRole("radio", { name: "Amplia" });
  if (!(await spacious.isChecked())) {
    const chosen = await densityGroup(page).locator("input:checked").getAttribute("value");
    throw new Error(`la densidad guardada se perdió tras reiniciar (elegida: ${chosen})`);
  }
}

// ---- the run --------------------------------------------------------------------------------

runScenario(async ({ step, start }) => {
  let app = null;
  let page = null;
  await step("primer arranque: --test-bridge --no-window", async () => {
    ({ app, page } = await start(1));
  });
  await step("la bienvenida: elegir «Usar perfiles»", () => chooseProfilesOnFirstStart(page));
  await step(`crear el perfil «${PROFILE_NAME}» con PIN`, () => createProfileWithPin(page));
  await step("entrar en el perfil (un PIN equivocado, luego el bueno)", () =>
    enterProfileWithPin(page, { tryWrongPinFirst: true }),
  );
  await step("guardar la densidad «Amplia» en Ajustes", () => savePreference(page));
  await step("salir con «Salir de Vornix»", async () => {
    await page.getByTestId("settings-exit").click();
    await expectCleanExit(app, "«Salir de Vornix»");
    await page.close();
  });

  await step("segundo arranque sobre la misma carpeta de datos", async () => {
    ({ app, page } = await start(2));
  });
  await step("sin bienvenida: la puerta de perfiles, y volver a entrar con el PIN", async () => {
    const wizard = page.getByTestId("dual-onboarding");
    const gate = page.getByTestId("identity-gate");
    const frame = page.getByTestId("app-frame");
    await expectVisible(wizard.or(gate).or(frame), "la puerta de perfiles");
    if (await wizard.isVisible()) throw new Error("la bienvenida volvió a aparecer tras reiniciar");
    if (await frame.isVisible()) throw new Error("la aplicación se abrió sin pasar por la puerta de perfiles");
    await enterProfileWithPin(page, { tryWrongPinFirst: false });
    if ((await wizard.count()) > 0) throw new Error("la bienvenida apareció tras entrar en el perfil");
  });
  await step("la preferencia sigue guardada", () => expectPreferenceKept(page));
  await step("terminar con SIGTERM", async () => {
    app.child.kill("SIGTERM");
    await expectCleanExit(app, "SIGTERM");
  });
});
