import { describe, expect, it } from "vitest";
import { PagedRows, type Page } from "./pagedRows";

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("PagedRows", () => {
  it("asks for a page once, however often it is wanted, and serves rows from it", async () => {
    const asked: number[] = [];
    const rows = new PagedRows<number>(async (offset, limit) => {
      asked.push(offset);
      return { rows: Array.from({ length: limit }, (_, i) => offset + i), total: 1_000 };
    }, 200);
    await Promise.all([rows.ensure(200), rows.ensure(200), rows.ensure(0)]);
    await rows.ensure(200);
    expect(asked).toEqual([200, 0]);
    expect(rows.total).toBe(1_000);
    expect(rows.row(399)).toBe(399);
    expect(rows.row(400)).toBeUndefined();
  });

  it("drops a page that was asked for before the list was reset", async () => {
    const late = deferred<Page<string>>();
    const rows = new PagedRows<string>(() => late.promise, 200);
    const pending = rows.ensure(0);
    rows.reset(async () => ({ rows: ["nueva"], total: 1 }));
    late.resolve({ rows: ["vieja"], total: 1 });
    await pending;
    expect(rows.row(0)).toBeUndefined();
    await rows.ensure(0);
    expect(rows.row(0)).toBe("nueva");
  });

  it("tries a failed page again", async () => {
    let fail = true;
    const rows = new PagedRows<number>(async () => {
      if (fail) throw new Error("sin conexión");
      return { rows: [7], total: 1 };
    }, 200);
    await expect(rows.ensure(0)).rejects.toThrow("sin conexión");
    fail = false;
    await rows.ensure(0);
    expect(rows.row(0)).toBe(7);
  });
});
