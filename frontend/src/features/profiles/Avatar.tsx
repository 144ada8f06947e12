import { useEffect, useState } from "react";
import { pictureUrl } from "./images";
import { initials, safeColor } from "./rules";

export interface AvatarProps {
  name: string;
  color: string;
  /** A stored picture reference (vornix://data/…). */
  imageRef?: string | null;
  /** A picture already in the page (just chosen); wins over the reference. */
  previewUrl?: string | null;
  size?: number;
  className?: string;
}

/** The profile's picture, or its initials on its colour while there is none (or it cannot load). */
export function Avatar({ name, color, imageRef, previewUrl, size = 48, className }: AvatarProps) {
  const [url, setUrl] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);

  useEffect(() => {
    let live = true;
    setBroken(false);
    if (previewUrl) {
      setUrl(previewUrl);
      return;
    }
    setUrl(null);
    void pictureUrl(imageRef).then((u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [imageRef, previewUrl]);

  const tone = safeColor(color);
  const showImage = url && !broken;
  return (
    <span
      className={`pf-avatar ${className ?? ""}`.trim()}
      style={{ width: size, height: size, fontSize: Math.round(size * 0.38), ["--pf-tone" as string]: tone }}
      aria-hidden="true"
    >
      {showImage ? (
        <img src={url} alt="" draggable={false} onError={() => setBroken(true)} />
      ) : (
        <span className="pf-avatar-initials">{initials(name)}</span>
      )}
    </span>
  );
}
