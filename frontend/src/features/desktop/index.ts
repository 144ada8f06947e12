// What other features use of the desktop integration.
export { FILES_OPENED_EVENT, type OpenedBatch } from "./api";
