#include "vornix/telemetry/events.hpp"

#include <array>

namespace vornix {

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

template <class T>
void write_fields(json::Writer& w, const T& value) {
  std::apply(
      [&](const auto&... field) {
        ((w.key(field.key), json::Codec<std::remove_cvref_t<decltype(value.*(field.member))>>::write(w, value.*(field.member))),
         ...);
      },
      json::Record<T>::fields);
}

template <std::size_t I>
Result<TelemetryEvent> read_as(std::size_t index, const json::Value& value) {
  if constexpr (I < std::variant_size_v<TelemetryEvent>) {
    if (index == I) {
      using T = std::variant_alternative_t<I, TelemetryEvent>;
      // The record reader skips the "type" key like any other unknown one.
      return TelemetryEvent(std::in_place_index<I>, TRY(json::read<T>(value)));
    }
    return read_as<I + 1>(index, value);
  } else {
    return fail("unknown variant");
  }
}

} // namespace

std::string_view telemetry_event_type(const TelemetryEvent& event) { return kTypes[event.index()]; }

void write_telemetry_event(json::Writer& w, const TelemetryEvent& event) {
  w.begin_object();
  w.key("type");
  w.string(telemetry_event_type(event));
  std::visit([&](const auto& e) { write_fields(w, e); }, event);
  w.end_object();
}

std::string telemetry_event_json(const TelemetryEvent& event) {
  json::Writer w;
  write_telemetry_event(w, event);
  return w.take();
}

Result<TelemetryEvent> read_telemetry_event(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(json::to_error(json::invalid_type(value, "internally tagged enum TelemetryEvent")));
  const json::Value* type = nullptr;
  for (const auto& m : value.members) {
    if (m.key != "type") continue;
    if (type != nullptr) return std::unexpected(json::to_error(json::duplicate_field("type", m.key_end)));
    type = &m.value;
  }
  if (type == nullptr) return std::unexpected(json::to_error(json::missing_field("type", value.end)));
  if (!type->is_string()) return std::unexpected(json::to_error(json::invalid_type(*type, "variant identifier")));
  for (std::size_t i = 0; i < kTypes.size(); ++i)
    if (type->text == kTypes[i]) return read_as<0>(i, value);
  std::string expected;
  for (std::size_t i = 0; i < kTypes.size(); ++i) expected += (i == 0 ? "`" : ", `") + std::string(kTypes[i]) + "`";
  return std::unexpected(
      json::to_error(json::custom_fail("unknown variant `" + type->text + "`, expected one of " + expected, type->end)));
}

Result<std::vector<TelemetryEvent>> read_telemetry_events(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::to_error(json::invalid_type(value, "a sequence")));
  std::vector<TelemetryEvent> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) out.push_back(TRY(read_telemetry_event(item)));
  return out;
}

} // namespace vornix
