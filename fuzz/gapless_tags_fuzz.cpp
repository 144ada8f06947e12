// The readers of an MP3's LAME header and of iTunes' iTunSMPB record on any bytes: no crash, and a
// record that reads keeps fewer samples than the stream holds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz_driver.hpp"
#include "gapless_tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  if (const auto lame = parse_lame_gapless(std::span<const std::uint8_t>(data, size))) {
    if (const auto kept = lame->kept_frames(); kept && *kept > lame->stream_frames) {
      std::fprintf(stderr, "kept %llu of %llu frames\n", static_cast<unsigned long long>(*kept),
                   static_cast<unsigned long long>(lame->stream_frames));
      std::abort();
    }
  }
  if (const auto smpb = parse_itunsmpb(std::string_view(reinterpret_cast<const char*>(data), size)); smpb && smpb->frames == 0) {
    std::fputs("a record of no samples\n", stderr);
    std::abort();
  }
  return 0;
}
