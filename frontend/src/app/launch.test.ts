import { afterEach, describe, expect, it } from "vitest";
import { setShellClient } from "../shell/client";
import { installFakeShell } from "../test/fakeShell";
import { detectLaunch } from "./launch";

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

  it("gives up after the allowed attempts with the back-end's text", async () => {
    installFakeShell({
      get_app_launch_mode_cmd: () => {
        throw "sin estado";
      },
    });
    await expect(detectLaunch({ ...noSleep, attempts: 3 })).rejects.toThrow("sin estado");
  });
});
