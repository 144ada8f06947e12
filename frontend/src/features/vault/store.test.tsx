import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { installFakeShell } from "../../test/fakeShell";
import type { VaultStatus } from "./api";
import { publishVaultStatus, useVaultTurn } from "./store";

afterEach(() => {
  cleanup();
  publishVaultStatus(null);
});

function Turns() {
  return <span data-testid="turns">{useVaultTurn()}</span>;
}

const status = (unlocked: boolean) => ({ pin_enabled: true, unlocked }) as VaultStatus;

it("counts each turn between locked and unlocked, not the first status nor a repeated one", () => {
  // The first status arrives after the view is shown: the fake answers nothing until it is published.
  installFakeShell({ get_vault_status_cmd: () => new Promise(() => {}) });
  render(<Turns />);
  const turns = () => screen.getByTestId("turns").textContent;
  const steps: { publish: VaultStatus | null; want: string }[] = [
    { publish: status(false), want: "0" },
    { publish: status(false), want: "0" },
    { publish: status(true), want: "1" },
    { publish: status(false), want: "2" },
    // A status that could not be read is no turn, and the next one read counts as a first one again.
    { publish: null, want: "2" },
    { publish: status(true), want: "2" },
    { publish: status(false), want: "3" },
  ];
  for (const [i, s] of steps.entries()) {
    act(() => publishVaultStatus(s.publish));
    expect(turns(), `step ${i}`).toBe(s.want);
  }
});
