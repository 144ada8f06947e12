// The quality of a track at a glance, on every track row: its source class, lossless, and the high-band
// check's verdict of a suspicious conversion.
import { Badge } from "../../shared/ui";
import type { Track } from "../../shared/tracks";
import { useTrackQuality, type QualityStore } from "./qualityStore";
import "./quality.css";

type Tone = "success" | "accent" | "warning" | "danger" | "neutral";

const CLASSES: Record<string, { label: string; tone: Tone }> = {
  excellent: { label: "Excelente", tone: "success" },
  good: { label: "Buena", tone: "accent" },
  compressed: { label: "Comprimida", tone: "warning" },
  low: { label: "Baja", tone: "danger" },
};

/** The badges of a track: class (when analysed), lossless, suspicious; in this order. */
export function qualityBadges(
  q: { sourceQuality: string; isLossless: boolean } | null | undefined,
  suspicious: boolean,
): { label: string; tone: Tone; title: string }[] {
  const out: { label: string; tone: Tone; title: string }[] = [];
  if (q) {
    const c = CLASSES[q.sourceQuality];
    if (c) out.push({ ...c, title: `Calidad de la fuente: ${c.label.toLowerCase()}` });
    if (q.isLossless) out.push({ label: "Sin pérdida", tone: "success", title: "Formato sin pérdida" });
  }
  if (suspicious) out.push({ label: "Sospechosa", tone: "warning", title: "Parece una conversión de un formato con pérdida" });
  return out;
}

export function QualityBadges({ track, store }: { track: Pick<Track, "id" | "audio_suspicious">; store?: QualityStore }) {
  const q = useTrackQuality(track.id, store);
  const badges = qualityBadges(q, track.audio_suspicious === true);
  return (
    <span className="q-badges" data-testid="quality-badges" data-quality={q?.sourceQuality ?? ""}>
      {badges.map((b) => (
        <span key={b.label} title={b.title}>
          <Badge tone={b.tone}>{b.label}</Badge>
        </span>
      ))}
    </span>
  );
}
