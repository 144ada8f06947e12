// Vornix Vault in the frame: the padlock in the header and the vault's page under "cuenta".
import type { AppExtension } from "../../shared/extensions";
import { Icon } from "../../shared/ui";
import { VaultPadlock } from "./VaultPadlock";
import { VAULT_ROUTE, VaultPage } from "./VaultPage";

const extension: AppExtension = {
  routes: [
    { id: VAULT_ROUTE, label: "Vornix Vault", icon: <Icon name="lock" size={18} />, group: "cuenta", order: 20, component: VaultPage },
  ],
  headerItems: [VaultPadlock],
};

export default extension;
