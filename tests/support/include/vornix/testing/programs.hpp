#pragma once

// The outside programs a test runs (yt-dlp, bsdiff, minisign, …) come from scripts/setup.sh: a test that
// needs one fails loudly without it instead of skipping, so a machine missing it cannot pass unseen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vornix::testing {

// Success when `program` runs from the PATH. Use as ASSERT_TRUE(testing::installed("bsdiff")).
inline ::testing::AssertionResult installed(std::string_view program) {
  const std::string probe = "command -v '" + std::string(program) + "' >/dev/null 2>&1";
  if (std::system(probe.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << program << " no está instalado: scripts/setup.sh lo instala";
}

} // namespace vornix::testing
