// The listening mode's player in the audio worklet: interleaved 48 kHz stereo floats arrive through the
// port and play once `bufferMs` of them wait; a queue run dry plays silence until the buffer fills again.
// Far behind (over a second queued past the buffer), the oldest audio is dropped to catch up.

const RATE = 48000;

class ListenProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    /** @type {Float32Array[]} */
    this.chunks = [];
    this.offset = 0;
    this.queued = 0;
    this.startAt = (RATE / 10) * 2;
    this.playing = false;
    this.fed = 0;
    this.pieces = 0;
    this.port.onmessage = (event) => {
      const { bufferMs, samples } = event.data ?? {};
      if (typeof bufferMs === "number" && bufferMs > 0) this.startAt = Math.round((RATE * bufferMs) / 1000) * 2;
      if (samples instanceof Float32Array && samples.length > 0) {
        // The page learns how much audio reached the player (every tenth piece, the first at once).
        this.fed += samples.length;
        if (this.pieces++ % 10 === 0) this.port.postMessage({ fed: this.fed });
        this.chunks.push(samples);
        this.queued += samples.length;
        while (this.queued > this.startAt + RATE * 2 && this.chunks.length > 1) {
          this.queued -= this.chunks.shift().length - this.offset;
          this.offset = 0;
        }
      }
    };
  }

  process(_inputs, outputs) {
    const [left, right] = outputs[0];
    if (!this.playing && this.queued >= this.startAt) this.playing = true;
    for (let i = 0; i < left.length; i++) {
      const chunk = this.chunks[0];
      if (!this.playing || !chunk) {
        left[i] = 0;
        if (right) right[i] = 0;
        continue;
      }
      left[i] = chunk[this.offset];
      if (right) right[i] = chunk[this.offset + 1];
      this.offset += 2;
      this.queued -= 2;
      if (this.offset >= chunk.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    if (this.chunks.length === 0) this.playing = false;
    return true;
  }
}

registerProcessor("vornix-listen", ListenProcessor);
