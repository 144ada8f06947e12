#pragma once

// What the upkeep's sources share: a process-wide slot for what another module installs.

#include <utility>

#include "vornix/base/guarded.hpp"

namespace vornix::upkeep_detail {

// A value installed once and read by each use; a poisoned slot reads as the empty value.
template <class T>
class InstalledSlot {
public:
  void set(T value) {
    (void)slot_.with([&](T& v) { v = std::move(value); });
  }
  [[nodiscard]] T get() {
    auto held = slot_.with([](T& v) { return v; });
    return held ? std::move(*held) : T{};
  }

private:
  Guarded<T> slot_;
};

} // namespace vornix::upkeep_detail
