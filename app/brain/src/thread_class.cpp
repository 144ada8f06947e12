#include "vornix/brain/thread_class.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>

#include "vornix/base/text.hpp"

namespace vornix {
namespace {

constexpr std::array kClassNice = {-10, -5, 5, 19};
constexpr int kLowestNormalNice = 10;

void set_own_nice(int nice) { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice); }

} // namespace

int thread_name_class(std::string_view name) {
  const std::string lower = unicode_lower(name);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("oxe-audio")) return 0;
  if (has("playback-delta")) return 1;
  for (std::string_view w : {"l1-prefetch", "sha", "hash", "sentinel", "lyrics", "ingest"})
    if (has(w)) return 3;
  return 2;
}

void apply_thread_class(std::string_view name) {
  const int cls = thread_name_class(name);
  if (cls == 3) {
    sched_param param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    return;
  }
  set_own_nice(kClassNice[static_cast<std::size_t>(cls)]);
}

void lower_to_lowest_normal() {
  // Only ever lowers: a thread already below stays where it is.
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (current < kLowestNormalNice) set_own_nice(kLowestNormalNice);
}

} // namespace vornix
