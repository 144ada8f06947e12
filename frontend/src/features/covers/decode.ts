// Reads a cover and makes a copy of the size it is drawn at, cropped to a square like the tiles show it.
import { coverCrop } from "../profiles";

export async function decodeAtSize(url: string, px: number): Promise<Blob | null> {
  const res = await fetch(url);
  if (!res.ok) return null;
  const blob = await res.blob();
  if (typeof createImageBitmap !== "function" || typeof document === "undefined") return blob;
  const bitmap = await createImageBitmap(blob);
  try {
    // A picture no larger than the tile is kept as it is.
    if (bitmap.width <= px && bitmap.height <= px) return blob;
    const canvas = document.createElement("canvas");
    canvas.width = px;
    canvas.height = px;
    const ctx = canvas.getContext("2d");
    if (!ctx) return blob;
    const c = coverCrop(bitmap, { width: px, height: px });
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(bitmap, c.sx, c.sy, c.sw, c.sh, 0, 0, px, px);
    return await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.88));
  } finally {
    bitmap.close();
  }
}
