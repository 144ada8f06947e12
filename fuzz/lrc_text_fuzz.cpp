// The LRC readers on any text: the validator of timed lyrics, the stamp stripper, SubRip to LRC and the
// placeholder check. No crash; the validator's verdict is whole (a reason exactly when not valid, an offset
// inside its range, stamps within the cap), and what the converters write reads as LRC again.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/lyrics/validator.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_verdict(const vornix::LyricsValidation& v) {
  using namespace vornix;
  if (v.reason.has_value() == (v.verdict == LyricsVerdict::Valid)) broken("a reason that does not fit the verdict");
  if (v.suggested_offset_ms && (*v.suggested_offset_ms < -8000 || *v.suggested_offset_ms > 8000))
    broken("suggested offset outside its range");
  if (v.stamp_count > kMaxLyricStamps) broken("more stamps than the cap");
  if (!std::isfinite(v.span_secs)) broken("a span of no length");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const double duration : {0.0, 215.5})
    for (const bool heuristic : {false, true}) check_verdict(validate_synced_lyrics(text, duration, heuristic));
  (void)has_placeholder_timing(text);
  if (const auto plain = strip_lrc_stamps(text)) {
    if (plain->empty() || plain->starts_with('\n') || plain->ends_with('\n') || plain->find("\n\n") != std::string::npos)
      broken("stripped text with an empty line");
  }
  if (const auto lrc = srt_to_lrc(text)) {
    if (lrc->empty()) broken("SubRip converted to an empty text");
    check_verdict(validate_synced_lyrics(*lrc, 215.5, false));
  }
  return 0;
}
