// @ts-check
// The LAN audio stream on the party socket: binary packets (a 24-byte little-endian header, then the
// payload) turned into the 48 kHz stereo float samples the listening worklet plays.

export const HEADER_BYTES = 24;
export const CODEC_PCM_S16 = 0;
export const CODEC_OPUS = 1;
const MAGIC = [0x4f, 0x58, 0x53, 0x54]; // "OXST"

/**
 * One packet; null when shorter than its header, of another magic, or announcing more payload than it holds.
 * @param {ArrayBuffer} buffer
 * @returns {{ptsNs: bigint, codec: number, payload: Uint8Array} | null}
 */
export function parseLanPacket(buffer) {
  if (!buffer || typeof buffer.byteLength !== "number" || buffer.byteLength < HEADER_BYTES) return null;
  const view = new DataView(buffer);
  if (MAGIC.some((byte, i) => view.getUint8(i) !== byte)) return null;
  const length = view.getUint16(22, true);
  if (HEADER_BYTES + length > buffer.byteLength) return null;
  return { ptsNs: view.getBigUint64(4, true), codec: view.getUint16(16, true), payload: new Uint8Array(buffer, HEADER_BYTES, length) };
}

/** Signed 16-bit little-endian samples as floats in [-1, 1). @param {Uint8Array} payload */
export function pcmToFloat(payload) {
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const out = new Float32Array(payload.byteLength >> 1);
  for (let i = 0; i < out.length; i++) out[i] = view.getInt16(2 * i, true) / 32768;
  return out;
}

/**
 * Opus packets through the browser's audio decoder, as interleaved stereo floats; null when the
 * browser has none (the page then drops Opus packets).
 * @param {(samples: Float32Array) => void} onSamples
 * @returns {((packet: {ptsNs: bigint, payload: Uint8Array}) => void) | null}
 */
export function makeOpusDecoder(onSamples) {
  // @ts-ignore: WebCodecs is not in every browser, nor in every DOM library
  const Decoder = globalThis.AudioDecoder;
  // @ts-ignore: as above
  const Chunk = globalThis.EncodedAudioChunk;
  if (typeof Decoder !== "function" || typeof Chunk !== "function") return null;
  const decoder = new Decoder({
    /** @param {any} data */
    output(data) {
      const frames = data.numberOfFrames;
      const planes = [0, 1].map((c) => {
        const plane = new Float32Array(frames);
        data.copyTo(plane, { planeIndex: Math.min(c, data.numberOfChannels - 1), format: "f32-planar" });
        return plane;
      });
      data.close();
      const out = new Float32Array(frames * 2);
      for (let i = 0; i < frames; i++) {
        out[2 * i] = planes[0][i];
        out[2 * i + 1] = planes[1][i];
      }
      onSamples(out);
    },
    error() {
      // a broken packet is skipped; the next one decodes on its own
    },
  });
  decoder.configure({ codec: "opus", sampleRate: 48000, numberOfChannels: 2 });
  return (packet) => {
    if (decoder.state !== "configured") return;
    decoder.decode(new Chunk({ type: "key", timestamp: Number(packet.ptsNs / 1000n), data: packet.payload }));
  };
}
