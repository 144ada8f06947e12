// A track's cover (its folder's picture, through vornix://track/{id}/cover), or a plain tile without one.
import { CoverArt } from "./CoverArt";

export function Cover({
  trackId,
  coverPath,
  label,
  size = 120,
  testId,
}: {
  trackId: string | null;
  /** The row's cover path: without one (and none given in this run) the tile stays plain. */
  coverPath: string | null | undefined;
  label: string;
  size?: number;
  testId?: string;
}) {
  return <CoverArt source={{ kind: "track", trackId, coverPath }} label={label} size={size} testId={testId} />;
}
