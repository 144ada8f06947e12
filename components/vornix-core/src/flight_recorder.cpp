/*
 * Keeps the newest entries, up to a fixed capacity, in a guarded deque and exports them as
 * indented JSON. Recording stamps an entry and pushes out the oldest ones; reading copies the
 * whole list under the guard, so the export serialises a snapshot while recording can go on. The
 * two JSON records map struct fields to key names.
 */
#include "vornix/core/flight_recorder.hpp"

#include <deque>
#include <tuple>

#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"

namespace vornix {
namespace {

struct ExportDocument {
  std::string version;
  std::string exported_at;
  std::vector<FlightRecorderEntry> entries;
};

} // namespace

template <> struct json::Record<FlightRecorderEntry> {
  static constexpr std::string_view name = "FlightRecorderEntry";
  static constexpr auto fields =
      std::tuple{json::required("at", &FlightRecorderEntry::at), json::required("category", &FlightRecorderEntry::category),
                 json::required("message", &FlightRecorderEntry::message),
                 json::member("detail", &FlightRecorderEntry::detail, json::kOmitEmpty)};
};

template <> struct json::Record<ExportDocument> {
  static constexpr std::string_view name = "ExportDocument";
  static constexpr auto fields =
      std::tuple{json::required("version", &ExportDocument::version), json::required("exported_at", &ExportDocument::exported_at),
                 json::required("entries", &ExportDocument::entries)};
};

struct FlightRecorder::State {
  Guarded<std::deque<FlightRecorderEntry>> entries;
};

FlightRecorder::FlightRecorder(std::size_t capacity, const Clock &clock)
    : capacity_(capacity), clock_(&clock), state_(std::make_unique<State>()) {}

FlightRecorder::~FlightRecorder() = default;

void FlightRecorder::record(std::string category, std::string message, std::optional<std::string> detail) {
  // Capacity 0 turns recording off; without this return the loop below would pop from an empty
  // deque.
  if (capacity_ == 0) return;
  // Built before entering the guard, so formatting the time does not hold up other users of the
  // list.
  FlightRecorderEntry entry{
      .at = rfc3339(clock_->now()), .category = std::move(category), .message = std::move(message), .detail = std::move(detail)};
  (void)state_->entries.with([&](std::deque<FlightRecorderEntry> &list) {
    // With capacity 3 and three entries held, one is popped and the new one makes three again,
    // oldest first.
    while (list.size() >= capacity_)
      list.pop_front();
    list.push_back(std::move(entry));
  });
}

std::vector<FlightRecorderEntry> FlightRecorder::entries() const {
  auto copy = state_->entries.with(
      [](const std::deque<FlightRecorderEntry> &list) { return std::vector<FlightRecorderEntry>(list.begin(), list.end()); });
  // If the guard yields no copy, the caller gets an empty list, the same as from a recorder with
  // no entries.
  return copy ? std::move(*copy) : std::vector<FlightRecorderEntry>{};
}

std::shared_ptr<FlightRecorder> create_flight_recorder(std::size_t capacity, const Clock &clock) {
  return std::make_shared<FlightRecorder>(capacity, clock);
}

std::string export_flight_recorder(const FlightRecorder &recorder, std::string_view version) {
  ExportDocument doc{.version = std::string(version), .exported_at = "", .entries = recorder.entries()};
  // Read after the entries are copied, so on a clock that does not run backwards no exported entry
  // is later than the export time.
  doc.exported_at = rfc3339(recorder.clock().now());
  return json::to_text(doc, json::Style::Pretty);
}

std::string export_flight_recorder_cmd(const FlightRecorder &recorder, std::string_view version) {
  return export_flight_recorder(recorder, version);
}

} // namespace vornix
