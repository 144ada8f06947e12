/*
 * Turns a SmartCrateFilter into JSON and back. Reading passes through Codec<SmartCrateFilter>,
 * which checks the length of an array and hands the value to the member table of FilterReading;
 * writing goes key by key in write_smart_crate_filter, which the two serialize functions wrap. The
 * key names stand both in the table and in the writer, so a new or renamed member has to change in
 * both places.
 */
#include "vornix/db/crates_filter.hpp"

namespace vornix {
namespace {

// Reading goes through the generic record reader over the same members; the writer below is
// separate because its omission rules (flags only when true) are not the reader's.
struct FilterReading : SmartCrateFilter {};

} // namespace

template <>
struct json::Record<FilterReading> {
  static constexpr std::string_view name = "SmartCrateFilter";
  // The order counts as well as the names: in the array form a value belongs to the member at its
  // position, so the tempo bounds must stay first and a new member goes at the end. The three
  // lists carry caps on their length and on the bytes of each text.
  static constexpr auto fields = std::tuple{json::member("bpmMin", &SmartCrateFilter::bpm_min),
                                            json::member("bpmMax", &SmartCrateFilter::bpm_max),
                                            json::member("keys", &SmartCrateFilter::keys,
                                                         json::at_most(kMaxFilterKeys).each_text(kMaxFilterTextBytes)),
                                            json::member("harmonicMatch", &SmartCrateFilter::harmonic_match),
                                            json::member("semanticTags", &SmartCrateFilter::semantic_tags,
                                                         json::at_most(kMaxFilterTags).each_text(kMaxFilterTextBytes)),
                                            json::member("matchAllTags", &SmartCrateFilter::match_all_tags),
                                            json::member("lufsMin", &SmartCrateFilter::lufs_min),
                                            json::member("lufsMax", &SmartCrateFilter::lufs_max),
                                            json::member("missingReplaygain", &SmartCrateFilter::missing_replaygain),
                                            json::member("incompleteMetadata", &SmartCrateFilter::incomplete_metadata),
                                            json::member("highSkip", &SmartCrateFilter::high_skip),
                                            json::member("excludeHighSkip", &SmartCrateFilter::exclude_high_skip),
                                            json::member("formatTags", &SmartCrateFilter::format_tags,
                                                         json::at_most(kMaxFilterFormats).each_text(kMaxFilterTextBytes))};
};

std::optional<json::CapFault> json::Codec<SmartCrateFilter>::over_cap(const Value& v) { return json::over_cap<FilterReading>(v); }

bool json::Codec<SmartCrateFilter>::read(const Value& v, SmartCrateFilter& out, Fail& f) {
  // The array form must carry both tempo bounds; the later values may be left out.
  if (v.is_array() && v.items.size() < 2) {
    // The 13 is the number of members in the table above and has to follow it.
    f = invalid_length(v.items.size(), "struct SmartCrateFilter with 13 elements", v.end);
    return false;
  }
  // The derived type selects the generic reader. Codec<SmartCrateFilter>::read at this point would
  // be a call of this same function without end.
  FilterReading r;
  if (!Codec<FilterReading>::read(v, r, f)) return false;
  // Reached after a full read, so a failed one leaves out as it was. The cast moves the base part
  // out; FilterReading adds no members, so nothing is lost.
  out = static_cast<SmartCrateFilter&&>(r);
  return true;
}

namespace {

void number_or_null(json::Writer& w, const std::optional<double>& v) {
  if (v) w.f64(*v);
  else w.null();
}

void strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// An absent flag stands for false, so a false one writes neither key nor value.
void flag_if_set(json::Writer& w, std::string_view key, bool v) {
  if (!v) return;
  w.key(key);
  w.boolean(true);
}

} // namespace

// With no bounds, empty lists and all flags false this writes six keys: bpmMin and bpmMax as null,
// keys and semanticTags as empty arrays, harmonicMatch and matchAllTags as false.
void write_smart_crate_filter(json::Writer& w, const SmartCrateFilter& filter) {
  w.begin_object();
  w.key("bpmMin");
  number_or_null(w, filter.bpm_min);
  w.key("bpmMax");
  number_or_null(w, filter.bpm_max);
  w.key("keys");
  strings(w, filter.keys);
  w.key("harmonicMatch");
  w.boolean(filter.harmonic_match);
  w.key("semanticTags");
  strings(w, filter.semantic_tags);
  w.key("matchAllTags");
  w.boolean(filter.match_all_tags);
  // Unlike the tempo bounds, an unset loudness bound leaves its key out instead of writing null.
  if (filter.lufs_min) {
    w.key("lufsMin");
    w.f64(*filter.lufs_min);
  }
  if (filter.lufs_max) {
    w.key("lufsMax");
    w.f64(*filter.lufs_max);
  }
  flag_if_set(w, "missingReplaygain", filter.missing_replaygain);
  flag_if_set(w, "incompleteMetadata", filter.incomplete_metadata);
  flag_if_set(w, "highSkip", filter.high_skip);
  flag_if_set(w, "excludeHighSkip", filter.exclude_high_skip);
  if (!filter.format_tags.empty()) {
    w.key("formatTags");
    strings(w, filter.format_tags);
  }
  w.end_object();
}

std::string serialize_smart_crate_filter(const SmartCrateFilter& filter) {
  json::Writer w;
  write_smart_crate_filter(w, filter);
  return w.take();
}

// Writes a key and its value without braces: the caller must have an object open in w.
void serialize_smart_crate_filter_field(json::Writer& w, const SmartCrateFilter& filter) {
  w.key("filter");
  write_smart_crate_filter(w, filter);
}

Result<SmartCrateFilter> deserialize_smart_crate_filter(const json::Value& value) {
  return json::read<SmartCrateFilter>(value);
}

Result<SmartCrateFilter> deserialize_smart_crate_filter_text(std::string_view text) {
  return json::from_text<SmartCrateFilter>(text);
}

} // namespace vornix
