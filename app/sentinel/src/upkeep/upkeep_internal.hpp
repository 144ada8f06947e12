#pragma once

// What the upkeep's sources share: file-type checks that never follow a link, and a process-wide
// slot for what another module installs.

#include <filesystem>
#include <utility>

#include "vornix/base/guarded.hpp"

namespace vornix::upkeep_detail {

inline bool is_type_no_follow(const std::filesystem::path& p, std::filesystem::file_type type) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() == type && !ec;
}
inline bool is_regular_no_follow(const std::filesystem::path& p) {
  return is_type_no_follow(p, std::filesystem::file_type::regular);
}
inline bool is_real_directory(const std::filesystem::path& p) {
  return is_type_no_follow(p, std::filesystem::file_type::directory);
}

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
