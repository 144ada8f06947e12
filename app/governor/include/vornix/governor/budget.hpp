#pragma once

// What background work may do at the moment, from the published optimizer state, the audio engine
// and the user's idle time. Playback comes first: while audio plays at most light work runs, and only
// with clear headroom. Any thread; every reading is taken afresh.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/json.hpp"
#include "vornix/governor/optimizer_state.hpp"

namespace vornix {

enum class BudgetClass { kill_switch, playback_protected, light_background, full_background };

[[nodiscard]] std::string_view budget_class_text(BudgetClass c);

struct TivBudget {
  BudgetClass budget_class = BudgetClass::full_background;
  bool playback_active = false;
  float cpu_percent = 0;
  double ram_available_gb = 0;
  std::uint64_t user_idle_secs = 0;
  bool frame_stressed = false;
  bool on_battery = false;
  bool allows_p4_light = true; // light work: a short fingerprint
  bool allows_p5_heavy = true; // heavy work: a long fingerprint, online lookups
  bool allows_lyrics_network = true;
  std::string reason;
};

// The permissions that go with a class: both under full_background, the light one under
// light_background, none under playback_protected and kill_switch.
[[nodiscard]] TivBudget budget_of_class(BudgetClass c, bool playback_active, std::string reason);

// Never fails. The first rule that holds gives the reason: "low_battery_or_power",
// "underrun_cpu_ram_or_seek", "playback_with_margin" / "playback_no_margin", "idle_full" /
// "idle_precompute_off".
[[nodiscard]] TivBudget background_budget();

// Tests: while an override is set, background_budget gives it as it is.
void set_budget_override(std::optional<TivBudget> budget);

class ScopedBudgetOverride {
public:
  explicit ScopedBudgetOverride(TivBudget budget) { set_budget_override(std::move(budget)); }
  ~ScopedBudgetOverride() { set_budget_override(std::nullopt); }
  ScopedBudgetOverride(const ScopedBudgetOverride&) = delete;
  ScopedBudgetOverride& operator=(const ScopedBudgetOverride&) = delete;
};

} // namespace vornix

template <>
struct vornix::json::Codec<vornix::BudgetClass> {
  static std::string expecting() { return "a budget class"; }
  static bool read(const Value&, vornix::BudgetClass&, Fail&) { return false; }
  static void write(Writer& w, const vornix::BudgetClass& c) { w.string(vornix::budget_class_text(c)); }
};

template <>
struct vornix::json::Record<vornix::TivBudget> {
  static constexpr std::string_view name = "TivBudget";
  static constexpr auto fields = std::tuple{json::member("budget", &TivBudget::budget_class),
                                            json::member("playbackActive", &TivBudget::playback_active),
                                            json::member("cpuPercent", &TivBudget::cpu_percent),
                                            json::member("ramAvailableGb", &TivBudget::ram_available_gb),
                                            json::member("userIdleSecs", &TivBudget::user_idle_secs),
                                            json::member("frameStressed", &TivBudget::frame_stressed),
                                            json::member("onBattery", &TivBudget::on_battery),
                                            json::member("allowsP4Light", &TivBudget::allows_p4_light),
                                            json::member("allowsP5Heavy", &TivBudget::allows_p5_heavy),
                                            json::member("allowsLyricsNetwork", &TivBudget::allows_lyrics_network),
                                            json::member("reason", &TivBudget::reason)};
};
