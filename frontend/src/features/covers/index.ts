// What other features use of this one: they import it from here, never from its files.
export { Cover } from "./Cover";
export { CoverArt, decodePixels, referenceOf } from "./CoverArt";
export { CoverEditor } from "./CoverEditor";
export { coverFileUrl, resolveCover, thumbs, trackCoverReference, trackHasCover, useCoverEpoch } from "./coverStore";
