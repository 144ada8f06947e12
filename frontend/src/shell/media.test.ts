import { describe, expect, it } from "vitest";
import { isMediaRoute, mediaBase } from "./media";

const TOKEN = "0123456789abcdef".repeat(4);

describe("the window's media route", () => {
  it("is taken only as the loopback address with a one-run token that the window gives", () => {
    const cases: [unknown, string | null][] = [
      [`http://127.0.0.1:4321/${TOKEN}/`, `http://127.0.0.1:4321/${TOKEN}/`],
      [undefined, null],
      [42, null],
      [`http://127.0.0.1:4321/${TOKEN}`, null], // no closing slash: the path would run into the token
      [`http://evil.example:4321/${TOKEN}/`, null],
      [`https://127.0.0.1:4321/${TOKEN}/`, null],
      [`http://127.0.0.1:4321/${TOKEN.slice(1)}/`, null],
      [`http://127.0.0.1:4321/${TOKEN.toUpperCase()}/`, null],
      [`http://127.0.0.1:4321/${TOKEN}/x/`, null],
    ];
    for (const [given, want] of cases) expect(mediaBase({ __vornixMediaBase: given }), String(given)).toBe(want);
  });

  it("names its own origin only", () => {
    const host = { __vornixMediaBase: `http://127.0.0.1:4321/${TOKEN}/` };
    expect(isMediaRoute(new URL(`http://127.0.0.1:4321/${TOKEN}/%2Fa.flac`), host)).toBe(true);
    expect(isMediaRoute(new URL("http://127.0.0.1:4322/a.flac"), host)).toBe(false);
    expect(isMediaRoute(new URL(`http://127.0.0.1:4321/${TOKEN}/%2Fa.flac`), {})).toBe(false);
  });
});
