#include "vornix/shell/start_notices.hpp"

#include <algorithm>
#include <mutex>

namespace vornix {
namespace {

struct Held {
  std::mutex mutex;
  std::vector<StartNotice> notices;
};

Held& held() {
  static Held h;
  return h;
}

} // namespace

void hold_start_notice(StartNotice notice) {
  std::lock_guard lock(held().mutex);
  auto& list = held().notices;
  if (std::find(list.begin(), list.end(), notice) == list.end()) list.push_back(std::move(notice));
}

std::vector<StartNotice> start_notices() {
  std::lock_guard lock(held().mutex);
  return held().notices;
}

void clear_start_notices() {
  std::lock_guard lock(held().mutex);
  held().notices.clear();
}

} // namespace vornix
