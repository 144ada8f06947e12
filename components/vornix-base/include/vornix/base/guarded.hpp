#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Data that is only reachable under its lock. A holder that leaves by an exception
// poisons it: later lock() calls fail with kPoisonedLock until clear_poison().
template <class T>
class Guarded {
public:
  class Locked {
  public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;
    ~Locked() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

  private:
    friend class Guarded;
    explicit Locked(Guarded& g) : owner_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Locked(Guarded& g, std::try_to_lock_t)
        : owner_(&g), lock_(g.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Any thread. Fails with kPoisonedLock after a holder died by an exception.
  [[nodiscard]] Result<Locked> lock() {
    Locked l(*this);
    if (poisoned_) return fail(std::string(kPoisonedLock));
    return l;
  }

  enum class TryFailure { Busy, Poisoned };
  // Any thread; never waits. Busy while another holder has the lock; Poisoned as lock() fails.
  [[nodiscard]] std::expected<Locked, TryFailure> try_lock() {
    Locked l(*this, std::try_to_lock);
    if (!l.lock_.owns_lock()) return std::unexpected(TryFailure::Busy);
    if (poisoned_) return std::unexpected(TryFailure::Poisoned);
    return l;
  }

  // Runs f with the value under the lock and returns what it returns.
  template <class F>
  auto with(F&& f) -> Result<std::invoke_result_t<F, T&>> {
    auto l = TRY(lock());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      f(*l);
      return {};
    } else {
      return f(*l);
    }
  }

  [[nodiscard]] bool poisoned() const { return poisoned_; }
  void clear_poison() {
    std::lock_guard g(mutex_);
    poisoned_ = false;
  }

private:
  std::mutex mutex_;
  bool poisoned_ = false; // written only under mutex_
  T value_{};
};

} // namespace vornix
