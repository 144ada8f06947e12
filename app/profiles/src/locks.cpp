/*
 * Gives a profile to one process at a time through an flock on a lock file per profile, with a
 * JSON record inside saying who owns it. The flock decides ownership; the record serves mainly to
 * name the owner in messages. Acquiring looks in a table of this process's own locks, then opens
 * and flocks the file, writes the record and returns a guard sharing the descriptor, whose closing
 * drops the flock. Lock files can be unlinked or replaced while open, so descriptors are compared
 * with the path. One mutex covers the table and keeps acquire and release from interleaving within
 * the process.
 */
#include "vornix/profiles/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/time.hpp"
#include "vornix/profiles/paths.hpp"

namespace vornix {

namespace fs = std::filesystem;

// ---- errors ---------------------------------------------------------------------------------

LockError LockError::locked(std::string hostname, std::uint32_t pid) {
  return LockError(Kind::Locked, std::move(hostname), pid, {});
}
// Keeps the message text of the cause, not the error object itself.
LockError LockError::io(Error cause) { return LockError(Kind::Io, {}, 0, cause.message()); }
LockError LockError::corrupt(std::string message) { return LockError(Kind::Corrupt, {}, 0, std::move(message)); }

std::string LockError::text() const {
  switch (kind_) {
  case Kind::Locked: return fmt::format("perfil bloqueado por otro proceso Vornix (pid {} en {})", pid_, hostname_);
  case Kind::Io: return "error de E/S: " + detail_;
  case Kind::Corrupt: return "lock corrupto: " + detail_;
  }
  return detail_;
}

// ---- the held descriptor ----------------------------------------------------------------------

class HeldProfileLock {
public:
  explicit HeldProfileLock(int fd) : fd_(fd) {}
  // Closing the descriptor gives up the flock. Guards share this object through shared_ptr, so
  // that happens when the last of them lets go.
  ~HeldProfileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had reused the number.
  HeldProfileLock(const HeldProfileLock&) = delete;
  HeldProfileLock& operator=(const HeldProfileLock&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

private:
  int fd_;
};

namespace {

// flock conflicts between two descriptors of one process too, so this process's own locks are
// looked up here first; a lock it already holds is rewritten through the held descriptor.
struct HeldTable {
  // Guards held, and stays locked through the file operations of acquire and release.
  std::mutex mutex;
  // Weak, so the table doesn't keep a lock alive once its guards are gone. An expired entry is
  // dropped when acquire or release next meets its path.
  std::map<fs::path, std::weak_ptr<HeldProfileLock>> held;
};

HeldTable& held_table() {
  static HeldTable table;
  return table;
}

class Fd {
public:
  // Owns a descriptor while an attempt is under way, so each early return or retry closes it and
  // drops any flock taken on it. A negative value means there is nothing to close.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind, so the destructor doesn't close a descriptor that now has another owner.
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

Error errno_error(std::string_view what) { return Error::from_errno(errno, what); }

// True when the descriptor still names the file at `path` (not one unlinked or replaced meanwhile).
bool same_file(int fd, const fs::path& path) {
  struct stat by_fd {};
  struct stat by_path {};
  // A path that can't be examined, for instance because it was unlinked, counts as a different
  // file.
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  // Inode numbers are unique within one device, so both values have to match.
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

Status write_all_fd(int fd, std::string_view text) {
  // Truncating first keeps the tail of a longer old record from surviving behind a shorter new
  // one. Until the write is done, a reader may find the file empty or cut short.
  if (::ftruncate(fd, 0) != 0) return fail(errno_error("truncar lock"));
  std::size_t done = 0;
  while (done < text.size()) {
    // Writes at explicit offsets, so the descriptor's own position doesn't matter when a held one
    // is rewritten. If 60 of 100 bytes go out, the next round writes the other 40 from offset 60.
    const auto n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("escribir lock"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

LockDocument new_document(std::string_view profile_id) {
  return LockDocument{.pid = static_cast<std::uint32_t>(::getpid()),
                      .profile_id = std::string(profile_id),
                      .hostname = lock_hostname(),
                      .acquired_at = rfc3339(std::chrono::system_clock::now())};
}

LockError locked_by_recorded_owner(const fs::path& path) {
  auto doc = read_lock_document(path);
  // The first test is for a successful read, the second for a file that exists.
  if (doc && *doc) return LockError::locked((*doc)->hostname, (*doc)->pid);
  // The owner holds the lock but its record is not readable yet (it is being written).
  return LockError::locked("?", 0);
}

} // namespace

// The id becomes part of a file name, so acquire_profile_lock checks it with is_plain_profile_id
// before coming here.
fs::path profile_lock_path(const fs::path& data_dir, std::string_view profile_id) {
  return data_dir / kLocksFolderName / fmt::format("{}.lock", profile_id);
}

std::string lock_hostname() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if the
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "linux";
  std::string name(buf);
  // The name goes into a JSON record, which has to be valid UTF-8.
  if (!is_valid_utf8(name)) return "linux";
  return name;
}

std::string lock_document_text(const LockDocument& doc) { return json::to_text(doc, json::Style::Pretty); }

// Keeps three cases apart: a missing file gives an empty optional, a failed read an io error, and
// text that isn't a lock document a corrupt error.
LockResult<std::optional<LockDocument>> read_lock_document(const fs::path& path) {
  auto text = read_to_string_with_retry(path);
  if (!text) {
    if (text.error().not_found()) return std::optional<LockDocument>{};
    return std::unexpected(LockError::io(text.error()));
  }
  auto value = json::parse(*text);
  if (!value) return std::unexpected(LockError::corrupt(value.error().message()));
  if (!value->is_object()) {
    json::Fail f = json::invalid_type(*value, "struct LockDocument");
    return std::unexpected(LockError::corrupt(json::to_error(f).message()));
  }
  auto doc = json::read<LockDocument>(*value);
  if (!doc) return std::unexpected(LockError::corrupt(doc.error().message()));
  return std::optional<LockDocument>(std::move(*doc));
}

// Doesn't wait: a profile in use gives a locked error at once. On success the lock lasts as long
// as the held descriptor in the guard.
LockResult<ProfileLockGuard> acquire_profile_lock(const fs::path& data_dir, std::string_view profile_id) {
  if (!is_plain_profile_id(profile_id))
    return std::unexpected(LockError::io(Error(fmt::format("id de perfil no válido: {}", profile_id))));
  const fs::path path = profile_lock_path(data_dir, profile_id);
  std::error_code ec;
  make_private_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(LockError::io(Error::from_code(ec, path_to_text(path.parent_path()))));

  LockDocument doc = new_document(profile_id);
  const std::string text = lock_document_text(doc);

  auto& table = held_table();
  // Kept to the end of the function. Otherwise two threads could both miss the table, and the
  // slower one would find its own process's flock in the way.
  std::lock_guard table_lock(table.mutex);
  if (auto it = table.held.find(path); it != table.held.end()) {
    if (auto held = it->second.lock()) {
      auto recorded = read_lock_document(path);
      if (!recorded) return std::unexpected(recorded.error());
      // Ours for the same profile: refreshed in place. The table only knows this process's files.
      if (*recorded && (*recorded)->pid == doc.pid && (*recorded)->profile_id == doc.profile_id && same_file(held->fd(), path)) {
        // Written through the descriptor already held, so the flock isn't given up in between.
        if (auto st = write_all_fd(held->fd(), text); !st) return std::unexpected(LockError::io(st.error()));
        return ProfileLockGuard{.lock_path = path, .profile_id = std::string(profile_id), .held = held};
      }
      // This process still holds the file, but its record names another pid or profile or is gone,
      // so the request is refused and the record left alone.
      if (same_file(held->fd(), path)) return std::unexpected(locked_by_recorded_owner(path));
    }
    // Either the guards are gone or the held descriptor no longer names this path. The entry says
    // nothing about the current file, so a fresh open follows.
    table.held.erase(path);
  }

  // The flock is taken on whatever file the path names; a file another process unlinked or replaced
  // between our open and our flock is not the lock any more, so the open is tried again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // No O_TRUNC, since the file may belong to a live owner until the flock is won. O_CLOEXEC
    // keeps the descriptor, and with it the flock, from passing to programs started later;
    // O_NOFOLLOW refuses a symlink as the lock file.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(LockError::io(errno_error(path_to_text(path))));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return std::unexpected(locked_by_recorded_owner(path));
      return std::unexpected(LockError::io(errno_error(path_to_text(path))));
    }
    if (!same_file(fd.get(), path)) continue;
    // Nobody holds it: whatever the file records (a dead owner, a reused pid, a half-written
    // record) is stale and is replaced.
    if (auto st = write_all_fd(fd.get(), text); !st) return std::unexpected(LockError::io(st.error()));
    // Ownership moves after the record is written; a failed write above still closes the
    // descriptor through Fd.
    auto held = std::make_shared<HeldProfileLock>(fd.release());
    table.held[path] = held;
    return ProfileLockGuard{.lock_path = path, .profile_id = std::string(profile_id), .held = std::move(held)};
  }
  // Reached when the file changed under all eight attempts; it is reported as locked.
  return std::unexpected(locked_by_recorded_owner(path));
}

void release_profile_lock(ProfileLockGuard& guard) {
  {
    auto& table = held_table();
    std::lock_guard table_lock(table.mutex);
    // The unlink comes before the descriptor is closed, so nobody can win the flock on a file that
    // is about to vanish. If the path names another file by now, that one is left in place.
    if (guard.held && same_file(guard.held->fd(), guard.lock_path)) {
      std::error_code ec;
      fs::remove(guard.lock_path, ec);
    }
    if (auto it = table.held.find(guard.lock_path); it != table.held.end()) {
      auto current = it->second.lock();
      // The entry goes if it has expired or belongs to this guard. A newer lock on the same path,
      // held by another guard of this process, keeps its entry.
      if (!current || current == guard.held) table.held.erase(it);
    }
  }
  guard.held.reset();
}

bool is_profile_lock_held(const fs::path& lock_path) {
  {
    auto& table = held_table();
    std::lock_guard table_lock(table.mutex);
    if (auto it = table.held.find(lock_path); it != table.held.end()) {
      // Our own locks are answered from the table, without opening the file.
      if (auto held = it->second.lock(); held && same_file(held->fd(), lock_path)) return true;
    }
  }
  // No O_CREAT, so asking about a lock doesn't leave a file behind. A path that can't be opened
  // counts as not held.
  Fd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  // A shared request conflicts with the owner's exclusive flock but not with another process
  // asking the same question. If it succeeds, closing fd gives it back.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  return false;
}

void clear_stale_locks_in_folder(const fs::path& locks_dir) {
  std::error_code ec;
  fs::directory_iterator it(locks_dir, ec);
  if (ec) return;
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    // The status is that of the entry itself, so a symlink to a folder isn't taken for a folder
    // here.
    if (type_ec || fs::is_directory(status)) continue;
    const std::string name = it->path().filename().string();
    // 5 is the length of ".lock"; files with other names are left alone.
    if (!is_valid_utf8(name) || name.size() < 5 || !name.ends_with(".lock")) continue;
    const fs::path path = it->path();

    // Other kinds of entry, such as symlinks, skip the checks on owner and record.
    if (fs::is_regular_file(status)) {
      if (is_profile_lock_held(path)) continue;
      // A record of this very process stays: this process knows whether it still uses it.
      auto text = read_to_string_with_retry(path);
      if (text) {
        if (auto v = json::parse(*text); v && v->is_object()) {
          if (const auto* pid = v->find("pid"); pid != nullptr) {
            std::uint64_t n = 0;
            // The parser may deliver a number as unsigned or signed, so both are read. n stays 0
            // when there is no usable pid, and the record is then not taken for ours.
            if (pid->kind == json::Value::Kind::UInt) n = pid->uinteger;
            else if (pid->kind == json::Value::Kind::Int && pid->integer > 0) n = static_cast<std::uint64_t>(pid->integer);
            if (n != 0 && static_cast<std::uint32_t>(n) == own_pid) continue;
          }
        }
      }
      // Removed under an exclusive flock, so an acquisition racing with the sweep sees the file
      // vanish under it and opens a fresh one.
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (fd.get() >= 0 && !same_file(fd.get(), path)) continue;
    }
    std::error_code rm_ec;
    fs::remove(path, rm_ec);
  }
}

// Sweeps the locks folder of the data directory and then the one inside each profile folder. The
// result doesn't report on the sweep: it is the answer of instance_check, or true when no callback
// is given.
bool clear_stale_profile_locks(const fs::path& data_dir, const std::function<bool(const fs::path&)>& instance_check) {
  std::error_code ec;
  if (fs::is_directory(data_dir / kLocksFolderName, ec)) clear_stale_locks_in_folder(data_dir / kLocksFolderName);
  fs::directory_iterator it(profiles_root(data_dir), ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A listing error ends the sweep early, but instance_check still runs.
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || type_ec) continue;
      std::error_code dir_ec;
      if (fs::is_directory(it->path() / kLocksFolderName, dir_ec)) clear_stale_locks_in_folder(it->path() / kLocksFolderName);
    }
  }
  return instance_check ? instance_check(data_dir) : true;
}

} // namespace vornix
