// The listening statistics command the statistics view reads.
import type { ListenStats } from "./model";

declare module "../../shell/commands" {
  interface Commands {
    get_listen_stats: { args: NoArgs; result: ListenStats };
  }
}
