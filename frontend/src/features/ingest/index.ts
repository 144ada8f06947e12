// What other features use of this one: they import it from here, never from its files.
export { StageBar } from "./AddLinkView";
export { IngestSettings } from "./IngestSettings";
export type { IngestJob, IngestQueueState, UserNotice } from "./api";
export { STATUS_LABELS, isFinalStage, liveIngest, useLiveIngest } from "./live";
export { orderJobs, retryText } from "./model";
