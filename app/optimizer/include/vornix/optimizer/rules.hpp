#pragma once

// The optimizer's policy as data: named profiles, one trigger per profile and the order the triggers
// are tried in (`optimizations.json` in the data folder), and the resolution of one sample into the
// published state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/governor/optimizer_state.hpp"

namespace vornix {

inline constexpr std::string_view kRulesFileName = "optimizations.json";

// When a profile applies; every condition optional.
struct TriggerSpec {
  std::optional<double> ram_available_gb_lt;
  std::optional<float> cpu_percent_gt;
  std::optional<bool> frame_stressed;
  std::optional<bool> vornix_foreground;
  std::optional<bool> startup_saver;
  std::optional<bool> hardware_tier_minimal;
  std::optional<bool> main_thread_hung;
  std::optional<bool> on_battery;
  std::optional<std::uint8_t> battery_percent_lt;
  std::optional<bool> is_default;

  friend bool operator==(const TriggerSpec&, const TriggerSpec&) = default;
};

struct RulesFile {
  std::map<std::string, OptimizationProfile> profiles;
  std::vector<std::string> resolution_order;
  std::map<std::string, TriggerSpec> triggers;

  friend bool operator==(const RulesFile&, const RulesFile&) = default;
};

// The default rules text: 2781 bytes, CR LF line ends.
[[nodiscard]] std::string_view builtin_rules_text();
// The default text read with the rules reader; the single-profile emergency rules should that fail.
[[nodiscard]] RulesFile default_optimizer_rules();
// A repeated key, a missing member, a value of the wrong kind or out of range refuses the whole file.
[[nodiscard]] Result<RulesFile> parse_rules(std::string_view text);

// Installs the folder's rules file, or the default rules when it cannot be read or parsed. The file
// is never touched.
void load_optimizer_rules(const std::filesystem::path& data_dir);
// Writes the default text when no file is there: through a temporary file linked into place without
// replacing, so that an existing file is never overwritten and a crash leaves no torn one.
void write_builtin_rules_if_missing(const std::filesystem::path& data_dir);
// A copy of the rules in force (the default rules before any load).
[[nodiscard]] RulesFile rules_in_force();

// The input of one resolution.
struct OptimizerSample {
  std::string hardware_tier = "balanced";
  std::string tiv_boot_tier = "ultra";
  std::string tiv_effective_tier = "ultra";
  double ram_available_gb = 8;
  float cpu_percent = 0;
  bool frame_stressed = false;
  bool vornix_foreground = true;
  bool vornix_minimized = false;
  bool startup_saver_mode = false;
  bool main_thread_recovery = false;
  bool on_battery = false;
  std::uint8_t battery_percent = 100;
};

// The effective tier's name from the boot tier and the live figures (recovery, stress, CPU, battery
// and free RAM); it never rises above the boot tier.
[[nodiscard]] std::string effective_tier_name(int boot, bool recovery_or_stress, float cpu_percent, bool on_battery,
                                              std::uint8_t battery_percent, double ram_available_gb);

// The first profile whose trigger fires in the rules' order, else the first default, else
// "HighPerformance"; adjusted to the effective tier.
[[nodiscard]] OptimizerState resolve_optimizer_profile(const RulesFile& rules, const OptimizerSample& sample);
// Through the rules in force.
[[nodiscard]] OptimizerState resolve_with_rules_in_force(const OptimizerSample& sample);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::TriggerSpec> {
  using T = TriggerSpec;
  static constexpr std::string_view name = "TriggerSpec";
  static constexpr auto fields = std::tuple{json::member("ram_available_gb_lt", &T::ram_available_gb_lt),
                                            json::member("cpu_percent_gt", &T::cpu_percent_gt),
                                            json::member("frame_stressed", &T::frame_stressed),
                                            json::member("vornix_foreground", &T::vornix_foreground),
                                            json::member("startup_saver", &T::startup_saver),
                                            json::member("hardware_tier_minimal", &T::hardware_tier_minimal),
                                            json::member("main_thread_hung", &T::main_thread_hung),
                                            json::member("on_battery", &T::on_battery),
                                            json::member("battery_percent_lt", &T::battery_percent_lt),
                                            json::member("default", &T::is_default)};
};

template <>
struct vornix::json::Record<vornix::RulesFile> {
  static constexpr std::string_view name = "RulesFile";
  static constexpr auto fields = std::tuple{json::required("profiles", &RulesFile::profiles),
                                            json::required("resolution_order", &RulesFile::resolution_order),
                                            json::required("triggers", &RulesFile::triggers)};
};
