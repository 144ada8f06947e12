#pragma once

// External programs (ffmpeg, fpcalc, yt-dlp). A program is looked for in the application's own
// "binaries" folder beside the executable, then on PATH. Each run is the leader of a process group of
// its own, so the limit and a cancellation end the program together with everything it started.
//
// Every run blocks the calling thread until the program ends (async commands call it from the
// runtime's pool, which is the blocking worker). Any thread; runs are independent of each other.
// Arguments go to the program as given: no shell reads them, and what they mean (for ffmpeg,
// "-protocol_whitelist file" before an input) is the caller's to choose.

#include <chrono>
#include <cstddef>
#include <filesystem>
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

  // Read on each call (PATH may change in tests).
  [[nodiscard]] static SidecarLookup for_this_process();
};

inline constexpr std::chrono::milliseconds kFfmpegLimit{120'000};
inline constexpr std::chrono::milliseconds kFfmpegShortLimit{4'000};
inline constexpr std::chrono::milliseconds kFfmpegLongLimit{3'600'000};
inline constexpr std::chrono::milliseconds kFpcalcLimit{90'000};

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

// The application's own copy of a program: "<name>-<target triple>" or "<name>" in the binaries
// folder, when that is an executable file. A name holding "/" or empty has none.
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

// ffmpeg under 120 s, 4 s and 3600 s; fpcalc under 90 s.
[[nodiscard]] Result<SidecarOutput> run_ffmpeg(const SidecarLookup& lookup, std::span<const std::string> args,
                                               std::stop_token stop = {});
[[nodiscard]] Result<SidecarOutput> run_ffmpeg_short(const SidecarLookup& lookup, std::span<const std::string> args,
                                                     std::stop_token stop = {});
[[nodiscard]] Result<SidecarOutput> run_ffmpeg_long(const SidecarLookup& lookup, std::span<const std::string> args,
                                                    std::stop_token stop = {});
[[nodiscard]] Result<SidecarOutput> run_fpcalc(const SidecarLookup& lookup, std::span<const std::string> args,
                                               std::stop_token stop = {});

// The same run with no time limit (yt-dlp listings); any failure to find or start the program is
// "ejecutar <name>". Cancellation still ends the group.
[[nodiscard]] Result<SidecarOutput> run_sidecar_via_shell(const SidecarLookup& lookup, std::string_view program,
                                                          std::span<const std::string> args, std::stop_token stop = {});

} // namespace vornix
