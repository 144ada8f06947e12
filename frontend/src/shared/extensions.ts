import type { ComponentType, ReactNode } from "react";

/** Where a route's entry sits in the sidebar. */
export type NavGroup = "principal" | "biblioteca" | "cuenta" | "sistema";

export interface AppRoute {
  /** Stable id: used by navigation, by the stored home page and in data-testid="nav-<id>". */
  id: string;
  /** Spanish label shown in the sidebar and as the page title. */
  label: string;
  icon: ReactNode;
  group: NavGroup;
  /** Position inside its group (lower first). */
  order: number;
  component: ComponentType;
  /** Hidden routes are reachable through navigate() but get no sidebar entry. */
  hidden?: boolean;
}

export interface IdentityGateProps {
  /** The application frame; render it once a profile is active (or none is needed). */
  children: ReactNode;
}

/** What a feature folder contributes to the frame (default export of src/features/<name>/extension.tsx). */
export interface AppExtension {
  /** Decides what shows before a profile is active. At most one feature provides it. */
  identityGate?: ComponentType<IdentityGateProps>;
  routes?: AppRoute[];
  /** Small controls shown at the right of the header (e.g. the active profile). */
  headerItems?: ComponentType[];
  /** Wraps the whole frame (header, pages, footer): state that outlives a page, such as the player. */
  frameWrapper?: ComponentType<{ children: ReactNode }>;
  /** Shown at the foot of every page (e.g. the player bar). */
  footerItems?: ComponentType[];
}
