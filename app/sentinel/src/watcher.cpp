// The file watcher: inotify with our own recursive watches, the debounce loop and the batch.

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vornix/base/clock.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/sentinel/file_ops.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/sentinel/watcher.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool is_under(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty()); // "a/b/" holds "a/b/c"
}

class InotifyNotifier final : public FileNotifier {
public:
  explicit InotifyNotifier(UniqueFd fd) : fd_(std::move(fd)) {}

  Status watch(const fs::path& root) override {
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() != fs::file_type::directory)
      return fail(fmt::format("not a folder: {}", utf8_lossy(root.native())));
    add_tree(root, /*report=*/false);
    return {};
  }

  void unwatch(const fs::path& root) override {
    std::erase_if(dirs_, [&](const auto& entry) {
      if (!is_under(entry.second, root)) return false;
      ::inotify_rm_watch(fd_.get(), entry.first);
      return true;
    });
  }

  NotifierEvent next(std::chrono::milliseconds wait) override {
    if (ready_.empty()) read_events(wait);
    if (ready_.empty()) return {};
    NotifierEvent e = std::move(ready_.front());
    ready_.pop_front();
    return e;
  }

private:
  void push(ChangeKind kind, fs::path p, std::uint32_t cookie = 0) {
    ready_.push_back(
        {.type = NotifierEvent::Type::change, .change = {.kind = kind, .paths = {std::move(p)}, .move_cookie = cookie}});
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

  // A folder moved inside the tree keeps its watches; their paths follow, and each file below is
  // reported under both names so the library can follow the move.
  void moved_dir(const fs::path& from, const fs::path& to) {
    for (auto& [wd, path] : dirs_) {
      if (!is_under(path, from)) continue;
      path = to / path.lexically_relative(from);
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(to, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
      push(ChangeKind::remove, from / it->path().lexically_relative(to));
      push(ChangeKind::create, it->path());
    }
  }

  void moved_out(const fs::path& dir) {
    unwatch(dir);
    push(ChangeKind::remove, dir);
  }

  void read_events(std::chrono::milliseconds wait) {
    pollfd pfd{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return;
    alignas(inotify_event) char buf[64 * 1024];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return;
    std::map<std::uint32_t, fs::path> dir_moves; // cookie → old folder, paired within one read
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        ready_.push_back({.type = NotifierEvent::Type::error, .error = "event queue overflow"});
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (dir == dirs_.end() || ev->len == 0) continue;
      const fs::path p = dir->second / ev->name;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & IN_CREATE) add_tree(p, true);
        else if (ev->mask & IN_MOVED_FROM) dir_moves[ev->cookie] = p;
        else if (ev->mask & IN_MOVED_TO) {
          if (auto from = dir_moves.find(ev->cookie); from != dir_moves.end()) {
            moved_dir(from->second, p);
            dir_moves.erase(from);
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
    for (const auto& [cookie, from] : dir_moves) moved_out(from);
  }

  UniqueFd fd_;
  std::unordered_map<int, fs::path> dirs_; // watch → folder
  std::deque<NotifierEvent> ready_;
};

bool same_roots(const std::vector<fs::path>& a, const std::vector<fs::path>& b) { return a == b; }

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

Result<std::unique_ptr<FileNotifier>> make_inotify_notifier() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(std::string("inotify: ") + std::strerror(errno));
  return std::unique_ptr<FileNotifier>(std::make_unique<InotifyNotifier>(UniqueFd(fd)));
}

void run_watch_loop(FileNotifier& notifier, const WatchLoopOptions& o) {
  const Clock& clock = o.clock ? *o.clock : system_clock();
  auto stop = o.stop ? o.stop : [] { return is_shutting_down(); };
  auto roots = o.roots ? o.roots : [] { return watch_roots_snapshot(); };
  std::vector<fs::path> watched;
  std::vector<FileChange> pending;
  auto last = clock.steady();
  while (!stop()) {
    if (auto now = roots(); !same_roots(now, watched)) {
      for (const auto& r : watched) notifier.unwatch(r);
      for (const auto& r : now) (void)notifier.watch(r);
      watched = std::move(now);
    }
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

void process_sentinel_batch(Application& app, const std::vector<FileChange>& batch) {
  auto state = app.try_state();
  if (!state) return;
  const fs::path music = music_root(*state).value_or(fs::path());
  const auto roots = watch_roots_snapshot();
  std::vector<SentinelSyncEvent> events;
  {
    auto db = lock_db(state->db);
    if (!db) return;
    struct Seen {
      fs::path path;
      std::uint32_t cookie;
    };
    std::vector<Seen> present, removed;
    for (const auto& change : batch) {
      for (const auto& p : change.paths) {
        switch (change.kind) {
        case ChangeKind::access: break;
        case ChangeKind::create:
        case ChangeKind::modify: present.push_back({p, change.move_cookie}); break;
        case ChangeKind::remove: removed.push_back({p, change.move_cookie}); break;
        case ChangeKind::other: {
          std::error_code ec;
          const bool exists = fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
          (exists ? present : removed).push_back({p, change.move_cookie});
          break;
        }
        }
      }
    }
    auto partners = [](const Seen& r, const Seen& c) {
      return (r.cookie != 0 && r.cookie == c.cookie) || r.path.filename() == c.path.filename();
    };
    std::unordered_set<std::string> handled, used;
    for (const auto& r : removed) {
      const std::string rt = text_of(r.path);
      if (handled.contains(rt)) continue;
      bool paired = false;
      for (const auto& c : present) {
        if (used.contains(text_of(c.path)) || !partners(r, c)) continue;
        auto held = get_track_by_file_path(**db, rt);
        if (!held || !*held) continue;
        if (auto e = remap_moved_track(**db, r.path, c.path)) {
          events.push_back(std::move(*e));
          handled.insert(rt);
          used.insert(text_of(c.path));
          paired = true;
          break;
        }
      }
      if (paired) continue;
      const auto stored = find_library_path_by_key(**db, r.path);
      if (auto e = mark_track_missing(**db, stored ? fs::path(*stored) : r.path)) {
        events.push_back(std::move(*e));
        handled.insert(rt);
      }
    }
    for (const auto& [p, cookie] : present) {
      if (used.contains(text_of(p))) continue;
      if (auto e = import_watched_file(**db, p, import_root(p, roots, music))) events.push_back(std::move(*e));
    }
  }
  // The library's pages are cached for seconds: the views must read the rows as they are now.
  if (!events.empty()) invalidate_library_caches();

  // The vanished tracks are handed over together, before their sync events and before the queue is
  // pruned for the whole batch: the handling must still find every one of them in the saved state to
  // know which was playing or queued.
  std::vector<DeletedTrack> gone;
  for (const auto& e : events)
    if (e.kind == "missing" && e.track_id) gone.push_back({*e.track_id, e.path});
  handle_tracks_deleted(app, gone);
  EventSink& sink = app.events();
  for (const auto& e : events) (void)emit_sentinel_sync(sink, e);
  std::uint32_t pruned = 0;
  if (auto db = lock_db(state->db)) pruned = remove_track_from_playback_state(**db).value_or(0);
  if (pruned > 0) {
    json::Value payload = json::Value::object();
    payload.set("pruned", static_cast<std::uint64_t>(pruned));
    (void)emit_app_event(sink, kPlaybackQueueInvalidatedEvent, payload);
  }
}

void start_sentinel_watcher(const std::shared_ptr<Application>& app) {
  if (sentinel_watcher_active().exchange(true)) return;
  if (auto state = app->try_state()) {
    if (auto root = music_root(*state)) {
      std::error_code ec;
      if (fs::is_directory(*root, ec)) set_sentinel_watch_root(*root);
    }
  }
  // The thread holds the application only while a batch runs, so the application can still end.
  std::weak_ptr<Application> weak = app;
  auto thread = spawn_worker_thread("vornix-sentinel-watcher", [weak](std::stop_token) {
    auto notifier = make_inotify_notifier();
    if (!notifier) {
      std::fputs(fmt::format("[sentinel] watcher init failed: {}\n", notifier.error().to_string()).c_str(), stderr);
      sentinel_watcher_active().store(false);
      return;
    }
    run_watch_loop(**notifier, {.stop = [&] { return is_shutting_down() || weak.expired(); },
                                .process =
                                    [&](const std::vector<FileChange>& batch) {
                                      if (auto held = weak.lock()) process_sentinel_batch(*held, batch);
                                    }});
    sentinel_watcher_active().store(false);
  });
  if (!thread) {
    sentinel_watcher_active().store(false);
    return;
  }
  thread->detach();
}

} // namespace vornix
