// Acoustic identification of one track, in the track panel: the stored identification when there is one,
// identify or identify again, the tiers of the composition and of the recording, and the user's "this is
// wrong" that stops the stored one from being served.
import { useEffect, useState } from "react";
import { invoke } from "../../shell/client";
import { useNotices } from "../../shared/notices";
import { Badge, Button } from "../../shared/ui";
import { useBusyRun } from "../../shared/useBusyRun";
import { NO_FPCALC_MESSAGE, type IdentificationResult, type IdentityTier } from "./api";
import "./identify.css";

const TIER_LABELS: Record<IdentityTier, string> = { confirmed: "Confirmada", probable: "Probable", unknown: "Desconocida" };
const TIER_TONES: Record<IdentityTier, "success" | "warning" | "neutral"> = { confirmed: "success", probable: "warning", unknown: "neutral" };

const SOURCE_LABELS: Record<string, string> = {
  cache: "Identificación guardada",
  local_identity: "Heredada de otra pista de la biblioteca",
  local_library: "Etiquetas de otra pista de la biblioteca",
  acoustid: "AcoustID",
};

/** A tier text the back-end may send in another spelling reads as unknown, as the back-end reads it. */
export function tierOf(text: string): IdentityTier {
  return text === "confirmed" || text === "probable" ? text : "unknown";
}

export function hasIdentity(r: IdentificationResult): boolean {
  return r.compositionId !== null || r.recordingId !== null;
}

export function isMissingFpcalc(r: IdentificationResult): boolean {
  return r.source === "no_fingerprint" && r.message === NO_FPCALC_MESSAGE;
}

const percent = (v: number) => `${Math.round(Math.max(0, Math.min(1, v)) * 100)} %`;

function TierBadge({ label, tier, confidence }: { label: string; tier: string; confidence: number }) {
  const t = tierOf(tier);
  return (
    <span data-testid={`identity-tier-${label.toLowerCase()}`} data-tier={t}>
      <Badge tone={TIER_TONES[t]}>
        {label}: {TIER_LABELS[t]} ({percent(confidence)})
      </Badge>
    </span>
  );
}

export function IdentityPanel({ trackId }: { trackId: string }) {
  const notices = useNotices();
  const { busy, run } = useBusyRun();
  // undefined while the stored identification is read; null when there is none.
  const [result, setResult] = useState<IdentificationResult | null | undefined>(undefined);

  useEffect(() => {
    setResult(undefined);
    let alive = true;
    invoke("get_track_identity_cmd", { trackId }).then(
      (r) => alive && setResult(r),
      () => alive && setResult(null),
    );
    return () => {
      alive = false;
    };
  }, [trackId]);

  const identify = (force: boolean) =>
    void run("No se pudo identificar la pista", () => invoke("identify_song_cmd", { trackId, force }), (r) => {
      setResult(r);
      if (isMissingFpcalc(r))
        notices.notify({ kind: "warning", title: "Falta fpcalc", message: "Instala Chromaprint (fpcalc) para identificar canciones por su sonido." });
    });

  const markIncorrect = () =>
    void run("No se pudo marcar la identificación", () => invoke("mark_identity_incorrect_cmd", { trackId }), () => {
      setResult(null);
      notices.notify({ kind: "success", title: "Identificación marcada como incorrecta" });
    });

  const identified = result ? hasIdentity(result) : false;
  return (
    <section className="tp-identity" aria-label="Identificación" data-testid="track-identity">
      <h3>Identificación</h3>
      {result === undefined && <p className="lib-faint">Leyendo…</p>}
      {result === null && <p className="lib-faint">Sin identificar.</p>}
      {result && (
        <div className="tp-identity-body" data-source={result.source}>
          {identified && (
            <div className="tp-identity-tiers">
              <TierBadge label="Composición" tier={result.compositionTier} confidence={result.compositionConfidence} />
              <TierBadge label="Grabación" tier={result.recordingTier} confidence={result.recordingConfidence} />
              {result.isCover && <Badge tone="accent">Versión (cover)</Badge>}
            </div>
          )}
          {result.compositionTitle && (
            <p data-testid="identity-composition">
              «{result.compositionTitle}»{result.compositionArtist ? ` — ${result.compositionArtist}` : ""}
            </p>
          )}
          {(result.recordingArtist || result.recordingAlbum) && (
            <p className="lib-faint" data-testid="identity-recording">
              Grabación: {[result.recordingArtist, result.recordingAlbum].filter(Boolean).join(" · ")}
            </p>
          )}
          {result.musicbrainzRecordingId && <p className="tp-path">MusicBrainz {result.musicbrainzRecordingId}</p>}
          <p role="status" data-testid="identity-message">
            {result.message}
          </p>
          {SOURCE_LABELS[result.source] && <p className="lib-faint">{SOURCE_LABELS[result.source]}</p>}
        </div>
      )}
      <div className="tp-actions">
        <Button
          icon="search"
          busy={busy === "No se pudo identificar la pista"}
          disabled={result === undefined || busy !== null}
          onClick={() => identify(result !== null && result !== undefined)}
        >
          {result ? "Volver a identificar" : "Identificar"}
        </Button>
        {identified && (
          <Button icon="x" variant="ghost" disabled={busy !== null} onClick={markIncorrect}>
            Marcar como incorrecta
          </Button>
        )}
      </div>
    </section>
  );
}
