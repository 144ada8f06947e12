/*
 * Declares a plain struct for each kind of event and joins them in the variant TelemetryEvent,
 * whose active alternative says which event it is. Writing puts out a tag for that alternative and
 * then the struct's fields; reading looks for the tag first and then fills the matching struct.
 * The Codec at the end gives both directions to the JSON library, so an event can also stand
 * inside a larger record or a list. The order of the alternatives matters, because tag names are
 * looked up by variant index.
 */
#pragma once

// The observations the application reports about itself: a closed set of thirteen events, each with
// its "type" tag first in its JSON object.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

using UsageMap = std::map<std::string, std::uint32_t>;

namespace tev {
// The initialisers give a new value zero counts before a reader fills it, and the defaulted
// comparison goes member by member, here as in the other structs.
struct Crash {
  std::string module;
  std::string error;
  std::uint32_t count = 0;
  friend bool operator==(const Crash&, const Crash&) = default;
};
struct Startup {
  std::uint64_t startup_time_ms = 0;
  std::uint64_t library_size = 0;
  friend bool operator==(const Startup&, const Startup&) = default;
};
// Equality compares cpu_percent as a float, so a NaN there makes a value unequal even to itself.
struct Performance {
  std::uint32_t ram_mb = 0;
  float cpu_percent = 0;
  std::string hardware_tier;
  friend bool operator==(const Performance&, const Performance&) = default;
};
struct Update {
  std::string from;
  std::string to;
  bool success = false;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Health {
  std::uint8_t health_score = 0;
  friend bool operator==(const Health&, const Health&) = default;
};
struct Support {
  std::string category;
  std::string message;
  friend bool operator==(const Support&, const Support&) = default;
};
struct FeatureUsage {
  UsageMap features;
  friend bool operator==(const FeatureUsage&, const FeatureUsage&) = default;
};
struct ProductInsight {
  UsageMap insights;
  friend bool operator==(const ProductInsight&, const ProductInsight&) = default;
};
struct SessionActivity {
  std::uint64_t active_secs = 0;
  friend bool operator==(const SessionActivity&, const SessionActivity&) = default;
};
struct SentinelRepair {
  std::string database;
  std::string action;
  friend bool operator==(const SentinelRepair&, const SentinelRepair&) = default;
};
struct PostUpdateValidation {
  bool success = false;
  std::string detail;
  friend bool operator==(const PostUpdateValidation&, const PostUpdateValidation&) = default;
};
struct SentinelHealth {
  std::string shield_level;
  std::uint32_t missing_files = 0;
  friend bool operator==(const SentinelHealth&, const SentinelHealth&) = default;
};
struct YtdlpResilience {
  std::string action;
  bool success = false;
  std::string detail;
  friend bool operator==(const YtdlpResilience&, const YtdlpResilience&) = default;
};
} // namespace tev

using TelemetryEvent = std::variant<tev::Crash, tev::Startup, tev::Performance, tev::Update, tev::Health, tev::Support,
                                    tev::FeatureUsage, tev::ProductInsight, tev::SessionActivity, tev::SentinelRepair,
                                    tev::PostUpdateValidation, tev::SentinelHealth, tev::YtdlpResilience>;

// "crash", "startup", … in declaration order.
[[nodiscard]] std::string_view telemetry_event_type(const TelemetryEvent& event);
// Emits one complete object into w and nothing around it, so a caller can place the event inside
// its own document.
void write_telemetry_event(json::Writer& w, const TelemetryEvent& event);
[[nodiscard]] std::string telemetry_event_json(const TelemetryEvent& event); // compact
// "type" may stand anywhere; unknown keys are skipped; a missing, doubled or ill-typed field fails.
[[nodiscard]] Result<TelemetryEvent> read_telemetry_event(const json::Value& value);
[[nodiscard]] Result<std::vector<TelemetryEvent>> read_telemetry_events(const json::Value& value);

} // namespace vornix

// A pending event inside a record (the state file's "pending_events"): read and written as above.
template <>
struct vornix::json::Codec<vornix::TelemetryEvent> {
  // Used in the error text when the value is not an object.
  static std::string_view expecting() { return "internally tagged enum TelemetryEvent"; }
  // On false, f holds the reason and out must not be used: it may already have been switched to
  // the new alternative.
  static bool read(const Value& v, vornix::TelemetryEvent& out, Fail& f);
  static void write(Writer& w, const vornix::TelemetryEvent& event) { vornix::write_telemetry_event(w, event); }
};
