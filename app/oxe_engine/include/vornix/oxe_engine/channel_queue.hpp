#pragma once

// A bounded multi-producer single-consumer channel. Senders are copyable handles; the channel is
// disconnected for the receiver when the last sender is gone, and for senders when the receiver is.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornix {

enum class TrySendResult { Sent, Full, Disconnected };

enum class RecvStatus { Received, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
} // namespace detail

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& o) : state_(o.state_) { add(); }
  ChannelSender(ChannelSender&& o) noexcept : state_(std::move(o.state_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Never blocks. On Full or Disconnected the value is left with the caller.
  TrySendResult try_send(T& value) {
    if (!state_) return TrySendResult::Disconnected;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return TrySendResult::Disconnected;
      if (state_->queue.size() >= state_->capacity) return TrySendResult::Full;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return TrySendResult::Sent;
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  // Both handles send into the same channel.
  [[nodiscard]] bool same_channel(const ChannelSender& o) const { return state_ == o.state_; }

private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // Waits until a value arrives, the deadline passes, or the channel is empty and senderless.
  // Queued values are still delivered after the last sender is gone.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    return receive(&deadline, out);
  }

  // Waits without a time limit.
  RecvStatus recv(std::optional<T>& out) { return receive(nullptr, out); }

  // Drops every queued value and makes later sends fail with Disconnected.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  RecvStatus receive(const std::chrono::steady_clock::time_point* deadline, std::optional<T>& out) {
    if (!state_) return RecvStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    bool woke = true;
    if (deadline != nullptr) {
      woke = state_->ready.wait_until(lock, *deadline, ready);
    } else {
      state_->ready.wait(lock, ready);
    }
    if (!state_->queue.empty()) {
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return RecvStatus::Received;
    }
    return woke ? RecvStatus::Disconnected : RecvStatus::Timeout;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

} // namespace vornix
