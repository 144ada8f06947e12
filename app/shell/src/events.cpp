/*
 * Passes named events with text payloads to two kinds of receivers: sinks, which get every event
 * delivered through the hub, and listeners, which get only the name they asked for. Both lists are
 * copied under their mutex and called after it is released, so a receiver may add or remove
 * entries during a delivery.
 */
#include "vornix/shell/events.hpp"

#include <algorithm>

namespace vornix {

FrontendEventListeners::ListenerId FrontendEventListeners::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_++;
  // Shared ownership keeps a listener alive for a delivery that has already picked it up, even if
  // it is removed meanwhile.
  entries_.push_back({id, std::move(event), std::make_shared<const Listener>(std::move(listener))});
  return id;
}

// A delivery already under way on another thread may still call the listener after this returns.
void FrontendEventListeners::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

std::size_t FrontendEventListeners::deliver(std::string_view event, std::string_view payload) {
  std::vector<std::shared_ptr<const Listener>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.event == event) matching.push_back(e.listener);
  }
  std::size_t ran = 0;
  for (const auto& listener : matching) {
    try {
      (*listener)(payload);
      ++ran;
    } catch (...) {
      // One failing listener must not keep the event from the others.
    }
  }
  // Counts the listeners that returned normally; with three matching and one throwing, the result
  // is 2.
  return ran;
}

std::size_t FrontendEventListeners::count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.event == event; }));
}

EventHub::EventHub(std::shared_ptr<FrontendEventListeners> listeners) : listeners_(std::move(listeners)) {
  if (!listeners_) listeners_ = std::make_shared<FrontendEventListeners>();
}

void EventHub::add_sink(std::shared_ptr<EventSink> sink) {
  if (!sink) return;
  std::lock_guard lock(mutex_);
  // A sink added twice is kept once, so it gets each event once.
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(std::move(sink));
}

void EventHub::remove_sink(const std::shared_ptr<EventSink>& sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

std::size_t EventHub::sink_count() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

Status EventHub::deliver(std::string_view name, std::string_view payload) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  Status first;
  for (const auto& sink : sinks) {
    auto st = sink->deliver(name, payload);
    // Only the first error is kept, and the remaining sinks and the listeners still get the event.
    if (!st && first) first = std::move(st);
  }
  listeners_->deliver(name, payload);
  return first;
}

// Events from the page go to the listeners alone; the sinks are left out.
void EventHub::deliver_from_frontend(std::string_view name, std::string_view payload) { listeners_->deliver(name, payload); }

} // namespace vornix
