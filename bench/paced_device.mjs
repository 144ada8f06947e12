// A sound card's pace for an ALSA pipe device: reads raw 48 kHz stereo 16-bit samples from stdin as a card
// plays them, 128 frames at a time, and drops them. The ALSA file plugin in front of it writes whole periods of
// 1,024 frames (21.3 ms), so the output's thread takes new samples every period, as it does on a card; a
// reader that drains the pipe in large gulps (ffmpeg -re reads ahead by a third of a second) would make it take
// them in bursts that far apart instead.
//
//   pcm.vornix_pipe { type file slave.pcm "null" format "raw" file "|node bench/paced_device.mjs" }

import fs from "node:fs";

const BYTES_PER_SECOND = 48_000 * 2 * 2;
const chunk = Buffer.alloc(512);
const nap = new Int32Array(new SharedArrayBuffer(4));
const start = performance.now();
let taken = 0;

for (;;) {
  let n;
  try {
    n = fs.readSync(0, chunk, 0, chunk.length, null);
  } catch (err) {
    if (err.code === "EAGAIN") {
      Atomics.wait(nap, 0, 0, 1);
      continue;
    }
    if (err.code === "EOF") break;
    throw err;
  }
  if (n === 0) break;
  taken += n;
  const due = start + (taken / BYTES_PER_SECOND) * 1000 - performance.now();
  if (due > 0) Atomics.wait(nap, 0, 0, due);
}
