#pragma once

// The smart-crate filter: a saved selection over the track library. Its compact JSON form is stored
// in `smart_crates.filter_json` and embedded unchanged in shared crate documents, so the key order
// and the omission rules below belong to both formats.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

// Values are kept exactly as given: nothing is trimmed, sorted or de-duplicated here; the key
// expansion and the query builder fold them where they are used.
// A filter a person types or ticks names a handful of keys, tags and formats.
inline constexpr std::size_t kMaxFilterKeys = 64;
inline constexpr std::size_t kMaxFilterTags = 64;
inline constexpr std::size_t kMaxFilterFormats = 32;
// The longest key, tag or format name a filter a command takes may hold.
inline constexpr std::size_t kMaxFilterTextBytes = 256;

struct SmartCrateFilter {
  std::optional<double> bpm_min;          // "bpmMin", inclusive
  std::optional<double> bpm_max;          // "bpmMax", inclusive
  std::vector<std::string> keys;          // "keys": any alias of the key table, or Camelot codes
  bool harmonic_match = false;            // "harmonicMatch": also the Camelot neighbours of each key
  std::vector<std::string> semantic_tags; // "semanticTags"
  bool match_all_tags = false;            // "matchAllTags": every tag (true) or any one (false)
  std::optional<double> lufs_min;         // "lufsMin", inclusive
  std::optional<double> lufs_max;         // "lufsMax", inclusive
  bool missing_replaygain = false;        // "missingReplaygain": only tracks without loudness
  bool incomplete_metadata = false;       // "incompleteMetadata"
  bool high_skip = false;                 // "highSkip": only often-skipped tracks
  bool exclude_high_skip = false;         // "excludeHighSkip"
  std::vector<std::string> format_tags;   // "formatTags": compared with the track's format

  friend bool operator==(const SmartCrateFilter&, const SmartCrateFilter&) = default;
};

// The compact JSON object: bpmMin/bpmMax always (null when absent), keys, harmonicMatch,
// semanticTags and matchAllTags always, lufsMin/lufsMax only when present, the four flags only
// when true, formatTags only when not empty. Whole numbers keep ".0"; non-finite ones are null.
[[nodiscard]] std::string serialize_smart_crate_filter(const SmartCrateFilter& filter);
// Writes the same object as the next value of `w` (compact or pretty as `w` is).
void write_smart_crate_filter(json::Writer& w, const SmartCrateFilter& filter);
// Writes the member "filter" holding that object into the object `w` is writing.
void serialize_smart_crate_filter_field(json::Writer& w, const SmartCrateFilter& filter);

// Reads an object (every key optional, unknown keys skipped, a repeated key is an error, lists
// must hold strings, bounds may be null) or an array of the 13 values in field order (at least
// bpmMin and bpmMax, at most 13). The error is the JSON reader's message. A list past its cap keeps its
// first entries.
[[nodiscard]] Result<SmartCrateFilter> deserialize_smart_crate_filter(const json::Value& value);
// The same over JSON text (white space around the value allowed, nothing after it).
[[nodiscard]] Result<SmartCrateFilter> deserialize_smart_crate_filter_text(std::string_view text);

template <>
struct json::Codec<SmartCrateFilter> {
  static std::string_view expecting() { return "struct SmartCrateFilter"; }
  static constexpr bool lists_capped = true;
  static std::optional<CapFault> over_cap(const Value& v);
  static bool read(const Value& v, SmartCrateFilter& out, Fail& f);
  static void write(Writer& w, const SmartCrateFilter& filter) { write_smart_crate_filter(w, filter); }
};

} // namespace vornix
