import type { AppRoute } from "../../../shared/extensions";
import { Icon } from "../../../shared/ui";
import { SoundSettingsPage } from "./SoundSettingsView";

/** The sound settings page, for the player's extension to list among its routes. */
export const soundSettingsRoute: AppRoute = {
  id: "sonido",
  label: "Sonido",
  icon: <Icon name="sliders" />,
  group: "sistema",
  order: 90,
  component: SoundSettingsPage,
};
