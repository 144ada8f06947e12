import { afterEach, describe, expect, it } from "vitest";
import type { ProfileSummary } from "../features/profiles/types";
import { useCommand } from "../shared/useCommand";
import { installFakeShell } from "../test/fakeShell";
import { invoke, setShellClient } from "./client";
import type { CommandName, CommandSpec, Commands } from "./commands";

afterEach(() => setShellClient(null));

describe("typed commands", () => {
  it("send the declared name with its arguments, and an empty object for a command without any", async () => {
    const shell = installFakeShell({
      activate_dual_profile: (a) => ({ profileId: a["profileId"], slug: "ana", displayName: "Ana", accentColor: "#fff", isGuest: false }),
      exit_app_cmd: () => null,
    });
    const summary = await invoke("activate_dual_profile", { profileId: "p1", pin: "1234" });
    expect(summary.profileId).toBe("p1");
    await expect(invoke("exit_app_cmd")).resolves.toBeNull();
    expect(shell.calls).toEqual([
      { cmd: "activate_dual_profile", args: { profileId: "p1", pin: "1234" } },
      { cmd: "exit_app_cmd", args: {} },
    ]);
  });
});

// Checked by the type checker, never run: each marked line must fail to compile.
export async function refusedByTheTypeChecker(): Promise<void> {
  // @ts-expect-error a misspelt command name
  await invoke("activate_dual_profiles", { profileId: "p1" });
  // @ts-expect-error a required argument left out
  await invoke("activate_dual_profile", {});
  // @ts-expect-error the arguments left out altogether
  await invoke("activate_dual_profile");
  // @ts-expect-error an argument of the wrong type
  await invoke("complete_dual_onboarding_cmd", { enableDual: "yes" });
  // @ts-expect-error a key the handler does not take
  await invoke("activate_dual_profile", { profileId: "p1", pim: "1234" });
  // @ts-expect-error arguments for a command that takes none
  await invoke("exit_app_cmd", { now: true });
  // @ts-expect-error a result read as something it is not
  const wrong: string = await invoke("activate_dual_profile", { profileId: "p1" });
  const right: ProfileSummary = await invoke("activate_dual_profile", { profileId: "p1" });
  void [wrong, right];
}

export function RefusedHook() {
  // @ts-expect-error a misspelt command name
  useCommand("get_app_buildinfo_cmd");
  // @ts-expect-error a required argument left out
  useCommand("resolve_vornix_uri_cmd");
  const info = useCommand("get_app_build_info_cmd");
  // @ts-expect-error a field the result does not have
  return info.status === "ready" ? info.data.versionName : null;
}

// Every declaration has both halves.
type EveryEntryDeclared = { [K in CommandName]: Commands[K] } extends Record<CommandName, CommandSpec> ? true : false;
export const everyEntryDeclared: EveryEntryDeclared = true;
