import { afterEach, describe, expect, it } from "vitest";
import { setShellClient } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import { forgetPictureUrls, pictureUrl } from "./images";

afterEach(() => {
  setShellClient(null);
  forgetPictureUrls();
});

describe("pictureUrl", () => {
  it("reaches a stored picture through the test bridge's file route", async () => {
    installFakeShell({ resolve_vornix_uri_cmd: () => "/home/u/datos/profile/avatar.png" });
    await expect(pictureUrl("vornix://data/profile/avatar.png")).resolves.toBe(
      "/vornix-asset/%2Fhome%2Fu%2Fdatos%2Fprofile%2Favatar.png",
    );
  });
});
