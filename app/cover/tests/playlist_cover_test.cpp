/*
 * Saves playlist covers into a temporary library and checks both places a save touches: the file
 * named after the playlist's id and the cover path in its row. A test makes its playlist first,
 * saves through write_playlist_cover or the command above it, then reads the file and the row
 * back. Where a save must fail, a good cover is usually stored beforehand, so that the test can
 * show it outlived the refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cover_fixture.hpp"
#include "image_support.hpp"
#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/db/playlists_store.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using cover_test::as_bytes;
using cover_test::Saved;
using testing::read_file;
using testing::write_file;

// Each helper holds the database lock only for its own body, so a test never holds it while it
// calls the code under test.
class PlaylistCover : public cover_test::CoverFixture {
protected:
  std::string new_playlist() {
    auto db = lock_db(state->db);
    auto p = insert_playlist(**db, {.name = "Mix"});
    EXPECT_TRUE(p) << p.error().to_string();
    return p->id;
  }
  // A failed read, an unknown playlist and a row without a cover all give nullopt, so comparing
  // the result with a path fails in each of these cases.
  std::optional<std::string> stored_cover(const std::string& id) {
    auto db = lock_db(state->db);
    auto p = get_playlist_by_id(**db, id);
    return p && *p ? (*p)->cover_path : std::nullopt;
  }
  // Writes the row alone and makes no file, so a test can plant a path that saving a cover would
  // not produce, such as an absolute one.
  void store_cover(const std::string& id, const std::string& cover) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(set_playlist_cover(**db, id, cover));
  }
  fs::path cover_file(const std::string& id) { return state->data_dir / "playlists" / (id + ".jpg"); }
};

TEST_F(PlaylistCover, JpegIsStoredByteForByte) {
  const auto id = new_playlist();
  // Well over the 1600 that other formats are fitted into, so equal bytes show that a JPEG is
  // neither scaled nor encoded again.
  const auto jpeg = cover_test::make_image(5000, 3000, Saved::Jpeg);
  auto r = write_playlist_cover(*state, id, as_bytes(jpeg));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "playlists/" + id + ".jpg");
  EXPECT_EQ(stored_cover(id), *r);
  EXPECT_EQ(read_file(cover_file(id)), jpeg);
}

TEST_F(PlaylistCover, OtherImagesBecomeJpegsOfAtMost1600) {
  struct Case {
    std::string name;
    Saved format;
    int w, h;
    cover_test::Look look;
    int out_w, out_h;
  };
  // The longer side comes down to 1600 and the other follows: 3200 × 1000 gives 500, and 100000 ×
  // 1 gives 0.016, held at 1. Smaller pictures are not enlarged.
  const Case cases[] = {
      {"wide png", Saved::Png, 3200, 1000, {.noise = true}, 1600, 500},
      {"square png keeps its size", Saved::Png, 1600, 1600, {}, 1600, 1600},
      {"a line", Saved::Png, 100'000, 1, {}, 1600, 1},
      {"transparent png", Saved::Png, 300, 200, {.alpha = true}, 300, 200},
      {"webp", Saved::Webp, 2000, 2000, {}, 1600, 1600},
      {"gif", Saved::Gif, 100, 80, {}, 100, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh playlist for each case: the file is named by the id, so one left by an earlier case
    // cannot pass for this one's.
    const auto id = new_playlist();
    ASSERT_TRUE(write_playlist_cover(*state, id, as_bytes(cover_test::make_image(c.w, c.h, c.format, c.look))));
    const auto d = cover_test::decode(read_file(cover_file(id)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->loader, "jpegload_buffer");
    EXPECT_EQ(d->width, c.out_w);
    EXPECT_EQ(d->height, c.out_h);
    EXPECT_EQ(d->bands, 3);
    EXPECT_FALSE(d->progressive);
    // The quality is read from the file's own quantization table; the thumbnails' 74 would give 8,
    // 6, 6.
    EXPECT_EQ(cover_test::first_quantizers(read_file(cover_file(id))), (std::vector<int>{4, 3, 3})) << "quality 88";
  }
}

TEST_F(PlaylistCover, RefusedImagesKeepThePreviousCover) {
  const auto id = new_playlist();
  // A JPEG is stored as it came, so the file can be compared with these bytes after every refusal.
  const auto first = cover_test::make_image(20, 20, Saved::Jpeg);
  ASSERT_TRUE(write_playlist_cover(*state, id, as_bytes(first)));
  // Grain, so that the half cut away holds pixel rows.
  const auto png = cover_test::make_image(40, 40, Saved::Png, {.noise = true});
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The TIFF is a sound picture refused for its format. The cut PNG has a good signature and
  // header, so its refusal has to come from decoding the pixels.
  const Case cases[] = {
      {"tiff", cover_test::make_image(40, 40, Saved::Tiff), "No se pudo leer la portada"},
      {"empty", "", "No se pudo leer la portada"},
      {"text", "hello", "No se pudo leer la portada"},
      {"cut png", png.substr(0, png.size() / 2), "No se pudo leer la portada"},
      // 13400 × 13400 × 3 bytes is over 512 MiB: refused from its header, before any pixel is decoded.
      {"over the budget", cover_test::make_image(13'400, 13'400, Saved::Png), "No se pudo leer la portada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_playlist_cover(*state, id, as_bytes(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(read_file(cover_file(id)), first);
    EXPECT_EQ(stored_cover(id), "playlists/" + id + ".jpg");
  }
}

TEST_F(PlaylistCover, AFailedWriteKeepsThePreviousCover) {
  const auto id = new_playlist();
  const auto first = cover_test::make_image(8, 6, Saved::Jpeg);
  ASSERT_TRUE(write_playlist_cover(*state, id, as_bytes(first)));
  FaultyFileOps faulty;
  // The rename is what puts a finished file under the cover's name, so failing it tests the last
  // moment at which the old cover can still be kept.
  faulty.fail(FileOp::Rename, EIO, -1);
  // The new picture is 9 wide and the stored one 8, so equal bytes below can only mean that the
  // old file is still there.
  auto r = write_playlist_cover(*state, id, as_bytes(cover_test::make_image(9, 6, Saved::Jpeg)),
                                FileEnv{.ops = &faulty, .attempts = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No se pudo guardar la portada");
  EXPECT_EQ(read_file(cover_file(id)), first);
}

TEST_F(PlaylistCover, UnknownOrBadIdsWriteNothing) {
  struct Case {
    std::string id;
    std::string error;
  };
  // An empty error text means that only the "IPC: " prefix is checked: ids that are empty or hold
  // a path separator are refused as bad input, unlike a well-formed id that names no playlist.
  const Case cases[] = {
      {"no-such-playlist", "Playlist no encontrada"},
      {"../escape", ""},
      {"a/b", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // These three bytes are a signature without a picture, yet the unknown id is answered with the
    // playlist's error and not the picture's: the id is judged first.
    auto r = write_playlist_cover(*state, c.id, as_bytes("\xff\xd8\xff"));
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), c.error);
    } else EXPECT_TRUE(r.error().to_string().starts_with("IPC: ")) << r.error().to_string();
  }
  EXPECT_FALSE(fs::exists(state->data_dir / "playlists")) << "nothing is made before the checks pass";
  // Where "../escape" would land if it were joined to the playlists folder unchecked.
  EXPECT_FALSE(fs::exists(state->data_dir / "escape.jpg"));
}

TEST_F(PlaylistCover, OnlyAPreviousCoverInsidePlaylistsIsRemoved) {
  fs::create_directories(state->data_dir / "playlists");
  fs::create_directories(state->data_dir / "pictures");
  const auto outside = state->data_dir / "pictures" / "mine.jpg";
  const auto old_inside = state->data_dir / "playlists" / "old.jpg";
  struct Case {
    std::string name;
    std::string stored; // the row's cover before
    fs::path file;      // the file it names
    bool removed;
  };
  // The last case begins with "playlists/" but leads out of it, so comparing the start of the text
  // is not enough: the path has to be resolved before anything is removed.
  const Case cases[] = {
      {"relative inside playlists", "playlists/old.jpg", old_inside, true},
      {"absolute inside playlists", old_inside.native(), old_inside, true},
      {"outside playlists", outside.native(), outside, false},
      {"reference", "vornix://data/pictures/mine.jpg", outside, false},
      {"escaping with ..", "playlists/../pictures/mine.jpg", outside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because the first one removes old.jpg and the second needs it.
    write_file(c.file, "previous");
    const auto id = new_playlist();
    store_cover(id, c.stored);
    ASSERT_TRUE(write_playlist_cover(*state, id, as_bytes(cover_test::make_image(8, 6, Saved::Jpeg))));
    EXPECT_EQ(fs::exists(c.file), !c.removed);
    EXPECT_EQ(stored_cover(id), "playlists/" + id + ".jpg");
  }
}

// A JPEG is kept as it came, so it is decoded first: a JPEG signature over anything else is no cover.
TEST_F(PlaylistCover, AJpegSignatureAloneIsNoCover) {
  const auto id = new_playlist();
  const auto kept = cover_test::make_image(8, 6, Saved::Jpeg);
  ASSERT_TRUE(write_playlist_cover(*state, id, as_bytes(kept)));
  // One string has only its signature right, the other is a real JPEG cut to a third of its
  // length. Both pass a signature check, so it takes a decode to refuse them.
  for (std::string bad : {std::string("\xff\xd8\xff not a picture"), kept.substr(0, kept.size() / 3)}) {
    auto r = write_playlist_cover(*state, id, as_bytes(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "No se pudo leer la portada");
    EXPECT_EQ(read_file(cover_file(id)), kept);
  }
}

TEST_F(PlaylistCover, SavedTwiceOverwritesItsOwnFile) {
  const auto id = new_playlist();
  const auto two = cover_test::make_image(9, 6, Saved::Jpeg);
  ASSERT_TRUE(write_playlist_cover(*state, id, as_bytes(cover_test::make_image(8, 6, Saved::Jpeg))));
  // The row now names the very file being written, so clearing away the previous cover must not
  // delete the new one.
  ASSERT_TRUE(write_playlist_cover(*state, id, as_bytes(two)));
  EXPECT_EQ(read_file(cover_file(id)), two);
  EXPECT_EQ(stored_cover(id), "playlists/" + id + ".jpg");
}

TEST_F(PlaylistCover, TheCommandAnswersThePlaylistWithAPageReference) {
  const auto id = new_playlist();
  auto p = save_playlist_cover(*state, " " + id + " ", as_bytes(cover_test::make_image(3200, 1000, Saved::Png)));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->id, id);
  EXPECT_EQ(p->cover_path, "vornix://data/playlists/" + id + ".jpg");
}

} // namespace
} // namespace vornix
