import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { ProfileGate } from "./ProfileGate";
import type { DualState, ProfileCard } from "./types";

afterEach(cleanup);

const card = (slug: string, broken?: boolean): ProfileCard => ({
  id: `id-${slug}`,
  slug,
  displayName: slug.toUpperCase(),
  accentColor: "#7c3aed",
  avatarPath: null,
  isPrimary: false,
  pinRequired: false,
  kind: "standard",
  isLastActive: false,
  ...(broken === undefined ? {} : { broken }),
});

it("shows a broken registry entry as damaged and never enters it", () => {
  const dual: DualState = {
    dualEnabled: true,
    needsIdentityGate: true,
    session: null,
    profiles: [card("ana"), card("rota", true)],
    ghostRecovery: null,
  };
  const enter = vi.fn(async () => ({ ok: true }) as never);
  render(
    <NoticeProvider>
      <ProfileGate dual={dual} canClose={false} onClose={() => {}} enter={enter} refresh={async () => {}} />
    </NoticeProvider>,
  );
  const broken = screen.getByTestId("profile-card-rota") as HTMLButtonElement;
  expect(broken.disabled).toBe(true);
  expect(broken.textContent).toContain("Perfil dañado");
  fireEvent.click(broken);
  expect(enter).not.toHaveBeenCalled();
  const sound = screen.getByTestId("profile-card-ana") as HTMLButtonElement;
  expect(sound.disabled).toBe(false);
  expect(sound.textContent).not.toContain("Perfil dañado");
});
