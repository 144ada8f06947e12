// Tracks flagged for the sound of their file, each with the reason.
import { Badge } from "./controls";
import type { FlaggedTrack } from "../tracks";

export function FlaggedTable({ tracks, label, testId }: { tracks: FlaggedTrack[]; label: string; testId?: string }) {
  return (
    <table className="lib-table" aria-label={label} data-testid={testId}>
      <tbody>
        {tracks.map((t) => (
          <tr key={t.id} data-track-id={t.id}>
            <td>{t.title}</td>
            <td>{t.artist}</td>
            <td>{t.format?.toUpperCase() ?? "—"}</td>
            <td>
              <Badge tone="warning">{t.reason}</Badge>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
