#include "vornix/brain/thread_class.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace vornix {
namespace {

constexpr int kLowestNormalNice = 10;

} // namespace

void lower_to_lowest_normal() {
  // Only ever lowers: a thread already below stays where it is.
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (current < kLowestNormalNice) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowestNormalNice);
}

} // namespace vornix
