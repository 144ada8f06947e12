#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/clock.hpp"

namespace vornix {

struct FlightRecorderEntry {
  std::string at; // RFC 3339 UTC
  std::string category;
  std::string message;
  std::optional<std::string> detail;
  friend bool operator==(const FlightRecorderEntry &, const FlightRecorderEntry &) = default;
};

// A bounded in-memory list of diagnostic entries, oldest first. Any thread.
class FlightRecorder {
public:
  explicit FlightRecorder(std::size_t capacity, const Clock &clock = system_clock());
  ~FlightRecorder();
  FlightRecorder(const FlightRecorder &) = delete;
  FlightRecorder &operator=(const FlightRecorder &) = delete;

  // Stamps "at" with the current time. A full recorder drops its oldest entry first; a recorder
  // of capacity 0 keeps nothing.
  void record(std::string category, std::string message, std::optional<std::string> detail = std::nullopt);

  // A copy of the entries, oldest first; empty when a holder of the lock failed.
  [[nodiscard]] std::vector<FlightRecorderEntry> entries() const;
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] const Clock &clock() const { return *clock_; }

private:
  struct State;
  std::size_t capacity_;
  const Clock *clock_;
  std::unique_ptr<State> state_;
};

inline constexpr std::size_t kFlightRecorderCapacity = 100;

[[nodiscard]] std::shared_ptr<FlightRecorder> create_flight_recorder(std::size_t capacity, const Clock &clock = system_clock());

// The export document: {"version", "exported_at", "entries"} pretty-printed with two-space indents.
[[nodiscard]] std::string export_flight_recorder(const FlightRecorder &recorder, std::string_view version);

// The command's work: the application's recorder exported with the application's version.
[[nodiscard]] std::string export_flight_recorder_cmd(const FlightRecorder &recorder, std::string_view version);

} // namespace vornix
