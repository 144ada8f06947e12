#pragma once

// What every benchmark program shares: timing a body over runs, percentiles by the perf audit's
// rule, one printed line per figure, and stopping at the first failed step.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

extern char** environ;

namespace vornix::bench {

// Set by each program's main so failures name it.
inline std::string_view program = "bench";

struct Figures {
  double p50 = 0, p95 = 0, max = 0;
};

// The audit's rule: index round((n − 1) × p), halves away from zero.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto i = static_cast<std::size_t>(std::llround(static_cast<double>(sorted.size() - 1) * p));
  return sorted[std::min(i, sorted.size() - 1)];
}

inline Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {percentile(ms, 0.5), percentile(ms, 0.95), ms.empty() ? 0.0 : ms.back()};
}

inline double ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// One child program run to its end.
struct ProcessRun {
  int exit_code = -1;
  double wall_ms = 0;
  std::string stderr_text;
};

// Runs argv[0] from PATH with no shell; stdout goes nowhere, stderr is kept in `stderr_file`.
inline ProcessRun run_process(const std::vector<std::string>& args, const std::filesystem::path& stderr_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ProcessRun out;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  }
  out.wall_ms = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(stderr_file);
  std::stringstream ss;
  ss << in.rdbuf();
  out.stderr_text = ss.str();
  return out;
}

inline Figures measure(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(std::max(runs, 0)));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(ms_since(start));
  }
  return figures(std::move(ms));
}

// "name  p50 … p95 … max …", then the budget verdict (when a budget is given) or a note.
inline void report(std::string_view name, const Figures& f, double budget_ms = 0, std::string_view note = {}) {
  fmt::print("{:<46} p50 {:8.2f} ms   p95 {:8.2f} ms   max {:8.2f} ms", name, f.p50, f.p95, f.max);
  if (budget_ms > 0) fmt::print("   budget p95 {:.0f} ms: {}", budget_ms, f.p95 <= budget_ms ? "pass" : "MISS");
  if (!note.empty()) fmt::print("   {}", note);
  fmt::print("\n");
}

// The same line with the number of runs behind the name.
inline void report(std::string_view name, int runs, const Figures& f, double budget_ms = 0) {
  report(fmt::format("{} (n={})", name, runs), f, budget_ms);
}

template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}: {}\n", program, what, r.error().to_string());
    std::exit(2);
  }
  return std::move(*r);
}

inline void must(Status s, std::string_view what) {
  if (!s) {
    fmt::print(stderr, "{}: {}: {}\n", program, what, s.error().to_string());
    std::exit(2);
  }
}

// A run in a forked child: its wall time, its own peak RSS (the parent's memory is not counted) and its
// exit code (-1 when it did not exit normally).
struct ChildRun {
  double seconds = 0;
  double peak_rss_mb = 0;
  int exit_code = -1;
};

inline ChildRun run_in_child(const std::function<int()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return {ms_since(start) / 1000.0, static_cast<double>(usage.ru_maxrss) / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A program run the same way, in `cwd` when given.
inline ChildRun run_program(std::vector<std::string> argv, const char* cwd = nullptr) {
  return run_in_child([&] {
    if (cwd != nullptr && ::chdir(cwd) != 0) return 126;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
  });
}

} // namespace vornix::bench
