// The player bar's route and quality: which output plays the track and what the source is ("FLAC · 44 kHz").
import type { Track } from "../../../shared/tracks";
import { Badge } from "../../../shared/ui";
import { planTrackSound } from "./playback";
import { routeQuality } from "./profile";
import { useSoundSettings } from "./settings";
import "./sound.css";

const TONE = { "Excellent Source": "success", "Good Source": "accent", "Compressed Source": "neutral", "Low Quality Source": "warning" } as const;

export function RouteBadge({ track }: { track: Track }) {
  const settings = useSoundSettings();
  const { route } = planTrackSound(track, settings);
  const q = routeQuality(track, route);
  return (
    <span className="sound-route" data-testid="sound-route" data-engine={route.engine} data-reason={route.reason} title={q.detail}>
      <Badge tone={TONE[q.label as keyof typeof TONE] ?? "neutral"}>{q.engine}</Badge>
      <span className="sound-route-label">{q.label}</span>
      <span className="sound-route-detail">{q.detail}</span>
    </span>
  );
}
