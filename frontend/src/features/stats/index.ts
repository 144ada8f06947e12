// What other features use of this one: they import it from here, never from its files.
export type { ArtistWiki, DnaSlice, EvolutionMonth, Lang, Obsession, StatTrack, StatsAnswer, StatsRequest, TimeMachineYear } from "./model";
