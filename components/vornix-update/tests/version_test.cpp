/*
 * Checks release version handling with tables of texts and expected answers. Parsing compares the
 * fields read from one text, Order asks whether a candidate beats a current version, and the last
 * test covers text clean-up and the version compiled in. Rows share no state, so a new case is one
 * more line in a table.
 */
#include <gtest/gtest.h>

#include "vornix/update/version.hpp"

using namespace vornix::update;

TEST(ReleaseVersion, Parsing) {
  struct Case {
    const char* text;
    bool parses;
    // Compared only when the text parses, so refused rows leave it as {}.
    ReleaseVersion expected;
  };
  // Outer blanks and lower-case v's are dropped, then three 32-bit numbers are read, each with an
  // optional plus. The first hyphen after them starts the suffix: "1.2.3-a-b" gives 1, 2, 3 and
  // "a-b", while a bare trailing hyphen gives an empty suffix, not nullopt.
  const Case cases[] = {
      {" 0.1.86 ", true, {0, 1, 86, std::nullopt}},
      {"v0.1.86", true, {0, 1, 86, std::nullopt}},
      {"vv0.1.86", true, {0, 1, 86, std::nullopt}},
      {"\u30001.2.3\u3000", true, {1, 2, 3, std::nullopt}},
      {"00.01.086", true, {0, 1, 86, std::nullopt}},
      {"+0.1.86", true, {0, 1, 86, std::nullopt}},
      {"0.+1.86", true, {0, 1, 86, std::nullopt}},
      {"4294967295.0.0", true, {4294967295u, 0, 0, std::nullopt}},
      {"0.1.86-rc+build", true, {0, 1, 86, "rc+build"}},
      {"0.1.86-", true, {0, 1, 86, ""}},
      {"1.2.3-a-b", true, {1, 2, 3, "a-b"}},
      {"V0.1.86", false, {}},
      {"0.1", false, {}},
      {"0.1.86.1", false, {}},
      {"0.1.86.", false, {}},
      {"0..86", false, {}},
      {"0.1.86+build", false, {}},
      {"4294967296.0.0", false, {}},
      {"-1.2.3", false, {}},
      {"1.2.3.-x", false, {}},
      {"0.1.+", false, {}},
      {"0.1. 86", false, {}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.text);
    const auto v = parse_release_version(c.text);
    // ASSERT leaves the whole test, so rows after a mismatch here do not run.
    ASSERT_EQ(v.has_value(), c.parses);
    if (v) {
      EXPECT_EQ(*v, c.expected);
    }
  }
}

TEST(ReleaseVersion, Order) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  // Suffixes are not ordered by alphabet: dev to alpha counts as newer. A version without a suffix
  // beats the same one with it, beta.1 and beta.2 tie, and an unreadable text on either side gives
  // false.
  const Case cases[] = {
      {"0.1.86", "0.1.87", true},         {"0.1.86", "0.1.100", true},           {"0.1.86", "0.1.86", false},
      {"0.1.86", "v0.1.86", false},       {"0.1.86", "0.1.86-rc.1", false},      {"0.1.86", "latest", false},
      {"0.1.86-beta", "0.1.86-rc", true}, {"0.1.86-alpha", "0.1.86-beta", true}, {"0.1.86-dev", "0.1.86-alpha", true},
      {"0.1.86-", "0.1.86", true},        {"0.1.86-bet", "0.1.86-beta", true},   {"0.1.86-beta.1", "0.1.86-beta.2", false},
      {"0.1.86-rc", "0.1.86-RC2", false}, {"nonsense", "9.9.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.candidate);
    EXPECT_EQ(is_newer_version(c.current, c.candidate), c.newer);
  }
}

TEST(ReleaseVersion, NormalizedTextAndTheRunningVersion) {
  EXPECT_EQ(normalize_release_version_text(" v0.1.84\n"), "0.1.84");
  // The capital V stays, in line with the parser, which refuses it.
  EXPECT_EQ(normalize_release_version_text("V0.1.84"), "V0.1.84");
  // Raising the version means changing this text and the expectations below together: at 0.1.87
  // the last one would turn true.
  EXPECT_EQ(CURRENT_VERSION, "0.1.86");
  EXPECT_TRUE(is_current_version("v0.1.86"));
  EXPECT_TRUE(is_current_version("  0.1.86 "));
  EXPECT_FALSE(is_current_version("0.1.86-beta.1"));
  EXPECT_FALSE(is_current_version("0.1.87"));
}
