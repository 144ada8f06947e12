import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { TrackAudioQuality } from "../../shared/tracks";
import { QualityBadges, qualityBadges } from "./QualityBadges";
import { QualityStore } from "./qualityStore";

afterEach(cleanup);

function record(trackId: string, sourceQuality: string, isLossless = false): TrackAudioQuality {
  return {
    trackId, sourceQuality, isLossless, dspProfile: "clean", codecKind: "flac", engineVersion: 2,
    lufs: null, truePeakDb: null, dynamicRangeEst: null, notes: [], persisted: true,
  };
}

/** A back-end whose answers the test releases one by one. */
function manualFetcher() {
  const pending: { id: string; resolve(q: TrackAudioQuality | null): void; reject(e: unknown): void }[] = [];
  const fetch = (id: string) => new Promise<TrackAudioQuality | null>((resolve, reject) => pending.push({ id, resolve, reject }));
  return { fetch, pending };
}

describe("quality badges", () => {
  const cases = [
    { name: "not analysed, not suspicious", q: null, suspicious: false, out: [] },
    { name: "excellent lossless", q: record("a", "excellent", true), suspicious: false, out: ["Excelente", "Sin pérdida"] },
    { name: "a suspicious lossless file keeps all three", q: record("a", "excellent", true), suspicious: true, out: ["Excelente", "Sin pérdida", "Sospechosa"] },
    { name: "low", q: record("a", "low"), suspicious: false, out: ["Baja"] },
    { name: "compressed", q: record("a", "compressed"), suspicious: false, out: ["Comprimida"] },
    { name: "a class this build does not know shows no class", q: record("a", "legendary"), suspicious: false, out: [] },
    { name: "suspicious before any analysis", q: undefined, suspicious: true, out: ["Sospechosa"] },
  ];
  for (const c of cases) it(c.name, () => expect(qualityBadges(c.q, c.suspicious).map((b) => b.label)).toEqual(c.out));

  it("a row draws its badges once the record arrives, and again when an analysis replaces it", async () => {
    const back = manualFetcher();
    const store = new QualityStore(back.fetch);
    render(<QualityBadges track={{ id: "t1", audio_suspicious: true }} store={store} />);
    expect(screen.getByTestId("quality-badges").textContent).toBe("Sospechosa");
    await act(async () => back.pending[0]!.resolve(record("t1", "good")));
    expect(screen.getByTestId("quality-badges").textContent).toBe("BuenaSospechosa");
    act(() => store.remember(record("t1", "excellent", true)));
    expect(screen.getByTestId("quality-badges").textContent).toBe("ExcelenteSin pérdidaSospechosa");
  });
});

describe("the quality store", () => {
  it("reads each track once, a few at a time, and keeps tracks without a record as known", async () => {
    const back = manualFetcher();
    const store = new QualityStore(back.fetch);
    for (const id of ["a", "b", "c", "d", "e", "f", "a", "b"]) store.want(id);
    expect(back.pending.map((p) => p.id)).toEqual(["a", "b", "c", "d"]);
    await act(async () => back.pending[0]!.resolve(null));
    expect(back.pending.map((p) => p.id)).toEqual(["a", "b", "c", "d", "e"]);
    expect(store.peek("a")).toBeNull();
    store.want("a");
    expect(back.pending).toHaveLength(5);
  });

  it("a failed read leaves no entry, and the next request asks again", async () => {
    const back = manualFetcher();
    const store = new QualityStore(back.fetch);
    store.want("a");
    await act(async () => back.pending[0]!.reject("database is locked"));
    expect(store.peek("a")).toBeUndefined();
    store.want("a");
    expect(back.pending.map((p) => p.id)).toEqual(["a", "a"]);
  });

  it("keeps at most its capacity, the least recently stored going first", async () => {
    const store = new QualityStore(async (id) => record(id, "good"), 2);
    for (const id of ["a", "b", "c"]) store.want(id);
    await act(async () => {});
    expect(["a", "b", "c"].map((id) => store.peek(id)?.trackId)).toEqual([undefined, "b", "c"]);
  });
});
