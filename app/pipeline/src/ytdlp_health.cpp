#include "vornix/pipeline/ytdlp_health.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/logging/blackbox_file.hpp"

namespace vornix {

template <>
struct json::Record<HostCircuit> {
  static constexpr std::string_view name = "HostCircuit";
  static constexpr auto fields = std::tuple{json::member("consecutive_failures", &HostCircuit::consecutive_failures),
                                            json::member("open_until_unix", &HostCircuit::open_until_unix)};
};

template <>
struct json::Record<YtdlpHealthState> {
  static constexpr std::string_view name = "YtdlpHealthState";
  static constexpr auto fields = std::tuple{json::member("consecutive_extractor_failures",
                                                         &YtdlpHealthState::consecutive_extractor_failures),
                                            json::member("pending_startup_refresh", &YtdlpHealthState::pending_startup_refresh),
                                            json::member("host_circuits", &YtdlpHealthState::host_circuits)};
};

namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kFailureCap = 32;
constexpr std::uint32_t kExtractorThreshold = 3;
constexpr std::uint32_t kCircuitThreshold = 3;

// Load-change-save cycles of this process never interleave.
std::mutex& health_mutex() {
  static std::mutex m;
  return m;
}

Status save(const fs::path& folder, const YtdlpHealthState& state) {
  return write_json_atomic(folder / kYtdlpHealthFile, json::to_text(state, json::Style::Pretty));
}

// One JSON line in the folder's black box; its failures are not the caller's.
void blackbox(const fs::path& folder, std::string_view kind, bool ok, std::string_view message) {
  const auto line = fmt::format(R"({{"at":{},"engine":"ytdlp","kind":{},"ok":{},"message":{}}})",
                                json::quote(rfc3339(std::chrono::system_clock::now())), json::quote(kind), ok ? "true" : "false",
                                json::quote(message));
  append_blackbox_file_line(folder, line);
}

} // namespace

namespace {
Guarded<YtdlpOutcomeRecorder>& outcome_recorder() {
  static Guarded<YtdlpOutcomeRecorder> recorder;
  return recorder;
}
} // namespace

void set_ytdlp_outcome_recorder(YtdlpOutcomeRecorder recorder) {
  (void)outcome_recorder().with([&](YtdlpOutcomeRecorder& r) { r = std::move(recorder); });
}

void record_ytdlp_outcome(std::string_view action, bool ok, std::optional<std::string_view> detail) {
  // Copied out so the recorder runs without the lock.
  auto installed = outcome_recorder().with([](YtdlpOutcomeRecorder& r) { return r; });
  if (installed && *installed) (*installed)(action, ok, detail);
}

YtdlpHealthState read_ytdlp_health(const fs::path& folder) {
  auto text = read_to_string_with_retry(folder / kYtdlpHealthFile);
  if (!text) return {};
  auto state = json::from_text<YtdlpHealthState>(*text);
  return state ? std::move(*state) : YtdlpHealthState{};
}

Result<bool> record_extractor_failure(const fs::path& folder) {
  std::uint32_t count = 0;
  {
    std::lock_guard lock(health_mutex());
    auto state = read_ytdlp_health(folder);
    state.consecutive_extractor_failures = std::min(state.consecutive_extractor_failures + 1, kFailureCap);
    count = state.consecutive_extractor_failures;
    if (count >= kExtractorThreshold) state.pending_startup_refresh = true;
    TRY(save(folder, state));
  }
  blackbox(folder, "extractor_failure", true, fmt::format("count={}", count));
  if (count >= kExtractorThreshold) blackbox(folder, "auto_update_threshold", true, "count=3");
  return count >= kExtractorThreshold;
}

bool load_ytdlp_health(const fs::path& folder) {
  const auto state = read_ytdlp_health(folder);
  return state.pending_startup_refresh || state.consecutive_extractor_failures >= kExtractorThreshold;
}

Status reset_ytdlp_failure_counters(const fs::path& folder) {
  std::lock_guard lock(health_mutex());
  auto state = read_ytdlp_health(folder);
  state.consecutive_extractor_failures = 0;
  state.pending_startup_refresh = false;
  return save(folder, state);
}

bool is_extractor_error(std::string_view error_text) {
  const std::string t = unicode_lower(error_text);
  for (std::string_view part : {"unable to extract", "extractor", "no video formats", "signature", "player response",
                                "player_client", "n challenge", "confirm you're not a bot", "sign in to confirm"}) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> host_circuit_key(std::string_view link) {
  auto t = trim_white_space(link);
  if (t.starts_with("https://")) t.remove_prefix(8);
  else if (t.starts_with("http://")) t.remove_prefix(7);
  else return std::nullopt;
  // Lower-cased before "www." goes, so "WWW.Host" and "www.host" share one circuit.
  std::string host = ascii_lower(trim_white_space(t.substr(0, t.find_first_of("/?#"))));
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.empty()) return std::nullopt;
  return host;
}

Result<bool> record_host_failure(const fs::path& folder, std::string_view link, const Clock& clock) {
  const auto key = host_circuit_key(link);
  if (!key) return false;
  std::uint32_t count = 0;
  bool opened = false;
  {
    std::lock_guard lock(health_mutex());
    auto state = read_ytdlp_health(folder);
    auto& circuit = state.host_circuits[*key];
    circuit.consecutive_failures = std::min(circuit.consecutive_failures + 1, kFailureCap);
    count = circuit.consecutive_failures;
    if (count >= kCircuitThreshold) {
      const std::int64_t secs = std::min<std::int64_t>(8LL << std::min<std::uint32_t>(count - kCircuitThreshold, 8), 300);
      circuit.open_until_unix = unix_seconds(clock.now()) + secs;
      opened = true;
    }
    TRY(save(folder, state));
  }
  blackbox(folder, "host_circuit", !opened, fmt::format("host={} count={}", *key, count));
  return opened;
}

std::optional<std::int64_t> host_circuit_delay(const fs::path& folder, std::string_view link, const Clock& clock) {
  const auto key = host_circuit_key(link);
  if (!key) return std::nullopt;
  const auto state = read_ytdlp_health(folder);
  const auto it = state.host_circuits.find(*key);
  if (it == state.host_circuits.end()) return std::nullopt;
  const auto left = it->second.open_until_unix - unix_seconds(clock.now());
  if (left <= 0) return std::nullopt;
  return left;
}

Status record_host_success(const fs::path& folder, std::string_view link) {
  const auto key = host_circuit_key(link);
  if (!key) return {};
  std::lock_guard lock(health_mutex());
  auto state = read_ytdlp_health(folder);
  if (state.host_circuits.erase(*key) == 0) return {};
  return save(folder, state);
}

} // namespace vornix
