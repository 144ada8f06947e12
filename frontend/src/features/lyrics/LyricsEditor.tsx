// Lyrics typed by the user, plain or LRC: text with line stamps is saved as timed lyrics (the back-end
// decides whether the timing is trustworthy), plain text gets estimated timing.
import { useId, useState } from "react";
import { Button, Card } from "../../shared/ui";
import type { TrackLyrics } from "./api";
import { splitEditedLyrics } from "./model";

export function LyricsEditor({ lyrics, onSave, onCancel }: { lyrics: TrackLyrics | null; onSave(plain: string, synced: string | null): Promise<void>; onCancel(): void }) {
  const [text, setText] = useState(() => lyrics?.synced_lyrics ?? lyrics?.plain_lyrics ?? "");
  const [saving, setSaving] = useState(false);
  const id = useId();
  const parts = splitEditedLyrics(text);
  return (
    <Card title="Editar letra">
      <label htmlFor={id} className="ly-editor-label">
        Texto sin marcas o en formato LRC ([mm:ss.cc] al inicio de cada línea)
      </label>
      <textarea id={id} className="ly-editor" rows={16} value={text} onChange={(e) => setText(e.target.value)} data-testid="lyrics-editor" />
      <div className="ly-editor-actions">
        <Button onClick={onCancel}>Cancelar</Button>
        <Button
          variant="primary"
          busy={saving}
          disabled={parts.plain.trim() === ""}
          onClick={async () => {
            setSaving(true);
            try {
              await onSave(parts.plain, parts.synced);
            } finally {
              setSaving(false);
            }
          }}
        >
          Guardar
        </Button>
      </div>
    </Card>
  );
}
