// The BSDIFF40 reader on any bytes: no crash, no read outside the old file, no runaway reservation;
// whatever applies must come out the same on a second run.

#include <cstdlib>
#include <span>

#include "fuzz_driver.hpp"
#include "vornix/update/bsdiff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> old = [] {
    std::vector<std::uint8_t> b(4096);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 7));
    return b;
  }();
  const std::span<const std::uint8_t> patch(data, size);
  (void)vornix::update::parse_patch_header(patch);
  // A small reservation cap keeps hostile declared sizes from dominating the run time.
  constexpr std::uint64_t kReserve = 1 << 20;
  auto first = vornix::update::apply_patch(old, patch, kReserve);
  if (first) {
    auto again = vornix::update::apply_patch(old, patch, kReserve);
    if (!again || *again != *first) std::abort();
  }
  return 0;
}
