// A cover drawn at its size: resolved, versioned, decoded to that size through the bounded cache, and redrawn
// as soon as any cover is replaced.
import { useEffect, useRef, useState } from "react";
import { Icon } from "../../shared/ui";
import { coverFileUrl, resolveCover, thumbs, trackCoverReference, trackHasCover, useCoverEpoch } from "./coverStore";

export type CoverSource = { kind: "track"; trackId: string | null; coverPath: string | null | undefined } | { kind: "ref"; reference: string | null };

/** The reference a source loads, or null when it has no cover. */
export function referenceOf(source: CoverSource): string | null {
  if (source.kind === "ref") return source.reference?.trim() || null;
  return source.trackId && trackHasCover(source.trackId, source.coverPath) ? trackCoverReference(source.trackId) : null;
}

/** Pixels to decode for a tile of `size` CSS pixels, in steps of 16 so near sizes share an entry. */
export function decodePixels(size: number, ratio = typeof window === "undefined" ? 1 : window.devicePixelRatio || 1): number {
  return Math.max(16, Math.ceil((size * ratio) / 16) * 16);
}

export interface CoverArtProps {
  source: CoverSource;
  label: string;
  size: number;
  className?: string;
  testId?: string;
}

export function CoverArt({ source, label, size, className, testId }: CoverArtProps) {
  const epoch = useCoverEpoch();
  const reference = referenceOf(source);
  const [shown, setShown] = useState<{ url: string; src: string } | null>(null);
  const [failed, setFailed] = useState(false);
  const drawnFor = useRef<string | null>(null);

  useEffect(() => {
    // Another cover in this place starts blank; a new version of the same one stays until it arrives.
    if (drawnFor.current !== reference) {
      drawnFor.current = reference;
      setShown(null);
      setFailed(false);
    }
    if (!reference) return;
    let alive = true;
    const px = decodePixels(size);
    void resolveCover(reference).then(async (path) => {
      const url = path ? coverFileUrl(path) : null;
      if (!alive) return;
      if (!url) return setShown(null);
      const src = await thumbs.get(url, px);
      if (!alive) return;
      setFailed(false);
      setShown({ url, src });
    });
    return () => {
      alive = false;
    };
  }, [reference, size, epoch]);

  return (
    <div
      className={`lib-cover ${className ?? ""}`.trim()}
      style={{ width: size, height: size }}
      data-testid={testId}
      data-cover-url={shown && !failed ? shown.url : undefined}
    >
      {shown && !failed ? (
        <img src={shown.src} alt={`Portada de ${label}`} width={size} height={size} decoding="async" onError={() => setFailed(true)} />
      ) : (
        <Icon name="music" size={Math.max(10, Math.round(size / 3))} aria-hidden />
      )}
    </div>
  );
}
