#include <gtest/gtest.h>

#include "vornix/base/siphash.hpp"

namespace vornix {
namespace {

TEST(SipHash, MatchesReferenceValues) {
  // Reference values from an independent SipHash-1-3 (keys 0, 0), one below and one at a block edge.
  EXPECT_EQ(siphash13(0, 0, "a"), 4644417185603328019ULL);
  EXPECT_EQ(siphash13(0, 0, "abcdefgh"), 4574395652268504554ULL);
}

} // namespace
} // namespace vornix
