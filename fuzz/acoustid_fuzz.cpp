// The AcoustID reply reader on any bytes: no crash, and what reads is a list sorted by score.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/music_id/acoustid.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view text) {
  // The text has no closing NUL, so the length goes with it. It is cut to 400 before the cast,
  // because %.*s takes an int.
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(std::min<std::size_t>(text.size(), 400)), text.data());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto candidates = parse_acoustid_response(text)) {
    // The strict comparison lets equal scores stand side by side: 0.9, 0.9, 0.4 passes, while 0.4,
    // 0.9 aborts. An empty list counts as sorted.
    const bool sorted = std::is_sorted(candidates->begin(), candidates->end(),
                                       [](const AcoustIdCandidate& a, const AcoustIdCandidate& b) { return a.score > b.score; });
    if (!sorted) broken("candidates not sorted by score", text);
  } else if (candidates.error().to_string().empty()) {
    // A refused reply is fine as long as its error has something to show.
    broken("a failure without a text", text);
  }
  return 0;
}
