// The bytes of a chosen or dropped picture, checked before they are sent.
import { invoke } from "../../shell/client";
import { MAX_PICTURE_BYTES, assetUrl } from "../profiles";

export type ImageFormat = "jpeg" | "png" | "gif" | "webp" | "bmp";

export const UNRECOGNISED_FORMAT = "Formato de imagen no reconocido";
export const TOO_LARGE = "La imagen pesa más de 20 MB.";
export const UNREADABLE_PICK = "No se pudo leer la imagen elegida.";
export const IMAGE_EXTENSIONS = ["jpg", "jpeg", "jfif", "png", "gif", "webp", "bmp"];

const ascii = (b: Uint8Array, at: number, text: string) => [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

/** The picture's format by its first bytes (its name plays no part); null for anything else. */
export function imageFormat(b: Uint8Array): ImageFormat | null {
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return "jpeg";
  if ([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((v, i) => b[i] === v)) return "png";
  if (ascii(b, 0, "GIF87a") || ascii(b, 0, "GIF89a")) return "gif";
  if (b.length >= 12 && ascii(b, 0, "RIFF") && ascii(b, 8, "WEBP")) return "webp";
  if (ascii(b, 0, "BM")) return "bmp";
  return null;
}

/** Why the bytes cannot be a cover, or null. */
export function coverBytesError(b: Uint8Array): string | null {
  if (b.length > MAX_PICTURE_BYTES) return TOO_LARGE;
  return imageFormat(b) ? null : UNRECOGNISED_FORMAT;
}

/** Asks for a picture through the window's chooser; null when cancelled. */
export async function pickCoverFile(): Promise<string | null> {
  const picked = await invoke("plugin:dialog|open", {
    options: { title: "Elegir portada", filters: [{ name: "Imágenes", extensions: IMAGE_EXTENSIONS }] },
  });
  return Array.isArray(picked) ? (picked[0] ?? null) : picked;
}

/** The bytes of a picked file, read through the page's file route (a picked file is readable there). */
export async function readPickedFile(path: string): Promise<Uint8Array> {
  const url = assetUrl(path);
  const res = url ? await fetch(url).catch(() => null) : null;
  if (!res || !res.ok) throw new Error(UNREADABLE_PICK);
  return new Uint8Array(await res.arrayBuffer());
}

/** The bytes of a dropped file. */
export function readDroppedFile(file: Blob): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === "function") return file.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(new Error(UNREADABLE_PICK));
    reader.readAsArrayBuffer(file);
  });
}
