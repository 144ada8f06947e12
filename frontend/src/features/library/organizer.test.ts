import { describe, expect, it } from "vitest";
import { organizeResultNotice } from "./OrganizerView";

describe("the organiser's result", () => {
  const cases = [
    {
      name: "everything moved or needed nothing",
      result: { moved: 3, skipped_duplicates: 1, skipped_other: 2, skipped_busy: 0 },
      kind: "success",
      message: "1 duplicado · 2 sin cambios",
    },
    {
      name: "busy files are told apart and the user is asked to run it again",
      result: { moved: 3, skipped_duplicates: 0, skipped_other: 2, skipped_busy: 4 },
      kind: "warning",
      message: "0 duplicados · 2 sin cambios · 4 en uso, sin mover: vuelve a organizar cuando terminen",
    },
  ];
  it.each(cases)("$name", ({ result, kind, message }) => {
    const notice = organizeResultNotice(result);
    expect(notice.kind).toBe(kind);
    expect(notice.title).toBe("3 archivos movidos");
    expect(notice.message).toBe(message);
  });
});
