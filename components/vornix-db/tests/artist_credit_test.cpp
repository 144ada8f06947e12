#include <gtest/gtest.h>

#include "vornix/db/albums_artist_keys.hpp"

namespace vornix {
namespace {

// Cases beyond the album tests: the other separators, the suffix forms and the Latin-1 edges.
TEST(ArtistCredit, PrimaryArtistKeys) {
  struct Case {
    std::string_view input;
    std::string_view key;
  };
  const Case cases[] = {
      {"Nube Gris ft. Eco", "nube gris"},
      {"Nube Gris Featuring Eco", "nube gris"},
      {"Nube Gris feat Eco", "nube gris"},
      {"Nube Gris FT Eco", "nube gris"},
      {"Nube Gris (ft. Eco)", "nube gris"},
      {" feat. Sol ft. Eco", "feat sol"}, // a separator at the first byte is skipped; the next one cuts
      {"Marea Alta Official", "marea alta"},
      {"Marea Alta VEVO - Topic", "marea alta"},
      {"ÀÉÎÕÜ çñ àéîõü", "aeiou cn aeiou"},
      {"Æther Ýs ÿ ß", "ther s"},
      {"Ĉiel 東京 Ōno", "iel no"},
      {"Río[Claro]", "rio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_artist_name(c.input), c.key);
  }
}

TEST(ArtistCredit, SameArtistAndMatchKeys) {
  EXPECT_TRUE(same_artist("Marea Alta - Topic", "MAREA ALTA ft. Sol"));
  EXPECT_TRUE(same_artist("Norte Azul Banda", "norte"));      // either side may be the shorter
  EXPECT_FALSE(same_artist("Norte", "Nortes Azules"));        // only whole words
  EXPECT_FALSE(same_artist("(Intro)", "(Intro)"));            // empty keys never match
  EXPECT_EQ(normalize_match_key(""), "");
  EXPECT_EQ(normalize_match_key("Lado [B] (Remix)"), "lado b remix");
}

} // namespace
} // namespace vornix
