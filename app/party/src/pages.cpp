#include "vornix/party/pages.hpp"

#include <mutex>

namespace vornix::party {
namespace {

struct Pages {
  std::mutex mutex;
  PageSource source;
};
Pages& pages() {
  static Pages p;
  return p;
}

} // namespace

void set_party_pages(PageSource source) {
  std::lock_guard lock(pages().mutex);
  pages().source = std::move(source);
}

std::optional<PartyResponse> party_page(const PartyRequest& request, std::uint16_t ws_port) {
  PageSource source;
  {
    std::lock_guard lock(pages().mutex);
    source = pages().source;
  }
  if (!source) return std::nullopt;
  return source(request, ws_port);
}

} // namespace vornix::party
