export { Badge, Button, Card, Field, IconButton, Segmented, Select, Spinner, Switch, TextInput } from "./controls";
export type { ButtonProps } from "./controls";
export { Dialog } from "./Dialog";
export type { DialogProps } from "./Dialog";
export { Icon } from "./icons";
export type { IconName } from "./icons";
export { FlaggedTable } from "./FlaggedTable";
export { EmptyState, ErrorState, LoadingState } from "./states";
