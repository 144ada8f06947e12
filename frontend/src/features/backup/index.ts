// What other features use of this one: they import it from here, never from its files.
export { SHARE_REQUEST_EVENT } from "./api";
export type { ShareRequest } from "./api";
