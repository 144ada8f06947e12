/*
 * Converts telemetry events to and from tagged JSON objects. The Record specialisations list the
 * keys and members of the event structs, and the generic writer and the record reader both work
 * from those lists, so a field is described in one place. The table kTypes links a tag to a
 * variant index: the writer goes from index to tag, the Codec's read goes from tag to index and
 * then to the struct at that index. A new event therefore needs its struct, its variant
 * alternative, its Record and its tag, the last two orders being the same.
 */
#include "vornix/telemetry/events.hpp"

#include <array>

namespace vornix {

// The tuple order is the order in which the keys are written. Since json::required is used for the
// entries, an object without one of these keys does not read back.
template <>
struct json::Record<tev::Crash> {
  static constexpr std::string_view name = "Crash";
  static constexpr auto fields = std::tuple{json::required("module", &tev::Crash::module),
                                            json::required("error", &tev::Crash::error),
                                            json::required("count", &tev::Crash::count)};
};
template <>
struct json::Record<tev::Startup> {
  static constexpr std::string_view name = "Startup";
  static constexpr auto fields = std::tuple{json::required("startup_time_ms", &tev::Startup::startup_time_ms),
                                            json::required("library_size", &tev::Startup::library_size)};
};
// Here cpu_percent is the one float among the event fields; the field's type is taken from the
// member pointer, so no conversion is spelled out.
template <>
struct json::Record<tev::Performance> {
  static constexpr std::string_view name = "Performance";
  static constexpr auto fields = std::tuple{json::required("ram_mb", &tev::Performance::ram_mb),
                                            json::required("cpu_percent", &tev::Performance::cpu_percent),
                                            json::required("hardware_tier", &tev::Performance::hardware_tier)};
};
template <>
struct json::Record<tev::Update> {
  static constexpr std::string_view name = "Update";
  static constexpr auto fields = std::tuple{json::required("from", &tev::Update::from), json::required("to", &tev::Update::to),
                                            json::required("success", &tev::Update::success)};
};
template <>
struct json::Record<tev::Health> {
  static constexpr std::string_view name = "Health";
  static constexpr auto fields = std::tuple{json::required("health_score", &tev::Health::health_score)};
};
template <>
struct json::Record<tev::Support> {
  static constexpr std::string_view name = "Support";
  static constexpr auto fields = std::tuple{json::required("category", &tev::Support::category),
                                            json::required("message", &tev::Support::message)};
};
template <>
struct json::Record<tev::FeatureUsage> {
  static constexpr std::string_view name = "FeatureUsage";
  static constexpr auto fields = std::tuple{json::required("features", &tev::FeatureUsage::features)};
};
// Same map type as FeatureUsage but under the key "insights", so the two events cannot be read as
// each other even apart from their tags.
template <>
struct json::Record<tev::ProductInsight> {
  static constexpr std::string_view name = "ProductInsight";
  static constexpr auto fields = std::tuple{json::required("insights", &tev::ProductInsight::insights)};
};
template <>
struct json::Record<tev::SessionActivity> {
  static constexpr std::string_view name = "SessionActivity";
  static constexpr auto fields = std::tuple{json::required("active_secs", &tev::SessionActivity::active_secs)};
};
template <>
struct json::Record<tev::SentinelRepair> {
  static constexpr std::string_view name = "SentinelRepair";
  static constexpr auto fields = std::tuple{json::required("database", &tev::SentinelRepair::database),
                                            json::required("action", &tev::SentinelRepair::action)};
};
// A success still needs its "detail" key; with nothing to say, the text is empty rather than left
// out.
template <>
struct json::Record<tev::PostUpdateValidation> {
  static constexpr std::string_view name = "PostUpdateValidation";
  static constexpr auto fields = std::tuple{json::required("success", &tev::PostUpdateValidation::success),
                                            json::required("detail", &tev::PostUpdateValidation::detail)};
};
template <>
struct json::Record<tev::SentinelHealth> {
  static constexpr std::string_view name = "SentinelHealth";
  static constexpr auto fields = std::tuple{json::required("shield_level", &tev::SentinelHealth::shield_level),
                                            json::required("missing_files", &tev::SentinelHealth::missing_files)};
};
template <>
struct json::Record<tev::YtdlpResilience> {
  static constexpr std::string_view name = "YtdlpResilience";
  static constexpr auto fields = std::tuple{json::required("action", &tev::YtdlpResilience::action),
                                            json::required("success", &tev::YtdlpResilience::success),
                                            json::required("detail", &tev::YtdlpResilience::detail)};
};

namespace {

// Entry i must be the tag of variant alternative i, for example 4 is "health" and tev::Health.
// Swapping two entries would still compile but would label events wrongly. The size is written
// out, so it has to grow together with the variant.
constexpr std::array<std::string_view, 13> kTypes = {"crash",
                                                     "startup",
                                                     "performance",
                                                     "update",
                                                     "health",
                                                     "support",
                                                     "feature_usage",
                                                     "product_insight",
                                                     "session_activity",
                                                     "sentinel_repair",
                                                     "post_update_validation",
                                                     "sentinel_health",
                                                     "ytdlp_resilience"};

// Unpacks the Record's tuple and writes key and value for each entry. The comma fold runs left to
// right, which keeps the keys in tuple order, and the Codec is chosen by the member's own type.
// The caller opens and closes the object, so the tag can be written ahead of these fields.
template <class T>
void write_fields(json::Writer& w, const T& value) {
  std::apply(
      [&](const auto&... field) {
        ((w.key(field.key), json::Codec<std::remove_cvref_t<decltype(value.*(field.member))>>::write(w, value.*(field.member))),
         ...);
      },
      json::Record<T>::fields);
}

// Turns a run-time index into a compile-time type by trying I = 0, 1, 2 and so on. With index 4,
// the calls for 0 to 3 pass it on and the one for 4 puts a default tev::Health into out and reads
// into it. The emplace comes before the read, so a failed read leaves out changed.
template <std::size_t I>
bool read_as(std::size_t index, const json::Value& value, TelemetryEvent& out, json::Fail& f) {
  if constexpr (I < std::variant_size_v<TelemetryEvent>) {
    if (index == I) {
      // The record reader skips the "type" key like any other unknown one.
      if (!json::Codec<std::variant_alternative_t<I, TelemetryEvent>>::read(value, out.emplace<I>(), f)) return false;
      return true;
    }
    return read_as<I + 1>(index, value, out, f);
  } else {
    // Ends the recursion when the index lies past the last alternative. The Codec only passes
    // indices of kTypes, which has as many entries as the variant, so this branch mainly gives the
    // template its end.
    f = json::custom_fail("unknown variant", value.end);
    return false;
  }
}

} // namespace

std::string_view telemetry_event_type(const TelemetryEvent& event) { return kTypes[event.index()]; }

// For a tev::Health with score 90 the members are "type": "health" and then "health_score": 90.
void write_telemetry_event(json::Writer& w, const TelemetryEvent& event) {
  w.begin_object();
  w.key("type");
  w.string(telemetry_event_type(event));
  // The visit picks the write_fields instance for the struct held, so no switch over the kinds is
  // needed.
  std::visit([&](const auto& e) { write_fields(w, e); }, event);
  w.end_object();
}

std::string telemetry_event_json(const TelemetryEvent& event) {
  json::Writer w;
  write_telemetry_event(w, event);
  return w.take();
}

Result<TelemetryEvent> read_telemetry_event(const json::Value& value) { return json::read<TelemetryEvent>(value); }

Result<std::vector<TelemetryEvent>> read_telemetry_events(const json::Value& value) {
  return json::read<std::vector<TelemetryEvent>>(value);
}

} // namespace vornix

bool vornix::json::Codec<vornix::TelemetryEvent>::read(const Value& value, vornix::TelemetryEvent& out, Fail& f) {
  if (!value.is_object()) {
    f = invalid_type(value, expecting());
    return false;
  }
  const Value* type = nullptr;
  // All members are looked at before any field is read, because the tag may come last. The scan
  // does not stop at the first match, so that a second "type" is noticed and refused.
  for (const auto& m : value.members) {
    if (m.key != "type") continue;
    if (type != nullptr) {
      f = duplicate_field("type", m.key_end);
      return false;
    }
    type = &m.value;
  }
  // An object without a tag fails here; the kind is not inferred from the fields present.
  if (type == nullptr) {
    f = missing_field("type", value.end);
    return false;
  }
  if (!type->is_string()) {
    f = invalid_type(*type, "variant identifier");
    return false;
  }
  // The comparison is exact and case-sensitive: "Crash" does not match "crash" and ends in the
  // error below.
  for (std::size_t i = 0; i < vornix::kTypes.size(); ++i)
    if (type->text == vornix::kTypes[i]) return vornix::read_as<0>(i, value, out, f);
  // Lists the known tags in backquotes separated by commas, starting with `crash`, `startup`, so
  // the error shows what would have been accepted.
  std::string expected;
  for (std::size_t i = 0; i < vornix::kTypes.size(); ++i)
    expected += (i == 0 ? "`" : ", `") + std::string(vornix::kTypes[i]) + "`";
  f = custom_fail("unknown variant `" + type->text + "`, expected one of " + expected, type->end);
  return false;
}
