// The sentinel's process-wide state: its data folder, the health record and its file, the status view,
// the watch roots, and the once-per-process start of the boot thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/file_kind.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/workers/workers.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

Guarded<SentinelHealthSnapshot>& status_store() {
  static Guarded<SentinelHealthSnapshot> store;
  return store;
}

Guarded<std::optional<fs::path>>& context_store() {
  static Guarded<std::optional<fs::path>> store;
  return store;
}

// The set and its version sit under one lock, so a reader gets a version that belongs to the roots
// it sees.
struct WatchRoots {
  std::vector<fs::path> roots;
  std::uint64_t version = 0; // moves with every change of the set
};

Guarded<WatchRoots>& roots_store() {
  static Guarded<WatchRoots> store;
  return store;
}

// The version of the set the watcher follows now; the setters wait on it.
struct FollowedRoots {
  std::mutex mutex;
  std::condition_variable changed;
  // Only ever rises; note_watch_roots_followed ignores an older number.
  std::uint64_t version = 0;
};

FollowedRoots& followed_roots() {
  static FollowedRoots followed;
  return followed;
}

Guarded<SentinelBoot>& boot_store() {
  static Guarded<SentinelBoot> store;
  return store;
}

// Claimed by the first ensure_sentinel_started and given back only when its thread is refused.
// g_boot_done is set when the boot thread's work ends, by return or by exception.
std::atomic<bool> g_started{false};
std::atomic<bool> g_boot_done{false};

// Compares paths as written, so callers normalise a folder before asking.
bool holds(const std::vector<fs::path>& roots, const fs::path& folder) {
  return std::ranges::any_of(roots, [&](const fs::path& p) { return p == folder; });
}

} // namespace

std::string sentinel_health_text(const SentinelHealthSnapshot& snapshot) { return json::to_text(snapshot, json::Style::Pretty); }

Result<SentinelHealthSnapshot> parse_sentinel_health(std::string_view text) {
  return json::from_text<SentinelHealthSnapshot>(text);
}

// Memory comes first, then the file. Before set_sentinel_context has run there is no folder to
// write to and only memory changes. The guard ends with its if statement, which matters because
// read_sentinel_status takes the same lock below.
void store_sentinel_health(SentinelHealthSnapshot snapshot) {
  if (auto l = status_store().lock()) **l = std::move(snapshot);
  const auto dir = get_sentinel_context();
  if (!dir) return;
  // Written from a fresh copy, so a change another thread made meanwhile is what lands on disk.
  (void)write_json_atomic(*dir / kSentinelHealthFile, sentinel_health_text(read_sentinel_status()));
}

SentinelHealthSnapshot read_sentinel_status() {
  auto l = status_store().lock();
  if (!l) return {};
  return **l;
}

// Call set_sentinel_context first, since the restored record goes through store_sentinel_health,
// which writes to the context's folder. A file that is absent or does not parse leaves the record
// in memory as it was.
bool restore_sentinel_health(const fs::path& data_dir) {
  auto bytes = read_file_with_retry(data_dir / kSentinelHealthFile);
  if (!bytes) return false;
  auto parsed = parse_sentinel_health(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return false;
  store_sentinel_health(std::move(*parsed));
  return true;
}

// Changes memory only; the file gets the new count with the next store_sentinel_health. The count
// stops at its maximum instead of wrapping to 0.
void record_sentinel_remap() {
  auto l = status_store().lock();
  if (!l) return;
  auto& s = **l;
  if (s.remapped_files < std::numeric_limits<std::uint32_t>::max()) ++s.remapped_files;
  s.shield_level = shield_level_text(1);
  s.last_idle_check_ms = unix_now_ms();
}

// An unchanged count returns early and spares a file write. With 3 files missing, "green" or an
// empty level becomes "yellow" and "red" stays "red".
void record_sentinel_missing_files(std::uint32_t missing_files) {
  SentinelHealthSnapshot s = read_sentinel_status();
  if (s.missing_files == missing_files) return;
  s.missing_files = missing_files;
  // Missing files are a warning; what the last pass judged worse stays as it judged it.
  if (missing_files > 0 && (s.shield_level.empty() || s.shield_level == shield_level_text(0)))
    s.shield_level = std::string(shield_level_text(1));
  store_sentinel_health(std::move(s));
}

// The worst finding wins: a critical message gives 2 even with no file missing, while 0 missing
// and 2 remapped files with good integrity give 1.
int sentinel_shield_level(bool integrity_ok, std::uint32_t missing_files, std::uint32_t remapped_files,
                          const std::optional<std::string>& critical_message) {
  if (critical_message || !integrity_ok) return 2;
  if (missing_files > 0 || remapped_files > 0) return 1;
  return 0;
}

// A number outside the known levels reads as the worst one.
std::string_view shield_level_text(int level) {
  switch (level) {
  case 0: return "green";
  case 1: return "yellow";
  default: return "red";
  }
}

std::uint64_t unix_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned type would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SentinelStatus build_sentinel_status() {
  SentinelStatus out;
  out.watcher_active = sentinel_watcher_active().load();
  // One snapshot serves both lists, so each missing root is also among the watched ones even if
  // the set changes meanwhile.
  const auto roots = watch_roots_snapshot();
  for (const auto& root : roots) out.watch_roots.push_back(utf8_lossy(root.native()));
  for (const auto& root : missing_watch_roots(roots)) out.missing_watch_roots.push_back(utf8_lossy(root.native()));
  const auto s = read_sentinel_status();
  out.repairs_logged = s.last_repair_action.has_value();
  out.shield_level = s.shield_level;
  out.missing_files = s.missing_files;
  out.remapped_files = s.remapped_files;
  out.cache_flushed = s.cache_flushed;
  out.integrity_ok = s.integrity_ok;
  out.critical_message = s.critical_message;
  out.last_idle_check_ms = s.last_idle_check_ms;
  out.pending_duplicates = s.pending_duplicates;
  out.resolved_duplicates = s.resolved_duplicates;
  out.pending_semantic_tags = s.pending_semantic_tags;
  return out;
}

void set_sentinel_context(fs::path data_dir) {
  if (auto l = context_store().lock()) **l = std::move(data_dir);
}

std::optional<fs::path> get_sentinel_context() {
  auto l = context_store().lock();
  if (!l) return std::nullopt;
  return **l;
}

// Works on the text alone, without reading the disk or resolving links: "/m/a/../b/" becomes
// "/m/b/" and then "/m/b".
fs::path normal_folder_path(const fs::path& folder) {
  fs::path out = folder.lexically_normal();
  // "a/b/" names the folder "a/b"; the root "/" stays as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

std::vector<fs::path> watch_roots_snapshot() { return watch_roots_state().roots; }

WatchRootsState watch_roots_state() {
  auto l = roots_store().lock();
  if (!l) return {};
  return {.roots = (*l)->roots, .version = (*l)->version};
}

void set_sentinel_watch_root(const std::optional<fs::path>& folder) {
  set_sentinel_watch_roots(folder ? std::vector<fs::path>{*folder} : std::vector<fs::path>{});
}

// Folders that are not there now are dropped, unlike the kept folders in set_library_watch_roots.
// Real versions start at 1, so 0 means the lock was not had and nothing changed.
std::uint64_t set_sentinel_watch_roots(const std::vector<fs::path>& folders) {
  std::vector<fs::path> next;
  for (const auto& given : folders) {
    if (!is_directory_no_follow(given)) continue;
    fs::path f = normal_folder_path(given);
    if (!holds(next, f)) next.push_back(std::move(f));
  }
  auto l = roots_store().lock();
  if (!l) return 0;
  (*l)->roots = std::move(next);
  return ++(*l)->version;
}

// A missing music folder is left out, but a given folder stays even when absent, so that
// missing_watch_roots can report it. With music "/m", given "/m" and "/x", and a current set of
// "/x" and "/y", keep_others yields "/m", "/x", "/y".
std::uint64_t set_library_watch_roots(const LibraryRoots& given, const LibraryRootsOptions& options) {
  std::vector<fs::path> next;
  if (given.music && is_directory_no_follow(*given.music)) next.push_back(normal_folder_path(*given.music));
  for (const auto& folder : given.given) {
    fs::path f = normal_folder_path(folder);
    if (!f.empty() && !holds(next, f)) next.push_back(std::move(f));
  }
  auto l = roots_store().lock();
  if (!l) return 0;
  // Merged under the same lock that replaces the set, so a root added by another thread just
  // before is not lost.
  if (options.keep_others)
    for (auto& r : (*l)->roots)
      if (!holds(next, r)) next.push_back(std::move(r));
  (*l)->roots = std::move(next);
  return ++(*l)->version;
}

std::vector<fs::path> missing_watch_roots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& r : roots)
    if (!is_directory_no_follow(r)) out.push_back(r);
  return out;
}

void note_watch_roots_followed(std::uint64_t version) {
  auto& f = followed_roots();
  {
    std::lock_guard lock(f.mutex);
    if (version <= f.version) return;
    f.version = version;
  }
  f.changed.notify_all();
}

void wake_watch_roots_waiters() {
  // The flags behind the waiters' test change without this mutex. Passing through it once means a
  // waiter that has just tested them is already asleep when the notice comes; otherwise it could
  // miss it and sleep out its whole limit.
  auto& f = followed_roots();
  { std::lock_guard lock(f.mutex); }
  f.changed.notify_all();
}

// True when the watcher follows this version or a later one: waiting for 5 succeeds at 6. False
// comes at the limit, or earlier when no watcher runs and none is on its way.
bool wait_watch_roots_followed(std::uint64_t version, std::chrono::milliseconds limit) {
  auto& f = followed_roots();
  std::unique_lock lock(f.mutex);
  // Without a running watcher only a boot under way may still start one.
  const auto hopeless = [] { return !sentinel_watcher_active().load() && (!g_started.load() || g_boot_done.load()); };
  f.changed.wait_for(lock, limit, [&] { return f.version >= version || hopeless(); });
  return f.version >= version;
}

// Changing the flag wakes nobody by itself; wake_watch_roots_waiters makes the waiters look again.
std::atomic<bool>& sentinel_watcher_active() {
  static std::atomic<bool> active{false};
  return active;
}

// Has to come before ensure_sentinel_started, which copies the boot once and falls back to
// run_sentinel_watch_boot when none is set.
void set_sentinel_boot(SentinelBoot boot) {
  if (auto l = boot_store().lock()) **l = std::move(boot);
}

void run_sentinel_watch_boot(const std::shared_ptr<Application>& app) {
  auto state = app->try_state();
  if (!state) return;
  // The context goes before the restore, which writes through it, and the watcher starts last so
  // that its counts build on the restored record.
  set_sentinel_context(state->data_dir);
  restore_sentinel_health(state->data_dir);
  start_sentinel_watcher(app);
}

bool sentinel_started() { return g_started.load(); }

void ensure_sentinel_started(const std::shared_ptr<Application>& app) {
  // The exchange lets one caller through, even when several arrive together.
  if (g_started.exchange(true)) return;
  SentinelBoot boot;
  if (auto l = boot_store().lock()) boot = **l;
  if (!boot) boot = run_sentinel_watch_boot;
  // spawn_worker_thread has logged a refusal under "thread_spawn" already.
  auto thread = spawn_worker_thread("vornix-sentinel-boot", [app, boot = std::move(boot)](std::stop_token) {
    struct Done {
      ~Done() {
        // Set before the wake, or the waiters would test the old value and sleep on.
        g_boot_done.store(true);
        wake_watch_roots_waiters();
      }
    } done; // a boot that throws has ended too
    boot(app);
  });
  if (!thread) {
    // Giving the claim back lets a later call try again, and the waiters woken next see that no
    // boot is under way.
    g_started.store(false);
    wake_watch_roots_waiters();
    return;
  }
  // Kept: the exit stops and waits for it before anything it reads goes.
  app->keep_thread(std::move(*thread));
}

} // namespace vornix
