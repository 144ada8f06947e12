import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient } from "../../shell/client";
import { installFakeShell, type FakeHandlers } from "../../test/fakeShell";
import { IdentityGate } from "./IdentityGate";
import type { DualState, ProfileCard } from "./types";

// A back-end in memory that answers the profile commands the way the real one does.
function fakeBackend() {
  let sink: (event: string, payload: unknown) => void = () => {};
  const state: DualState = { dualEnabled: true, needsIdentityGate: true, session: null, profiles: [], ghostRecovery: null };
  const pins = new Map<string, string>();
  const card = (id: string, name: string, pinRequired: boolean): ProfileCard => ({
    id,
    slug: name.toLowerCase(),
    displayName: name,
    accentColor: "#7c3aed",
    avatarPath: null,
    isPrimary: state.profiles.length === 0,
    pinRequired,
    kind: "standard",
    isLastActive: false,
  });
  const handlers: FakeHandlers = {
    get_dual_state: () => structuredClone(state),
    create_dual_profile_cmd: (a) => {
      const c = card(`id-${state.profiles.length + 1}`, String(a["displayName"]), typeof a["pin"] === "string");
      if (c.pinRequired) pins.set(c.id, String(a["pin"]));
      state.profiles.push(c);
      return c;
    },
    activate_dual_profile: (a) => {
      const id = String(a["profileId"]);
      const pin = a["pin"] as string | undefined;
      const target = state.profiles.find((p) => p.id === id)!;
      if (pins.has(id) && pin === undefined) throw "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil";
      if (pin === "0000") throw "Demasiados intentos — espera 30 s";
      if (pins.has(id) && pins.get(id) !== pin) throw "PROFILE_PIN_INVALID: PIN incorrecto";
      for (const phase of ["fading_audio", "sealing_vault", "loading_profile", "unlocking_vault", "complete"]) sink("profile-switch-phase", { phase });
      state.session = { profileId: id, slug: target.slug, displayName: target.displayName, accentColor: target.accentColor, isGuest: false };
      state.needsIdentityGate = false;
      return state.session;
    },
  };
  const shell = installFakeShell(handlers);
  sink = shell.push;
  return { calls: shell.calls };
}

let backend: ReturnType<typeof fakeBackend>;

beforeEach(() => {
  backend = fakeBackend();
  render(
    <NoticeProvider>
      <IdentityGate>
        <div data-testid="frame">marco</div>
      </IdentityGate>
    </NoticeProvider>,
  );
});

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });

async function createProtectedProfile() {
  fireEvent.click(await screen.findByTestId("profile-create-open"));
  type("profile-create-name", "  Ana ");
  fireEvent.click(screen.getByTestId("profile-create-use-pin"));
  type("profile-create-pin", "73a91");
  type("profile-create-pin-confirm", "7391");
  fireEvent.click(screen.getByTestId("profile-create-eula"));
  fireEvent.click(screen.getByTestId("profile-create-submit"));
  await screen.findByTestId("profile-lock-ana");
}

describe("identity gate", () => {
  it("creates a protected profile and enters it with its PIN", async () => {
    await createProtectedProfile();
    expect(backend.calls.find((c) => c.cmd === "create_dual_profile_cmd")?.args).toEqual({
      displayName: "Ana",
      accentColor: "#7c3aed",
      pin: "7391",
      eulaVersion: "2.1",
    });

    fireEvent.click(screen.getByTestId("profile-card-ana"));
    type("profile-pin-input", "1111");
    fireEvent.click(screen.getByTestId("profile-pin-submit"));
    expect(await screen.findByTestId("profile-pin-input-error")).toHaveProperty("textContent", "PIN incorrecto");
    expect(screen.queryByTestId("frame")).toBeNull();

    type("profile-pin-input", "7391");
    fireEvent.click(screen.getByTestId("profile-pin-submit"));
    expect((await screen.findByTestId("profile-switch-overlay")).dataset["status"]).toBe("done");
    await screen.findByTestId("frame", {}, { timeout: 3000 });
    expect(screen.queryByTestId("identity-gate")).toBeNull();
    expect(backend.calls.filter((c) => c.cmd === "activate_dual_profile").map((c) => c.args)).toEqual([
      { profileId: "id-1", pin: "1111" },
      { profileId: "id-1", pin: "7391" },
    ]);
  });

  it("shows the lock-out text as the back-end sends it and holds the form", async () => {
    await createProtectedProfile();
    fireEvent.click(screen.getByTestId("profile-card-ana"));
    type("profile-pin-input", "0000");
    await act(async () => {
      fireEvent.click(screen.getByTestId("profile-pin-submit"));
    });
    await waitFor(() => expect(screen.getByTestId("profile-pin-input-error").textContent).toBe("Demasiados intentos — espera 30 s"));
    type("profile-pin-input", "7391");
    expect(screen.getByTestId("profile-pin-submit")).toHaveProperty("disabled", true);
    expect(screen.getByTestId("profile-pin-input-error").textContent).toBe("Demasiados intentos — espera 30 s");
  });
});
