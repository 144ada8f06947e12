#pragma once

#include <chrono>
#include <thread>

namespace vornix::testing {

// Polls a condition that another thread or process makes true; the bound only keeps a broken test
// from hanging the suite.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto step = std::chrono::milliseconds(5);
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += step) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

} // namespace vornix::testing
