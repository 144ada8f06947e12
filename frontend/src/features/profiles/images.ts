// Pictures of the profile page: the chosen file is checked, cropped and re-encoded as PNG in the
// page (the back-end stores the bytes as avatar.png / banner.png as they come), and stored pictures
// are shown through the shell's asset scheme.

import { shellClient } from "../../shell/client";
import { mediaBase } from "../../shell/media";
import { profilesApi } from "./api";

export type PictureKind = "avatar" | "banner";

export const PICTURE_SIZES: Record<PictureKind, { width: number; height: number }> = {
  avatar: { width: 512, height: 512 },
  banner: { width: 1500, height: 500 },
};

export const MAX_PICTURE_BYTES = 20 * 1024 * 1024;
export const ACCEPTED_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"];

/** Why a chosen file cannot be used, or null. */
export function pictureFileError(file: { type: string; size: number }): string | null {
  if (!ACCEPTED_TYPES.includes(file.type)) return "Elige una imagen PNG, JPEG, WebP, GIF o BMP.";
  if (file.size === 0) return "El archivo está vacío.";
  if (file.size > MAX_PICTURE_BYTES) return "La imagen pesa más de 20 MB.";
  return null;
}

/** The source rectangle that fills `out` without distortion, centred (cover). */
export function coverCrop(
  src: { width: number; height: number },
  out: { width: number; height: number },
): { sx: number; sy: number; sw: number; sh: number } {
  const scale = Math.max(out.width / src.width, out.height / src.height);
  const sw = Math.min(src.width, out.width / scale);
  const sh = Math.min(src.height, out.height / scale);
  return { sx: (src.width - sw) / 2, sy: (src.height - sh) / 2, sw, sh };
}

/** Decodes the file, crops it to the picture's shape and returns PNG bytes with a preview URL. */
export async function preparePicture(file: File, kind: PictureKind): Promise<{ bytes: Uint8Array; previewUrl: string }> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error("No se pudo leer la imagen: el archivo parece dañado.");
  }
  const entry = PICTURE_SIZES[kind];
  // Small pictures are not blown up beyond their own size.
  const scale = Math.min(1, Math.max(bitmap.width / entry.width, bitmap.height / entry.height));
  const out = {
    width: Math.max(1, Math.round(entry.width * Math.min(1, scale))),
    height: Math.max(1, Math.round(entry.height * Math.min(1, scale))),
  };
  const canvas = document.createElement("canvas");
  canvas.width = out.width;
  canvas.height = out.height;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("No se pudo preparar la imagen.");
  const c = coverCrop(bitmap, out);
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(bitmap, c.sx, c.sy, c.sw, c.sh, 0, 0, out.width, out.height);
  bitmap.close();
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("No se pudo preparar la imagen.");
  return { bytes: new Uint8Array(await blob.arrayBuffer()), previewUrl: URL.createObjectURL(blob) };
}

/** Address of a local file for <img>: the window's asset scheme, or the test bridge's file route (one rule for both). */
export function assetUrl(path: string): string | null {
  const encoded = encodeURIComponent(path);
  return shellClient().kind === "webkit" ? `vornix-asset://localhost/${encoded}` : `/vornix-asset/${encoded}`;
}

/** Address of a track for a media element: the window's media route when it has one, else as assetUrl. */
export function mediaUrl(path: string): string | null {
  const base = mediaBase();
  return base ? `${base}${encodeURIComponent(path)}` : assetUrl(path);
}

const resolved = new Map<string, Promise<string | null>>();

/** The URL for a stored picture reference (vornix://data/…); null when it cannot be shown. */
export function pictureUrl(ref: string | null | undefined): Promise<string | null> {
  const key = (ref ?? "").trim();
  if (!key) return Promise.resolve(null);
  let p = resolved.get(key);
  if (!p) {
    p = profilesApi.resolveReference(key).then(
      (path) => (typeof path === "string" && path ? assetUrl(path) : null),
      () => {
        // A failed look-up is tried again next time.
        resolved.delete(key);
        return null;
      },
    );
    resolved.set(key, p);
  }
  return p;
}

/** Forget resolved references (after a picture was replaced under the same name). */
export function forgetPictureUrls(): void {
  resolved.clear();
}
