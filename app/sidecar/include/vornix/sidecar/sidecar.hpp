#pragma once

// External programs (ffmpeg, fpcalc, yt-dlp). A program is looked for in the data folder's "binaries"
// (copies the application updated itself), in the "binaries" folder beside the executable, then on PATH. Each run is the leader
// of a process group of its own, so the limit and a cancellation end the program together with everything it started.
//
// Every run blocks the calling thread until the program ends (async commands call it from the
// runtime's pool, which is the blocking worker). Any thread; runs are independent of each other.
// Arguments go to the program as given: no shell reads them, and what they mean (for ffmpeg,
// "-protocol_whitelist file" before an input) is the caller's to choose.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

// Where programs are found. The process's own lookup is the "binaries" folder beside /proc/self/exe
// and the PATH of the environment; tests build one that points at temporary folders.
struct SidecarLookup {
  std::filesystem::path binaries_dir; // empty: no own programs
  std::string search_path;            // PATH text, entries separated by ':'
  std::filesystem::path data_binaries_dir; // "<data>/binaries", looked at before binaries_dir; empty: none

  // Read on each call (PATH may change in tests).
  [[nodiscard]] static SidecarLookup for_this_process();
  // The same, with the data folder's own copies first.
  [[nodiscard]] static SidecarLookup for_data_dir(const std::filesystem::path& data_dir);
};

inline constexpr std::chrono::milliseconds kFfmpegLimit{120'000};
inline constexpr std::chrono::milliseconds kFfmpegShortLimit{4'000};
inline constexpr std::chrono::milliseconds kFfmpegLongLimit{3'600'000};
inline constexpr std::chrono::milliseconds kFpcalcLimit{90'000};
// No run goes without a limit: the shell-style runs (yt-dlp listings, downloads) stop after an hour.
inline constexpr std::chrono::milliseconds kSidecarShellLimit{3'600'000};

// What a program that ended gave. A non-zero exit is not an error: `success` is false.
struct SidecarOutput {
  bool success = false;
  int exit_code = -1; // -1 when a signal ended the program
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// A runaway program's output past this many bytes per stream is read and dropped, so that it can
// neither block on a full pipe nor fill the memory.
inline constexpr std::size_t kSidecarOutputCap = 64u << 20;

// The application's own copy of a program: "<name>-<target triple>" or "<name>" in the data folder's
// binaries, then in the binaries folder, when that is an executable file. A name holding "/" or empty
// has none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_sidecar_path(const SidecarLookup& lookup, std::string_view program);

// The own copy, else the first executable file of that name on the search path.
[[nodiscard]] std::optional<std::filesystem::path> find_sidecar_program(const SidecarLookup& lookup, std::string_view program);

// The limit as it appears in the limit's error: "4s", "120s", "1.5s", "300ms".
[[nodiscard]] std::string format_sidecar_limit(std::chrono::milliseconds limit);

// Runs the program under `limit`, stdin from /dev/null, both outputs captured. Errors:
//   "No se encontró '<name>"                          the program is not found
//   "spawn <cause>"                                   the system refused to start it
//   "stdout no disponible para <name>" (or stderr)    a pipe could not be made or read
//   "wait <cause>"                                    the ended program could not be reaped
//   "<name> excedió el tiempo límite (<limit>)"       the limit passed: the group got SIGKILL
//   "<name> cancelado"                                `stop` was requested: the group got SIGKILL
// When the program ends, what it left running in its group is ended too.
[[nodiscard]] Result<SidecarOutput> run_sidecar_blocking(const SidecarLookup& lookup, std::string_view program,
                                                         std::span<const std::string> args, std::chrono::milliseconds limit,
                                                         std::stop_token stop = {});

// How one run is watched, beyond the arguments.
struct SidecarRunOptions {
  std::chrono::milliseconds limit = kSidecarShellLimit;
  std::stop_token stop;
  // Each complete standard-output line (without its "\n", a trailing "\r" removed), on the calling
  // thread while the program runs; the output is captured as well. Returning false ends the run
  // like a cancellation ("<name> cancelado").
  std::function<bool(std::string_view)> on_stdout_line;
  // The child's process id (also its group's id), once it started; and 0 when it has been reaped.
  // For a registry of running children (cancel, shutdown).
  std::function<void(int)> on_child;
};

// run_sidecar_blocking with line-wise output and the child's id handed out.
[[nodiscard]] Result<SidecarOutput> run_sidecar(const SidecarLookup& lookup, std::string_view program,
                                                std::span<const std::string> args, const SidecarRunOptions& options);

// ffmpeg under 120 s, 4 s and 3600 s; fpcalc under 90 s.
[[nodiscard]] Result<SidecarOutput> run_ffmpeg(const SidecarLookup& lookup, std::span<const std::string> args,
                                               std::stop_token stop = {});
[[nodiscard]] Result<SidecarOutput> run_ffmpeg_short(const SidecarLookup& lookup, std::span<const std::string> args,
                                                     std::stop_token stop = {});
[[nodiscard]] Result<SidecarOutput> run_ffmpeg_long(const SidecarLookup& lookup, std::span<const std::string> args,
                                                    std::stop_token stop = {});
[[nodiscard]] Result<SidecarOutput> run_fpcalc(const SidecarLookup& lookup, std::span<const std::string> args,
                                               std::stop_token stop = {});

// The same run under kSidecarShellLimit, or the caller's shorter limit; any failure to find or start
// the program is "ejecutar <name>". Cancellation still ends the group.
[[nodiscard]] Result<SidecarOutput> run_sidecar_via_shell(const SidecarLookup& lookup, std::string_view program,
                                                          std::span<const std::string> args, std::stop_token stop = {},
                                                          std::chrono::milliseconds limit = kSidecarShellLimit);

} // namespace vornix
