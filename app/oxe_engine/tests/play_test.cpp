/*
 * Checks two decisions made on paths alone, with no file on disk: check_oxe_format accepts or
 * refuses a path by its extension, and reported_path_matches decides whether a reported path names
 * the expected one.
 */
#include <gtest/gtest.h>

#include "vornix/oxe_engine/play.hpp"

namespace vornix {
namespace {

TEST(OxePlayFormat, AcceptedAndRefusedExtensions) {
  struct Case {
    const char* path;
    const char* error; // nullptr: accepted
  };
  // Letter case and spaces around the extension are ignored, and a trailing slash does not hide
  // the name. A name that only begins with a dot has no extension, and one with a byte that is not
  // UTF-8 is treated alike; a bare final dot is reported as an empty extension.
  const Case cases[] = {
      {"/m/a.mp3", nullptr},
      {"/m/a.FLAC", nullptr},
      {"/m/a. Wav ", nullptr},
      {"a.m4a", nullptr},
      {"/m/a.mp4", nullptr},
      {"/m/a.alac", nullptr},
      {"/m/dir.d/a.mpga", nullptr},
      {"/m/a.flac/", nullptr},
      {"/m/a.webm", nullptr},
      {"/m/a.OPUS", nullptr},
      {"/m/a.ogg", nullptr},
      {"/m/a.oga", nullptr},
      {"/m/a.mka", nullptr},
      {"/m/a.aiff", nullptr},
      {"/m/a.wma", nullptr},
      {"/m/a.wv", nullptr},
      {"/m/a.m3u8", "oxe_unsupported_format: .m3u8"},
      {"/m/a.mkv", nullptr},
      {"/m/a.APE", nullptr},
      {"/m/a.tta", nullptr},
      {"/m/a.ts", "oxe_unsupported_format: .ts"},
      {"/m/a.xyz", "oxe_unsupported_format: .xyz"},
      {"/m/song.", "oxe_unsupported_format: ."},
      {"/m/noext", "oxe_unsupported_format: missing_extension"},
      {"/m/.flac", "oxe_unsupported_format: missing_extension"},
      {"/m/x.flac/..", "oxe_unsupported_format: missing_extension"},
      {"/", "oxe_unsupported_format: missing_extension"},
      {"/m/a.fl\xff", "oxe_unsupported_format: missing_extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status r = check_oxe_format(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// The third argument is the second in lower case; the second call matches it once M and FLAC are
// lowered.
TEST(OxePlayFormat, ReportedPathMatchesIgnoringLetterCase) {
  EXPECT_TRUE(reported_path_matches("/m/Ä.flac", "/m/Ä.flac", "/m/ä.flac"));
  EXPECT_TRUE(reported_path_matches("/M/ä.FLAC", "/m/Ä.flac", "/m/ä.flac"));
  EXPECT_FALSE(reported_path_matches("/m/b.flac", "/m/a.flac", "/m/a.flac"));
}

} // namespace
} // namespace vornix
