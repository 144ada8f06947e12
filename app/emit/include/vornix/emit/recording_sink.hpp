#pragma once

// An EventSink that keeps what it was given, for tests of code that emits.

#include <optional>
#include <string>
#include <vector>

#include "vornix/base/guarded.hpp"
#include "vornix/emit/emit.hpp"

namespace vornix {

class RecordingEventSink final : public EventSink {
public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event &, const Event &) = default;
  };

  [[nodiscard]] Status deliver(std::string_view name, std::string_view payload) override;

  // While set, every delivery fails with this message and records nothing.
  void fail_with(std::optional<std::string> message);
  [[nodiscard]] std::vector<Event> events();
  // The payloads delivered under one name, in order.
  [[nodiscard]] std::vector<std::string> payloads(std::string_view name);
  // Every delivery as "<name> <payload>", in order.
  [[nodiscard]] std::vector<std::string> lines();
  // The same, forgetting them: what came since the last take.
  [[nodiscard]] std::vector<std::string> take_lines();
  void clear();

private:
  struct State {
    std::vector<Event> events;
    std::optional<std::string> failure;
  };
  Guarded<State> state_;
};

} // namespace vornix
