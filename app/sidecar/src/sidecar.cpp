#include "vornix/sidecar/sidecar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/unique_fd.hpp"
#include "vornix/sidecar/bound_child.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

#if defined(__x86_64__)
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
constexpr std::string_view kTargetTriple = "aarch64-unknown-linux-gnu";
#else
constexpr std::string_view kTargetTriple = "unknown-linux-gnu";
#endif

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool plain_program_name(std::string_view program) {
  return !program.empty() && program.find('/') == std::string_view::npos && program.find('\0') == std::string_view::npos &&
         program != "." && program != "..";
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The group's leader is never reaped before the group gets its signal, so its id cannot have been
// handed to another process meanwhile.
void kill_group(pid_t leader) { (void)::killpg(leader, SIGKILL); }

Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("wait {}", Error::from_errno(errno).message()));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

enum class Stream { Out, Err };

// Reads what is there; false at end of stream or on a read error.
bool drain(int fd, std::string& into, bool& read_error) {
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      const auto room = kSidecarOutputCap - std::min(kSidecarOutputCap, into.size());
      into.append(buf.data(), std::min(static_cast<std::size_t>(n), room));
      if (static_cast<std::size_t>(n) < buf.size()) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    read_error = true;
    return false;
  }
}

struct RunLimits {
  std::optional<std::chrono::milliseconds> limit;
  std::stop_token stop;
  const std::function<bool(std::string_view)>* on_line = nullptr;
  const std::function<void(int)>* on_child = nullptr;
};

// Hands the complete lines that arrived since `done` to the callback; false when it asked to stop.
bool feed_lines(const std::string& out, std::size_t& done, const std::function<bool(std::string_view)>& on_line) {
  for (;;) {
    const auto nl = out.find('\n', done);
    if (nl == std::string::npos) return true;
    std::string_view line(out.data() + done, nl - done);
    done = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!on_line(line)) return false;
  }
}

enum class Ending { Exited, TimedOut, Cancelled, ReadFailed };

// The child's two output pipes; the parent's ends never block: one loop reads both, so a child filling either
// pipe never waits on the other.
struct ChildPipes {
  Pipe out;
  Pipe err;
};
Result<ChildPipes> open_child_pipes(std::string_view name) {
  auto out = make_pipe();
  if (!out) return fail(fmt::format("stdout no disponible para {}", name));
  auto err = make_pipe();
  if (!err) return fail(fmt::format("stderr no disponible para {}", name));
  (void)::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);
  return ChildPipes{.out = std::move(*out), .err = std::move(*err)};
}

// The child started in a group of its own on the pipes' write ends, which the parent then lets go.
Result<pid_t> start_child(const fs::path& path, std::string_view name, std::span<const std::string> args, ChildPipes& pipes) {
  BoundChildPlan plan{.program = path,
                      .argv = {std::string(name)},
                      .stdout_fd = pipes.out.write.get(),
                      .stderr_fd = pipes.err.write.get()};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  const pid_t pid = TRY(spawn_bound_child(plan));
  pipes.out.write.reset();
  pipes.err.write.reset();
  return pid;
}

// An event descriptor the stop request writes to, so that a poll waiting on the child wakes at once; none when the
// run cannot be stopped or the system gives no descriptor.
class StopWake {
public:
  explicit StopWake(const std::stop_token& stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.open() || !stop.stop_possible()) return;
    const int wake_fd = fd_.get();
    on_stop_.emplace(stop, std::function<void()>([wake_fd] {
                       const std::uint64_t one = 1;
                       (void)!::write(wake_fd, &one, sizeof one);
                     }));
  }
  [[nodiscard]] const UniqueFd& fd() const { return fd_; }

private:
  UniqueFd fd_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// One round's wait: how long poll may sleep, or how the run ends because its time is up. A program that ended in
// time is not blamed for pipes that someone outside its group holds. Without a process descriptor the child is
// looked at every 20 ms.
struct RoundWait {
  std::optional<Ending> ending;
  int timeout_ms = -1;
};
RoundWait plan_round_wait(const std::optional<std::chrono::milliseconds>& limit, std::chrono::milliseconds elapsed,
                          bool child_ended, bool watched_by_descriptor) {
  RoundWait w;
  if (limit) {
    const auto left = *limit - elapsed;
    if (left.count() <= 0) return {.ending = child_ended ? Ending::Exited : Ending::TimedOut, .timeout_ms = 0};
    w.timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
  }
  if (!watched_by_descriptor && !child_ended) w.timeout_ms = w.timeout_ms < 0 ? 20 : std::min(w.timeout_ms, 20);
  return w;
}

struct Watched {
  Ending ending = Ending::Exited;
  Stream failed_stream = Stream::Out;
  bool child_ended = false;
  std::optional<int> reaped_code;
};

// The error a run that did not exit ends with; nothing for one that exited.
std::optional<Error> ending_error(const Watched& w, std::string_view name,
                                  const std::optional<std::chrono::milliseconds>& limit) {
  switch (w.ending) {
  case Ending::TimedOut: return Error(fmt::format("{} excedió el tiempo límite ({})", name, format_sidecar_limit(*limit)));
  case Ending::Cancelled: return Error(fmt::format("{} cancelado", name));
  case Ending::ReadFailed:
    return Error(fmt::format("{} no disponible para {}", w.failed_stream == Stream::Out ? "stdout" : "stderr", name));
  case Ending::Exited: break;
  }
  return std::nullopt;
}

// Reads both pipes and watches the child until both pipes are closed and it has ended, or until the time, a stop,
// the line callback or a read failure ends the run. A child that ends is reaped at once, and what it left running
// in its group is killed, as it would otherwise hold the pipes open.
Result<Watched> watch_child(pid_t pid, ChildPipes& pipes, const RunLimits& limits, SidecarOutput& result) {
  // The child's end is watched through a process descriptor where the kernel gives one.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const StopWake wake(limits.stop);
  const auto start = std::chrono::steady_clock::now();
  UniqueFd* streams[2] = {&pipes.out.read, &pipes.err.read};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  std::size_t lines_done = 0;
  Watched w;

  while (streams[0]->open() || streams[1]->open() || !w.child_ended) {
    if (limits.stop.stop_requested()) {
      w.ending = Ending::Cancelled;
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const RoundWait wait = plan_round_wait(limits.limit, elapsed, w.child_ended, exited.open());
    if (wait.ending) {
      w.ending = *wait.ending;
      break;
    }

    std::array<pollfd, 4> fds{};
    int n = 0;
    int index_of[2] = {-1, -1};
    for (int s = 0; s < 2; ++s) {
      if (streams[s]->open()) {
        index_of[s] = n;
        fds[n++] = pollfd{streams[s]->get(), POLLIN, 0};
      }
    }
    const int exit_index = (exited.open() && !w.child_ended) ? n : -1;
    if (exit_index >= 0) fds[n++] = pollfd{exited.get(), POLLIN, 0};
    if (wake.fd().open()) fds[n++] = pollfd{wake.fd().get(), POLLIN, 0};

    const int ready = ::poll(fds.data(), static_cast<nfds_t>(n), wait.timeout_ms);
    if (ready < 0 && errno != EINTR) {
      w.ending = Ending::ReadFailed;
      break;
    }
    bool read_failed = false;
    for (int s = 0; s < 2 && ready > 0; ++s) {
      if (index_of[s] < 0 || fds[index_of[s]].revents == 0) continue;
      bool read_error = false;
      if (!drain(streams[s]->get(), *sinks[s], read_error)) streams[s]->reset();
      if (read_error) {
        read_failed = true;
        w.failed_stream = s == 0 ? Stream::Out : Stream::Err;
      }
    }
    if (read_failed) {
      w.ending = Ending::ReadFailed;
      break;
    }
    if (limits.on_line && *limits.on_line && !feed_lines(result.stdout_bytes, lines_done, *limits.on_line)) {
      w.ending = Ending::Cancelled;
      break;
    }
    bool ended_now = exit_index >= 0 && fds[exit_index].revents != 0;
    if (!exited.open() && !w.child_ended) {
      siginfo_t info{};
      ended_now = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    if (ended_now) {
      w.child_ended = true;
      kill_group(pid);
      w.reaped_code = TRY(reap(pid));
    }
  }
  return w;
}

Result<SidecarOutput> run_program(const fs::path& path, std::string_view name, std::span<const std::string> args,
                                  const RunLimits& limits) {
  if (limits.stop.stop_requested()) return fail(fmt::format("{} cancelado", name));
  auto pipes = TRY(open_child_pipes(name));
  const pid_t pid = TRY(start_child(path, name, args, pipes));
  record_child_started(pid);
  if (limits.on_child && *limits.on_child) (*limits.on_child)(static_cast<int>(pid));
  struct ChildMark {
    const std::function<void(int)>* hook;
    pid_t pid;
    ~ChildMark() {
      if (hook && *hook) (*hook)(0);
      record_child_ended(pid);
    }
  } child_mark{limits.on_child, pid};

  SidecarOutput result;
  Watched watched = TRY(watch_child(pid, pipes, limits, result));
  // A run that ended early leaves its child behind: the group goes, and the child is reaped.
  if (!watched.child_ended) {
    kill_group(pid);
    auto code = reap(pid);
    if (watched.ending == Ending::Exited) watched.reaped_code = TRY(std::move(code));
  }
  if (auto error = ending_error(watched, name, limits.limit)) return fail(std::move(*error));
  result.exit_code = watched.reaped_code.value_or(-1);
  result.success = result.exit_code == 0;
  return result;
}

} // namespace

SidecarLookup SidecarLookup::for_this_process() {
  SidecarLookup lookup;
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) lookup.binaries_dir = exe.parent_path() / "binaries";
  if (const char* path = std::getenv("PATH")) lookup.search_path = path;
  return lookup;
}

SidecarLookup SidecarLookup::for_data_dir(const fs::path& data_dir) {
  SidecarLookup lookup = for_this_process();
  if (!data_dir.empty()) lookup.data_binaries_dir = data_dir / "binaries";
  return lookup;
}

std::optional<fs::path> resolve_sidecar_path(const SidecarLookup& lookup, std::string_view program) {
  if (!plain_program_name(program)) return std::nullopt;
  for (const auto* dir : {&lookup.data_binaries_dir, &lookup.binaries_dir}) {
    if (dir->empty()) continue;
    for (const auto& name : {fmt::format("{}-{}", program, kTargetTriple), std::string(program)}) {
      auto candidate = *dir / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_sidecar_program(const SidecarLookup& lookup, std::string_view program) {
  if (auto own = resolve_sidecar_path(lookup, program)) return own;
  if (!plain_program_name(program)) return std::nullopt;
  std::string_view rest = lookup.search_path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty or relative entry would make the working folder part of the lookup.
    if (entry.empty() || entry.front() != '/') continue;
    auto candidate = fs::path(entry) / program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string format_sidecar_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

Result<SidecarOutput> run_sidecar_blocking(const SidecarLookup& lookup, std::string_view program,
                                           std::span<const std::string> args, std::chrono::milliseconds limit,
                                           std::stop_token stop) {
  auto path = find_sidecar_program(lookup, program);
  if (!path) return fail(fmt::format("No se encontró '{}", program));
  return run_program(*path, program, args, RunLimits{.limit = limit, .stop = std::move(stop)});
}

Result<SidecarOutput> run_sidecar(const SidecarLookup& lookup, std::string_view program, std::span<const std::string> args,
                                  const SidecarRunOptions& options) {
  auto path = find_sidecar_program(lookup, program);
  if (!path) return fail(fmt::format("No se encontró '{}", program));
  return run_program(
      *path, program, args,
      RunLimits{.limit = options.limit, .stop = options.stop, .on_line = &options.on_stdout_line, .on_child = &options.on_child});
}

Result<SidecarOutput> run_ffmpeg(const SidecarLookup& lookup, std::span<const std::string> args, std::stop_token stop) {
  return run_sidecar_blocking(lookup, "ffmpeg", args, kFfmpegLimit, std::move(stop));
}

Result<SidecarOutput> run_ffmpeg_short(const SidecarLookup& lookup, std::span<const std::string> args, std::stop_token stop) {
  return run_sidecar_blocking(lookup, "ffmpeg", args, kFfmpegShortLimit, std::move(stop));
}

Result<SidecarOutput> run_ffmpeg_long(const SidecarLookup& lookup, std::span<const std::string> args, std::stop_token stop) {
  return run_sidecar_blocking(lookup, "ffmpeg", args, kFfmpegLongLimit, std::move(stop));
}

Result<SidecarOutput> run_fpcalc(const SidecarLookup& lookup, std::span<const std::string> args, std::stop_token stop) {
  return run_sidecar_blocking(lookup, "fpcalc", args, kFpcalcLimit, std::move(stop));
}

Result<SidecarOutput> run_sidecar_via_shell(const SidecarLookup& lookup, std::string_view program,
                                            std::span<const std::string> args, std::stop_token stop,
                                            std::chrono::milliseconds limit) {
  auto path = find_sidecar_program(lookup, program);
  if (!path) return fail(fmt::format("ejecutar {}", program));
  auto run = run_program(*path, program, args, RunLimits{.limit = std::min(limit, kSidecarShellLimit), .stop = std::move(stop)});
  if (!run && run.error().message().starts_with("spawn ")) return fail(fmt::format("ejecutar {}", program));
  return run;
}

} // namespace vornix
