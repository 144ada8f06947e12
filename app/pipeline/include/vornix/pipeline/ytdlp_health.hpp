#pragma once

// The downloader's health record "ytdlp-health.json" in the base data folder: consecutive extractor
// failures (three ask for a refresh of yt-dlp at the next start) and a circuit breaker per host. A
// missing or unreadable file reads as the empty record. Each change loads, changes and writes the
// file atomically; the load-change-save cycles of one process are serialised.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kYtdlpHealthFile = "ytdlp-health.json";

struct HostCircuit {
  std::uint32_t consecutive_failures = 0;
  std::int64_t open_until_unix = 0;
};

struct YtdlpHealthState {
  std::uint32_t consecutive_extractor_failures = 0;
  bool pending_startup_refresh = false;
  std::map<std::string, HostCircuit> host_circuits;
};

[[nodiscard]] YtdlpHealthState read_ytdlp_health(const std::filesystem::path& folder);

// Raises the counter (at most 32); from 3 on the start-up refresh is pending. True at the threshold.
[[nodiscard]] Result<bool> record_extractor_failure(const std::filesystem::path& folder);
// Whether a start-up refresh is due. Never fails.
[[nodiscard]] bool load_ytdlp_health(const std::filesystem::path& folder);
[[nodiscard]] Status reset_ytdlp_failure_counters(const std::filesystem::path& folder);
[[nodiscard]] bool is_extractor_error(std::string_view error_text);

// The circuit key of a link: its host, trimmed, without "www.", ASCII lower-cased; http(s) only.
[[nodiscard]] std::optional<std::string> host_circuit_key(std::string_view link);
// True when this failure opened the circuit (8 s doubling per further failure, at most 300 s).
[[nodiscard]] Result<bool> record_host_failure(const std::filesystem::path& folder, std::string_view link,
                                               const Clock& clock = system_clock());
// Seconds until the host's open circuit closes, or nothing.
[[nodiscard]] std::optional<std::int64_t> host_circuit_delay(const std::filesystem::path& folder, std::string_view link,
                                                             const Clock& clock = system_clock());
[[nodiscard]] Status record_host_success(const std::filesystem::path& folder, std::string_view link);

// Whether a recovery step of the downloader worked ("preflight_recovery", "auto_update"), for the local
// telemetry; telemetry installs it at start, none until then. Any thread.
using YtdlpOutcomeRecorder = std::function<void(std::string_view action, bool ok, std::optional<std::string_view> detail)>;
void set_ytdlp_outcome_recorder(YtdlpOutcomeRecorder recorder);
void record_ytdlp_outcome(std::string_view action, bool ok, std::optional<std::string_view> detail = std::nullopt);

} // namespace vornix
