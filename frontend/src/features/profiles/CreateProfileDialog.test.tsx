import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { CreateProfileDialog } from "./CreateProfileDialog";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

// Fast typing (a user, or a test driver) goes on right after the switch: nothing may pull the caret
// back into the PIN field once it has moved to the confirmation.
it("focuses the PIN as soon as protection is switched on, and leaves the focus where typing goes next", async () => {
  installFakeShell({});
  render(<CreateProfileDialog onCreated={() => {}} onCancel={() => {}} />);
  fireEvent.click(screen.getByTestId("profile-create-use-pin"));
  expect(document.activeElement).toBe(screen.getByTestId("profile-create-pin"));

  const confirm = screen.getByTestId("profile-create-pin-confirm");
  confirm.focus();
  fireEvent.change(confirm, { target: { value: "4826" } });
  await nextFrame();
  await nextFrame();
  expect(document.activeElement).toBe(confirm);
  expect(screen.getByTestId("profile-create-pin")).toHaveProperty("value", "");
  expect(confirm).toHaveProperty("value", "4826");
});
