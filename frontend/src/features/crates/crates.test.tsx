import { describe, expect, it } from "vitest";
import { boundOf, splitList } from "./api";
import { draftOf, filterOf } from "./CratesView";

describe("crate editor", () => {
  it("turns the fields into a filter and back", () => {
    const filter = { bpmMin: 120, bpmMax: null, keys: ["8A"], harmonicMatch: true, semanticTags: ["focus", "work"], matchAllTags: false, lufsMin: -14, missingReplaygain: false, incompleteMetadata: false, highSkip: false, excludeHighSkip: true, formatTags: [] };
    const d = draftOf({ id: "c", name: "Foco", filter });
    expect(d.semanticTags).toBe("focus, work");
    const back = filterOf(d);
    expect(back).toEqual({ ...filter, lufsMin: -14 });
    expect("lufsMax" in back).toBe(false);
  });
  it("reads bounds and lists", () => {
    expect(boundOf(" ")).toBeNull();
    expect(boundOf("12,5")).toBe(12.5);
    expect(boundOf("abc")).toBeNull();
    expect(splitList(" a, ,b ")).toEqual(["a", "b"]);
  });
});
