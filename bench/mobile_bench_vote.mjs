// Vote to queue through the real player: the real program's party on 127.0.0.1, its page's player in
// headless Chromium, 50 phones on the party WebSocket (the `ws` package), each from an address of its own
// (127.0.2.1–50, as on a real network). One phone asks for a track of the library with `play_track_id`; the
// figure is the time until every other phone (49) holds a "state" naming that track, the slowest of them, over
// 20 requests alternating between two tracks.
//
//   node bench/mobile_bench_vote.mjs --app build/dev/app/bin/vornix [--chromium /usr/bin/chromium]
//
// Ends with: RESULT vote_to_queue_p95_ms.

import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runScenario } from "../tests/e2e/harness.mjs";
import { expectText, invokeDirect, makeTracks, selectTrack, startWithLibrary, until } from "../tests/e2e/steps.mjs";

const E2E = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../tests/e2e");
const WebSocket = createRequire(path.join(E2E, "package.json"))("ws");
const TRACKS = ["Uno", "Dos", "Tres", "Cuatro"].map((title, i) => ({ title, hz: 330 + 110 * i }));
const GUESTS = 50;
const REQUESTS = 20;

function guest(wsPort, token, address) {
  const ws = new WebSocket(`ws://127.0.0.1:${wsPort}/`, { localAddress: address });
  const g = { ws, ready: false, seen: new Map() }; // track id → first arrival of a state naming it
  ws.on("message", (data, binary) => {
    if (binary) return;
    const m = JSON.parse(data.toString());
    if (m.type === "auth_challenge") ws.send(JSON.stringify({ type: "auth", token }));
    else if (m.type === "auth_ok") g.ready = true;
    else if (m.type === "state" && m.payload.track_id && !g.seen.has(m.payload.track_id)) g.seen.set(m.payload.track_id, performance.now());
  });
  return g;
}

runScenario(async ({ home, step, start }) => {
  let page;
  let info;
  await step("cuatro pistas; la fiesta en marcha; el desktop reproduce «Uno»", async () => {
    const folder = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix", "Entrada");
    await makeTracks(folder, TRACKS, { artist: "Banco", album: "Medidas" });
    ({ page } = await startWithLibrary(start, folder, TRACKS.length, { VORNIX_PARTY_LOOPBACK: "1" }));
    await invokeDirect(page, "start_party_server", {});
    await until("la fiesta en marcha", async () => (info = await invokeDirect(page, "get_party_info", {})).running);
    await selectTrack(page, "Uno");
    await page.getByTestId("track-panel").getByRole("button", { name: "Reproducir", exact: true }).click();
    await expectText(page.getByTestId("player-bar").getByTestId("player-title"), "Uno", "«Uno» en la barra");
  });

  await step(`${REQUESTS} peticiones de un invitado, vistas por los otros ${GUESTS - 1}`, async () => {
    const token = await invokeDirect(page, "get_party_token_cmd", {});
    const guests = Array.from({ length: GUESTS }, (_, i) => guest(info.ws_port, token, `127.0.2.${1 + i}`));
    await until("los invitados dentro", async () => guests.every((g) => g.ready));
    const tracks = await invokeDirect(page, "get_tracks", {});
    const byTitle = (t) => tracks.find((x) => x.title === t).id;
    const targets = [byTitle("Tres"), byTitle("Dos")];
    const times = [];
    for (let i = 0; i < REQUESTS; i++) {
      const target = targets[i % 2];
      for (const g of guests) g.seen.delete(target);
      const t0 = performance.now();
      guests[0].ws.send(JSON.stringify({ type: "command", action: "play_track_id", track_id: target }));
      await until("la pista en todos los invitados", async () => guests.slice(1).every((g) => g.seen.has(target)));
      times.push(Math.max(...guests.slice(1).map((g) => g.seen.get(target) - t0)));
    }
    for (const g of guests) g.ws.close();
    times.sort((a, b) => a - b);
    const at = (p) => times[Math.min(times.length - 1, Math.round((times.length - 1) * p))];
    console.log(`vote_to_queue (n=${REQUESTS}, ${GUESTS} phones: one asks, ${GUESTS - 1} wait) p50 ${at(0.5).toFixed(1)} ms   p95 ${at(0.95).toFixed(1)} ms   max ${times.at(-1).toFixed(1)} ms`);
    console.log(`RESULT vote_to_queue_p95_ms=${at(0.95).toFixed(2)} ms`);
  });
});
