// A stand-in video site on 127.0.0.1 that the real yt-dlp reads: `/v/<slug>` pages with og tags,
// `/media/<slug>.m4a` made by ffmpeg over HTTP (a slow one sends a few bytes a second until the reader
// goes away), `/img/<slug>.jpg` over HTTPS under a certificate authority made by openssl for the run.
// A media item is { slug, title, secs }.

import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { runProgram } from "./harness.mjs";

export async function makeMedia(dir, items) {
  const ff = ["-hide_banner", "-nostdin", "-loglevel", "error", "-y"];
  for (const [i, m] of items.entries()) {
    await runProgram("ffmpeg", [...ff, "-f", "lavfi", "-i", `sine=frequency=${330 + 40 * i}:duration=${m.secs}`, "-c:a", "aac", "-b:a", "64k",
      "-metadata", `title=${m.title}`, path.join(dir, `${m.slug}.m4a`)]);
    // A detailed picture: a plain colour compresses below the smallest cover the program keeps (2 KiB).
    await runProgram("ffmpeg", [...ff, "-f", "lavfi", "-i", `testsrc=size=320x180:rate=1`, "-ss", String(i), "-frames:v", "1",
      path.join(dir, `${m.slug}.jpg`)]);
  }
}

/** A certificate authority of this run and a certificate for 127.0.0.1 signed by it. */
export async function makeCertificates(dir) {
  const at = (f) => path.join(dir, f);
  const ssl = (args) => runProgram("openssl", args);
  await ssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Vornix E2E CA"]);
  await ssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("site.key"), "-out", at("site.csr"), "-subj", "/CN=127.0.0.1"]);
  fs.writeFileSync(at("site.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  await ssl(["x509", "-req", "-in", at("site.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial", "-out", at("site.pem"),
    "-days", "2", "-extfile", at("site.ext")]);
  return { ca: at("ca.pem"), key: fs.readFileSync(at("site.key")), cert: fs.readFileSync(at("site.pem")) };
}

const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

/**
 * The site: `/v/<slug>` pages, `/media/<slug>.m4a` (the slow ones send a few bytes a second until the
 * reader goes away) over HTTP; `/img/<slug>.jpg` over HTTPS. It counts what was asked and which slow
 * bodies are still being read.
 */
export async function startSite(dir, certs, items, slowItems = []) {
  const site = { pictureRequests: 0, openBodies: new Map(), port: 0, tlsPort: 0 };
  const slow = new Set(slowItems.map((m) => m.slug));
  const plain = http.createServer((req, res) => {
    const page = /^\/v\/([a-z0-9-]+)$/.exec(req.url ?? "");
    const media = /^\/media\/([a-z0-9-]+)\.m4a$/.exec(req.url ?? "");
    const known = (slug) => fs.existsSync(path.join(dir, `${slug}.m4a`));
    if (page && known(page[1])) {
      const slug = page[1];
      const title = items.find((m) => m.slug === slug).title;
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(`<!doctype html><html><head><title>${title}</title>
<meta property="og:title" content="${title}">
<meta property="og:image" content="https://127.0.0.1:${site.tlsPort}/img/${slug}.jpg">
<meta property="og:video" content="http://127.0.0.1:${site.port}/media/${slug}.m4a">
<meta property="og:video:type" content="audio/mp4">
</head><body><h1>${title}</h1></body></html>`);
      return;
    }
    if (media && known(media[1])) {
      const slug = media[1];
      const body = fs.readFileSync(path.join(dir, `${slug}.m4a`));
      res.writeHead(200, { "Content-Type": "audio/mp4", "Content-Length": body.length });
      if (!slow.has(slug)) return res.end(body);
      site.openBodies.set(slug, (site.openBodies.get(slug) ?? 0) + 1);
      let sent = 0;
      const drip = () => {
        if (res.destroyed || sent >= body.length) return;
        const n = sent === 0 ? 2048 : 16;
        res.write(body.subarray(sent, sent + n));
        sent += n;
      };
      drip();
      const timer = setInterval(drip, 500);
      res.on("close", () => {
        clearInterval(timer);
        site.openBodies.set(slug, site.openBodies.get(slug) - 1);
      });
      return;
    }
    res.writeHead(404).end();
  });
  const secure = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
    const img = /^\/img\/([a-z0-9-]+)\.jpg$/.exec(req.url ?? "");
    const file = img && path.join(dir, `${img[1]}.jpg`);
    if (!file || !fs.existsSync(file)) return res.writeHead(404).end();
    site.pictureRequests++;
    res.writeHead(200, { "Content-Type": "image/jpeg" });
    res.end(fs.readFileSync(file));
  });
  site.port = await listen(plain);
  site.tlsPort = await listen(secure);
  site.link = (slug) => `http://127.0.0.1:${site.port}/v/${slug}`;
  site.close = () => {
    plain.closeAllConnections();
    secure.closeAllConnections();
    plain.close();
    secure.close();
  };
  return site;
}
