import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { NoticeProvider } from "../../shared/notices";
import { setShellClient, type CommandArgs } from "../../shell/client";
import { installFakeShell } from "../../test/fakeShell";
import type { Playlist, Track } from "../../shared/tracks";
import { CoverArt } from "./CoverArt";
import { CoverEditor } from "./CoverEditor";
import { coverFileUrl, coverReplaced, versionedUrl } from "./coverStore";
import { UNRECOGNISED_FORMAT, imageFormat } from "./imageBytes";
import { ThumbCache } from "./thumbCache";

afterEach(() => {
  cleanup();
  setShellClient(null);
});

function fakeUrls() {
  let n = 0;
  const live = new Set<string>();
  return {
    live,
    urls: {
      create: () => {
        const u = `blob:${++n}`;
        live.add(u);
        return u;
      },
      revoke: (u: string) => void live.delete(u),
    },
  };
}

describe("decoded cover cache", () => {
  it("keeps at most its capacity, drops the least recently used and releases what leaves", async () => {
    const { live, urls } = fakeUrls();
    const decoded: string[] = [];
    const cache = new ThumbCache(async (url, px) => (decoded.push(`${url}@${px}`), new Blob([url])), 3, urls);
    const a = await cache.get("a", 64);
    await cache.get("b", 64);
    await cache.get("c", 64);
    expect(await cache.get("a", 64)).toBe(a); // a hit, now the most recent
    await cache.get("d", 64);
    await cache.get("a", 128); // another size is another entry
    expect(cache.size).toBe(3);
    expect(cache.has("a", 64) && cache.has("d", 64) && cache.has("a", 128)).toBe(true);
    expect(cache.has("b", 64) || cache.has("c", 64)).toBe(false);
    expect(live.size).toBe(3);
    expect(decoded).toEqual(["a@64", "b@64", "c@64", "d@64", "a@128"]);

    cache.drop((u) => u === "a");
    expect(cache.size).toBe(1);
    expect(live.size).toBe(1);
  });

  it("releases a copy that was pushed out while it was being made, and keeps no failure", async () => {
    const { live, urls } = fakeUrls();
    let finish!: (b: Blob) => void;
    const cache = new ThumbCache(
      (url) => (url === "slow" ? new Promise<Blob>((r) => (finish = r)) : url === "bad" ? Promise.reject(new Error("dañada")) : Promise.resolve(new Blob([url]))),
      1,
      urls,
    );
    const slow = cache.get("slow", 32);
    await cache.get("other", 32);
    finish(new Blob(["x"]));
    expect(await slow).toBe("slow"); // drawn from its own address instead
    expect(live.size).toBe(1);
    expect(await cache.get("bad", 32)).toBe("bad");
    expect(cache.has("bad", 32)).toBe(false);
  });
});

describe("cover addresses", () => {
  it("adds the version to the query", () => {
    const cases: [string, string][] = [
      ["/vornix-asset/%2Fm%2Fcover.jpg", "/vornix-asset/%2Fm%2Fcover.jpg?v=r.1"],
      ["vornix-asset://localhost/%2Fm?token=x", "vornix-asset://localhost/%2Fm?token=x&v=r.1"],
      ["/a#frag", "/a?v=r.1#frag"],
    ];
    for (const [url, out] of cases) expect(versionedUrl(url, "r.1")).toBe(out);
  });

  it("gives a replaced file a new address and only that file", () => {
    installFakeShell({});
    const before = coverFileUrl("/m/A/cover.jpg");
    const other = coverFileUrl("/m/B/cover.jpg");
    coverReplaced({ paths: ["/m/A/cover.jpg"] });
    expect(coverFileUrl("/m/A/cover.jpg")).not.toBe(before);
    expect(coverFileUrl("/m/A/cover.jpg")!.startsWith("/vornix-asset/%2Fm%2FA%2Fcover.jpg?v=")).toBe(true);
    expect(coverFileUrl("/m/B/cover.jpg")).toBe(other);
  });

  it("knows pictures by their first bytes", () => {
    const b = (...x: (number | string)[]) => new Uint8Array(x.flatMap((v) => (typeof v === "string" ? [...v].map((c) => c.charCodeAt(0)) : [v])));
    expect(imageFormat(b(0xff, 0xd8, 0xff, 0xe0))).toBe("jpeg");
    expect(imageFormat(b(0x89, "PNG", 0x0d, 0x0a, 0x1a, 0x0a))).toBe("png");
    expect(imageFormat(b("GIF89a"))).toBe("gif");
    expect(imageFormat(b("RIFF", 1, 2, 3, 4, "WEBP"))).toBe("webp");
    expect(imageFormat(b("BM", 0))).toBe("bmp");
    expect(imageFormat(b("II*", 0))).toBeNull(); // TIFF
    expect(imageFormat(b())).toBeNull();
  });
});

const track: Track = {
  id: "t1", title: "Uno", artist: "Grupo", album: "Disco", year: null, genre: null, duration_secs: 60,
  file_path: "/m/A/uno.mp3", cover_path: "/m/A/cover.jpg", bitrate: null, format: "mp3", created_at: "2026-01-01T00:00:00+00:00",
};
const JPEG = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 16]);
const drop = async (el: HTMLElement, bytes: Uint8Array, name = "c.jpg") =>
  act(async () => void fireEvent.drop(el, { dataTransfer: { files: [new File([bytes.slice().buffer as ArrayBuffer], name)] } }));

describe("cover editor", () => {
  it("a dropped picture replaces the folder's cover.jpg and every view of it reloads at once", async () => {
    const shell = installFakeShell({
      resolve_vornix_uri_cmd: (a: CommandArgs) => (String(a["uri"]).startsWith("vornix://track/") ? "/m/A/cover.jpg" : ""),
      save_track_cover: () => "/m/A/cover.jpg",
    });
    const saved: Track[] = [];
    render(
      <NoticeProvider>
        <CoverEditor target={{ kind: "track", track }} onSaved={(t) => saved.push(t as Track)} testId="track-cover">
          <CoverArt source={{ kind: "track", trackId: "t1", coverPath: track.cover_path }} label="Disco" size={72} testId="panel" />
        </CoverEditor>
        {/* Another track of the same folder, drawn elsewhere (a row). */}
        <CoverArt source={{ kind: "track", trackId: "t2", coverPath: "/m/A/cover.jpg" }} label="Disco" size={28} testId="row" />
        {/* A track without a cover in its row yet. */}
        <CoverArt source={{ kind: "track", trackId: "t3", coverPath: null }} label="Otro" size={28} testId="bare" />
      </NoticeProvider>,
    );
    const urlOf = (id: string) => screen.getByTestId(id).dataset["coverUrl"];
    await waitFor(() => expect(urlOf("panel")).toBeDefined());
    await waitFor(() => expect(urlOf("row")).toBeDefined());
    const first = urlOf("panel");
    expect(urlOf("row")).toBe(first);
    expect(urlOf("bare")).toBeUndefined();

    await drop(screen.getByTestId("track-cover-drop"), JPEG);
    await waitFor(() => expect(urlOf("panel")).not.toBe(first));
    await waitFor(() => expect(urlOf("row")).toBe(urlOf("panel")));
    expect(saved).toEqual([{ ...track, cover_path: "/m/A/cover.jpg" }]);
    expect(shell.calls.find((c) => c.cmd === "save_track_cover")?.args).toEqual({ trackId: "t1", imageBytes: [...JPEG] });
  });

  it("refuses what is not a picture before sending, and shows the back-end's text for a refused one", async () => {
    const playlist: Playlist = { id: "p1", name: "Lista", track_ids: [], created_at: "", cover_path: null, description: null, accent_color: null };
    const shell = installFakeShell({
      save_playlist_cover: () => {
        throw "No se pudo leer la portada";
      },
    });
    render(
      <NoticeProvider>
        <CoverEditor target={{ kind: "playlist", playlist }} onSaved={() => {}} testId="pl">
          <CoverArt source={{ kind: "ref", reference: playlist.cover_path }} label="Lista" size={96} />
        </CoverEditor>
      </NoticeProvider>,
    );
    await drop(screen.getByTestId("pl-drop"), new TextEncoder().encode("no soy una imagen"), "nota.txt");
    expect((await screen.findByTestId("pl-error")).textContent).toBe(UNRECOGNISED_FORMAT);
    expect(shell.names()).not.toContain("save_playlist_cover");

    await drop(screen.getByTestId("pl-drop"), new Uint8Array([0x42, 0x4d, 0, 0]), "roto.bmp");
    await waitFor(() => expect(screen.getByTestId("pl-error").textContent).toBe("No se pudo leer la portada"));
  });
});
