// Steps that the browser-driven scenarios share: waiting for a condition, reading texts and pictures,
// a command sent beside the page, the library's tabs, track list and track panel, and running a program.

import { spawn } from "node:child_process";
import { ACTION_PATIENCE_MS, expectVisible } from "./harness.mjs";

export function runProgram(program, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (c) => (err += c));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${program} terminó con ${code}: ${err.slice(-400)}`))));
  });
}

/** One command over a WebSocket of its own, as a second page would send it (the page's cookie carries the token). */
export async function invokeDirect(page, cmd, args) {
  const reply = await page.evaluate(
    async ({ cmd, args }) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error("no se pudo abrir el WebSocket"));
      });
      const answer = await new Promise((resolve) => {
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.id === 1) resolve(m);
        };
        ws.send(JSON.stringify({ id: 1, cmd, args }));
      });
      ws.close();
      return answer;
    },
    { cmd, args },
  );
  if (!reply.ok) throw new Error(`${cmd} falló: ${JSON.stringify(reply.error)}`);
  return reply.result;
}

// ---- the user's steps -----------------------------------------------------------------------

export async function until(what, check, patience = ACTION_PATIENCE_MS) {
  const end = Date.now() + patience;
  let last = null;
  for (;;) {
    try {
      if (await check()) return;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`no se cumplió: ${what}${last ? ` (${last.message})` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function expectText(locator, text, what) {
  try {
    await locator.filter({ hasText: text }).first().waitFor({ state: "visible" });
  } catch {
    const seen = (await locator.allInnerTexts().catch(() => [])).join(" | ");
    throw new Error(`${what}: se esperaba «${text}», se ve «${seen}»`);
  }
}

/** Waits until the picture has really been loaded and decoded. */
export async function expectPicture(img, what) {
  await expectVisible(img, what);
  await until(`${what} cargada`, () => img.evaluate((el) => el.complete && el.naturalWidth > 0));
}

export async function notice(page, text) {
  await expectVisible(page.getByTestId("notice-area").getByText(text, { exact: false }).first(), `el aviso «${text}»`);
}

export function tab(page, name) {
  return page.getByTestId(`library-tab-${name}`);
}

export async function openTab(page, name) {
  await tab(page, name).check();
}

export function trackList(page) {
  return page.getByTestId("track-list");
}

export function trackRow(page, title) {
  return trackList(page).getByRole("row").filter({ has: page.getByRole("gridcell", { name: title, exact: true }) });
}

export async function expectTrackCount(page, n) {
  await expectText(page.getByTestId("track-count"), `${n.toLocaleString("es-ES")} pistas`, "el recuento de pistas");
}

export async function selectTrack(page, title) {
  await openTab(page, "pistas");
  const search = page.getByRole("searchbox", { name: "Buscar pistas" });
  await search.fill(title);
  const row = trackRow(page, title);
  await expectVisible(row, `la fila de «${title}»`);
  await row.click();
  await expectText(page.getByTestId("track-panel").locator(".tp-title"), title, "el panel de la pista");
  return row;
}

export async function clearSearch(page) {
  await page.getByRole("searchbox", { name: "Buscar pistas" }).fill("");
}

export async function panelPath(page) {
  return (await page.getByTestId("track-panel").locator(".tp-path").innerText()).trim();
}
