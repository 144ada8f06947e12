#pragma once

// The process's log context and its line writers.
//
// One current log file per process ("crash_log.txt", placed by its callers: the data directory's
// "core" folder until a profile is active, then the profile workspace's "logs" folder) and
// "peripheral.log" beside it for the edge of the system (Discord presence, the zuraziv supervisor,
// idle workers). Logging never fails its caller: every file error is swallowed. Any thread logs;
// each value has its own lock, no two are held together, and lines are appended with no lock held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/base/clock.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/time.hpp"

namespace vornix {

inline constexpr std::string_view kCrashLogFileName = "crash_log.txt";
inline constexpr std::string_view kPeripheralLogFileName = "peripheral.log";
inline constexpr std::uint64_t kLogTrimThreshold = 524'288; // only a larger file is trimmed
inline constexpr std::size_t kLogLinesKept = 200;
inline constexpr std::int64_t kIngestRepeatWindowSecs = 299;
inline constexpr std::int64_t kErrorRepeatWindowSecs = 59;
inline constexpr std::string_view kDroppedIngestPrefix = "discord-rpc:";

// ---- pure pieces --------------------------------------------------------------------------------

// "[Profile-<label>] ", or empty without a label.
[[nodiscard]] std::string profile_log_tag(const std::optional<std::string> &label);
// "[time] <tag>INGEST: <message>\n".
[[nodiscard]] std::string ingest_log_line(SysTime now, std::string_view profile_tag, std::string_view message);
// "[time] EXTERNAL source=external (<source>): <message>\n".
[[nodiscard]] std::string peripheral_log_line(SysTime now, std::string_view source, std::string_view message);
// "[time] <tag>ERROR (<tag>): <message>\n" and its INFO twin.
[[nodiscard]] std::string error_log_line(SysTime now, std::string_view profile_tag, std::string_view tag,
                                         std::string_view message);
[[nodiscard]] std::string info_log_line(SysTime now, std::string_view profile_tag, std::string_view tag,
                                        std::string_view message);
// The content of an oversized log file after trimming: a rotation header naming the old size in KiB
// and the number of pieces kept, then the last 200 line-feed-separated pieces.
[[nodiscard]] std::string trimmed_log_content(std::string_view text, std::uint64_t old_size, SysTime now);
// True when "<tag>\n<message>", ASCII-lower-cased, mentions Discord presence or the zuraziv supervisor.
[[nodiscard]] bool is_peripheral_log(std::string_view tag, std::string_view message);

// ---- the terminal ------------------------------------------------------------------------------

// Every line also goes to standard error (and so to the journal when the desktop starts the program), by
// level, whether or not a log file is set: VORNIX_LOG=debug shows everything (the edge of the system's
// lines too), info the information and ingest lines and the errors, warn (the default) the errors alone.
enum class LogLevel : std::uint8_t { Debug, Info, Warn };
inline constexpr std::string_view kLogLevelVariable = "VORNIX_LOG";
// "debug", "info" or "warn"; none for any other text.
[[nodiscard]] std::optional<LogLevel> parse_log_level(std::string_view text);

struct LogEcho {
  LogLevel level = LogLevel::Warn;
  std::function<void(std::string_view line)> write; // empty: no echo (the QA programs, a test's context)
  // The desktop program's: VORNIX_LOG read once, standard error; a value that names no level is told there
  // and the default kept.
  static LogEcho from_environment();
};
// "vornix: [<profile>] <KIND> (<tag>): <message>\n", the file's line without its time.
[[nodiscard]] std::string echo_log_line(std::string_view profile_tag, std::string_view kind, std::string_view tag,
                                        std::string_view message);

// Records an error breadcrumb in the telemetry state; installed by the telemetry store once it is ready.
using ErrorTelemetryHook = std::function<void(std::string_view tag, std::string_view message)>;

// ---- the context --------------------------------------------------------------------------------

class LogContext {
public:
  explicit LogContext(const Clock &clock = system_clock(), FileEnv files = {});
  LogContext(const LogContext &) = delete;
  LogContext &operator=(const LogContext &) = delete;

  // Trims the file when it is larger than 512 KiB (to its last 200 lines, errors ignored), then makes
  // it the current log file and stores the data directory (none clears it).
  void set_log_file(const std::filesystem::path &file, std::optional<std::filesystem::path> data_dir);
  // None before the first set_log_file, and when the lock was poisoned.
  [[nodiscard]] std::optional<std::filesystem::path> current_log_file_path();
  [[nodiscard]] std::optional<std::string> current_log_file_path_string();
  [[nodiscard]] std::optional<std::filesystem::path> current_log_data_dir();

  void set_profile_log_context(std::optional<std::string> label);
  [[nodiscard]] std::string current_profile_log_tag();

  // Ingest line to the current log file. Drops "discord-rpc:" lines and repeats of the previous
  // message within 299 s (a dropped repeat does not refresh the window).
  void write_log_line(std::string_view message);
  // Line to "peripheral.log" beside the current log file; nothing without a log file.
  void log_peripheral(std::string_view source, std::string_view message);
  // Error breadcrumb: peripheral pairs go to log_peripheral; a repeat of the previous breadcrumb
  // within 59 s is dropped; else an ERROR line to the current log file and, when a log file is set,
  // the telemetry hook.
  void log_error(std::string_view tag, std::string_view message);
  // Information line, with its own repeat slot and the same rules as log_error, no telemetry.
  void log_info(std::string_view tag, std::string_view message);

  void set_error_telemetry_hook(ErrorTelemetryHook hook);
  // Where the lines are echoed from now on (none until set).
  void set_log_echo(LogEcho echo);

private:
  struct Slot {
    std::string key;
    std::int64_t secs = 0;
    bool set = false;
  };
  // False when `key` repeats the slot within `window` seconds; otherwise stores it.
  bool admit(Guarded<Slot> &slot, std::string key, std::int64_t window);
  void append_line(const std::filesystem::path &file, const std::string &line);
  void echo(LogLevel level, std::string_view kind, std::string_view tag, std::string_view message);

  const Clock &clock_;
  FileEnv files_;
  Guarded<LogEcho> echo_;
  Guarded<std::optional<std::filesystem::path>> log_file_;
  Guarded<std::optional<std::filesystem::path>> data_dir_;
  Guarded<std::optional<std::string>> profile_;
  Guarded<Slot> last_ingest_;
  Guarded<Slot> last_error_;
  Guarded<Slot> last_info_;
  Guarded<ErrorTelemetryHook> telemetry_;
};

// The process-wide context behind the free functions below.
[[nodiscard]] LogContext &process_log();

void set_log_file(const std::filesystem::path &file, std::optional<std::filesystem::path> data_dir);
// Told the process log's file after every set_log_file (the crash hook opens what its fatal-signal
// path writes into beside it). One observer; any thread.
void set_log_file_observer(std::function<void(const std::filesystem::path& file)> observer);
// Creates {folder}/logs (a failure only costs the lines) and makes {folder}/logs/crash_log.txt current.
void init_crash_log(const std::filesystem::path& folder, std::optional<std::filesystem::path> data_dir);
[[nodiscard]] std::optional<std::filesystem::path> current_log_file_path();
[[nodiscard]] std::optional<std::string> current_log_file_path_string();
[[nodiscard]] std::optional<std::filesystem::path> current_log_data_dir();
// The data directory of the current log file (the same value as current_log_data_dir).
[[nodiscard]] std::optional<std::filesystem::path> read_global_log_context();
void set_profile_log_context(std::optional<std::string> label);
[[nodiscard]] std::string current_profile_log_tag();
void write_log_line(std::string_view message);
void log_peripheral(std::string_view source, std::string_view message);
void log_error(std::string_view tag, std::string_view message);
void log_info(std::string_view tag, std::string_view message);
void set_error_telemetry_hook(ErrorTelemetryHook hook);
// The desktop program echoes its lines on standard error (LogEcho::from_environment()); others do not.
void set_log_echo(LogEcho echo);

} // namespace vornix
