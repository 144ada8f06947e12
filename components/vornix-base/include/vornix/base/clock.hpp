#pragma once

#include <atomic>
#include <chrono>

namespace vornix {

// Wall-clock and monotonic time behind one seam, so tests never sleep for real.
class Clock {
public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

// The real clocks.
[[nodiscard]] const Clock& system_clock();

// A clock that moves only when told to; sleep_for advances it instead of waiting.
class ManualClock final : public Clock {
public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}});
  [[nodiscard]] std::chrono::system_clock::time_point now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;
  void advance(std::chrono::nanoseconds d) const;
  void set(std::chrono::system_clock::time_point t);

private:
  std::chrono::system_clock::time_point start_;
  mutable std::atomic<std::int64_t> offset_ns_{0};
};

} // namespace vornix
