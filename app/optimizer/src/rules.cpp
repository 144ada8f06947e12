/*
 * Turns a sample of the machine into an optimizer state: an ordered walk over named triggers picks
 * a profile, and the effective tier named in the sample then bends that profile's figures. The
 * rules come from a JSON file in the data folder or, when that file is absent or refused, from a
 * text compiled in here. One slot behind a mutex holds the rules in force; a load replaces them
 * whole, and a reader that comes before the first load fills the slot with the defaults. The tier
 * name itself is worked out separately from the boot tier and the live figures.
 */
#include "vornix/optimizer/rules.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Serves twice: parsed, it is the default rules, and byte for byte, line ends included, it is the
// file a first start writes. A profile that leaves out max_visible_library_rows gets 0. The place
// in resolution_order decides between triggers that fire together, so LowRAM wins over LowBattery.
constexpr std::string_view kBuiltinRules = "{\r\n"
                                           "  \"profiles\": {\r\n"
                                           "    \"LowBattery\": {\r\n"
                                           "      \"max_cache_items\": 1200,\r\n"
                                           "      \"disable_blur\": true,\r\n"
                                           "      \"disable_shadows\": true,\r\n"
                                           "      \"fps_limit\": 30,\r\n"
                                           "      \"library_overscan\": 1,\r\n"
                                           "      \"library_preload_rows\": 0,\r\n"
                                           "      \"animation_rate\": 0,\r\n"
                                           "      \"audio_priority_boost\": false,\r\n"
                                           "      \"idle_precompute\": false,\r\n"
                                           "      \"max_visible_library_rows\": 15\r\n"
                                           "    },\r\n"
                                           "    \"StartupSaver\": {\r\n"
                                           "      \"max_cache_items\": 800,\r\n"
                                           "      \"disable_blur\": true,\r\n"
                                           "      \"disable_shadows\": true,\r\n"
                                           "      \"fps_limit\": 30,\r\n"
                                           "      \"library_overscan\": 1,\r\n"
                                           "      \"library_preload_rows\": 0,\r\n"
                                           "      \"animation_rate\": 0,\r\n"
                                           "      \"audio_priority_boost\": true,\r\n"
                                           "      \"idle_precompute\": true,\r\n"
                                           "      \"max_visible_library_rows\": 15\r\n"
                                           "    },\r\n"
                                           "    \"LowRAM\": {\r\n"
                                           "      \"max_cache_items\": 1000,\r\n"
                                           "      \"disable_blur\": true,\r\n"
                                           "      \"disable_shadows\": true,\r\n"
                                           "      \"fps_limit\": 30,\r\n"
                                           "      \"library_overscan\": 4,\r\n"
                                           "      \"library_preload_rows\": 8,\r\n"
                                           "      \"animation_rate\": 0.5,\r\n"
                                           "      \"audio_priority_boost\": false,\r\n"
                                           "      \"idle_precompute\": true\r\n"
                                           "    },\r\n"
                                           "    \"FrameBudget\": {\r\n"
                                           "      \"max_cache_items\": 2000,\r\n"
                                           "      \"disable_blur\": true,\r\n"
                                           "      \"disable_shadows\": true,\r\n"
                                           "      \"fps_limit\": 30,\r\n"
                                           "      \"library_overscan\": 5,\r\n"
                                           "      \"library_preload_rows\": 10,\r\n"
                                           "      \"animation_rate\": 0.55,\r\n"
                                           "      \"audio_priority_boost\": true,\r\n"
                                           "      \"idle_precompute\": true\r\n"
                                           "    },\r\n"
                                           "    \"HighCPU\": {\r\n"
                                           "      \"max_cache_items\": 2500,\r\n"
                                           "      \"disable_blur\": true,\r\n"
                                           "      \"disable_shadows\": false,\r\n"
                                           "      \"fps_limit\": 45,\r\n"
                                           "      \"library_overscan\": 6,\r\n"
                                           "      \"library_preload_rows\": 12,\r\n"
                                           "      \"animation_rate\": 0.65,\r\n"
                                           "      \"audio_priority_boost\": true,\r\n"
                                           "      \"idle_precompute\": true\r\n"
                                           "    },\r\n"
                                           "    \"Background\": {\r\n"
                                           "      \"max_cache_items\": 1500,\r\n"
                                           "      \"disable_blur\": true,\r\n"
                                           "      \"disable_shadows\": true,\r\n"
                                           "      \"fps_limit\": 30,\r\n"
                                           "      \"library_overscan\": 4,\r\n"
                                           "      \"library_preload_rows\": 6,\r\n"
                                           "      \"animation_rate\": 0.4,\r\n"
                                           "      \"audio_priority_boost\": false,\r\n"
                                           "      \"idle_precompute\": true\r\n"
                                           "    },\r\n"
                                           "    \"HighPerformance\": {\r\n"
                                           "      \"max_cache_items\": 10000,\r\n"
                                           "      \"disable_blur\": false,\r\n"
                                           "      \"disable_shadows\": false,\r\n"
                                           "      \"fps_limit\": 60,\r\n"
                                           "      \"library_overscan\": 14,\r\n"
                                           "      \"library_preload_rows\": 32,\r\n"
                                           "      \"animation_rate\": 1.0,\r\n"
                                           "      \"audio_priority_boost\": true,\r\n"
                                           "      \"idle_precompute\": true\r\n"
                                           "    }\r\n"
                                           "  },\r\n"
                                           "  \"resolution_order\": [\r\n"
                                           "    \"LowRAM\",\r\n"
                                           "    \"LowBattery\",\r\n"
                                           "    \"StartupSaver\",\r\n"
                                           "    \"FrameBudget\",\r\n"
                                           "    \"HighCPU\",\r\n"
                                           "    \"Background\",\r\n"
                                           "    \"HighPerformance\"\r\n"
                                           "  ],\r\n"
                                           "  \"triggers\": {\r\n"
                                           "    \"LowRAM\": { \"ram_available_gb_lt\": 2.0 },\r\n"
                                           "    \"LowBattery\": { \"on_battery\": true },\r\n"
                                           "    \"StartupSaver\": { \"startup_saver\": true },\r\n"
                                           "    \"FrameBudget\": { \"frame_stressed\": true },\r\n"
                                           "    \"HighCPU\": { \"cpu_percent_gt\": 80 },\r\n"
                                           "    \"Background\": { \"vornix_foreground\": false },\r\n"
                                           "    \"HighPerformance\": { \"default\": true }\r\n"
                                           "  }\r\n"
                                           "}\r\n";

// The last resort if the built-in text does not parse. It has no triggers, so resolution finds
// nothing to fire and falls back to the name "HighPerformance", which is why the one profile must
// carry that name.
RulesFile emergency_rules() {
  RulesFile r;
  r.profiles.emplace("HighPerformance", OptimizationProfile{});
  r.resolution_order = {"HighPerformance"};
  return r;
}

// The mutex guards rules; each access in this file is made with it held.
struct RulesSlot {
  std::mutex mutex;
  std::optional<RulesFile> rules; // the default rules until a load
};

// A local static is built on the first call, and the language makes that first call thread-safe,
// so no order of start-up between files matters.
RulesSlot& slot() {
  static RulesSlot s;
  return s;
}

// The lock covers only the move; reading and parsing are done before the call. The mutex is not
// recursive, so a caller must not already hold it.
void install(RulesFile rules) {
  std::lock_guard lock(slot().mutex);
  slot().rules = std::move(rules);
}

// One step down, with eco as the floor: ultra gives balanced, balanced gives eco, eco stays eco.
int lower_tier(int t) { return t == kTierUltra ? kTierBalanced : kTierEco; }

// The conditions are alternatives: one that holds is enough. A member that is absent takes no
// part, and for the flags compared with true a false is the same as absent; it does not ask for
// the opposite.
bool trigger_fires(const TriggerSpec& t, const OptimizerSample& s) {
  // Both limits are strict. With the built-in rules 1.8 GB fires LowRAM and 2.0 GB does not; 81 %
  // fires HighCPU and 80 % does not.
  if (t.ram_available_gb_lt && s.ram_available_gb < *t.ram_available_gb_lt) return true;
  if (t.cpu_percent_gt && s.cpu_percent > *t.cpu_percent_gt) return true;
  if (t.frame_stressed == true && s.frame_stressed) return true;
  if (t.startup_saver == true && s.startup_saver_mode) return true;
  if (t.hardware_tier_minimal == true && s.hardware_tier == "minimal") return true;
  if (t.main_thread_hung == true && s.main_thread_recovery) return true;
  if (t.on_battery == true && s.on_battery) {
    // Being on battery is not enough by itself. At 50 % in the balanced tier the gate stays
    // closed; 19 %, or the eco tier at 50 %, opens it.
    const bool gate = s.startup_saver_mode || s.hardware_tier == "minimal" || ascii_iequal(s.tiv_effective_tier, "eco") ||
                      s.battery_percent < 20;
    // A closed gate ends the whole trigger, the vornix_foreground condition below included.
    if (!gate) return false;
    // The one place battery_percent_lt is read, so it has no effect without on_battery. When the
    // charge is not under it, control goes on to the foreground condition.
    if (!t.battery_percent_lt || s.battery_percent < *t.battery_percent_lt) return true;
  }
  // Here false is the value that asks for something: a window that is behind or minimised. A true
  // in the rules fires nothing.
  return t.vornix_foreground == false && (!s.vornix_foreground || s.vornix_minimized);
}

// Runs after the profile is chosen, so the tier has the last word: ultra raises figures to a
// minimum, balanced holds two of them in a range, and eco caps or overwrites them.
// audio_priority_boost is left to the profile in each tier.
void adjust_to_tier(OptimizationProfile& p, int t) {
  switch (t) {
  case kTierUltra:
    // A floor and not a fixed value: LowRAM's 1000 becomes 8000, while HighPerformance keeps its
    // 10000.
    p.max_cache_items = std::max(p.max_cache_items, 8000u);
    // The type is spelled out because std::max needs both arguments alike and the literal is an
    // int.
    p.fps_limit = std::max<std::uint8_t>(p.fps_limit, 60);
    p.animation_rate = std::max(p.animation_rate, 1.0f);
    p.library_overscan = std::max(p.library_overscan, 12u);
    p.library_preload_rows = std::max(p.library_preload_rows, 24u);
    p.disable_blur = false;
    p.disable_shadows = false;
    p.idle_precompute = true;
    p.max_visible_library_rows = 0;
    break;
  case kTierBalanced:
    // The range works both ways: HighPerformance's 14 comes down to 10 and StartupSaver's 1 goes
    // up to 6. The frame limit, blur, shadows and cache size stay as the profile has them.
    p.library_overscan = std::clamp(p.library_overscan, 6u, 10u);
    p.library_preload_rows = std::clamp(p.library_preload_rows, 12u, 20u);
    p.idle_precompute = true;
    p.max_visible_library_rows = 0;
    break;
  // Eco, and any value that is neither ultra nor balanced.
  default:
    // A cap: FrameBudget's 2000 becomes 1200, while StartupSaver's 800 stays.
    p.max_cache_items = std::min(p.max_cache_items, 1200u);
    p.fps_limit = std::min<std::uint8_t>(p.fps_limit, 30);
    p.animation_rate = 0;
    p.library_overscan = 1;
    p.library_preload_rows = 0;
    p.disable_blur = true;
    p.disable_shadows = true;
    p.idle_precompute = false;
    p.max_visible_library_rows = 15;
    break;
  }
}

} // namespace

// The view points at static storage, so it stays valid for the life of the program.
std::string_view builtin_rules_text() { return kBuiltinRules; }

Result<RulesFile> parse_rules(std::string_view text) { return json::from_text<RulesFile>(text); }

// Takes no lock and does not touch the slot, so it can be called while the slot's mutex is held,
// as the readers below do.
RulesFile default_optimizer_rules() {
  auto parsed = parse_rules(kBuiltinRules);
  return parsed ? std::move(*parsed) : emergency_rules();
}

void load_optimizer_rules(const fs::path& data_dir) {
  // One an older version wrote open to others is the user's alone from now on.
  (void)make_file_private(data_dir / kRulesFileName);
  // A single attempt; an absent file is the same as a refused one from here on.
  auto text = read_to_string_with_retry(data_dir / kRulesFileName, FileEnv{.attempts = 1});
  std::optional<RulesFile> rules;
  // A file is taken whole or not at all. Bad UTF-8 or a parse error leaves rules empty, and
  // nothing from the file is mixed with the defaults.
  if (text && is_valid_utf8(*text)) {
    if (auto parsed = parse_rules(*text)) rules = std::move(*parsed);
  }
  // Installs in either case, so a failed load also drops the rules of an earlier load and puts the
  // defaults in force.
  install(rules ? std::move(*rules) : default_optimizer_rules());
}

// Writes the text under a temporary name and then gives it the real one, so the real name does not
// appear before the whole text has been handed over.
void write_builtin_rules_if_missing(const fs::path& data_dir) {
  const fs::path target = data_dir / kRulesFileName;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and is left
  // alone. An error other than "no such file" also stops here, since it does not show that the
  // name is free.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory))
    return;
  // The atomic writes' temporary form, so that the start's sweep finds one a kill left.
  const fs::path tmp = atomic_temp_path(target).native() + fmt::format("-{:016x}", static_cast<unsigned>(::getpid()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kBuiltinRules.data());
  // Giving up costs nothing but the file: a later load finds none and uses the same text from
  // memory.
  if (!real_file_ops().create_new_file(tmp, {bytes, kBuiltinRules.size()}, kPrivateFileMode)) return;
  // link() refuses an existing name, so a file that appeared meanwhile is never replaced.
  if (::link(tmp.c_str(), target.c_str()) == 0) (void)real_file_ops().sync_directory(data_dir);
  // After a successful link both names lead to the same file, so removing this one leaves the
  // target. After a refused link it clears the unused copy.
  fs::remove(tmp, ec);
}

// Returns a copy, made before the lock is released, so the caller's rules do not change under a
// later load.
RulesFile rules_in_force() {
  std::lock_guard lock(slot().mutex);
  if (!slot().rules) slot().rules = default_optimizer_rules();
  return *slot().rules;
}

// Starts at the boot tier and only goes down from it. Stress and a busy processor each cost one
// step, so ultra with both ends at eco.
std::string effective_tier_name(int boot, bool recovery_or_stress, float cpu_percent, bool on_battery,
                                std::uint8_t battery_percent, double ram) {
  int e = boot;
  if (recovery_or_stress) e = lower_tier(boot);
  // Includes 80 itself, unlike the built-in HighCPU trigger: at exactly 80 % the tier drops but
  // that trigger does not fire.
  if (cpu_percent >= 80) e = lower_tier(e);
  // The battery limits go by the boot tier and not by the lowered one. A balanced boot drops to
  // eco under 35 % or under 3 GB.
  if (on_battery && boot == kTierBalanced) {
    if (battery_percent < 35 || ram < 3.0) return "eco";
  } else if (on_battery && boot == kTierUltra) {
    // Applies only while nothing else has lowered the tier, so the battery does not take a second
    // step. At 15 % charge, 8 GB gives balanced and 1 GB gives eco.
    if ((battery_percent < 20 || ram < 6.0) && e == kTierUltra) return ram < 1.5 ? "eco" : "balanced";
  }
  // Short memory costs one more step: ultra on mains with 1 GB gives balanced, and balanced gives
  // eco.
  if (ram < 1.5) return e == kTierUltra ? "balanced" : "eco";
  return std::string(tier_name(e));
}

// Works from its arguments alone and takes no lock, so it can run under the slot's mutex or on
// rules made by hand.
OptimizerState resolve_optimizer_profile(const RulesFile& rules, const OptimizerSample& s) {
  std::optional<std::string> chosen;
  for (const auto& name : rules.resolution_order) {
    auto t = rules.triggers.find(name);
    // A name without a trigger is passed over. So is a default, even if its other conditions would
    // hold, because it must wait until nothing else fires.
    if (t == rules.triggers.end() || t->second.is_default == true) continue;
    if (trigger_fires(t->second, s)) {
      chosen = name;
      break;
    }
  }
  // A second walk finds the default, so its place among the other names does not matter; between
  // two defaults the first wins.
  if (!chosen) {
    for (const auto& name : rules.resolution_order) {
      auto t = rules.triggers.find(name);
      if (t != rules.triggers.end() && t->second.is_default == true) {
        chosen = name;
        break;
      }
    }
  }
  OptimizerState st;
  st.active_profile = chosen.value_or("HighPerformance");
  // The chosen name may have no profile. The state then still reports that name but carries
  // HighPerformance's figures, or the profile type's own defaults if that is missing too.
  if (auto p = rules.profiles.find(st.active_profile); p != rules.profiles.end()) {
    st.profile = p->second;
  } else if (auto hp = rules.profiles.find("HighPerformance"); hp != rules.profiles.end()) {
    st.profile = hp->second;
  }
  const int t = tier_interval_index(s.tiv_effective_tier);
  adjust_to_tier(st.profile, t);
  // Indexed by tier in the order ultra, balanced, eco, so both tables must change together with
  // the tier numbers. Eco gets a batch of 1 and a 32 ms buffer.
  constexpr std::uint32_t kBatch[] = {10, 3, 1};
  constexpr std::uint32_t kBufferMs[] = {10, 16, 32};
  st.idle_batch_size = kBatch[t];
  st.oxe_buffer_ms = kBufferMs[t];
  // The rest copies the sample, so the state shows the figures it was decided on.
  st.ram_available_gb = s.ram_available_gb;
  st.cpu_percent = s.cpu_percent;
  st.vornix_foreground = s.vornix_foreground;
  st.vornix_minimized = s.vornix_minimized;
  st.hardware_tier = s.hardware_tier;
  st.frame_stressed = s.frame_stressed;
  st.startup_saver_mode = s.startup_saver_mode;
  st.main_thread_recovery = s.main_thread_recovery;
  st.tiv_boot_tier = s.tiv_boot_tier;
  st.tiv_effective_tier = s.tiv_effective_tier;
  st.on_battery = s.on_battery;
  return st;
}

// Resolves under the lock and so needs no copy of the rules. Calling rules_in_force from inside
// would lock the same mutex twice.
OptimizerState resolve_with_rules_in_force(const OptimizerSample& sample) {
  std::lock_guard lock(slot().mutex);
  if (!slot().rules) slot().rules = default_optimizer_rules();
  return resolve_optimizer_profile(*slot().rules, sample);
}

} // namespace vornix
