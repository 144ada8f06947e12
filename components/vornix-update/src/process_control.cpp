/*
 * Finds, starts, stops, backs up and restores the vornix executable, and appends lines to a log.
 * Programs start through spawn_in_own_session, which cuts them off from the caller's descriptors;
 * the smoke check adds a time limit and reads the exit status. Stopping goes from a /proc scan to
 * pidfds, so that a signal reaches the process that was checked and not a later one with the same
 * pid. A backup pairs the program's bytes with a SHA-256 record, and the two must agree before a
 * restore writes anything.
 */
#include "vornix/update/process_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/process.hpp"
#include "vornix/update/files.hpp"

extern char** environ;

namespace vornix::update {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifndef VORNIX_DEFAULT_INSTALL_SUBDIR
#define VORNIX_DEFAULT_INSTALL_SUBDIR ".local/lib/vornix"
#endif
// Must be a relative path: the / operator of fs::path drops its left side when the right side is
// absolute, which would lose the home folder.
constexpr std::string_view kDefaultInstallSubdir = VORNIX_DEFAULT_INSTALL_SUBDIR;

// Through the system calls themselves: glibc's declarations are not usable from C++ here.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfd_signal(int fd, int sig) { ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The kernel's exe link holds a resolved absolute path, so program must come in canonical form to
// match. Once the file is deleted or replaced under a running process, the link reads with a "
// (deleted)" suffix and no longer matches, so look for processes before swapping the file.
bool runs_program(pid_t pid, const fs::path& program) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe == program && process_is_running(pid);
}

// Waits for a pidfd to become readable (the process ended), at most `limit`.
bool wait_pidfd(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts poll does not restart the full
    // limit. The cast rounds toward zero: 0.4 ms past the deadline still gives 0, which means one
    // poll that does not block.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

} // namespace

Result<fs::path> resolve_vornix_exe(const std::optional<fs::path>& given) {
  if (given) {
    if (is_file(*given)) return *given;
    return fail("vornix no encontrado: " + given->string());
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_code(ec).context("current_exe"));
  if (self.has_parent_path() && is_file(self.parent_path() / "vornix")) return self.parent_path() / "vornix";
  if (const fs::path installed = default_install_dir() / "vornix"; is_file(installed)) return installed;
  return fail("no se encontró vornix");
}

fs::path default_install_dir() {
  const fs::path below_home = kDefaultInstallSubdir;
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) return fs::path(home) / below_home;
  // getpwuid_r puts the strings that entry points to in this buffer, so it has to outlive the use
  // of pw_dir. A user without an entry gives 0 with found left null, hence both tests.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute())
    return fs::path(found->pw_dir) / below_home;
  return "/usr/local/lib/vornix";
}

void show_rollback_notice() {
  (void)spawn_in_own_session(
      {"notify-send", "Vornix Update", "La actualizacion fallo. Vornix se restauro a la version anterior."});
}

// argv must hold at least the program name. The new session has no controlling terminal, so
// closing the caller's terminal does not hang up the child. It is still a child of the caller,
// which can wait for the returned pid as smoke_check_passes does.
Result<pid_t> spawn_in_own_session(const std::vector<std::string>& argv, bool keep_input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!keep_input) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The helper outlives us: an inherited lock or socket would keep the next start from taking it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const bool has_path = argv.front().find('/') != std::string::npos;
  const int rc = has_path ? ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                          : ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error("lanzar " + argv.front(), std::error_code(rc, std::generic_category())));
  return pid;
}

bool smoke_check_passes(const fs::path& exe, std::chrono::milliseconds limit) {
  const auto started = spawn_in_own_session({exe.string(), "--vornix-smoke-check"}, true);
  if (!started) return false;
  const pid_t pid = *started;
  const int pidfd = pidfd_open(pid);
  // The kill has to come before waitpid below, which has no time limit of its own. A child killed
  // here ended by a signal, so WIFEXITED is false and the check fails.
  if (pidfd >= 0 && !wait_pidfd(pidfd, limit)) pidfd_signal(pidfd, SIGKILL);
  else if (pidfd < 0) ::kill(pid, SIGKILL); // no pidfd: the child is ours and unreaped, so its pid is safe
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<pid_t> find_program_processes(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path program = fs::weakly_canonical(exe, ec);
  const uid_t me = ::getuid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    struct stat st {};
    if (pid == ::getpid() || ::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    if (runs_program(pid, program)) out.push_back(pid);
  }
  return out;
}

// Asks with SIGTERM first and turns to SIGKILL for what is still running when the grace is over.
// wait_pid joins the list only if it runs this program and the scan has not found it already.
void close_vornix(const fs::path& exe, std::optional<pid_t> wait_pid, std::chrono::milliseconds grace) {
  std::error_code ec;
  const fs::path program = fs::weakly_canonical(exe, ec);
  std::vector<pid_t> pids = find_program_processes(exe);
  if (wait_pid && runs_program(*wait_pid, program) && std::find(pids.begin(), pids.end(), *wait_pid) == pids.end())
    pids.push_back(*wait_pid);
  std::vector<int> fds;
  for (pid_t pid : pids) {
    const int fd = pidfd_open(pid);
    if (fd < 0) continue;
    // Checked again through the pidfd's own process: the pid may have been reused meanwhile.
    if (!runs_program(pid, program)) {
      ::close(fd);
      continue;
    }
    pidfd_signal(fd, SIGTERM);
    fds.push_back(fd);
  }
  // One deadline for all processes, not one each: with a grace of 5 s, if the first takes 3 s, the
  // second has 2 s left. A rest below zero is raised to 0, so a process that has already ended is
  // still seen as ended and not killed.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (int fd : fds) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!wait_pidfd(fd, std::max(left, 0ms))) pidfd_signal(fd, SIGKILL);
    ::close(fd);
  }
}

Status write_executable_backup(const fs::path& data_dir, const fs::path& exe, std::string_view version) {
  const auto bytes = TRY_CTX("leer " + exe.string(), read_whole_file(exe.string()));
  const fs::path dir = data_dir / "vornix-updates";
  std::error_code ec;
  make_private_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec).context("crear vornix-updates"));
  // The program goes first and its record second. A run cut off between them leaves a new
  // vornix.bak beside an old record or none, and restore_exe_from_backup refuses the pair unless
  // the digests agree.
  TRY_CTX("escribir vornix.bak", replace_file((dir / "vornix.bak").string(), bytes, 0755));
  json::Writer w(true);
  w.begin_object();
  w.key("sha256");
  w.string(sha256_hex(std::span<const std::uint8_t>(bytes)));
  w.key("version");
  w.string(version);
  w.end_object();
  const std::string record = w.take();
  return with_context(replace_file((dir / "vornix.bak.json").string(),
                                   std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()), 0600),
                      "escribir vornix.bak.json");
}

Result<bool> restore_exe_from_backup(const fs::path& data_dir, const fs::path& exe) {
  const fs::path bak = data_dir / "vornix-updates" / "vornix.bak";
  if (!is_file(bak)) return false;
  const std::string phrase = "restaurar " + bak.string() + " \u2192 " + exe.string();
  const auto bytes = TRY_CTX(phrase, read_whole_file(bak.string()));
  const auto record_bytes = TRY_CTX(phrase, read_whole_file((data_dir / "vornix-updates" / "vornix.bak.json").string()));
  const auto record = json::parse(std::string_view(reinterpret_cast<const char*>(record_bytes.data()), record_bytes.size()));
  const json::Value* digest = record ? record->find("sha256") : nullptr;
  // A record that does not parse, one without a sha256 string and a wrong digest all end here,
  // before the executable is touched. The recorded version is not compared.
  if (!digest || !digest->is_string() || digest->text != sha256_hex(std::span<const std::uint8_t>(bytes)))
    return fail(Error("vornix.bak no coincide con su registro").context(phrase));
  TRY_CTX(phrase, replace_file(exe.string(), bytes, 0755));
  return true;
}

Status append_log_line(const fs::path& folder, std::string_view name, std::string_view line) {
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec));
  const fs::path file = folder / name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string text(line);
  text.push_back('\n');
  // Text and line end go out in one write: with two, another process appending to the same file
  // could get its line in between.
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO; e was taken before close could change
  // it.
  if (n != static_cast<ssize_t>(text.size())) return fail(Error::from_errno(n < 0 ? e : EIO));
  return {};
}

} // namespace vornix::update
