import { afterEach, describe, expect, it } from "vitest";
import { setShellClient } from "../shell/client";
import { installFakeShell } from "../test/fakeShell";
import { FIRST_VIEW_READS, detectLaunch } from "./launch";

const noSleep = { sleep: async () => {} };

afterEach(() => setShellClient(null));

describe("detectLaunch", () => {
  it("asks again while set-up has not registered its state yet", async () => {
    let refusals = 2;
    const shell = installFakeShell({
      get_app_launch_mode_cmd: () => {
        if (refusals-- > 0) throw "state not managed for field `state` on command `get_app_launch_mode_cmd`";
        return "primary";
      },
    });
    await expect(detectLaunch(noSleep)).resolves.toEqual({ kind: "primary", recovery: null });
    expect(shell.names().filter((n) => n === "get_app_launch_mode_cmd")).toHaveLength(3);
  });

  it("tells a second copy and a safe-mode start apart", async () => {
    installFakeShell({ get_app_launch_mode_cmd: () => "duplicate_notice" });
    expect((await detectLaunch(noSleep)).kind).toBe("notice");

    const recovery = { safeMode: true, installFailed: false, bootFailures: 2, failureMessage: null, logTail: null, externalProgress: null };
    installFakeShell({ get_app_launch_mode_cmd: () => "primary", get_update_recovery_cmd: () => recovery });
    expect(await detectLaunch(noSleep)).toEqual({ kind: "safe", recovery });

    installFakeShell({ get_app_launch_mode_cmd: () => "safe_mode" });
    expect((await detectLaunch(noSleep)).kind).toBe("safe");
  });

  // The first view's reads leave together once the start is known not to be a second copy; a start that turns
  // out to be a safe-mode one forgets them, so a later read asks afresh.
  const readCases = [
    { name: "a normal start", mode: "primary", recovery: null, askedAhead: true, kept: true },
    { name: "a second copy", mode: "duplicate_notice", recovery: null, askedAhead: false, kept: false },
    { name: "a safe-mode start", mode: "safe_mode", recovery: null, askedAhead: false, kept: false },
    { name: "a start the update guard holds in safe mode", mode: "primary", recovery: { safeMode: true }, askedAhead: true, kept: false },
  ];
  it.each(readCases)("first view's reads on $name", async ({ mode, recovery, askedAhead, kept }) => {
    const answers = Object.fromEntries(FIRST_VIEW_READS.map((name) => [name, () => `${name} leído`]));
    const shell = installFakeShell({ ...answers, get_app_launch_mode_cmd: () => mode, get_update_recovery_cmd: () => recovery });
    await detectLaunch(noSleep);
    const reads = () => shell.names().filter((n) => (FIRST_VIEW_READS as readonly string[]).includes(n));
    expect(reads()).toEqual(askedAhead ? [...FIRST_VIEW_READS] : []);
    for (const name of FIRST_VIEW_READS) await expect(shell.client.invoke(name)).resolves.toBe(`${name} leído`);
    expect(reads()).toHaveLength((askedAhead ? 4 : 0) + (kept ? 0 : 4));
  });

  it("gives up after the allowed attempts with the back-end's text", async () => {
    installFakeShell({
      get_app_launch_mode_cmd: () => {
        throw "sin estado";
      },
    });
    await expect(detectLaunch({ ...noSleep, attempts: 3 })).rejects.toThrow("sin estado");
  });
});
