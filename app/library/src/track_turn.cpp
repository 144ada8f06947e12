/*
 * Lets one holder at a time work on a track, by its id, and puts a rewritten copy in place of a
 * file. Taking a turn marks the id busy, and destroying the TrackTurn frees it and wakes the
 * waiters. rewrite_target notes the file's identity before the copy is made, and
 * replace_with_rewritten_copy compares it before the rename.
 */
#include "vornix/library/track_turn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

namespace vornix {
namespace fs = std::filesystem;
namespace {

struct Turns {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string, std::less<>> busy;
};

// Never destroyed: a worker may hold a turn while the process exits.
Turns& turns() {
  static Turns* table = new Turns;
  return *table;
}

} // namespace

TrackTurn::~TrackTurn() {
  if (!held_) return;
  Turns& t = turns();
  {
    const std::scoped_lock lock(t.mutex);
    t.busy.erase(id_);
  }
  // All waiters share one condition variable whatever id they want, so waking just one could wake
  // the wrong one.
  t.freed.notify_all();
}

TrackTurn take_track_turn(std::string_view track_id) {
  Turns& t = turns();
  std::unique_lock lock(t.mutex);
  t.freed.wait(lock, [&] { return !t.busy.contains(track_id); });
  t.busy.emplace(track_id);
  return TrackTurn(std::string(track_id));
}

std::optional<TrackTurn> try_take_track_turn(std::string_view track_id) {
  Turns& t = turns();
  const std::scoped_lock lock(t.mutex);
  if (!t.busy.emplace(track_id).second) return std::nullopt;
  return TrackTurn(std::string(track_id));
}

std::optional<RewriteTarget> rewrite_target(const fs::path& stored) {
  std::error_code ec;
  // Links are resolved first, so the later rename replaces the real file and not a link to it.
  const fs::path file = fs::canonical(stored, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RewriteTarget{.file = file, .device = st.st_dev, .inode = st.st_ino, .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

Status replace_with_rewritten_copy(const fs::path& copy, const RewriteTarget& target) {
  // The error number comes in by value because unlink may overwrite errno.
  const auto give_up = [&](int err) -> Status {
    ::unlink(copy.c_str());
    return fail(Error::from_errno(err));
  };
  if (::chmod(copy.c_str(), target.mode) != 0) return give_up(errno);
  // Moved away or replaced while the copy was made: the copy would land where the file no longer is.
  struct stat now {};
  // lstat does not follow links, so a link put in the file's place fails the regular-file test.
  if (::lstat(target.file.c_str(), &now) != 0) return give_up(errno);
  if (!S_ISREG(now.st_mode) || now.st_dev != target.device || now.st_ino != target.inode) return give_up(ESTALE);
  if (::rename(copy.c_str(), target.file.c_str()) != 0) return give_up(errno);
  return {};
}

} // namespace vornix
