// End-to-end test: links become tracks, driven through the real program's test bridge. A stand-in video
// site on 127.0.0.1 serves pages with og tags and media made by the ffmpeg program over HTTP, and their
// pictures over HTTPS under a certificate authority made by openssl for this run; the real yt-dlp reads
// them. A pasted link shows its card with the picture the back-end inlined, is downloaded until it is
// "Añadida a tu biblioteca" and is listed in the library. Then three links whose media trickle run one
// at a time: the running one is cancelled (its yt-dlp is gone), retried while the queue is paused, and
// the pause holds the queue until it is lifted.
//
//   node ingest.mjs --app build/dev/app/bin/vornix [--artifacts DIR] [--chromium /usr/bin/chromium]

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { expectCleanExit, expectVisible, runScenario } from "./harness.mjs";
import { expectPicture, expectText, invokeDirect, panelPath, selectTrack, until } from "./steps.mjs";
import { makeCertificates, makeMedia, startSite } from "./video_site.mjs";

// A download from link to library runs yt-dlp twice and ffmpeg: more patience than one click.
const INGEST_PATIENCE_MS = 120_000;
const CANCELLED = "Ingesta cancelada por el usuario";

const READY = { slug: "marea-alta", title: "Marea alta", secs: 4 };
const SLOW = [1, 2, 3].map((n) => ({ slug: `lento-${n}`, title: `Lento ${n}`, secs: 20 }));

/** The processes whose command line names the link (yt-dlp runs as "python3 /usr/bin/yt-dlp … -- LINK"). */
function processesNaming(link) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (argv.some((a) => a.includes(link)) && argv.some((a) => a.includes("yt-dlp"))) found.push(Number(entry));
    } catch {
      // The process ended while it was read.
    }
  }
  return found;
}

// ---- the user's steps ---------------------------------------------------------------------------

async function openRoute(page, id, testId) {
  await page.getByTestId(`nav-${id}`).click();
  await expectVisible(page.getByTestId(testId), `la vista «${id}»`);
}

/** Pastes a link, checks it and waits for its card. */
async function checkLink(page, link) {
  await openRoute(page, "anadir-enlace", "add-link-view");
  await page.getByRole("textbox", { name: "Enlace" }).fill(link);
  await page.getByRole("button", { name: "Comprobar" }).click();
  const card = page.getByTestId("preflight-card");
  // The card waits on a yt-dlp run, which a loaded machine starts slowly.
  await expectVisible(card, `la tarjeta de ${link}`, INGEST_PATIENCE_MS);
  return card;
}

const downloadRow = (page, slug) => page.locator(`[data-testid="download-row"][data-url*="/v/${slug}"]`);

// ---- the run ------------------------------------------------------------------------------------

runScenario(async ({ home, step, start }) => {
  const musicRoot = path.join(home.dirs.XDG_MUSIC_DIR, "Vornix");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vornix-e2e-site-"));
  let site = null;
  let app = null;
  let page = null;
  const stored = async () => invokeDirect(page, "get_ingest_jobs", {});
  const running = async () => (await stored()).filter((j) => j.status === "running");

  try {
    await step("un sitio de vídeo de prueba en 127.0.0.1: páginas y audio por HTTP, miniaturas por HTTPS con una CA de esta ejecución", async () => {
      await makeMedia(work, [READY, ...SLOW]);
      const certs = await makeCertificates(work);
      site = await startSite(work, certs, [READY, ...SLOW], SLOW);
      site.ca = certs.ca;
    });

    await step("arranque: --test-bridge --no-window; sin perfiles", async () => {
      ({ app, page } = await start(1, { VORNIX_CA_BUNDLE: site.ca, no_proxy: "127.0.0.1,localhost", NO_PROXY: "127.0.0.1,localhost" }));
      await expectVisible(page.getByTestId("dual-onboarding"), "la bienvenida del primer arranque");
      await page.getByTestId("dual-onboarding-skip").click();
      await expectVisible(page.getByTestId("app-frame"), "la aplicación");
    });

    await step("pegar un enlace: la tarjeta con título, plataforma y la miniatura incrustada por el programa", async () => {
      const card = await checkLink(page, site.link(READY.slug));
      await expectText(card.getByTestId("preflight-title"), READY.title, "el título de la tarjeta");
      await expectText(card.getByTestId("preflight-platform"), "Web", "la plataforma");
      const thumb = card.getByRole("img", { name: `Miniatura de ${READY.title}` });
      await expectPicture(thumb, "la miniatura");
      const src = (await thumb.getAttribute("src")) ?? "";
      if (!src.startsWith("data:image/jpeg;base64,")) throw new Error(`la miniatura no viene incrustada: ${src.slice(0, 80)}`);
      if ((await thumb.evaluate((el) => el.naturalWidth)) !== 320) throw new Error("la miniatura incrustada no es la del sitio");
      if (site.pictureRequests < 1) throw new Error("el programa no pidió la miniatura por HTTPS");
    });

    await step("descargar: del enlace a «Añadida a tu biblioteca»", async () => {
      await page.getByTestId("ingest-start").click();
      await expectVisible(page.getByTestId("ingest-follow"), "el seguimiento de la descarga");
      const done = page.getByTestId("ingest-done");
      const failed = page.getByTestId("ingest-failed");
      await done.or(failed).waitFor({ state: "visible", timeout: INGEST_PATIENCE_MS });
      if (await failed.isVisible()) throw new Error(`la descarga falló: ${await failed.innerText()}`);
      await expectText(done, "Añadida a tu biblioteca", "el final de la descarga");
    });

    await step("la pista en la biblioteca, con su archivo en la carpeta de música y nada a medias", async () => {
      await page.getByTestId("ingest-open-track").click();
      await expectVisible(page.getByTestId("library"), "la biblioteca");
      await expectText(page.getByTestId("track-panel").locator(".tp-title"), READY.title, "el panel de la pista descargada");
      await selectTrack(page, READY.title);
      const file = await panelPath(page);
      if (!file.startsWith(`${musicRoot}${path.sep}`) || !fs.existsSync(file)) throw new Error(`el archivo no está en la carpeta de música: ${file}`);
      const leftovers = fs.readdirSync(musicRoot, { recursive: true }).filter((f) => String(f).includes(".vornix-new"));
      if (leftovers.length > 0) throw new Error(`quedan archivos a medias: ${leftovers.join(", ")}`);
      const picture = fs.readFileSync(path.join(work, `${READY.slug}.jpg`));
      const covers = fs.readdirSync(musicRoot, { recursive: true }).filter((f) => String(f).endsWith(".jpg"));
      if (!covers.some((f) => fs.readFileSync(path.join(musicRoot, String(f))).equals(picture)))
        throw new Error(`la carátula de la página no está en la carpeta de música: ${covers.join(", ") || "ninguna"}`);
    });

    let first = null;
    await step("tres enlaces lentos con una descarga a la vez: una corre, dos esperan", async () => {
      await openRoute(page, "descargas", "downloads-view");
      await page.getByTestId("downloads-workers").fill("1");
      await page.getByTestId("downloads-workers-save").click();
      for (const m of SLOW) {
        await checkLink(page, site.link(m.slug));
        await page.getByTestId("ingest-start").click();
        await expectVisible(page.getByTestId("ingest-follow"), `el seguimiento de ${m.slug}`);
      }
      await openRoute(page, "descargas", "downloads-view");
      await until("una descarga lenta leyendo su audio", async () => SLOW.some((m) => (site.openBodies.get(m.slug) ?? 0) > 0), INGEST_PATIENCE_MS);
      first = SLOW.find((m) => (site.openBodies.get(m.slug) ?? 0) > 0);
      await until(`«${first.slug}» en curso en la lista`, async () => (await downloadRow(page, first.slug).getAttribute("data-status")) === "running");
      const now = await running();
      if (now.length !== 1) throw new Error(`${now.length} descargas a la vez con el límite en 1`);
      for (const m of SLOW.filter((x) => x !== first)) {
        const status = await downloadRow(page, m.slug).getAttribute("data-status");
        if (status !== "pending") throw new Error(`«${m.slug}» está ${status}, no en cola`);
      }
      if (processesNaming(site.link(first.slug)).length === 0) throw new Error("no se ve el yt-dlp de la descarga en curso");
    });

    await step("pausar la cola y cancelar la que corre: su yt-dlp desaparece", async () => {
      await page.getByRole("switch", { name: "Pausar la cola" }).click();
      await expectVisible(page.getByTestId("downloads-paused-note"), "la cola en pausa");
      await downloadRow(page, first.slug).getByTestId("download-cancel").click();
      await until(`«${first.slug}» cancelada`, async () => (await downloadRow(page, first.slug).getAttribute("data-status")) === "error");
      await expectText(downloadRow(page, first.slug).getByTestId("download-error"), CANCELLED, "el error de la cancelación");
      await until("su yt-dlp terminado", async () => processesNaming(site.link(first.slug)).length === 0);
      await until("su descarga cortada en el sitio", async () => (site.openBodies.get(first.slug) ?? 0) === 0);
      if ((await running()).length !== 0) throw new Error("con la cola en pausa empezó otra descarga");
    });

    await step("reintentarla: vuelve a la cola y la pausa la retiene con las demás", async () => {
      await downloadRow(page, first.slug).getByTestId("download-retry-button").click();
      await until(`«${first.slug}» de nuevo en cola`, async () => (await downloadRow(page, first.slug).getAttribute("data-status")) === "pending");
      const jobs = await stored();
      const mine = jobs.filter((j) => SLOW.some((m) => j.url.includes(`/v/${m.slug}`)));
      if (mine.length !== 3 || mine.some((j) => j.status !== "pending"))
        throw new Error(`con la cola en pausa: ${mine.map((j) => `${j.url} ${j.status}`).join("; ")}`);
      const again = mine.find((j) => j.url.includes(`/v/${first.slug}`));
      if (again.error !== null || again.retry_count !== 0) throw new Error(`el reintento no empezó de cero: ${JSON.stringify(again)}`);
    });

    await step("reanudar: corre una sola otra vez", async () => {
      await page.getByRole("switch", { name: "Pausar la cola" }).click();
      await until("una descarga en curso tras reanudar", async () => (await running()).length === 1, INGEST_PATIENCE_MS);
      await until("su audio leyéndose", async () => SLOW.some((m) => (site.openBodies.get(m.slug) ?? 0) > 0), INGEST_PATIENCE_MS);
      if ((await running()).length !== 1) throw new Error("más de una descarga a la vez");
    });

    await step("pausar, cancelar lo que queda y terminar con SIGTERM: ningún yt-dlp queda vivo", async () => {
      await page.getByRole("switch", { name: "Pausar la cola" }).click();
      await expectVisible(page.getByTestId("downloads-paused-note"), "la cola en pausa");
      for (const m of SLOW) {
        const cancel = downloadRow(page, m.slug).getByTestId("download-cancel");
        if (await cancel.count()) await cancel.click();
        await until(`«${m.slug}» cancelada`, async () => (await downloadRow(page, m.slug).getAttribute("data-status")) === "error");
      }
      await until("ningún yt-dlp de las descargas", async () => SLOW.every((m) => processesNaming(site.link(m.slug)).length === 0));
      app.child.kill("SIGTERM");
      await expectCleanExit(app, "SIGTERM");
    });
  } finally {
    site?.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
