#include "vornix/core/app_link.hpp"

#include <gtest/gtest.h>

namespace vornix {
namespace {

TEST(AppLink, Routes) {
  struct Case {
    std::string_view text;
    AppRoute route;
    std::optional<std::string> argument;
    std::string raw;
  };
  // The rows fix the edges of the grammar. "track/42/cover" is a cover with id "42", but
  // "track/cover" is a track whose id is "cover", and "track//cover" has an empty id and is not
  // recognised. Extra slashes are tolerated around an empty route or before "library", and route
  // names are case-sensitive. Arguments come back as written: "%20" is not decoded and "../x" is
  // not resolved. The last two rows show that `raw` is the trimmed text, Unicode spaces included.
  const Case cases[] = {
      {"vornix://track/42", AppRoute::Track, "42", "vornix://track/42"},
      {"vornix://track/42/cover", AppRoute::TrackCover, "42", "vornix://track/42/cover"},
      {"vornix://track//cover", AppRoute::Unrecognised, std::nullopt, "vornix://track//cover"},
      {"vornix://track/a//cover", AppRoute::TrackCover, "a/", "vornix://track/a//cover"},
      {"vornix://track/cover", AppRoute::Track, "cover", "vornix://track/cover"},
      {"vornix://track", AppRoute::Unrecognised, std::nullopt, "vornix://track"},
      {"vornix://track/", AppRoute::Unrecognised, std::nullopt, "vornix://track/"},
      {"vornix:///library", AppRoute::Library, std::nullopt, "vornix:///library"},
      {"vornix://", AppRoute::Library, std::nullopt, "vornix://"},
      {"vornix:////", AppRoute::Library, std::nullopt, "vornix:////"},
      {"vornix://library/x", AppRoute::Unrecognised, std::nullopt, "vornix://library/x"},
      {"vornix://Album/x", AppRoute::Unrecognised, std::nullopt, "vornix://Album/x"},
      {"vornix://album/Abbey%20Road", AppRoute::Album, "Abbey%20Road", "vornix://album/Abbey%20Road"},
      {"vornix://artist/x", AppRoute::Artist, "x", "vornix://artist/x"},
      {"vornix://playlist/a/b", AppRoute::Playlist, "a/b", "vornix://playlist/a/b"},
      {"vornix://data/profile/avatar.png", AppRoute::Data, "profile/avatar.png", "vornix://data/profile/avatar.png"},
      {"vornix://data/../x", AppRoute::Data, "../x", "vornix://data/../x"},
      {"vornix://deep-link", AppRoute::Unrecognised, std::nullopt, "vornix://deep-link"},
      {"  vornix://playlist/p1 \n", AppRoute::Playlist, "p1", "vornix://playlist/p1"},
      {"\xC2\xA0vornix://artist/y\xE3\x80\x80", AppRoute::Artist, "y", "vornix://artist/y"},
  };
  for (const auto &c : cases) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.text));
    auto link = parse_vornix_uri(c.text);
    // Fatal because the next line dereferences the result; a failure here also skips the remaining
    // rows.
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(*link, (AppLink{.route = c.route, .argument = c.argument, .raw = c.raw}));
  }
}

TEST(AppLink, Failures) {
  struct Case {
    std::string_view text;
    AppLinkError::Kind kind;
    std::string_view message;
  };
  // White space alone counts as empty. The scheme must be in lower case and followed by both
  // slashes, so "vornix:/track/1" is refused like a foreign scheme.
  const Case cases[] = {
      {"", AppLinkError::Kind::Empty, "URI vacia"},
      {"   ", AppLinkError::Kind::Empty, "URI vacia"},
      {"vornix:", AppLinkError::Kind::OtherScheme, "esquema invalido: se esperaba vornix://"},
      {"vornix:/track/1", AppLinkError::Kind::OtherScheme, "esquema invalido: se esperaba vornix://"},
      {"VORNIX://track/1", AppLinkError::Kind::OtherScheme, "esquema invalido: se esperaba vornix://"},
      {"https://example.org", AppLinkError::Kind::OtherScheme, "esquema invalido: se esperaba vornix://"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto link = parse_app_link(c.text);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().kind, c.kind);
    EXPECT_EQ(link.error().text(), c.message);
  }
}

} // namespace
} // namespace vornix
