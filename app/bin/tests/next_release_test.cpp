// The 0.1.87 programs link the same objects as the running release; only the version constant differs,
// and everything that reports the version must follow it.
#include <gtest/gtest.h>

#include "vornix/commands/app_commands.hpp"
#include "vornix/update/version.hpp"

namespace vornix {
namespace {

TEST(NextRelease, BuildInfoReportsTheLinkedVersion) {
  EXPECT_EQ(update::CURRENT_VERSION, VORNIX_EXPECTED_VERSION);
  EXPECT_EQ(app_build_info().version, VORNIX_EXPECTED_VERSION);
  EXPECT_TRUE(update::is_current_version(VORNIX_EXPECTED_VERSION));
}

} // namespace
} // namespace vornix
