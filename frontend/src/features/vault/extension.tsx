// Vornix Vault in the frame: the padlock in the header and the vault's page under "cuenta".
import type { AppExtension } from "../../shared/extensions";
import { lazyPage } from "../../shared/lazyPage";
import { Icon } from "../../shared/ui";
import { VaultPadlock } from "./VaultPadlock";

export const VAULT_ROUTE = "vault";

const extension: AppExtension = {
  routes: [
    { id: VAULT_ROUTE, label: "Vornix Vault", icon: <Icon name="lock" size={18} />, group: "cuenta", order: 20, component: lazyPage(() => import("./VaultPage").then((m) => m.VaultPage)) },
  ],
  headerItems: [VaultPadlock],
};

export default extension;
