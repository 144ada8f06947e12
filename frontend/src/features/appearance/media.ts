// What the wallpaper page measures itself before saving: the picture's or video's size and a few
// colours of it, read through a small canvas.

export interface Measured {
  width: number;
  height: number;
  palette: string[];
  mediaType: "image" | "gif" | "video";
}

const hex = (n: number) => n.toString(16).padStart(2, "0");

/** The most common colours of RGBA pixels, quantised to 32 steps per channel, most frequent first. */
export function paletteOf(pixels: Uint8ClampedArray, count = 5): string[] {
  const buckets = new Map<string, number>();
  for (let i = 0; i + 3 < pixels.length; i += 4) {
    if (pixels[i + 3]! < 128) continue;
    const [r, g, b] = [pixels[i]!, pixels[i + 1]!, pixels[i + 2]!].map((c) => Math.min(255, Math.round(c / 32) * 32));
    const key = `#${hex(r!)}${hex(g!)}${hex(b!)}`;
    buckets.set(key, (buckets.get(key) ?? 0) + 1);
  }
  return [...buckets.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([k]) => k);
}

/** "gif" and "video" by the first bytes (the back-end sniffs the same way), else "image". */
export function mediaTypeOf(bytes: Uint8Array): Measured["mediaType"] {
  const ascii = (from: number, to: number) => String.fromCharCode(...bytes.subarray(from, to));
  if (ascii(0, 4) === "GIF8") return "gif";
  if (bytes.length >= 12 && ascii(4, 8) === "ftyp") return "video";
  if (bytes[0] === 0x1a && bytes[1] === 0x45 && bytes[2] === 0xdf && bytes[3] === 0xa3) return "video";
  return "image";
}

function sample(source: CanvasImageSource): string[] {
  try {
    const canvas = document.createElement("canvas");
    canvas.width = 24;
    canvas.height = 24;
    const ctx = canvas.getContext("2d");
    if (!ctx) return [];
    ctx.drawImage(source, 0, 0, 24, 24);
    return paletteOf(ctx.getImageData(0, 0, 24, 24).data);
  } catch {
    return [];
  }
}

/** Measures bytes in the page; a file the page cannot decode measures 0 × 0 with no colours. */
export async function measure(bytes: Uint8Array): Promise<Measured> {
  const mediaType = mediaTypeOf(bytes);
  const url = URL.createObjectURL(new Blob([bytes.slice()]));
  try {
    if (mediaType === "video") {
      const video = document.createElement("video");
      video.muted = true;
      video.src = url;
      await new Promise<void>((resolve) => {
        video.onloadeddata = () => resolve();
        video.onerror = () => resolve();
        setTimeout(resolve, 4000);
      });
      return { width: video.videoWidth, height: video.videoHeight, palette: video.videoWidth ? sample(video) : [], mediaType };
    }
    const img = new Image();
    img.src = url;
    await img.decode().catch(() => undefined);
    return { width: img.naturalWidth, height: img.naturalHeight, palette: img.naturalWidth ? sample(img) : [], mediaType };
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** A picture file redrawn as PNG bytes, for background removal. */
export async function toPngBytes(bytes: Uint8Array): Promise<Uint8Array> {
  const url = URL.createObjectURL(new Blob([bytes.slice()]));
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext("2d")?.drawImage(img, 0, 0);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
    if (!blob) throw new Error("No se pudo preparar la imagen");
    return new Uint8Array(await blob.arrayBuffer());
  } finally {
    URL.revokeObjectURL(url);
  }
}
