#include "vornix/sidecar/bound_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "vornix/base/ids.hpp"

extern char** environ;

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Everything the child needs, made before it exists: between vfork and exec it borrows the parent's
// memory and may make system calls only.
struct ChildSteps {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;
  pid_t parent;
  sigset_t no_signals;
  volatile int exec_errno;
};

// Puts `fd` at `target` and keeps it open across exec (dup2 onto itself would leave close-on-exec set).
void place(int fd, int target) {
  if (fd == target) (void)::fcntl(fd, F_SETFD, 0);
  else (void)::dup2(fd, target);
}

[[noreturn]] __attribute__((noinline)) void child_main(ChildSteps* s) {
  (void)::setpgid(0, 0);
  // Bound before anything else, then checked: a parent that died before the binding was in place
  // left this child to another parent, and it must not run on its own.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s->parent) ::_exit(kOrphanedChildStatus);
  // The program starts with default dispositions for what the parent caught (a handler of the
  // parent must never run here) and for SIGPIPE; what the parent ignores stays ignored.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)) (void)::sigaction(sig, &fallback, nullptr);
  }
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = (s->out_fd < 0 || s->err_fd < 0) ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (null_in >= 0) place(null_in, STDIN_FILENO);
  place(s->out_fd >= 0 ? s->out_fd : null_out, STDOUT_FILENO);
  place(s->err_fd >= 0 ? s->err_fd : null_out, STDERR_FILENO);
  // Nothing else of ours goes along: a descriptor a library left inheritable (an ALSA pipe device's,
  // another spawn's pipe) would stay open as long as the child runs.
  (void)::close_range(3, ~0U, 0);
  (void)::sigprocmask(SIG_SETMASK, &s->no_signals, nullptr);
  ::execve(s->path, s->argv, s->envp);
  s->exec_errno = errno;
  ::_exit(127);
}

pid_t start_child(ChildSteps& steps) {
  // No handler of the parent may run in the child while it borrows the parent's memory.
  sigset_t all, before;
  ::sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) child_main(&steps);
  const int started_errno = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = started_errno;
  return pid;
}

std::vector<std::string> child_environment() {
  const std::string prefix = std::string(kChildRunMarkVariable) + "=";
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) out.emplace_back(*e);
  }
  out.push_back(prefix + child_run_mark());
  return out;
}

// ---- the record ---------------------------------------------------------------------------------

struct ChildRecord {
  std::mutex mutex;
  std::optional<fs::path> file;
  std::set<pid_t> live;
};

ChildRecord& child_record() {
  static auto* record = new ChildRecord; // never destroyed: a worker's child may end while the process exits
  return *record;
}

void append_line(const fs::path& file, std::string_view line, bool fresh) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

struct PreviousRun {
  std::string mark;
  std::set<pid_t> groups;
};

PreviousRun read_record(const fs::path& file) {
  PreviousRun out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("mark ")) {
      out.mark = line.substr(5);
      continue;
    }
    if (line.size() < 3 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') continue;
    pid_t group = 0;
    const auto* end = line.data() + line.size();
    if (auto [at, ec] = std::from_chars(line.data() + 2, end, group); ec != std::errc{} || at != end || group <= 1) continue;
    if (line[0] == '+') out.groups.insert(group);
    else out.groups.erase(group);
  }
  return out;
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The process group field of /proc/<pid>/stat (after the name in parentheses, which may hold anything).
std::optional<pid_t> process_group_of(const fs::path& stat_file) {
  auto text = read_whole(stat_file);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string state;
  long parent = 0, group = 0;
  if (!(fields >> state >> parent >> group)) return std::nullopt;
  return static_cast<pid_t>(group);
}

} // namespace

Result<pid_t> spawn_bound_child(const BoundChildPlan& plan) {
  if (plan.argv.empty()) return fail("spawn: falta el nombre del programa");
  std::vector<char*> argv;
  argv.reserve(plan.argv.size() + 1);
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_text = child_environment();
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildSteps steps{.path = plan.program.c_str(),
                   .argv = argv.data(),
                   .envp = envp.data(),
                   .out_fd = plan.stdout_fd,
                   .err_fd = plan.stderr_fd,
                   .parent = plan.parent != 0 ? plan.parent : ::getpid(),
                   .no_signals = {},
                   .exec_errno = 0};
  ::sigemptyset(&steps.no_signals);
  const pid_t pid = start_child(steps);
  if (pid < 0) return fail(fmt::format("spawn {}", Error::from_errno(errno).message()));
  if (const int failed = steps.exec_errno; failed != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("spawn {}", Error::from_errno(failed).message()));
  }
  return pid;
}

const std::string& child_run_mark() {
  static const std::string mark = uuid_v4();
  return mark;
}

void set_child_record_file(fs::path file) {
  auto& r = child_record();
  std::lock_guard lock(r.mutex);
  r.file = std::move(file);
  r.live.clear();
}

void record_child_started(pid_t group) {
  auto& r = child_record();
  std::lock_guard lock(r.mutex);
  if (!r.file) return;
  const bool fresh = r.live.empty();
  r.live.insert(group);
  append_line(*r.file, fmt::format("{}+ {}\n", fresh ? fmt::format("mark {}\n", child_run_mark()) : "", group), fresh);
}

void record_child_ended(pid_t group) {
  auto& r = child_record();
  std::lock_guard lock(r.mutex);
  if (!r.file || r.live.erase(group) == 0) return;
  // Nothing left running: the record starts afresh with the next child.
  if (r.live.empty()) append_line(*r.file, "", true);
  else append_line(*r.file, fmt::format("- {}\n", group), false);
}

std::size_t end_children_of_previous_run(const fs::path& file, const fs::path& proc_root) {
  const PreviousRun previous = read_record(file);
  std::size_t ended = 0;
  if (!previous.mark.empty() && !previous.groups.empty()) {
    const std::string mark = std::string(kChildRunMarkVariable) + "=" + previous.mark;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      pid_t pid = 0;
      if (auto [at, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
          err != std::errc{} || at != name.data() + name.size() || pid <= 1 || pid == self)
        continue;
      const auto group = process_group_of(it->path() / "stat");
      if (!group || !previous.groups.contains(*group)) continue;
      // Only what carries the mark of that run: the group's number may belong to a stranger by now.
      const auto environment = read_whole(it->path() / "environ");
      if (!environment) continue;
      bool marked = false;
      for (std::string_view rest = *environment; !rest.empty() && !marked;) {
        const auto nul = rest.find('\0');
        marked = rest.substr(0, nul) == mark;
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
      }
      if (marked && ::kill(pid, SIGKILL) == 0) ++ended;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  return ended;
}

} // namespace vornix
