#pragma once

// vornix-smoke: seven fixed checks of the back-end's own operations on synthetic data in folders of
// their own below the temporary folder. Each check succeeds or yields one error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/track.hpp"
#include "vornix/oxe/output.hpp"

namespace vornix {

struct Database;
class OxeOutput;

inline constexpr std::string_view kQaVersion = "0.1.86";

using SmokeOutcome = std::expected<void, std::string>;

struct HotSwapReport {
  std::optional<std::string> device;
  std::uint32_t cycles = 0;
  bool rollback = false;
  OutputSwitchPhase phase = OutputSwitchPhase::Idle;
};

// ---- checks ----
[[nodiscard]] SmokeOutcome check_ytdlp_health();
[[nodiscard]] SmokeOutcome check_oxe_format_gate();
[[nodiscard]] SmokeOutcome check_link_classifier();
[[nodiscard]] SmokeOutcome check_cold_start_scan();
[[nodiscard]] SmokeOutcome check_aux_db_integrity();
[[nodiscard]] SmokeOutcome check_core();

// The engine's operations the hot swap drives; tests put failing ones in.
struct HotSwapPorts {
  std::function<Result<std::vector<OutputDeviceInfo>>()> list = list_output_devices;
  std::function<Result<OxeOutput>()> open_default = [] { return open_output_stream(std::nullopt); };
  std::function<OutputSwitchResult(std::optional<OxeOutput>, std::optional<std::string>)> switch_to =
      [](std::optional<OxeOutput> current, std::optional<std::string> target) {
        return switch_output_device(std::move(current), std::move(target), false, 48000, 512);
      };
  std::function<OutputDeviceState()> status = output_device_state;
  std::function<void()> pause; // 45 ms before each switch
};
[[nodiscard]] std::expected<HotSwapReport, std::string> check_hot_swap(const HotSwapPorts& ports = {});

// Pieces of the checks exposed for their tests.
[[nodiscard]] std::string smoke_core_wav(); // the 8864-byte silent WAV
[[nodiscard]] SmokeOutcome run_core_check(const std::filesystem::path& folder);
// One file imported as the folder import writes it (probe, then the batch with the folder as root):
// the new track, or none when nothing was added.
[[nodiscard]] Result<std::optional<Track>> import_single_audio_file(Database& db, const std::filesystem::path& file,
                                                                    const std::filesystem::path& library_root);

// ---- runner ----
// The text between double quotes, quotes, backslashes and control characters escaped.
[[nodiscard]] std::string debug_quoted(std::string_view text);
// "None" or Some("…").
[[nodiscard]] std::string debug_optional(const std::optional<std::string>& text);
[[nodiscard]] std::string hot_swap_line(const HotSwapReport& report);

struct SmokeCheck {
  std::string_view name;
  std::function<SmokeOutcome()> run;
};
// The six checks before the hot swap, in their order.
[[nodiscard]] std::vector<SmokeCheck> default_smoke_checks();
// Runs the checks, then the hot swap; returns the exit code (0 all passed, 1 at the first failure).
[[nodiscard]] int run_smoke(const std::vector<SmokeCheck>& checks,
                            const std::function<std::expected<HotSwapReport, std::string>()>& hot_swap, std::ostream& out,
                            std::ostream& err);

} // namespace vornix
