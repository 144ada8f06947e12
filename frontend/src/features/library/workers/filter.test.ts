import { describe, expect, it } from "vitest";
import {
  camelotCode,
  filterPrepared,
  filterTrackIndices,
  filtersActive,
  NO_FILTERS,
  passesFilters,
  prepareFilterList,
  sourceFormat,
  type FilterTrack,
  type LibraryFilters,
} from "./filter";
import { FilterClient, inlineFilterPort } from "./filterClient";
import { createFilterHandler, newestRequestOnly, packIndices, type FilterAnswer, type FilterInMessage, type FilterQueryMessage } from "./filterProtocol";

function track(id: string, over: Partial<FilterTrack> = {}): FilterTrack {
  return {
    id,
    artist: "A",
    album: "X",
    year: 2020,
    genre: "",
    format: "mp3",
    file_path: `/m/${id}.mp3`,
    bpm: null,
    musical_key: null,
    source_url: null,
    ...over,
  };
}

function kept(tracks: FilterTrack[], f: Partial<LibraryFilters>, extra: { pinned?: string[]; played?: string[] } = {}) {
  return filterTrackIndices({
    tracks,
    artistFilter: "",
    albumFilter: "",
    filters: { ...NO_FILTERS, ...f },
    pinnedIds: new Set(extra.pinned ?? []),
    playedIds: new Set(extra.played ?? []),
  }).map((i) => tracks[i]!.id);
}

describe("library filter decisions", () => {
  const cases: {
    name: string;
    tracks: FilterTrack[];
    filters: Partial<LibraryFilters>;
    pinned?: string[];
    played?: string[];
    expected: string[];
  }[] = [
    {
      name: "a genre group matches the capitalised accented word and drops an empty genre",
      tracks: [track("a", { genre: "Sierreño" }), track("b", { genre: "" }), track("c", { genre: "Pop" })],
      filters: { genre: "corridos" },
      expected: ["a"],
    },
    {
      name: "a free-text genre is a lower-cased substring",
      tracks: [track("a", { genre: "Vaporwave" }), track("b", { genre: "Wave" })],
      filters: { genre: "VAPOR" },
      expected: ["a"],
    },
    {
      name: "bpmMin 120 drops tracks without a BPM",
      tracks: [track("a", { bpm: 128 }), track("b", { bpm: null }), track("c", { bpm: 100 }), track("d", { bpm: 120 })],
      filters: { bpmMin: 120 },
      expected: ["a", "d"],
    },
    {
      name: "bpmMin 0 keeps tracks without a BPM",
      tracks: [track("a", { bpm: 128 }), track("b", { bpm: null })],
      filters: { bpmMin: 0 },
      expected: ["a", "b"],
    },
    {
      name: "bpmMax needs a BPM within the bound",
      tracks: [track("a", { bpm: 90 }), track("b", { bpm: null }), track("c", { bpm: 140 })],
      filters: { bpmMax: 100 },
      expected: ["a"],
    },
    {
      name: "key 8A keeps Am, Am minor and 8a, not A min",
      tracks: [
        track("am", { musical_key: "Am" }),
        track("amminor", { musical_key: "Am minor" }),
        track("8a", { musical_key: "8a" }),
        track("amin", { musical_key: "A min" }),
        track("none", { musical_key: null }),
        track("c", { musical_key: "C" }),
      ],
      filters: { musicalKey: "8A" },
      expected: ["am", "amminor", "8a"],
    },
    {
      name: "C# and Db select the same tracks",
      tracks: [track("cs", { musical_key: "C#" }), track("db", { musical_key: "Db" }), track("d", { musical_key: "D" })],
      filters: { musicalKey: "C#" },
      expected: ["cs", "db"],
    },
    {
      name: "a key without a code matches only the same text",
      tracks: [track("same", { musical_key: "A min" }), track("am", { musical_key: "Am" })],
      filters: { musicalKey: "A min" },
      expected: ["same"],
    },
    {
      name: "a blank key filter passes tracks without a key",
      tracks: [track("a", { musical_key: null })],
      filters: { musicalKey: "  " },
      expected: ["a"],
    },
    {
      name: "favourites are the pinned ids, unlistened those never played",
      tracks: [track("a"), track("b"), track("c")],
      filters: { favorites: true, unlistened: true },
      pinned: ["a", "b"],
      played: ["b"],
      expected: ["a"],
    },
    {
      name: "year is exact",
      tracks: [track("a", { year: 1999 }), track("b", { year: 2000 }), track("c", { year: null })],
      filters: { year: 1999 },
      expected: ["a"],
    },
    {
      name: "format by the source kind",
      tracks: [
        track("yt", { source_url: "https://www.youtube.com/watch?v=x", format: "flac" }),
        track("fl", { format: "FLAC", file_path: "/m/a.ogg" }),
        track("mp", { format: null, file_path: "/m/a.MP3" }),
        track("og", { format: "vorbis", file_path: "/m/a.ogg" }),
      ],
      filters: { format: "flac" },
      expected: ["fl"],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(kept(c.tracks, c.filters, { pinned: c.pinned, played: c.played })).toEqual(c.expected);
    });
  }

  it("narrows to the artist, then the album, by exact text", () => {
    const tracks = [
      track("a", { artist: "Band", album: "One" }),
      track("b", { artist: "band", album: "One" }),
      track("c", { artist: "Band", album: "Two" }),
    ];
    const ids = (artistFilter: string, albumFilter: string) =>
      filterTrackIndices({ tracks, artistFilter, albumFilter, filters: NO_FILTERS, pinnedIds: new Set(), playedIds: new Set() }).map(
        (i) => tracks[i]!.id,
      );
    expect(ids("Band", "")).toEqual(["a", "c"]);
    expect(ids("Band", "One")).toEqual(["a"]);
    expect(ids("", "One")).toEqual(["a", "b"]);
  });
});

describe("the prepared list", () => {
  // Every kind of value a field takes, crossed: the prepared pass must decide each track as passesFilters does.
  const genres = [null, "", "Rock", "Sierreño", "indie rock", "Hip-Hop", "jazz fusion", "R&B"];
  const keys = [null, "Am", "8a", "C#", "Db", "A min", "A minor", "♭B"];
  const tracks: FilterTrack[] = [];
  for (let i = 0; i < 400; i++)
    tracks.push(
      track(`t${i}`, {
        artist: ["A", "B", null][i % 3]!,
        album: ["X", "Y"][i % 2]!,
        year: [2020, 1999, null][i % 3]!,
        genre: genres[i % genres.length]!,
        musical_key: keys[(i * 3) % keys.length]!,
        bpm: [null, 0, 90, 120, 128.5, Number.NaN, -5][i % 7]!,
        format: ["mp3", "FLAC", null, "vorbis"][i % 4]!,
        file_path: [`/m/${i}.mp3`, `/m/${i}.flac`, `/m/${i}.ogg`, `/youtube/${i}.m4a`][(i * 5) % 4]!,
        source_url: [null, "https://youtu.be/x", "https://example.com/youtube"][i % 3]!,
      }),
    );
  const pinned = new Set(tracks.filter((_, i) => i % 5 === 0).map((t) => t.id));
  const played = new Set(tracks.filter((_, i) => i % 7 === 0).map((t) => t.id));
  const filters: Partial<LibraryFilters>[] = [
    {},
    { favorites: true },
    { unlistened: true },
    { format: "youtube" },
    { format: "flac" },
    { format: "mp3" },
    { format: "other" },
    { year: 1999 },
    { genre: "rock" },
    { genre: "corridos" },
    { genre: "Hip" },
    { genre: "r&b" },
    { bpmMin: 100 },
    { bpmMax: 100 },
    { bpmMin: 90, bpmMax: 128.5 },
    { musicalKey: "8A" },
    { musicalKey: "c#" },
    { musicalKey: "A min" },
    { musicalKey: "   " },
    { favorites: true, genre: "rock", bpmMin: 80, musicalKey: "Am", format: "mp3" },
  ];
  const prepared = prepareFilterList(tracks, pinned, played);
  for (const f of filters)
    for (const [artist, album] of [
      ["", ""],
      ["A", ""],
      ["", "Y"],
    ] as const)
      it(`${JSON.stringify(f)} ${artist}/${album}`, () => {
        const full = { ...NO_FILTERS, ...f };
        const expected = tracks.flatMap((t, i) =>
          (!artist || t.artist === artist) && (!album || t.album === album) && passesFilters(t, full, pinned, played) ? [i] : [],
        );
        expect(Array.from(filterPrepared(prepared, artist, album, full))).toEqual(expected);
      });
});

describe("camelotCode", () => {
  const cases: [string, string | null][] = [
    ["C", "8B"],
    ["c major", "8B"],
    ["C MAJ", "8B"],
    ["Am", "8A"],
    ["A minor", null],
    ["Am min", "8A"],
    ["12b", "12B"],
    [" 1A ", "1A"],
    ["123A", null],
    ["F♯m", "11A"],
    ["B♭", "6B"],
    ["Bb", "6B"],
    ["G#", "4B"],
    ["Ab", "4B"],
    ["G#m", "1A"],
    ["A#m", "3A"],
    ["Bbm", "3A"],
    ["Db", "3B"],
    ["E", "12B"],
    ["C#m", "12A"],
    ["H", null],
    ["", null],
  ];
  for (const [text, code] of cases) {
    it(`${JSON.stringify(text)} → ${code}`, () => expect(camelotCode(text)).toBe(code));
  }
});

describe("sourceFormat", () => {
  const cases: { url?: string; format?: string | null; path?: string; expected: string }[] = [
    { url: "https://youtu.be/abc", format: "flac", expected: "youtube" },
    { url: "https://music.youtube.com/watch?v=1", expected: "youtube" },
    { url: "https://m.youtube.com/watch?v=1", expected: "youtube" },
    // A look-alike host is not the service; without flac/mp3 marks the word still counts at the end.
    { url: "https://youtube.com.evil.example/x", format: "flac", expected: "flac" },
    { url: "https://example.com/a", format: "mpeg", expected: "mp3" },
    { path: "/m/youtube/a.opus", format: "opus", expected: "youtube" },
    { path: "/m/a.wav", format: "wav", expected: "other" },
  ];
  for (const c of cases) {
    it(`${c.url ?? c.path} ${c.format ?? ""} → ${c.expected}`, () => {
      expect(sourceFormat({ source_url: c.url ?? null, format: c.format ?? null, file_path: c.path ?? "/m/a.bin" })).toBe(c.expected);
    });
  }
});

describe("filtersActive", () => {
  it("is false for no filters and true for any one", () => {
    expect(filtersActive(NO_FILTERS)).toBe(false);
    for (const f of [{ favorites: true }, { year: 2001 }, { genre: "rock" }, { bpmMax: 3 }, { musicalKey: "8A" }, { format: "mp3" as const }])
      expect(filtersActive({ ...NO_FILTERS, ...f })).toBe(true);
  });
});

describe("filter worker protocol", () => {
  it("answers against the revision it holds and refuses a request for another", () => {
    const handle = createFilterHandler();
    handle({ kind: "list", revision: 1, tracks: [track("a", { genre: "rock" }), track("b")], pinnedIds: [], playedIds: [] });
    const ok = handle({ kind: "filter", id: 1, revision: 1, artistFilter: "", albumFilter: "", filters: { ...NO_FILTERS, genre: "rock" } });
    expect(Array.from(ok!.indices!)).toEqual([0]);
    const stale = handle({ kind: "filter", id: 2, revision: 2, artistFilter: "", albumFilter: "", filters: NO_FILTERS });
    expect(stale!.indices).toBeNull();
  });

  it("sends the list once per change; requests carry only the filters", async () => {
    const sent: string[] = [];
    const inner = inlineFilterPort();
    const port = { ...inner, post: (m: Parameters<typeof inner.post>[0]) => (sent.push(m.kind), inner.post(m)) };
    const client = new FilterClient(port);
    const tracks = [track("a", { genre: "Rock" }), track("b", { genre: "Jazz" })];
    client.setList(tracks, [], []);
    const first = await client.filter({ ...NO_FILTERS, genre: "rock" });
    const second = await client.filter({ ...NO_FILTERS, genre: "jazz" });
    expect(first).toEqual([tracks[0]]);
    expect(second![0]).toBe(tracks[1]);
    expect(sent).toEqual(["list", "filter", "filter"]);
  });

  it("packs the positions as runs when that is shorter", () => {
    const cases: { given: number[]; packed: number[]; runs: boolean }[] = [
      { given: [], packed: [], runs: false },
      { given: [4], packed: [4], runs: false },
      { given: [0, 1, 2, 3, 4, 5], packed: [0, 6], runs: true },
      { given: [1, 2, 3, 7, 8, 9, 10], packed: [1, 4, 7, 11], runs: true },
      { given: [0, 2, 4, 6], packed: [0, 2, 4, 6], runs: false },
    ];
    for (const c of cases) {
      const got = packIndices(Int32Array.from(c.given));
      expect([Array.from(got.indices), got.runs === true], JSON.stringify(c.given)).toEqual([c.packed, c.runs]);
    }
  });

  it("hands back the list itself when everything passes, the same list for an answer that repeats, and runs unpacked", async () => {
    const client = new FilterClient(inlineFilterPort());
    const tracks = Array.from({ length: 30 }, (_, i) => track(`t${i}`, { genre: i < 10 ? "Rock" : i < 20 ? "Jazz" : "Rock" }));
    client.setList(tracks, [], []);
    expect(await client.filter(NO_FILTERS)).toBe(tracks);
    const rock = await client.filter({ ...NO_FILTERS, genre: "rock" });
    expect(rock!.map((t) => t.id)).toEqual([...tracks.slice(0, 10), ...tracks.slice(20)].map((t) => t.id));
    // A keystroke that keeps the same tracks: the very same list, so nothing below it draws again.
    expect(await client.filter({ ...NO_FILTERS, genre: "roc" })).toBe(rock);
    const scattered = await client.filter({ ...NO_FILTERS, genre: "jazz" });
    expect(scattered!.map((t) => t.id)).toEqual(tracks.slice(10, 20).map((t) => t.id));
  });

  it("answers null to a request superseded by a newer one or by a new list", async () => {
    const client = new FilterClient(inlineFilterPort());
    client.setList([track("a")], [], []);
    const older = client.filter(NO_FILTERS);
    const newer = client.filter(NO_FILTERS);
    expect(await older).toBeNull();
    expect(await newer).toHaveLength(1);
    const beforeList = client.filter(NO_FILTERS);
    client.setList([track("b"), track("c")], [], []);
    expect(await beforeList).toBeNull();
    expect(await client.filter(NO_FILTERS)).toHaveLength(2);
  });

  it("filters only the newest of the requests queued behind a long one, against the list sent last", () => {
    const inner = createFilterHandler();
    const handled: string[] = [];
    const handle = (m: FilterInMessage) => (handled.push(m.kind === "list" ? `list ${m.revision}` : `filter ${m.id}`), inner(m));
    const answers: FilterAnswer[] = [];
    const tasks: (() => void)[] = [];
    const intake = newestRequestOnly(handle, (a) => answers.push(a), (run) => tasks.push(run));
    const rock = (id: number, revision: number): FilterQueryMessage => ({
      kind: "filter",
      id,
      revision,
      artistFilter: "",
      albumFilter: "",
      filters: { ...NO_FILTERS, genre: "rock" },
    });
    intake({ kind: "list", revision: 1, tracks: [track("a", { genre: "rock" }), track("b")], pinnedIds: [], playedIds: [] });
    intake(rock(1, 1));
    intake(rock(2, 1));
    intake({ kind: "list", revision: 2, tracks: [track("c"), track("d", { genre: "Rock" }), track("e", { genre: "rock" })], pinnedIds: [], playedIds: [] });
    intake(rock(3, 2));
    expect(tasks).toHaveLength(1);
    tasks.shift()!();
    expect(handled).toEqual(["list 1", "list 2", "filter 3"]);
    expect(answers.map((a) => [a.id, Array.from(a.indices!)])).toEqual([[3, [1, 2]]]);
    // The request after that answer is taken on its own.
    intake(rock(4, 2));
    expect(tasks).toHaveLength(1);
    tasks.shift()!();
    expect(answers.map((a) => a.id)).toEqual([3, 4]);
  });

  it("never takes an older request's answer for a newer one, whichever arrives first", async () => {
    for (const order of [
      [0, 1],
      [1, 0],
    ]) {
      const posted: FilterInMessage[] = [];
      let deliver: (a: FilterAnswer) => void = () => {};
      const client = new FilterClient({ post: (m) => posted.push(m), onAnswer: (cb) => (deliver = cb), close() {} });
      const tracks = [track("a", { genre: "rock" }), track("b", { genre: "jazz" })];
      client.setList(tracks, [], []);
      const older = client.filter({ ...NO_FILTERS, genre: "rock" });
      const newer = client.filter({ ...NO_FILTERS, genre: "jazz" });
      const handle = createFilterHandler();
      const answers = posted.map((m) => handle(m)).filter((a) => a !== null);
      for (const i of order) deliver(answers[i]!);
      expect(await older, `order ${order}`).toBeNull();
      expect(await newer, `order ${order}`).toEqual([tracks[1]]);
    }
  });
});
