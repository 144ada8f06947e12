import { describe, expect, it } from "vitest";
import { mediaTypeOf, paletteOf } from "./media";

describe("wallpaper measuring", () => {
  it("names the media type by the first bytes", () => {
    const bytes = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));
    const cases: [string, Uint8Array, string][] = [
      ["gif", bytes("GIF89a...."), "gif"],
      ["mp4", bytes("\0\0\0\x18ftypisom0000"), "video"],
      ["webm", Uint8Array.from([0x1a, 0x45, 0xdf, 0xa3, 1]), "video"],
      ["png", bytes("\x89PNG\r\n\x1a\n"), "image"],
      ["short", bytes("G"), "image"],
    ];
    for (const [name, b, type] of cases) expect(mediaTypeOf(b), name).toBe(type);
  });

  it("orders colours by frequency and skips transparent pixels", () => {
    const px = (r: number, g: number, b: number, a = 255) => [r, g, b, a];
    const pixels = Uint8ClampedArray.from([...px(250, 0, 0), ...px(255, 5, 3), ...px(0, 0, 250), ...px(0, 255, 0, 0)]);
    expect(paletteOf(pixels)).toEqual(["#ff0000", "#0000ff"]);
  });
});
