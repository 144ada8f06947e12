// The file watcher: inotify with our own recursive watches, the debounce loop and the batch.

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/import_commands.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/sentinel/file_ops.hpp"
#include "vornix/sentinel/library_roots.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/sentinel/watcher.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/workers/workers.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool is_under(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty()); // "a/b/" holds "a/b/c"
}

// `p` (at or below `from`) as it is named below `to`: never "to/." for `from` itself.
fs::path rebase(const fs::path& p, const fs::path& from, const fs::path& to) {
  const fs::path rel = p.lexically_relative(from);
  return rel.empty() || rel == "." ? to : (to / rel).lexically_normal();
}

class InotifyNotifier final : public FileNotifier {
public:
  InotifyNotifier(UniqueFd fd, std::size_t read_bytes)
      : fd_(std::move(fd)),
        buf_((std::max(read_bytes, sizeof(inotify_event)) + sizeof(inotify_event) - 1) / sizeof(inotify_event)) {}

  // A root that is not a folder now stays in the list, lost: it is watched as soon as it is one again.
  Status watch(const fs::path& given) override {
    const fs::path root = normal_folder_path(given);
    auto it = std::ranges::find(roots_, root, &Root::path);
    if (it == roots_.end()) it = roots_.insert(roots_.end(), Root{.path = root, .lost = false});
    if (!is_directory_no_follow(root)) {
      it->lost = true;
      return fail(fmt::format("not a folder: {}", utf8_lossy(root.native())));
    }
    it->lost = false;
    add_tree(root, /*report=*/false);
    return {};
  }

  // The folders below another root still watched keep their watches.
  void unwatch(const fs::path& given) override {
    const fs::path root = normal_folder_path(given);
    std::erase_if(roots_, [&](const Root& r) { return r.path == root; });
    drop_tree(root);
  }

  NotifierEvent next(std::chrono::milliseconds wait) override {
    if (ready_.empty()) revive_lost_roots();
    if (ready_.empty()) read_events(wait);
    if (ready_.empty()) return {};
    NotifierEvent e = std::move(ready_.front());
    ready_.pop_front();
    return e;
  }

private:
  struct Root {
    fs::path path;
    bool lost = false; // gone, moved away or not a folder: looked for again on every wait
  };

  void push(ChangeKind kind, fs::path p, std::uint64_t cookie = 0) {
    ready_.push_back(
        {.type = NotifierEvent::Type::change, .change = {.kind = kind, .paths = {std::move(p)}, .move_cookie = cookie}});
  }

  bool kept_by_a_root(const fs::path& dir) const {
    return std::ranges::any_of(roots_, [&](const Root& r) { return !r.lost && is_under(dir, r.path); });
  }

  void drop_tree(const fs::path& top) {
    std::erase_if(dirs_, [&](const auto& entry) {
      if (!is_under(entry.second, top) || kept_by_a_root(entry.second)) return false;
      ::inotify_rm_watch(fd_.get(), entry.first);
      return true;
    });
  }

  void add_dir(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kWatchMask);
    if (wd >= 0) dirs_[wd] = dir;
  }

  // Watches the folder and those below it; with `report`, the files already inside count as created
  // (they may have been written before the watch was in place).
  void add_tree(const fs::path& top, bool report) {
    add_dir(top);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      const auto type = it->symlink_status(ec).type();
      if (type == fs::file_type::directory) add_dir(it->path());
      else if (report && type == fs::file_type::regular) push(ChangeKind::create, it->path());
    }
  }

  // A root that came back is watched again, and what it holds now counts as created.
  void revive_lost_roots() {
    for (auto& r : roots_) {
      if (!r.lost || !is_directory_no_follow(r.path)) continue;
      r.lost = false;
      add_tree(r.path, /*report=*/true);
    }
  }

  // The root's own folder went away (deleted, moved off, unmounted): its watches go with it.
  void lose_root(const fs::path& dir) {
    auto it = std::ranges::find(roots_, dir, &Root::path);
    if (it == roots_.end() || it->lost) return;
    it->lost = true;
    drop_tree(dir);
  }

  // A folder moved inside the tree keeps its watches; their paths follow, and each file below is
  // reported under both names so the library can follow the move.
  void moved_dir(const fs::path& from, const fs::path& to) {
    for (auto& [wd, path] : dirs_) {
      if (is_under(path, from)) path = rebase(path, from, to);
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(to, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
      // Both names of the same file: a cookie of their own, which no kernel cookie (32 bits) equals.
      const std::uint64_t cookie = ++own_cookies_;
      push(ChangeKind::remove, rebase(it->path(), to, from), cookie);
      push(ChangeKind::create, it->path(), cookie);
    }
  }

  void moved_out(const fs::path& dir) {
    drop_tree(dir);
    push(ChangeKind::remove, dir);
  }

  // A folder's old name whose new one has not come yet: the rest of its rename is in a later read.
  struct HeldMove {
    fs::path from;
    int reads = 0;
  };

  void let_held_moves_go(bool quiet) {
    for (auto it = held_moves_.begin(); it != held_moves_.end();) {
      if (!quiet && ++it->second.reads <= kHeldMoveReads) {
        ++it;
        continue;
      }
      moved_out(it->second.from);
      it = held_moves_.erase(it);
    }
  }

  void read_events(std::chrono::milliseconds wait) {
    pollfd pfd{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // With an old name held, a wait that finds nothing means its new name is not coming: moved away.
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) {
      let_held_moves_go(/*quiet=*/true);
      return;
    }
    ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size() * sizeof(inotify_event));
    if (n < 0 && errno == EINVAL) {
      // The next event's name does not fit: room for the longest one.
      buf_.resize(std::max(buf_.size() * 2, (sizeof(inotify_event) + NAME_MAX + 1) / sizeof(inotify_event) + 1));
      n = ::read(fd_.get(), buf_.data(), buf_.size() * sizeof(inotify_event));
    }
    if (n <= 0) return;
    const char* buf = reinterpret_cast<const char*>(buf_.data());
    let_held_moves_go(/*quiet=*/false);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        ready_.push_back({.type = NotifierEvent::Type::error, .error = "event queue overflow"});
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Only a root's own end matters here: a folder below one is followed through its parent.
        if (dir != dirs_.end()) {
          const fs::path gone = dir->second;
          if (ev->mask & IN_IGNORED) dirs_.erase(dir);
          lose_root(gone);
        }
        continue;
      }
      if (dir == dirs_.end() || ev->len == 0) continue;
      const fs::path p = dir->second / ev->name;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & IN_CREATE) add_tree(p, true);
        else if (ev->mask & IN_MOVED_FROM) held_moves_[ev->cookie] = HeldMove{.from = p};
        else if (ev->mask & IN_MOVED_TO) {
          if (auto from = held_moves_.find(ev->cookie); from != held_moves_.end()) {
            moved_dir(from->second.from, p);
            held_moves_.erase(from);
          } else {
            add_tree(p, true);
          }
        } else if (ev->mask & IN_DELETE) push(ChangeKind::remove, p);
        continue;
      }
      if (ev->mask & IN_MOVED_TO) push(ChangeKind::create, p, ev->cookie);
      else if (ev->mask & IN_MOVED_FROM) push(ChangeKind::remove, p, ev->cookie);
      else if (ev->mask & IN_CREATE) push(ChangeKind::create, p);
      else if (ev->mask & IN_CLOSE_WRITE) push(ChangeKind::modify, p);
      else if (ev->mask & IN_DELETE) push(ChangeKind::remove, p);
    }
  }

  UniqueFd fd_;
  std::vector<Root> roots_;
  std::unordered_map<int, fs::path> dirs_; // watch → folder
  std::deque<NotifierEvent> ready_;
  std::vector<inotify_event> buf_;               // aligned for the events read into it
  std::map<std::uint32_t, HeldMove> held_moves_; // kernel cookie → a folder's old name
  std::uint64_t own_cookies_ = std::uint64_t{1} << 32;
};

bool same_roots(const std::vector<fs::path>& a, const std::vector<fs::path>& b) { return a == b; }

// A root inside another is not a second root: the outer one's watches hold it.
std::vector<fs::path> outermost(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& r : roots) {
    const bool inside = std::ranges::any_of(roots, [&](const fs::path& other) { return other != r && is_under(r, other); });
    if (!inside && std::ranges::find(out, r) == out.end()) out.push_back(r);
  }
  return out;
}

// As the library stores it: the exact bytes.
std::string text_of(const fs::path& p) { return p.native(); }

// The watch root a new file lies under (the deepest), else the music root.
std::optional<fs::path> import_root(const fs::path& file, const std::vector<fs::path>& roots, const fs::path& music) {
  std::optional<fs::path> best;
  for (const auto& r : roots)
    if (is_under(file, r) && (!best || std::distance(r.begin(), r.end()) > std::distance(best->begin(), best->end()))) best = r;
  if (best) return best;
  if (!music.empty()) return music;
  return std::nullopt;
}

} // namespace

Result<std::unique_ptr<FileNotifier>> make_inotify_notifier(const InotifyOptions& options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(std::string("inotify: ") + std::strerror(errno));
  return std::unique_ptr<FileNotifier>(std::make_unique<InotifyNotifier>(UniqueFd(fd), options.read_bytes));
}

void run_watch_loop(FileNotifier& notifier, const WatchLoopOptions& o) {
  const Clock& clock = o.clock ? *o.clock : system_clock();
  auto stop = o.stop ? o.stop : [] { return is_shutting_down(); };
  auto roots = o.roots ? o.roots : [] { return watch_roots_snapshot(); };
  std::vector<fs::path> watched;
  std::vector<FileChange> pending;
  auto last = clock.steady();
  while (!stop()) {
    if (auto now = outermost(roots()); !same_roots(now, watched)) {
      // Roots kept from one set to the next stay watched throughout: nothing made in them is missed.
      for (const auto& r : watched)
        if (std::ranges::find(now, r) == now.end()) notifier.unwatch(r);
      for (const auto& r : now)
        if (std::ranges::find(watched, r) == watched.end()) (void)notifier.watch(r);
      watched = std::move(now);
    }
    if (o.roots_followed) o.roots_followed();
    auto ev = notifier.next(kWatchWait);
    switch (ev.type) {
    case NotifierEvent::Type::change:
      pending.push_back(std::move(ev.change));
      last = clock.steady();
      break;
    case NotifierEvent::Type::error: std::fputs(fmt::format("[sentinel] {}\n", ev.error).c_str(), stderr); break;
    case NotifierEvent::Type::timeout: break;
    case NotifierEvent::Type::closed: return;
    }
    if (!pending.empty() && clock.steady() - last >= kWatchQuiet) {
      if (o.process) o.process(pending);
      pending.clear();
    }
  }
}

namespace {

// The files of the batch the library may take in (new ones, and ones it holds flagged damaged),
// probed without the library lock: a probe can take seconds. Paths as the batch names them.
std::unordered_map<std::string, ProbeReport> probe_batch_files(AppState& state, const std::vector<FileChange>& batch) {
  std::vector<fs::path> candidates;
  std::unordered_set<std::string> seen;
  for (const auto& change : batch) {
    if (change.kind == ChangeKind::remove || change.kind == ChangeKind::access) continue;
    for (const auto& p : change.paths)
      if (is_regular_file_no_follow(p) && has_library_audio_extension(p) && !is_track_work_path(p) &&
          seen.insert(p.native()).second)
        candidates.push_back(p);
  }
  std::unordered_map<std::string, ProbeReport> out;
  if (candidates.empty()) return out;
  if (auto db = lock_db(state.db)) {
    std::erase_if(candidates, [&](const fs::path& p) {
      auto held = get_track_by_file_path(**db, p.native());
      if (!held) return true;
      if (!*held || (*held)->audio_corrupt.value_or(false)) return false;
      // A file changed since the library last read it is read again.
      auto facts = track_file_stats(**db, (*held)->id);
      return !facts || !*facts || !file_changed_since(**facts, read_file_stamp(p));
    });
  } else {
    return out;
  }
  std::vector<ProbeReport> reports = probe_audio_files_many(candidates, {});
  for (std::size_t i = 0; i < candidates.size() && i < reports.size(); ++i)
    out.emplace(candidates[i].native(), std::move(reports[i]));
  return out;
}

// The covers the new files with sound carry, stored as the folder import stores them (without the lock).
std::unordered_map<std::string, fs::path> embedded_covers_of(AppState& state,
                                                             const std::unordered_map<std::string, ProbeReport>& probes) {
  std::unordered_map<std::string, fs::path> out;
  for (const auto& [path, probe] : probes)
    if (probe.verdict == ProbeVerdict::Audio)
      if (auto cover = store_embedded_cover(state, fs::path(path))) out.emplace(path, std::move(*cover));
  return out;
}

struct Seen {
  fs::path path;
  std::uint64_t cookie;
};

// Whether the vanished file and the new one are a pair only by their shared name (no rename joins them).
bool name_partners(const Seen& removed, const Seen& present) {
  return removed.path != present.path && removed.path.filename() == present.path.filename();
}

// The sound of the new files that only it can tell from a vanished track of their name (their size or
// duration is not the track's, or its size was never kept), in the kind of the track's fingerprint.
// Taken without the library lock: a fingerprint takes seconds.
std::unordered_map<std::string, std::string> prints_for_moves(AppState& state, const std::vector<Seen>& removed,
                                                              const std::vector<Seen>& present,
                                                              const std::unordered_map<std::string, ProbeReport>& probes) {
  std::unordered_map<std::string, std::string> wanted; // new file → the stored print it is compared with
  if (auto db = lock_db(state.db)) {
    for (const auto& r : removed) {
      // The other half of its rename needs no proof.
      if (r.cookie != 0 && std::ranges::any_of(present, [&](const Seen& c) { return c.cookie == r.cookie; })) continue;
      auto held = get_track_by_file_path(**db, text_of(r.path));
      if (!held || !*held || !(*held)->acoustic_fingerprint || (*held)->acoustic_fingerprint->empty()) continue;
      const Track& track = **held;
      FileIdentity stored{.duration_secs = track.duration_secs};
      if (auto facts = track_file_stats(**db, track.id); facts && *facts && (*facts)->file_size.value_or(0) > 0)
        stored.size = (*facts)->file_size;
      for (const auto& c : present) {
        if (!name_partners(r, c) || wanted.contains(text_of(c.path))) continue;
        FileIdentity found{.size = read_file_stamp(c.path).size};
        if (auto probe = probes.find(c.path.native()); probe != probes.end() && probe->second.verdict == ProbeVerdict::Audio)
          found.duration_secs = probe->second.tags.duration_secs.value_or(0);
        if (judge_same_file(stored, found, true) == SameFileVerdict::AskTheSound)
          wanted.emplace(text_of(c.path), *track.acoustic_fingerprint);
      }
    }
  }
  std::unordered_map<std::string, std::string> out;
  if (wanted.empty()) return out;
  const auto lookup = SidecarLookup::for_data_dir(state.data_dir);
  for (const auto& [file, stored] : wanted) {
    const fs::path path(file);
    std::optional<std::string> print = stored.starts_with(kChromaprintPrefix)
                                           ? fpcalc_fingerprint_text(lookup, path, kLibraryFingerprintLength)
                                           : fingerprint_audio_file(lookup, path,
                                                                    {.distinctive_only = true, .internal_only = true});
    if (print) out.emplace(file, std::move(*print));
  }
  return out;
}

// The files a batch left in place and the ones it took away, each with its rename cookie.
struct SortedChanges {
  std::vector<Seen> present, removed;
};

SortedChanges sort_changes(const std::vector<FileChange>& batch) {
  SortedChanges out;
  for (const auto& change : batch) {
    for (const auto& p : change.paths) {
      switch (change.kind) {
      case ChangeKind::access: break;
      case ChangeKind::create:
      case ChangeKind::modify: out.present.push_back({p, change.move_cookie}); break;
      case ChangeKind::remove: out.removed.push_back({p, change.move_cookie}); break;
      case ChangeKind::other: {
        std::error_code ec;
        const bool exists = fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
        (exists ? out.present : out.removed).push_back({p, change.move_cookie});
        break;
      }
      }
    }
  }
  return out;
}

// What the batch's files are, read without the library lock.
struct BatchFacts {
  std::unordered_map<std::string, ProbeReport> probes;
  std::unordered_map<std::string, fs::path> covers;
  std::unordered_map<std::string, std::string> prints;

  const ProbeReport* probe_of(const fs::path& p) const {
    const auto found = probes.find(p.native());
    return found == probes.end() ? nullptr : &found->second;
  }
  const fs::path* cover_of(const fs::path& p) const {
    const auto found = covers.find(p.native());
    return found == covers.end() ? nullptr : &found->second;
  }
  const std::string* print_of(const fs::path& p) const {
    const auto found = prints.find(text_of(p));
    return found == prints.end() ? nullptr : &found->second;
  }
};

// The new file the vanished track moved to, when one proves it: the other half of its rename first, a file
// of the same name only then, and only when it proves to be the same file. `used` gets the file taken.
std::optional<SentinelSyncEvent> remap_to_partner(Database& db, const Seen& r, const std::vector<Seen>& present,
                                                  const BatchFacts& facts, std::unordered_set<std::string>& used) {
  const std::string rt = text_of(r.path);
  for (const MoveProof proof : {MoveProof::Renamed, MoveProof::SameName}) {
    for (const auto& c : present) {
      const bool partner = proof == MoveProof::Renamed ? r.cookie != 0 && r.cookie == c.cookie
                                                       : r.path.filename() == c.path.filename();
      if (used.contains(text_of(c.path)) || !partner) continue;
      auto held = get_track_by_file_path(db, rt);
      if (!held || !*held) continue;
      if (auto e = remap_moved_track(db, r.path, c.path,
                                     {.proof = proof, .probe = facts.probe_of(c.path), .print = facts.print_of(c.path)})) {
        used.insert(text_of(c.path));
        return e;
      }
    }
  }
  return std::nullopt;
}

// Each vanished file joined to the new one it moved to, or marked missing. `used` gets the new files taken.
void settle_removed(Database& db, const SortedChanges& seen, const BatchFacts& facts, std::unordered_set<std::string>& used,
                    std::vector<SentinelSyncEvent>& events) {
  std::unordered_set<std::string> handled;
  for (const auto& r : seen.removed) {
    const std::string rt = text_of(r.path);
    if (handled.contains(rt)) continue;
    if (auto e = remap_to_partner(db, r, seen.present, facts, used)) {
      events.push_back(std::move(*e));
      handled.insert(rt);
      continue;
    }
    const auto stored = find_library_path_by_key(db, r.path);
    if (auto e = mark_track_missing(db, stored ? fs::path(*stored) : r.path)) {
      events.push_back(std::move(*e));
      handled.insert(rt);
    }
  }
}

// The new files that are no vanished track's new place, imported.
void import_present(Database& db, const SortedChanges& seen, const BatchFacts& facts, const std::unordered_set<std::string>& used,
                    const std::vector<fs::path>& roots, const fs::path& music, std::vector<SentinelSyncEvent>& events) {
  for (const auto& [p, cookie] : seen.present) {
    if (used.contains(text_of(p))) continue;
    if (auto e = import_watched_file(db, p, import_root(p, roots, music), facts.probe_of(p), facts.cover_of(p)))
      events.push_back(std::move(*e));
  }
}

// «Salud» counts what is missing now, not only what the last idle pass found.
std::optional<std::int64_t> missing_after(AppState& state, const std::vector<SentinelSyncEvent>& events) {
  if (!std::ranges::any_of(events, [](const SentinelSyncEvent& e) { return e.kind != "added" && e.kind != "updated"; }))
    return std::nullopt;
  if (auto db = lock_db(state.db))
    if (auto n = count_missing_tracks(**db)) return *n;
  return std::nullopt;
}

// The batch's changes made known: caches, playback, the page's events and the health count.
void publish_batch(Application& app, AppState& state, const std::vector<SentinelSyncEvent>& events) {
  // The library's pages are cached for seconds: the views must read the rows as they are now.
  if (!events.empty()) invalidate_library_caches();
  const std::optional<std::int64_t> missing_now = missing_after(state, events);

  // The vanished tracks are handed over together, before their sync events and before the queue is
  // pruned for the whole batch: the handling must still find every one of them in the saved state to
  // know which was playing or queued.
  std::vector<DeletedTrack> gone;
  for (const auto& e : events)
    if (e.kind == "missing" && e.track_id) gone.push_back({*e.track_id, e.path});
  handle_tracks_deleted(app, gone);
  EventSink& sink = app.events();
  emit_sentinel_sync_events(sink, events);
  if (missing_now) {
    const auto before = read_sentinel_status().missing_files;
    record_sentinel_missing_files(static_cast<std::uint32_t>(std::clamp<std::int64_t>(*missing_now, 0, UINT32_MAX)));
    if (read_sentinel_status().missing_files != before) (void)emit_sentinel_health(sink, build_sentinel_status());
  }
  std::uint32_t pruned = 0;
  if (auto db = lock_db(state.db)) pruned = remove_track_from_playback_state(**db).value_or(0);
  if (pruned > 0) {
    json::Value payload = json::Value::object();
    payload.set("pruned", static_cast<std::uint64_t>(pruned));
    (void)emit_app_event(sink, kPlaybackQueueInvalidatedEvent, payload);
  }
}

} // namespace

void process_sentinel_batch(Application& app, const std::vector<FileChange>& batch) {
  auto state = app.try_state();
  if (!state) return;
  const fs::path music = music_root(*state).value_or(fs::path());
  const auto roots = watch_roots_snapshot();
  BatchFacts facts{.probes = probe_batch_files(*state, batch)};
  facts.covers = embedded_covers_of(*state, facts.probes);
  const SortedChanges seen = sort_changes(batch);
  facts.prints = prints_for_moves(*state, seen.removed, seen.present, facts.probes);
  std::vector<SentinelSyncEvent> events;
  {
    auto db = lock_db(state->db);
    if (!db) return;
    std::unordered_set<std::string> used;
    settle_removed(**db, seen, facts, used, events);
    import_present(**db, seen, facts, used, roots, music, events);
  }
  publish_batch(app, *state, events);
}

void start_sentinel_watcher(const std::shared_ptr<Application>& app) {
  if (sentinel_watcher_active().exchange(true)) return;
  // Added to what the page may have set meanwhile, never in its place.
  if (auto state = app->try_state()) (void)follow_library_roots(*state, {.keep_others = true});
  // The thread holds the application only while a batch runs, so the application can still end.
  std::weak_ptr<Application> weak = app;
  auto thread = spawn_worker_thread("vornix-sentinel-watcher", [weak](std::stop_token) {
    auto notifier = make_inotify_notifier();
    if (!notifier) {
      std::fputs(fmt::format("[sentinel] watcher init failed: {}\n", notifier.error().to_string()).c_str(), stderr);
      sentinel_watcher_active().store(false);
      wake_watch_roots_waiters();
      return;
    }
    std::uint64_t version = 0;
    run_watch_loop(**notifier, {.stop = [&] { return is_shutting_down() || weak.expired(); },
                                .roots =
                                    [&] {
                                      auto now = watch_roots_state();
                                      version = now.version;
                                      return std::move(now.roots);
                                    },
                                .process =
                                    [&](const std::vector<FileChange>& batch) {
                                      if (auto held = weak.lock()) process_sentinel_batch(*held, batch);
                                    },
                                .roots_followed = [&] { note_watch_roots_followed(version); }});
    sentinel_watcher_active().store(false);
    wake_watch_roots_waiters();
  });
  if (!thread) {
    sentinel_watcher_active().store(false);
    wake_watch_roots_waiters();
    return;
  }
  app->keep_thread(std::move(*thread));
}

} // namespace vornix
