// The BMP reader on any bytes: no crash, and a picture that decodes has the header's size, three bytes a
// pixel, and stays inside the budget.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "bmp_decode.hpp"
#include "fuzz_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix::cover_detail;
  constexpr std::uint64_t kBudget = 4 << 20;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto dims = bmp_dimensions(bytes);
  const auto decoded = decode_bmp(bytes, kBudget);
  if (!decoded) return 0;
  if (!dims || dims->first != decoded->width || dims->second != decoded->height) {
    std::fputs("decoded size differs from the header's\n", stderr);
    std::abort();
  }
  const std::uint64_t want = std::uint64_t{decoded->width} * decoded->height * 3;
  if (decoded->rgb.size() != want || want > kBudget) {
    std::fprintf(stderr, "%zu bytes for %ux%u\n", decoded->rgb.size(), decoded->width, decoded->height);
    std::abort();
  }
  return 0;
}
