#pragma once

// The panic hook and its traces: the crash log entry, one dump per crash in a "crashes" folder, the
// pending-crash marker the next start offers to report, and the crash count in telemetry.
//
// A panic is `panic(msg)` (the hook runs at once, then an exception with the location unwinds), an
// exception leaving a worker body, std::terminate, or a fatal signal; the last writes only what
// async-signal-safe calls can, into descriptors opened when the hook was installed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

inline constexpr std::string_view kCrashDumpSuffix = ".vornix-crash.json";
inline constexpr std::string_view kPendingCrashFileName = "pending-crash.json";
inline constexpr std::string_view kBacktraceEnv = "VORNIX_BACKTRACE";
inline constexpr std::string_view kDisabledBacktrace = "disabled backtrace";
inline constexpr std::string_view kNoPanicMessage = "pánico sin mensaje";

// What a panic carries to the hook.
struct PanicInfo {
  std::optional<std::string> message; // none: the payload was not text
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string backtrace; // "disabled backtrace" unless VORNIX_BACKTRACE=1
};

// The exception `panic` throws after the hook ran; the worker wrapper does not run the hook again.
class Panic : public std::runtime_error {
public:
  explicit Panic(std::string message) : std::runtime_error(std::move(message)) {}
};

// Runs the hook for this location and message, then throws Panic.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());
// The backtrace text of the calling thread (or "disabled backtrace").
[[nodiscard]] std::string capture_backtrace();
// "panicked at file:line:col" and, for a text payload, ":\n" and the text.
[[nodiscard]] std::string panic_report(const PanicInfo& info);
// The text of a caught failure: its message, or "pánico sin mensaje".
[[nodiscard]] std::string panic_message_text(const std::exception_ptr& failure);

// Records the data folder (once), points the log at core/crash_log.txt and installs the hook for
// std::terminate and fatal signals (once per process).
void install_crash_panic_hook(const std::filesystem::path& data_dir);
// The profile's log: {folder}/logs/crash_log.txt with its crashes folder.
void init_profile_crash_log(const std::filesystem::path& folder);
// The hook's body; every failure inside is ignored.
void record_panic(const PanicInfo& info);

// Lines of a text file: split at LF, a CR before the LF dropped, no empty last line after a final LF.
[[nodiscard]] std::vector<std::string_view> split_text_lines(std::string_view text);
// The last `max_lines` lines of the current log file (no CR, no empty last line); empty on any problem.
[[nodiscard]] std::vector<std::string> crash_log_tail(std::size_t max_lines);
// The name of the last dump this process wrote.
[[nodiscard]] std::optional<std::string> last_crash_dump_name();

// {folder}/logs/crashes/{name}
[[nodiscard]] std::filesystem::path crash_dump_path(const std::filesystem::path& folder, std::string_view name);
void ensure_crashes_dir(const std::filesystem::path& folder);
void write_pending_crash_marker(const std::filesystem::path& folder, std::string_view dump_name);

// The dump file's name for a time: "%Y%m%dT%H%M%S.vornix-crash.json".
[[nodiscard]] std::string crash_dump_name(std::int64_t unix_secs);

} // namespace vornix
