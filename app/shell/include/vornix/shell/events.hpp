#pragma once

// The event hub: the application's EventSink. An event emitted by the back-end goes to every
// transport that registered itself (the desktop window, the test bridge) and then to the back-end's
// own listeners of that name. Events that the page emits reach only the back-end's listeners.
//
// Any thread. Neither class holds its lock while it calls a sink or a listener, so a sink or a
// listener may emit, register or unregister from inside the call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/emit/emit.hpp"

namespace vornix {

// The back-end's listeners of named events (those the page emits and those the back-end emits).
class FrontendEventListeners {
public:
  // `payload` is compact JSON text.
  using Listener = std::function<void(std::string_view payload)>;
  using ListenerId = std::uint64_t;

  // Stays registered until unlisten; a listener never sees events delivered before it was added.
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);

  // Runs every listener of `event`, in registration order, on the calling thread. Returns how
  // many ran. A listener that throws is skipped; the rest still run.
  std::size_t deliver(std::string_view event, std::string_view payload);

  [[nodiscard]] std::size_t count(std::string_view event) const;

private:
  struct Entry {
    ListenerId id;
    std::string event;
    std::shared_ptr<const Listener> listener;
  };
  mutable std::mutex mutex_;
  ListenerId next_ = 1;
  std::vector<Entry> entries_;
};

class EventHub final : public EventSink {
public:
  explicit EventHub(std::shared_ptr<FrontendEventListeners> listeners = std::make_shared<FrontendEventListeners>());

  // A transport (the window, the test bridge). Adding the same sink twice keeps one entry.
  void add_sink(std::shared_ptr<EventSink> sink);
  void remove_sink(const std::shared_ptr<EventSink>& sink);
  [[nodiscard]] std::size_t sink_count() const;

  // Every sink in registration order, then the back-end's listeners of the name. Without sinks the
  // event still reaches the listeners and the call succeeds. The first sink error is returned after
  // all sinks and listeners have had the event.
  [[nodiscard]] Status deliver(std::string_view name, std::string_view payload) override;

  // An event the page emitted: the back-end's listeners only.
  void deliver_from_frontend(std::string_view name, std::string_view payload);

  [[nodiscard]] FrontendEventListeners& listeners() { return *listeners_; }
  [[nodiscard]] const std::shared_ptr<FrontendEventListeners>& shared_listeners() const { return listeners_; }

private:
  std::shared_ptr<FrontendEventListeners> listeners_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

} // namespace vornix
