// Where a cover is loaded from, and its version. A track's cover is its folder's cover.jpg, and a new one is
// written under the same path: the address of every cover carries a version that changes when the cover is
// replaced, so no view shows a picture the browser kept; every view drawing covers follows the store and
// redraws at once.
import { useSyncExternalStore } from "react";
import { invoke } from "../../shell/client";
import { assetUrl } from "../profiles";
import { decodeAtSize } from "./decode";
import { ThumbCache } from "./thumbCache";

// Part of every version: an address from an earlier run never matches one of this run.
const RUN = Date.now().toString(36);

let epoch = 0;
const listeners = new Set<() => void>();
const versions = new Map<string, number>();
const references = new Map<string, Promise<string | null>>();
/** Covers given in this run, by track id (the rows already on screen still hold the old row). */
const trackCovers = new Map<string, string>();

export const thumbs = new ThumbCache(decodeAtSize);

/** `url` with the version `version` added to its query. */
export function versionedUrl(url: string, version: string): string {
  const hash = url.indexOf("#");
  const [base, frag] = hash < 0 ? [url, ""] : [url.slice(0, hash), url.slice(hash)];
  return `${base}${base.includes("?") ? "&" : "?"}v=${encodeURIComponent(version)}${frag}`;
}

export function coverVersion(path: string): string {
  return `${RUN}.${versions.get(path) ?? 0}`;
}

/** The address of the picture file at `path`, with its current version. */
export function coverFileUrl(path: string): string | null {
  const url = assetUrl(path);
  return url ? versionedUrl(url, coverVersion(path)) : null;
}

export function trackCoverReference(trackId: string): string {
  return `vornix://track/${trackId}/cover`;
}

/** The file a cover reference names: "vornix://" links through the back-end, absolute paths as they are. */
export function resolveCover(reference: string): Promise<string | null> {
  const key = reference.trim();
  if (!key) return Promise.resolve(null);
  if (!key.startsWith("vornix://")) return Promise.resolve(key.startsWith("/") ? key : null);
  let p = references.get(key);
  if (!p) {
    p = invoke("resolve_vornix_uri_cmd", { uri: key }).then(
      (path) => (typeof path === "string" && path ? path : null),
      () => null,
    );
    // A miss is asked again next time: the cover may be added meanwhile.
    void p.then((path) => path === null && references.get(key) === p && references.delete(key));
    references.set(key, p);
  }
  return p;
}

/** Whether a track has a cover: in its row, or given in this run. */
export function trackHasCover(trackId: string, coverPath: string | null | undefined): boolean {
  return !!coverPath || trackCovers.has(trackId);
}

/**
 * A cover was replaced: `paths` are the files written (as the back-end named them and as they resolve),
 * `refs` the references whose resolution may have changed.
 */
export function coverReplaced(change: { paths: (string | null)[]; refs?: string[]; trackId?: string; trackCoverPath?: string }): void {
  for (const r of change.refs ?? []) references.delete(r.trim());
  for (const path of change.paths) {
    if (!path) continue;
    const before = assetUrl(path);
    versions.set(path, (versions.get(path) ?? 0) + 1);
    if (before) thumbs.drop((u) => u.startsWith(`${before}?`));
  }
  if (change.trackId && change.trackCoverPath) trackCovers.set(change.trackId, change.trackCoverPath);
  epoch += 1;
  for (const l of [...listeners]) l();
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Changes whenever a cover is replaced anywhere. */
export function useCoverEpoch(): number {
  return useSyncExternalStore(
    subscribe,
    () => epoch,
    () => epoch,
  );
}
