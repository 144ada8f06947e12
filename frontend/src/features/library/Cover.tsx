// A track's cover through the asset scheme (vornix://track/{id}/cover), or a plain tile without one.
import { useEffect, useState } from "react";
import { pictureUrl } from "../profiles/images";
import { Icon } from "../../shared/ui";
import { coverReference } from "./api";

export function Cover({ trackId, label, size = 120 }: { trackId: string | null; label: string; size?: number }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    if (!trackId) return;
    let alive = true;
    void pictureUrl(coverReference(trackId)).then((u) => alive && setUrl(u));
    return () => {
      alive = false;
    };
  }, [trackId]);
  return (
    <div className="lib-cover" style={{ width: size, height: size }}>
      {url ? <img src={url} alt={`Portada de ${label}`} loading="lazy" /> : <Icon name="music" size={Math.round(size / 3)} aria-hidden />}
    </div>
  );
}
