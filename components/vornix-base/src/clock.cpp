/*
 * Gives time from the system or from a hand-moved clock behind one interface. The manual clock
 * derives both of its readings from a single offset, so wall and steady time move together and a
 * sleep returns at once.
 */
#include "vornix/base/clock.hpp"

#include <thread>

namespace vornix {
namespace {
class RealClock final : public Clock {
public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};
} // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : start_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(offset_ns_.load()));
}

// Counts from the steady epoch, not from the start time: after advancing 5 s it reads 5 s.
std::chrono::steady_clock::time_point ManualClock::steady() const {
  return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(offset_ns_.load());
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) const { advance(d); }

void ManualClock::advance(std::chrono::nanoseconds d) const { offset_ns_ += d.count(); }

// The steady reading follows, and goes backwards when `t` lies before the current time.
void ManualClock::set(std::chrono::system_clock::time_point t) {
  offset_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count();
}

} // namespace vornix
