// What other features use of this one: they import it from here, never from its files.
export { PinDialog } from "./PinDialog";
export { PinField } from "./PinField";
export { SendToProfile } from "./ProfilesPanel";
export { MAX_PICTURE_BYTES, assetUrl, coverCrop, mediaUrl } from "./images";
