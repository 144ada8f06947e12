#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornix/db/database.hpp"
#include "vornix/db/watched_roots.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using Roots = std::vector<std::string>;

// The folders the library keeps stay in their order across a reopen of the file, each once, byte for byte
// (a name that is not UTF-8 included); a replacement leaves exactly what it was given.
TEST(WatchedRoots, KeptInOrderAcrossAReopenAndReplacedWhole) {
  testing::TempDir dir;
  const std::string odd = "/media/disco/M\xfasica"; // Latin-1, as an old disk names it
  {
    auto db = open_database(dir / "vornix.db");
    ASSERT_TRUE(db) << db.error().to_string();
    for (const std::string& p : {std::string("/home/u/Mi colección"), odd, std::string("/home/u/Mi colección")})
      ASSERT_TRUE(add_watched_root(*db, p));
    EXPECT_EQ(*list_watched_roots(*db), (Roots{"/home/u/Mi colección", odd}));
  }
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(*list_watched_roots(*db), (Roots{"/home/u/Mi colección", odd}));

  const Roots next{odd, "/srv/musica", odd};
  ASSERT_TRUE(replace_watched_roots(*db, next));
  EXPECT_EQ(*list_watched_roots(*db), (Roots{odd, "/srv/musica"}));
  ASSERT_TRUE(replace_watched_roots(*db, Roots{}));
  EXPECT_TRUE(list_watched_roots(*db)->empty());
}

} // namespace
} // namespace vornix
