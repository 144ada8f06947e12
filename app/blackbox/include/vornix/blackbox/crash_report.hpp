#pragma once

// The crash the last run left behind: found through its marker, offered at start, sent as one support
// report or dismissed. A report folder F holds F/logs/pending-crash.json and F/logs/crashes/<dump>.

#include <filesystem>
#include <optional>
#include <string>

#include "vornix/base/error.hpp"

namespace vornix {

class TelemetryStore;

inline constexpr std::string_view kNoPendingCrash = "sin informe pendiente";
inline constexpr std::string_view kUnreadableDump = "no se pudo leer el volcado";
inline constexpr std::size_t kCrashPayloadChars = 4000;

struct PendingCrashMarker {
  std::string dump_file;
  std::string created_at;
  std::string version;
};

struct CrashDumpFile {
  std::string version;
  std::string at;
  std::string message;
  std::string backtrace;
};

struct PendingCrashReport {
  bool detected = false;
  std::optional<std::string> occurred_at;
  std::optional<std::string> message_preview;
  std::optional<std::string> app_version;
};
[[nodiscard]] std::string pending_crash_report_json(const PendingCrashReport& report);

[[nodiscard]] std::optional<PendingCrashMarker> read_pending_crash_marker(const std::filesystem::path& folder);
[[nodiscard]] Result<CrashDumpFile> parse_crash_dump(std::string_view text);
// May delete a marker whose dump is gone.
[[nodiscard]] PendingCrashReport load_pending_crash_report(const std::filesystem::path& folder);
[[nodiscard]] std::optional<std::filesystem::path> find_crash_report_root(const std::filesystem::path& data_dir,
                                                                          const std::filesystem::path& current_dir);
void clear_pending_crash(const std::filesystem::path& folder);

[[nodiscard]] PendingCrashReport get_pending_crash_report(const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& current_dir);
[[nodiscard]] Status dismiss_crash_report(const std::filesystem::path& data_dir, const std::filesystem::path& current_dir);
// The report payload: compact, keys in alphabetical order, masked, at most 4,000 characters (the
// oldest log lines go first, then trace lines).
[[nodiscard]] std::string crash_report_payload(const CrashDumpFile& dump, std::string_view install_id,
                                               const std::vector<std::string>& log_tail);
// True when the endpoint accepted it; a failed send keeps the marker and the dump.
[[nodiscard]] Result<bool> submit_crash_report(const std::filesystem::path& data_dir, const std::filesystem::path& current_dir,
                                               TelemetryStore& store);

} // namespace vornix
