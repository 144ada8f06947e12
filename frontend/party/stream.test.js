// The listening mode's packet reader: what the socket delivers, whole or damaged.

import { describe, expect, it } from "vitest";
import { CODEC_OPUS, CODEC_PCM_S16, HEADER_BYTES, parseLanPacket, pcmToFloat } from "./stream.js";

/** A packet as the desktop writes it: magic, time, sequence, codec, rate, channels, payload length, payload. */
function packet({ magic = "OXST", ptsNs = 1_700_000_000_123_456_789n, codec = CODEC_PCM_S16, announced, payload = [] }) {
  const body = Uint8Array.from(payload);
  const buffer = new ArrayBuffer(HEADER_BYTES + body.length);
  const view = new DataView(buffer);
  [...magic].forEach((c, i) => view.setUint8(i, c.charCodeAt(0)));
  view.setBigUint64(4, ptsNs, true);
  view.setUint32(12, 7, true);
  view.setUint16(16, codec, true);
  view.setUint16(18, 48000, true);
  view.setUint16(20, 2, true);
  view.setUint16(22, announced ?? body.length, true);
  new Uint8Array(buffer, HEADER_BYTES).set(body);
  return buffer;
}

describe("parseLanPacket", () => {
  const cases = [
    { name: "a PCM packet", buffer: packet({ payload: [1, 2, 3, 4] }), codec: CODEC_PCM_S16, payload: [1, 2, 3, 4] },
    { name: "an Opus packet", buffer: packet({ codec: CODEC_OPUS, payload: [9] }), codec: CODEC_OPUS, payload: [9] },
    { name: "an empty payload", buffer: packet({}), codec: CODEC_PCM_S16, payload: [] },
    { name: "bytes past the announced payload", buffer: packet({ payload: [5, 6, 7], announced: 2 }), codec: CODEC_PCM_S16, payload: [5, 6] },
    { name: "shorter than the header", buffer: packet({}).slice(0, HEADER_BYTES - 1), drop: true },
    { name: "nothing at all", buffer: new ArrayBuffer(0), drop: true },
    { name: "another magic", buffer: packet({ magic: "OXSU", payload: [1, 2] }), drop: true },
    { name: "a lower-case magic", buffer: packet({ magic: "oxst", payload: [1, 2] }), drop: true },
    { name: "more payload announced than held", buffer: packet({ payload: [1, 2], announced: 3 }), drop: true },
    { name: "the largest announcement on a header alone", buffer: packet({ announced: 0xffff }), drop: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const parsed = parseLanPacket(c.buffer);
      if (c.drop) return expect(parsed).toBeNull();
      expect(parsed?.codec).toBe(c.codec);
      expect(parsed?.ptsNs).toBe(1_700_000_000_123_456_789n);
      expect([...(parsed?.payload ?? [])]).toEqual(c.payload);
    });
  }
});

describe("pcmToFloat", () => {
  it("reads little-endian signed samples into [-1, 1) and ignores a dangling byte", () => {
    const samples = [0, 32767, -32768, -1, 256];
    const bytes = new Uint8Array(samples.length * 2 + 1);
    const view = new DataView(bytes.buffer);
    samples.forEach((s, i) => view.setInt16(2 * i, s, true));
    expect([...pcmToFloat(bytes)]).toEqual(samples.map((s) => Math.fround(s / 32768)));
  });

  it("reads a payload that starts inside its packet", () => {
    const parsed = parseLanPacket(packet({ payload: [0x00, 0x40, 0x00, 0xc0] }));
    expect([...pcmToFloat(parsed.payload)]).toEqual([0.5, -0.5]);
  });
});
