#include "vornix/emit/recording_sink.hpp"

#include <utility>

namespace vornix {

Status RecordingEventSink::deliver(std::string_view name, std::string_view payload) {
  auto state = TRY(state_.lock());
  if (state->failure) return fail(*state->failure);
  state->events.push_back(Event{std::string(name), std::string(payload)});
  return {};
}

void RecordingEventSink::fail_with(std::optional<std::string> message) {
  if (auto state = state_.lock()) (*state)->failure = std::move(message);
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() {
  auto state = state_.lock();
  return state ? (*state)->events : std::vector<Event>{};
}

std::vector<std::string> RecordingEventSink::payloads(std::string_view name) {
  std::vector<std::string> out;
  for (auto &e : events())
    if (e.name == name) out.push_back(std::move(e.payload));
  return out;
}

std::vector<std::string> RecordingEventSink::lines() {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(e.name + " " + e.payload);
  return out;
}

std::vector<std::string> RecordingEventSink::take_lines() {
  std::vector<Event> taken;
  if (auto state = state_.lock()) taken = std::exchange((*state)->events, {});
  std::vector<std::string> out;
  for (const auto& e : taken) out.push_back(e.name + " " + e.payload);
  return out;
}

void RecordingEventSink::clear() {
  if (auto state = state_.lock()) (*state)->events.clear();
}

} // namespace vornix
