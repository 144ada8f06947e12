// Every feature's styles come with the start, in the order they always had (before the theme, which comes
// last), also those of pages whose code arrives later: classes are shared across features, so a page that
// arrives later never changes the look of what is already on screen.
import "../../features/appearance/appearance.css";
import "../../features/backup/backup.css";
import "../../features/quality/quality.css";
import "../../features/player/sound/sound.css";
import "../../features/crates/crates.css";
import "../../features/ingest/ingest.css";
import "../../features/health/health.css";
import "../../features/identity/identity.css";
import "../../features/insights/insights.css";
import "../../features/duplicates/duplicates.css";
import "../../features/intel/intel.css";
import "../../features/covers/covers.css";
import "../../features/identify/identify.css";
import "../../features/library/library.css";
import "../../features/lyrics/lyrics.css";
import "../../features/party/party.css";
import "../../features/performance/performance.css";
import "../../features/player/player.css";
import "../../features/profiles/profiles.css";
import "../../features/search/search.css";
import "../../features/stats/stats.css";
import "../../features/vault/vault.css";
import "../../features/watch/watch.css";
