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

Result<SidecarOutput> run_program(const fs::path& path, std::string_view name, std::span<const std::string> args,
                                  const RunLimits& limits) {
  if (limits.stop.stop_requested()) return fail(fmt::format("{} cancelado", name));
  auto out = make_pipe();
  if (!out) return fail(fmt::format("stdout no disponible para {}", name));
  auto err = make_pipe();
  if (!err) return fail(fmt::format("stderr no disponible para {}", name));
  // The parent's ends never block: one loop reads both, so a child filling either pipe never waits
  // on the other.
  (void)::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  BoundChildPlan plan{.program = path, .argv = {std::string(name)}, .stdout_fd = out->write.get(), .stderr_fd = err->write.get()};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  const pid_t pid = TRY(spawn_bound_child(plan));
  out->write.reset();
  err->write.reset();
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
  std::size_t lines_done = 0;

  // The child's end is watched through a process descriptor; without one (an old kernel) the loop
  // looks at the child every 20 ms.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake.open() && limits.stop.stop_possible()) {
    const int wake_fd = wake.get();
    on_stop.emplace(limits.stop, std::function<void()>([wake_fd] {
                      const std::uint64_t one = 1;
                      (void)!::write(wake_fd, &one, sizeof one);
                    }));
  }

  const auto start = std::chrono::steady_clock::now();
  SidecarOutput result;
  UniqueFd* streams[2] = {&out->read, &err->read};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  bool child_ended = false;
  std::optional<int> reaped_code;
  Ending ending = Ending::Exited;
  Stream failed_stream = Stream::Out;

  while (streams[0]->open() || streams[1]->open() || !child_ended) {
    if (limits.stop.stop_requested()) {
      ending = Ending::Cancelled;
      break;
    }
    int timeout_ms = -1;
    if (limits.limit) {
      const auto left = *limits.limit -
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        // A program that ended in time is not blamed for pipes that someone outside its group holds.
        ending = child_ended ? Ending::Exited : Ending::TimedOut;
        break;
      }
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    if (!exited.open() && !child_ended) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);

    std::array<pollfd, 4> fds{};
    int n = 0;
    int index_of[2] = {-1, -1};
    for (int s = 0; s < 2; ++s) {
      if (streams[s]->open()) {
        index_of[s] = n;
        fds[n++] = pollfd{streams[s]->get(), POLLIN, 0};
      }
    }
    const int exit_index = (exited.open() && !child_ended) ? n : -1;
    if (exit_index >= 0) fds[n++] = pollfd{exited.get(), POLLIN, 0};
    if (wake.open()) fds[n++] = pollfd{wake.get(), POLLIN, 0};

    const int ready = ::poll(fds.data(), static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      ending = Ending::ReadFailed;
      break;
    }
    bool read_failed = false;
    for (int s = 0; s < 2 && ready > 0; ++s) {
      if (index_of[s] < 0 || fds[index_of[s]].revents == 0) continue;
      bool read_error = false;
      if (!drain(streams[s]->get(), *sinks[s], read_error)) streams[s]->reset();
      if (read_error) {
        read_failed = true;
        failed_stream = s == 0 ? Stream::Out : Stream::Err;
      }
    }
    if (read_failed) {
      ending = Ending::ReadFailed;
      break;
    }
    if (limits.on_line && *limits.on_line && !feed_lines(result.stdout_bytes, lines_done, *limits.on_line)) {
      ending = Ending::Cancelled;
      break;
    }
    bool ended_now = exit_index >= 0 && fds[exit_index].revents != 0;
    if (!exited.open() && !child_ended) {
      siginfo_t info{};
      ended_now = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    if (ended_now) {
      // Whatever it left running in its group would otherwise hold the pipes open.
      child_ended = true;
      kill_group(pid);
      reaped_code = TRY(reap(pid));
    }
  }

  if (!child_ended) {
    kill_group(pid);
    auto code = reap(pid);
    if (ending == Ending::Exited) reaped_code = TRY(std::move(code));
  }
  switch (ending) {
  case Ending::TimedOut: return fail(fmt::format("{} excedió el tiempo límite ({})", name, format_sidecar_limit(*limits.limit)));
  case Ending::Cancelled: return fail(fmt::format("{} cancelado", name));
  case Ending::ReadFailed:
    return fail(fmt::format("{} no disponible para {}", failed_stream == Stream::Out ? "stdout" : "stderr", name));
  case Ending::Exited: break;
  }
  result.exit_code = reaped_code.value_or(-1);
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
