// What other features use of this one: they import it from here, never from its files.
export { ListPlayButtons } from "./ListPlayButtons";
export { formatTime, useOptionalPlayer, usePlayer } from "./PlayerProvider";
export type { ListContext } from "./PlayerProvider";
export { CLI_COMMAND_EVENT, playerCommandRequest } from "./api";
export type { CliCommand } from "./api";
export { positionAt } from "./controller";
export type { PlayerController, PlayerSnapshot } from "./controller";
