import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { base64Of, ingestFrame } from "../test/ingest";
import { setShellClient } from "./client";
import { decodeBinFrame, decodeIngestProgress, listenIngestFrames, type IngestProgressFrame } from "./frames";

afterEach(() => setShellClient(null));

const b64 = base64Of;
const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));

describe("binary frames", () => {
  it("reads kind-2 ingest progress and refuses damaged frames", () => {
    const utf8 = [...new TextEncoder().encode("trabajo-ñ")];
    const cases: { name: string; text: unknown; want: IngestProgressFrame | null }[] = [
      { name: "downloading at 42.5 %", text: ingestFrame(3, 425, ascii("job-1")), want: { jobId: "job-1", stage: "downloading", progress: 0.425 } },
      { name: "ready, the whole bar (1000 = 0x03e8 little-endian)", text: ingestFrame(9, 1000, ascii("j")), want: { jobId: "j", stage: "ready", progress: 1 } },
      { name: "error, first stage index", text: ingestFrame(11, 0, ascii("x")), want: { jobId: "x", stage: "error", progress: 0 } },
      { name: "verifying, index 0", text: ingestFrame(0, 1, ascii("x")), want: { jobId: "x", stage: "verifying", progress: 0.001 } },
      { name: "a UTF-8 job id", text: ingestFrame(4, 500, utf8), want: { jobId: "trabajo-ñ", stage: "transcoding", progress: 0.5 } },
      { name: "an empty job id", text: ingestFrame(3, 10, []), want: { jobId: "", stage: "downloading", progress: 0.01 } },
      { name: "a stage past error", text: ingestFrame(12, 10, ascii("x")), want: null },
      { name: "thousandths above 1000", text: ingestFrame(3, 1001, ascii("x")), want: null },
      { name: "a job id longer than the record", text: b64([2, 2, 1, 3, 0, 0, 5, ...ascii("abc")]), want: null },
      { name: "a job id length above 64", text: b64([2, 2, 1, 3, 0, 0, 65, ...new Array(65).fill(97)]), want: null },
      { name: "record format 2", text: b64([2, 2, 2, 3, 0, 0, 1, 97]), want: null },
      { name: "the empty kind-2 frame", text: b64([2, 2]), want: null },
      { name: "frame format 1", text: b64([1, 2, 1, 3, 0, 0, 1, 97]), want: null },
      { name: "not Base64", text: "%%%%", want: null },
      { name: "Base64 without its padding", text: b64([2, 2, 1, 3, 0, 0, 1, 97]).replace(/=+$/, ""), want: null },
      { name: "not text", text: 42, want: null },
    ];
    for (const c of cases) {
      const frame = decodeBinFrame(c.text);
      const got = frame && frame.kind === 2 ? decodeIngestProgress(frame.payload) : null;
      expect(got, c.name).toEqual(c.want);
    }
  });

  it("hands only kind-2 frames to their listener", () => {
    const shell = installFakeShell({});
    const seen: IngestProgressFrame[] = [];
    const stop = listenIngestFrames((f) => seen.push(f));
    shell.push("vornix-bin", b64([2, 1, 1, 0, 0, 0, 0, 0])); // a playback delta
    shell.push("vornix-bin", b64([2, 3, ...new Array(14).fill(0)])); // engine vitals
    shell.push("vornix-bin", ingestFrame(3, 250, ascii("a")));
    shell.push("vornix-bin", "roto");
    stop();
    shell.push("vornix-bin", ingestFrame(3, 300, ascii("a")));
    expect(seen).toEqual([{ jobId: "a", stage: "downloading", progress: 0.25 }]);
  });
});
