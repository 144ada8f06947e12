/*
 * Does the disk work on plain system calls and builds retries, atomic replacement, locks and kept
 * copies on top. Functions that take a FileEnv get their FileOps from it, so a substitute can
 * stand in for the disk, while private folders, locks and the small-file reader call the system
 * directly. An atomic write runs in a fixed order: folders, turn, synced temporary, rename, folder
 * sync. Locking has two layers, a mutex per path for threads and a flock for processes; where both
 * are used, the mutex is taken first and given back last.
 */
#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

std::unexpected<Error> os_error(int errnum) { return std::unexpected(Error::from_errno(errnum)); }

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now so that a late write error reported by close reaches the caller.
  [[nodiscard]] int close() {
    // The member is cleared first, so the destructor does not close the number again, even when
    // this close fails; by then another thread may have been given it.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

private:
  int fd_;
};

// Writes every byte; an interrupted write is repeated, one that stores nothing is an I/O error.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

Status write_with_flags(const fs::path &path, std::span<const std::uint8_t> bytes, int flags, bool sync) {
  // A file the program makes is the user's alone; an existing one keeps its mode.
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return os_error(errno);
  if (int e = write_all(fd.get(), bytes)) return os_error(e);
  if (sync && ::fdatasync(fd.get()) != 0) return os_error(errno);
  if (int e = fd.close()) return os_error(e);
  return {};
}

std::chrono::system_clock::time_point to_time(const struct timespec &ts) {
  return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec})};
}

class RealFileOps final : public FileOps {
public:
  Status write_file(const fs::path &path, std::span<const std::uint8_t> bytes, bool sync) const override {
    return write_with_flags(path, bytes, O_TRUNC, sync);
  }
  Status append_file(const fs::path &path, std::span<const std::uint8_t> bytes) const override {
    return write_with_flags(path, bytes, O_APPEND, false);
  }
  Status rename(const fs::path &from, const fs::path &to) const override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
    return {};
  }
  Status copy_file(const fs::path &from, const fs::path &to) const override {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(Error::from_code(ec));
    return {};
  }
  Status remove_file(const fs::path &path) const override {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return {};
  }
  Status create_directories(const fs::path &path) const override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(Error::from_code(ec));
    return {};
  }
  Result<std::vector<std::uint8_t>> read_file(const fs::path &path) const override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error(errno);
    std::vector<std::uint8_t> out;
    struct stat st {};
    // The size is only a hint for the reservation: /proc files report 0, and a file may grow while
    // it is read, so the loop runs until read gives 0.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Fails with file_exists when the name is taken, even by a dangling link. Once the file is made,
  // a later error leaves it in place, and removing it is the caller's task.
  Status create_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, std::uint32_t mode) const override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 07777)));
    if (fd.get() < 0) return os_error(errno);
    // The umask narrowed the mode at creation; a kept mode is restored exactly.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return os_error(errno);
    if (int e = write_all(fd.get(), bytes)) return os_error(e);
    if (::fsync(fd.get()) != 0) return os_error(errno);
    if (int e = fd.close()) return os_error(e);
    return {};
  }
  Status sync_directory(const fs::path& path) const override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return os_error(errno);
    // Makes entries created or renamed in the folder durable; syncing a file does not promise that
    // for its name.
    if (::fsync(fd.get()) != 0) return os_error(errno);
    return {};
  }
  Result<FileMetadata> metadata(const fs::path &path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    return FileMetadata{
        .size = static_cast<std::uint64_t>(st.st_size),
        .is_file = S_ISREG(st.st_mode),
        .is_directory = S_ISDIR(st.st_mode),
        .mode = st.st_mode,
        .modified = to_time(st.st_mtim),
        .accessed = to_time(st.st_atim),
        .changed = to_time(st.st_ctim),
    };
  }
};

const Clock &clock_of(const FileEnv &env) { return env.clock ? *env.clock : system_clock(); }

// Runs one attempt at a time until it succeeds, fails for good, or the attempts run out.
template <class Attempt>
auto with_retry(const FileEnv& env, Attempt&& attempt) -> decltype(attempt()) {
  std::optional<Error> last;
  const int attempts = std::max(env.attempts, 1);
  for (int n = 0; n < attempts; ++n) {
    auto r = attempt();
    if (r) return r;
    if (!is_retryable_error(r.error().code())) return r;
    last = std::move(r.error());
    // A single attempt never waits, so it adds no delay to a failure.
    if (attempts > 1) clock_of(env).sleep_for(retry_delay(n));
  }
  return std::unexpected(last ? std::move(*last) : Error(std::string(kFileRetryExhausted)));
}

Status create_parent(const fs::path &target, const FileOps &ops) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  return ops.create_directories(parent);
}

std::string random_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  random_bytes(bytes);
  return hex_lower(bytes);
}

// A kept copy's name is "<name>.<why>-<stamp>.bak" or "<name>.<why>-<stamp>_<n>.bak" (why: "corrupt" for a
// damaged file).
struct CopyName {
  std::string stamp;
  // 1 stands for a name without a number; the numbered ones start at 2.
  int n = 1;
  // The stamp has a fixed width with the largest unit first, so text order is time order; `n`
  // compares as a number, putting _10 after _9.
  friend bool operator<(const CopyName& a, const CopyName& b) { return std::tie(a.stamp, a.n) < std::tie(b.stamp, b.n); }
};

constexpr std::string_view kDamagedWhy = "corrupt";
constexpr std::string_view kCopySuffix = ".bak";
constexpr std::size_t kStampSize = 15; // YYYYMMDD_HHMMSS

std::string copy_infix(std::string_view why) { return "." + std::string(why) + "-"; }

// Takes the name apart from both ends and gives nothing when a part does not fit. For "a.json" and
// ".corrupt-", the name "a.json.corrupt-<stamp>_2.bak" gives that stamp and 2, while an ending
// "_1" or "_2x" is refused. The stamp is checked by its length alone.
std::optional<CopyName> parse_copy_name(std::string_view name, std::string_view original, std::string_view infix) {
  if (!name.starts_with(original)) return std::nullopt;
  name.remove_prefix(original.size());
  if (!name.starts_with(infix) || !name.ends_with(kCopySuffix)) return std::nullopt;
  name.remove_prefix(infix.size());
  name.remove_suffix(kCopySuffix.size());
  if (name.size() < kStampSize) return std::nullopt;
  CopyName out{.stamp = std::string(name.substr(0, kStampSize))};
  name.remove_prefix(kStampSize);
  if (name.empty()) return out;
  if (name.front() != '_') return std::nullopt;
  name.remove_prefix(1);
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), out.n);
  if (ec != std::errc{} || end != name.data() + name.size() || out.n < 2) return std::nullopt;
  return out;
}

std::vector<std::pair<CopyName, fs::path>> list_copies(const fs::path& path, std::string_view why) {
  const std::string infix = copy_infix(why);
  std::vector<std::pair<CopyName, fs::path>> out;
  const std::string original = path.filename().string();
  std::error_code ec;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // An unreadable folder ends the loop, so the list is then empty or partial, with no error told.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto name = parse_copy_name(it->path().filename().native(), original, infix))
      out.emplace_back(std::move(*name), it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

} // namespace

// Gives 40, 80, 160, 320 and 640 ms for attempts 0 to 4, then stays at 1200 ms; the early return
// also keeps the shift small for large numbers.
std::chrono::milliseconds retry_delay(int attempt) {
  constexpr std::chrono::milliseconds kFirst{40};
  constexpr std::chrono::milliseconds kMax{1200};
  if (attempt < 0) return kFirst;
  if (attempt >= 5) return kMax;
  return std::min(kFirst * (1 << attempt), kMax);
}

// Covers states that may pass, such as a busy file. A full disk, a missing file or a cross-device
// rename is not among them, so with_retry gives those back without another attempt.
bool is_retryable_error(std::error_code code) {
  if (!code) return false;
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::resource_unavailable_try_again || code == std::errc::operation_would_block ||
         code == std::errc::timed_out || code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy;
}

bool is_cross_device_error(std::error_code code) { return code && code == std::errc::cross_device_link; }

const FileOps &real_file_ops() {
  static const RealFileOps ops;
  return ops;
}

fs::path atomic_temp_path(const fs::path &target) {
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Status write_json_atomic(const fs::path &target, std::string_view bytes, const FileEnv &env) {
  return write_json_atomic(target, as_bytes(bytes), env);
}

// True only when the path is a regular file of the effective user that ends up without group and
// other bits (0644 becomes 0600). Without a `status` function a link fails the file test, as
// O_NOFOLLOW with O_PATH opens the link itself.
bool make_file_private(const fs::path& path, const PrivateFileStatusFn& status) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::optional<PrivateFileStatus> found;
  if (status) {
    found = status(path);
  } else if (struct stat st{}; ::fstat(fd, &st) == 0) {
    found = PrivateFileStatus{.is_file = S_ISREG(st.st_mode), .owner = st.st_uid, .mode = st.st_mode & 07777};
  }
  bool private_now = found && found->is_file && found->owner == ::geteuid();
  if (private_now && (found->mode & 077) != 0) {
    // fchmod refuses an O_PATH descriptor; its /proc name reaches the same file, never a link.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    private_now = ::chmod(by_fd.c_str(), found->mode & 0700) == 0;
  }
  ::close(fd);
  return private_now;
}

// Works down from the nearest existing folder: for "a/b/c" with only "a" present, the recursion
// makes "a/b" and then "a/b/c". Folders that exist keep their mode, and an empty path is success.
Status create_private_directories(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) TRY(create_private_directories(parent));
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0) {
    const int e = errno;
    // Another thread or process may have made it meanwhile; anything else of that name is in the way.
    if (e != EEXIST) return os_error(e);
    if (!fs::is_directory(path, ec)) return os_error(ENOTDIR);
  }
  return {};
}

// Unlike create_private_directories, narrows `path` itself when it exists. Parents that exist are
// left alone, since the recursion is entered only for a missing one.
void make_private_directories(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (path.empty()) return;
  struct stat st {};
  // lstat, so that a link is not taken for the folder it names and its target is not narrowed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // 07700 keeps the special bits beside the owner's: 02755 becomes 02700.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(path.c_str(), st.st_mode & 07700);
    return;
  }
  std::error_code probe;
  if (fs::is_directory(path, probe)) return; // a link to a folder is left as it is
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path && !fs::is_directory(parent, probe)) {
    make_private_directories(parent, ec);
    if (ec) return;
  }
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0) {
    const int e = errno;
    // Another thread or process may have made it meanwhile; anything else of that name is in the way.
    if (e == EEXIST && fs::is_directory(path, probe)) return;
    ec = std::error_code(e == EEXIST ? ENOTDIR : e, std::generic_category());
  }
}

// Writes the new content to a temporary in the target's folder and then renames it, so a reader
// finds the old file or the new one, never a mixture. A thread that already holds the turn of this
// temporary name must not call it, as the mutex is not recursive.
Status write_json_atomic(const fs::path &target, std::span<const std::uint8_t> bytes, const FileEnv &env) {
  const FileOps &ops = ops_of(env);
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    // Makes missing folders private first; the call through `ops` then finds them made, and still
    // lets a substitute FileOps report its own failure.
    TRY(create_private_directories(parent));
    TRY(ops.create_directories(parent));
  }
  std::uint32_t mode = kPrivateFileMode;
  // An existing 0640 file stays 0640; when the metadata cannot be read, the private mode is used
  // and no error is given.
  if (auto old = ops.metadata(target); old && old->is_file) mode = old->mode & 07777;

  const std::string stem = atomic_temp_path(target).native();
  // A scan meanwhile leaves this write's temporary alone; one a killed write left, it removes.
  const auto writing = take_file_turn(in_resolved_folder(stem));
  fs::path tmp;
  // Synced before the rename so that a power cut leaves the old or the new content, never an empty
  // file. A name that exists (a planted link, a stale temporary) is never written through: the next
  // attempt takes another name.
  auto written = with_retry(env, [&]() -> Status {
    // Up to nine names in one attempt (tries 0 to 8); file_exists is not retryable, so after them
    // with_retry gives up as well.
    for (int tries = 0;; ++tries) {
      tmp = stem + "-" + random_suffix();
      auto made = ops.create_new_file(tmp, bytes, mode);
      if (made || !made.error().is(std::errc::file_exists) || tries >= 8) return made;
    }
  });
  if (!written) {
    // With file_exists, `tmp` names something this call did not make, so it is left alone.
    if (!written.error().is(std::errc::file_exists)) (void)ops.remove_file(tmp);
    return written;
  }
  if (auto renamed = rename_with_retry(tmp, target, env); !renamed) {
    (void)ops.remove_file(tmp);
    return renamed;
  }
  // The new content is in place already, so a folder that cannot be synced does not turn the write
  // into a failure.
  if (const fs::path parent = target.parent_path(); !parent.empty()) (void)ops.sync_directory(parent);
  return {};
}

Status write_file_with_retry(const fs::path &path, std::string_view bytes, const FileEnv &env) {
  return write_file_with_retry(path, as_bytes(bytes), env);
}

// Rewrites the file in place and unsynced, so a reader may find it half written. The real write
// truncates, which lets a repeated attempt start again from an empty file.
Status write_file_with_retry(const fs::path &path, std::span<const std::uint8_t> bytes, const FileEnv &env) {
  const FileOps &ops = ops_of(env);
  return with_retry(env, [&] { return ops.write_file(path, bytes, false); });
}

// Falls back to copy and remove across file systems, where rename cannot work. The source is
// removed only after a successful copy; if that removal fails, the call still succeeds and both
// files remain.
Status rename_with_retry(const fs::path &source, const fs::path &target, const FileEnv &env) {
  const FileOps &ops = ops_of(env);
  TRY(create_parent(target, ops));
  auto renamed = with_retry(env, [&] { return ops.rename(source, target); });
  if (renamed || !is_cross_device_error(renamed.error().code())) return renamed;
  TRY(with_retry(env, [&] { return ops.copy_file(source, target); }));
  (void)ops.remove_file(source);
  return {};
}

Result<std::vector<std::uint8_t>> read_file_with_retry(const fs::path &path, const FileEnv &env) {
  const FileOps &ops = ops_of(env);
  return with_retry(env, [&] { return ops.read_file(path); });
}

Result<std::string> read_to_string_with_retry(const fs::path &path, const FileEnv &env) {
  auto bytes = TRY(read_file_with_retry(path, env));
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text))
    return std::unexpected(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

// Reads a regular file of at most `max_bytes`, without retries. The limit is checked twice,
// against the size from fstat and against the bytes really read, because the file can grow between
// the two.
Result<std::string> read_small_text_file(const fs::path& path, std::uintmax_t max_bytes) {
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  const auto too_large = [&] {
    return fail(max_bytes % kMiB == 0 ? fmt::format("el archivo supera {} MiB", max_bytes / kMiB)
                                      : fmt::format("el archivo supera {} bytes", max_bytes));
  };
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(Error::from_errno(errno).context(path_to_text(path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail("no es un archivo normal");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  // One byte more than the file held: a file that grew past the limit meanwhile is noticed.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // Grows by doubling up to one byte past the limit: for a 10-byte file that keeps growing and a
    // limit of 100, the buffer goes 11, 22, 44, 88, 101. With 101 bytes read it grows no more, the
    // loop ends and the check below refuses the file.
    if (got == text.size() && got <= max_bytes) text.resize(std::min<std::uintmax_t>(max_bytes + 1, text.size() * 2));
  }
  if (got > max_bytes) return too_large();
  text.resize(got);
  if (!is_valid_utf8(text))
    return std::unexpected(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

Result<FileMetadata> file_metadata_with_retry(const fs::path &path, const FileEnv &env) {
  const FileOps &ops = ops_of(env);
  return with_retry(env, [&] { return ops.metadata(path); });
}

namespace {

// Gives one mutex per path for the whole process. Entries are never removed, so the reference
// stays good after the table lock is released. "a/./b" and "a/b" share a mutex, but links are not
// resolved; in_resolved_folder does that for the folder part.
std::mutex& file_turn_mutex(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::mutex* turn = nullptr;
  {
    const std::scoped_lock lock(table_mutex);
    auto& slot = table[key.lexically_normal().native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    turn = slot.get();
  }
  return *turn;
}

} // namespace

// Resolves the folder but not the last name, which may not exist yet or may be a link itself. When
// the folder cannot be resolved, it is kept as given.
fs::path in_resolved_folder(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  return (ec ? path.parent_path() : folder) / path.filename();
}

std::unique_lock<std::mutex> take_file_turn(const fs::path& path) { return std::unique_lock<std::mutex>(file_turn_mutex(path)); }

// Does not wait: the caller must test owns_lock(), which is false when the turn is taken.
std::unique_lock<std::mutex> try_take_file_turn(const fs::path& path) {
  return std::unique_lock<std::mutex>(file_turn_mutex(path), std::try_to_lock);
}

namespace {

// The lock lies in a file beside the real one, since write_json_atomic puts a new inode under the
// target's name, and a flock on the old one would not exclude those who open the new.
Result<int> open_lock_file(const fs::path& path) {
  const fs::path lock = path.native() + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return fail(Error::from_errno(errno, "abrir " + lock.string()));
  return fd;
}

} // namespace

FileHold::FileHold(FileHold&& o) noexcept : turn_(std::move(o.turn_)), fd_(std::exchange(o.fd_, -1)) {}
FileHold& FileHold::operator=(FileHold&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    turn_ = std::move(o.turn_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
FileHold::~FileHold() {
  if (fd_ >= 0) ::close(fd_); // the flock goes before the turn
}

// Waits without limit, first for other threads of this process through the turn, then for other
// processes through the flock. A thread must not call it for a file it already holds.
Result<FileHold> hold_file(const fs::path& path) {
  auto turn = take_file_turn(path);
  const int fd = TRY(open_lock_file(path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "bloquear " + path.string()));
  }
  return FileHold(std::move(turn), fd);
}

Result<std::optional<FileHold>> try_hold_file(const fs::path& path) {
  // The flock alone: it already excludes every other holder, this thread's own included, and a
  // thread never tries a mutex it may hold.
  std::unique_lock<std::mutex> turn;
  const int fd = TRY(open_lock_file(path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<FileHold>{};
    return fail(Error::from_errno(e, "bloquear " + path.string()));
  }
  return std::optional<FileHold>(FileHold(std::move(turn), fd));
}

// Copies the file under a stamped name and leaves the original where it is. When the newest
// earlier copy has the same bytes, its path is returned instead, so repeated calls on an unchanged
// file do not pile up copies.
Result<fs::path> keep_file_copy_aside(const fs::path& path, std::string_view why, const FileEnv& env) {
  const FileOps& ops = ops_of(env);
  auto bytes = TRY(ops.read_file(path));
  auto copies = list_copies(path, why);
  if (!copies.empty()) {
    if (auto newest = ops.read_file(copies.back().second); newest && *newest == bytes) return copies.back().second;
  }
  const std::string base = path.native() + copy_infix(why) + file_stamp(clock_of(env).now());
  fs::path copy;
  for (int n = 1;; ++n) {
    copy = n == 1 ? fs::path(base + std::string(kCopySuffix))
                  : fs::path(base + "_" + std::to_string(n) + std::string(kCopySuffix));
    // A taken name is refused here, so two copies within one second end in "<stamp>.bak" and
    // "<stamp>_2.bak" instead of the second overwriting the first.
    auto made = ops.create_new_file(copy, bytes, kPrivateFileMode);
    if (made) break;
    if (!made.error().is(std::errc::file_exists) || n >= 1000) return std::unexpected(std::move(made.error()));
  }
  copies = list_copies(path, why);
  // The list is oldest first: with five copies and a limit of 3, indexes 0 and 1 go. Copies kept
  // for another `why` are not counted.
  for (std::size_t i = 0; i + kDamagedCopiesKept < copies.size(); ++i) (void)ops.remove_file(copies[i].second);
  return copy;
}

Result<fs::path> keep_damaged_file_aside(const fs::path& path, const FileEnv& env) {
  return keep_file_copy_aside(path, kDamagedWhy, env);
}

std::vector<fs::path> damaged_file_copies(const fs::path& path) {
  std::vector<fs::path> out;
  for (auto& [name, p] : list_copies(path, kDamagedWhy)) out.push_back(std::move(p));
  return out;
}

// Not retried: a failed append may have stored part of the bytes, and a repeat would add them
// twice.
Status append_to_file(const fs::path &path, std::string_view bytes, const FileEnv &env) {
  return ops_of(env).append_file(path, as_bytes(bytes));
}

// Drops what follows the last closing brace: `{"a":1}xx` gives `{"a":1}`. Nothing is parsed, so a
// brace inside a string counts too, and the caller must still check the result.
std::optional<std::string> cut_json_after_last_brace(std::string_view text) {
  std::size_t brace = text.rfind('}');
  if (brace == std::string_view::npos) return std::nullopt;
  std::string_view kept = trim_white_space(text.substr(0, brace + 1));
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::string path_to_text(const fs::path &path) { return utf8_lossy(path.native()); }

Result<std::uint64_t> FileOps::available_bytes(const fs::path& folder) const {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::unexpected(Error::from_errno(errno));
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// pwrite takes its own offset, so the descriptor's position stays where it was.
Status FileOps::write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno));
    if (n == 0) return std::unexpected(Error::from_errno(ENOSPC));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

} // namespace vornix
