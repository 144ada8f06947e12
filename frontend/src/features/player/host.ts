// What every part of the player sees of it: the snapshot with its playback generation, and the other parts.
import type { EngineAdapter } from "./engine";
import type { ListenRecords } from "./listens";
import type { PageElements } from "./pageElements";
import type { QueuePlanner } from "./planner";
import type { PlayerReports } from "./reports";
import type { PlayerSnapshot } from "./snapshot";

export interface PlayerPartsHost {
  now(): number;
  snapshot(): PlayerSnapshot;
  set(patch: Partial<PlayerSnapshot>): void;
  /** The playback generation, and a new one (every play, pause, seek or stop makes one). */
  gen(): number;
  nextGen(): number;
  engine: EngineAdapter;
  page: PageElements;
  planner: QueuePlanner;
  listens: ListenRecords;
  reports: PlayerReports;
}
