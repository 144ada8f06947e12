#include "vornix/platform/instance_lock.hpp"
#include "vornix/base/process.hpp"
#include "vornix/base/read_file.hpp"
#include "vornix/base/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "vornix/platform/folders.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_text(const fs::path& path) { return read_whole_file(path); }

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether another process holds the file's flock (our own test flock is released at once).
bool flock_held_elsewhere(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool pid_is_program(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) return false;
  const auto pid = parse_lock_pid(*text);
  if (!pid) return false;
  const auto name = process_executable_name(*pid);
  return name && is_program_name(*name);
}

void remove_if_stale(const fs::path& path) {
  if (!is_plain_file(path)) return;
  if (instance_lock_owner_alive(path)) return;
  std::error_code ec;
  fs::remove(path, ec);
}

// The descriptor of the lock this process holds, for a restart's exec.
std::atomic<int> held_lock_fd{-1};

void forget_held(int fd) {
  int expected = fd;
  held_lock_fd.compare_exchange_strong(expected, -1);
}

// The lock an exec of this program handed over: the named descriptor must be the lock file itself,
// its flock ours, and the file must name this process. The variable is read once and removed.
std::optional<InstanceLock> take_inherited_lock(const fs::path& path) {
  const char* value = std::getenv(kInstanceLockFdVariable.data());
  if (value == nullptr) return std::nullopt;
  const std::string text(value);
  ::unsetenv(kInstanceLockFdVariable.data());
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc{} || end != text.data() + text.size() || fd <= 2) return std::nullopt;
  struct stat mine {
  }, there{};
  if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || ::lstat(path.c_str(), &there) != 0 || !S_ISREG(there.st_mode) ||
      mine.st_ino != there.st_ino || mine.st_dev != there.st_dev)
    return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  char buffer[32] = {};
  const auto got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  const auto pid = got > 0 ? parse_lock_pid(std::string_view(buffer, static_cast<std::size_t>(got))) : std::nullopt;
  if (!pid || *pid != static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  held_lock_fd.store(fd);
  return InstanceLock(fd);
}

std::optional<InstanceLock> create_and_lock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // A copy that found our file still empty may have removed it before we locked: then the path is
  // someone else's now and this copy gives way.
  struct stat mine {
  }, there{};
  if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &there) != 0 || mine.st_ino != there.st_ino || mine.st_dev != there.st_dev)
    return std::nullopt;
  const auto text = std::to_string(::getpid()) + "\n";
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
  held_lock_fd.store(fd);
  return lock;
}

} // namespace

fs::path instance_lock_path() {
  if (auto dir = platform::ensure_local_state_dir()) return *dir / kInstanceLockName;
  // A folder that is not safely ours: the lock is tried where the state belongs and its creation fails.
  if (auto state = platform::local_state_dir()) return *state / kInstanceLockName;
  std::error_code ec;
  return fs::temp_directory_path(ec) / (std::string(platform::kAppIdentifier) + "-" + std::to_string(::geteuid())) /
         kInstanceLockName;
}

fs::path instance_socket_path(const fs::path& lock_path) { return lock_path.parent_path() / kInstanceSocketName; }

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

std::optional<std::string> process_executable_name(std::uint32_t pid) {
  // An ended program not yet reaped (its launcher slow to wait for it) still shows its name, and holds nothing.
  if (!process_is_running(static_cast<pid_t>(pid))) return std::nullopt;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  auto target = fs::read_symlink(proc / "exe", ec);
  if (!ec) {
    auto name = target.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name;
  }
  // Another user's process: its short name is still readable.
  if (auto comm = read_text(proc / "comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
  }
  return std::nullopt;
}

bool is_program_name(std::string_view name) { return ascii_iequal(name, "vornix") || ascii_iequal(name, "vornix.exe"); }

bool instance_lock_owner_alive(const fs::path& lock_path) { return flock_held_elsewhere(lock_path) || pid_is_program(lock_path); }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      forget_held(fd_);
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    forget_held(fd_);
    ::close(fd_);
  }
}

std::optional<std::string> keep_instance_lock_across_exec() {
  const int fd = held_lock_fd.load();
  if (fd < 0 || ::fcntl(fd, F_SETFD, 0) != 0) return std::nullopt;
  return std::string(kInstanceLockFdVariable) + "=" + std::to_string(fd);
}

std::optional<InstanceLock> acquire_instance_lock(const fs::path& lock_path) {
  if (auto inherited = take_inherited_lock(lock_path)) return inherited;
  if (is_plain_file(lock_path)) {
    if (instance_lock_owner_alive(lock_path)) return std::nullopt;
    std::error_code ec;
    fs::remove(lock_path, ec);
  }
  if (auto lock = create_and_lock(lock_path)) return lock;
  // Something stands at the path: only a stale file is removed before the one retry.
  remove_if_stale(lock_path);
  return create_and_lock(lock_path);
}

bool clear_stale_instance_lock(const fs::path& lock_path) {
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return true;
  if (instance_lock_owner_alive(lock_path)) return false;
  std::error_code ec;
  fs::remove(lock_path, ec);
  return true;
}

// ---- the data folder's own lock --------------------------------------------------------------------

namespace {

int open_data_folder_lock(const fs::path& data_dir, int flags) {
  return ::open((data_dir / kDataFolderLockName).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
}

} // namespace

std::optional<InstanceLock> acquire_data_folder_lock(const fs::path& data_dir, const fs::path& socket_path) {
  // The file stays between runs and is never removed, so the flock alone decides; no stale-file step.
  const int fd = open_data_folder_lock(data_dir, O_RDWR | O_CREAT);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  InstanceLock lock(fd);
  const std::string text = std::to_string(::getpid()) + "\n" + socket_path.native() + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(fd, text.data(), text.size(), 0);
  }
  return lock;
}

bool data_folder_lock_held(const fs::path& data_dir) {
  const int fd = open_data_folder_lock(data_dir, O_RDONLY);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

DataFolderOwner read_data_folder_owner(const fs::path& data_dir) {
  DataFolderOwner owner;
  const int fd = open_data_folder_lock(data_dir, O_RDONLY);
  if (fd < 0) return owner;
  char buffer[4096] = {};
  const auto got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  if (got <= 0) return owner;
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const auto nl = text.find('\n');
  owner.pid = parse_lock_pid(text.substr(0, nl));
  if (nl != std::string_view::npos) {
    std::string_view rest = text.substr(nl + 1);
    if (const auto end = rest.find('\n'); end != std::string_view::npos) rest = rest.substr(0, end);
    if (!rest.empty()) owner.socket = fs::path(std::string(rest));
  }
  return owner;
}

} // namespace vornix
