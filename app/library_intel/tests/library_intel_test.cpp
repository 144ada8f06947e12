/*
 * Exercises the stale-track report and the move of tracks to cold storage against a real database
 * and real files in a temporary folder. The fixture fills the tables through small helpers, each
 * of which takes the database lock for its own duration, and the tests then call the library and
 * check its result, the rows and the disk together. Files are written separately from rows, so a
 * test can have a row without a file. Expected destinations are computed with the library's own
 * organize functions instead of being spelled out.
 */
#include "vornix/library_intel/library_intel.hpp"

#include <gtest/gtest.h>

#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/organize.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Absent values take the defaults of 365 days and 50 rows; given ones are clamped, days to at
// least 30 and the limit to 1 through 200. So {0, 0} gives 30 and 1, while {10, 1000} gives 30 and
// 200.
TEST(LibraryIntel, Bounds) {
  struct Case {
    std::optional<std::uint32_t> days, limit;
    std::int64_t want_days, want_limit;
  };
  // The last case, 4000000000 days, fits an unsigned 32-bit value but not a signed one, so it
  // shows that the result is widened to 64 bits without wrapping to a negative number.
  for (const auto& c : {Case{std::nullopt, std::nullopt, 365, 50}, Case{0, 0, 30, 1}, Case{10, 1000, 30, 200}, Case{31, 7, 31, 7},
                        Case{4000000000u, 200, 4000000000, 200}}) {
    SCOPED_TRACE(c.want_days);
    const auto b = intel_bounds(c.days, c.limit);
    EXPECT_EQ(b.stale_days, c.want_days);
    EXPECT_EQ(b.limit, c.want_limit);
  }
}

class IntelTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(music_);
    fs::create_directories(data_);
    auto db = open_database(data_ / "vornix.db");
    ASSERT_TRUE(db) << db.error().to_string();
    shared_ = share_database(std::move(*db));
  }
  // Fills only the fields the caller left empty, except the id and creation time, which are always
  // set. Keep the returned track when its destination matters: cold_place renders artist, album
  // and title, which may have been filled in here.
  Track add(const std::string& id, Track t = {}) {
    t.id = id;
    if (t.title.empty()) t.title = "Song " + id;
    if (t.artist.str().empty()) t.artist = "Artist";
    if (t.album.str().empty()) t.album = "Album";
    if (t.file_path.empty()) t.file_path = id + ".flac";
    t.created_at = "2024-01-01 00:00:00";
    auto db = lock_db(shared_);
    EXPECT_TRUE(upsert_track(**db, t));
    return t;
  }
  // Writes the play relative to the database's current time: 100 becomes the modifier "-100 days".
  // Ages therefore stay the same whenever the test runs.
  void played(const std::string& id, int days_ago) {
    auto db = lock_db(shared_);
    EXPECT_TRUE((*db)->writer.execute("INSERT INTO play_history (track_id, played_at) VALUES (?1, datetime('now', ?2))", id,
                                      "-" + std::to_string(days_ago) + " days"));
  }
  // A failed query and an absent row both come back as nullopt.
  std::optional<Track> row(const std::string& id) {
    auto db = lock_db(shared_);
    auto t = get_track_by_id(**db, id);
    return t ? *t : std::nullopt;
  }
  // Without ids the request means the stale list under the default bounds (365 days, 50 rows); an
  // empty list of ids is a different request and selects nothing.
  ArchiveRequest request(std::string cold, std::optional<std::vector<std::string>> ids = std::nullopt) {
    return ArchiveRequest{.cold_path = std::move(cold),
                          .bounds = intel_bounds(std::nullopt, std::nullopt),
                          .track_ids = std::move(ids),
                          .music_root = music_,
                          .data_dir = data_};
  }
  // The template here has to match the layout the archive uses, or every destination check fails.
  // `ext` is passed separately because the archive may take it from the format or a fallback, not
  // just the file name.
  fs::path cold_place(const Track& t, std::string_view ext) {
    return organize_destination(cold_, render_organize_template("{artist}/{album}/{track}.{ext}", t, ext));
  }

  // Declared first because the three paths below are initialized from it, in declaration order. It
  // is also destroyed last, after shared_ has let go of the database inside the folder.
  TempDir dir_;
  fs::path music_ = dir_ / "music";
  fs::path data_ = dir_ / "data";
  fs::path cold_ = dir_ / "cold";
  SharedDatabase shared_;
};

TEST_F(IntelTest, ReportListsAndTotals) {
  Track lossy;
  lossy.format = "mp3";
  lossy.bitrate = 128;
  add("never", lossy);
  add("old");
  played("old", 100);
  add("recent");
  played("recent", 20); // stale only if 10 days counted, which is below the floor of 30
  Track tiktok = lossy;
  // Same format and bitrate as "never", yet the low-quality total stays 1: this album keeps a
  // track out of that list.
  tiktok.album = "TikTok";
  add("tiktok", tiktok);
  played("tiktok", 1);
  add("susp");
  played("susp", 1);

  // Taken only after the last add and played call, since those helpers lock the same database
  // themselves.
  auto db = lock_db(shared_);
  ASSERT_TRUE((*db)->writer.execute("UPDATE tracks SET audio_suspicious = 1 WHERE id = 'susp'"));
  // 10 days is raised to 30, so "never" and "old" are stale and "recent" is not. The limit of 1
  // cuts the list but not the total, which stays 2.
  auto report = analyze_library_intel(**db, intel_bounds(10, 1));
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->stale_tracks.size(), 1u);
  EXPECT_EQ(report->stale_tracks[0].id, "never"); // never played comes first
  EXPECT_EQ(report->stale_total, 2);
  ASSERT_EQ(report->low_quality_tracks.size(), 1u);
  EXPECT_EQ(report->low_quality_tracks[0].id, "never");
  EXPECT_EQ(report->low_quality_total, 1);
  ASSERT_EQ(report->suspicious_tracks.size(), 1u);
  EXPECT_EQ(report->suspicious_total, 1);
  const auto text = json::to_text(*report);
  // Compares raw text, so key order is part of what is checked, as is a track without plays giving
  // null for both play fields.
  EXPECT_TRUE(text.starts_with(R"({"staleTracks":[{"id":"never","title":"Song never","artist":"Artist","filePath":"never.flac",)"
                               R"("lastPlayed":null,"daysSincePlay":null}],"lowQualityTracks":[{"id":"never",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"staleTotal":2,"lowQualityTotal":1,"suspiciousTotal":1})")) << text;
  EXPECT_NE(
      text.find(
          R"("suspiciousTracks":[{"id":"susp","title":"Song susp","artist":"Artist","filePath":"susp.flac","format":null,"reason":")"),
      std::string::npos)
      << text;
}

TEST_F(IntelTest, ColdPathRefusals) {
  struct Case {
    std::string cold;
    std::string error;
  };
  // The refusals cover blank text, relative paths, the root, a system folder, and a folder inside
  // the data directory or containing it.
  const std::vector<Case> cases{
      {"   ", "Configura una carpeta de cold storage"},
      {"", "Configura una carpeta de cold storage"},
      {"relative/cold", "Carpeta de cold storage no permitida: relative/cold"},
      {"/", "Carpeta de cold storage no permitida: /"},
      {"/etc/vornix-cold", "Carpeta de cold storage no permitida: /etc/vornix-cold"},
      {(data_ / "cold").string(), "Carpeta de cold storage no permitida: " + (data_ / "cold").string()},
      {dir_.path().string(), "Carpeta de cold storage no permitida: " + dir_.path().string()}, // holds the data folder
  };
  // A track with a file and no plays is stale, so a request that wrongly got past the path check
  // would have something to move.
  add("a");
  testing::write_file(music_ / "a.flac", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cold);
    auto r = archive_stale_tracks(*shared_, request(c.cold));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_TRUE(fs::exists(music_ / "a.flac"));
  EXPECT_FALSE(fs::exists(data_ / "cold"));
}

TEST_F(IntelTest, ArchiveMovesFilesAndCovers) {
  fs::create_directories(music_ / "old");
  testing::write_file(music_ / "old" / "a.flac", "audio a");
  testing::write_file(music_ / "old" / "cover.jpg", "jpeg");
  Track a;
  a.file_path = "old/a.flac";
  a.cover_path = (music_ / "old" / "cover.jpg").string();
  // Both flags start as true so that the checks below can show the move clearing them.
  a.file_missing = true;
  a.audio_corrupt = true;
  a = add("a", a);
  // No extension in the name, so the destination takes it from the format, with its case kept:
  // "M4A". Track c has neither and falls back to "opus".
  testing::write_file(music_ / "upper", "audio b");
  Track b;
  b.file_path = (music_ / "upper").string();
  b.format = "M4A";
  b = add("b", b);
  testing::write_file(music_ / "c", "audio c");
  Track c;
  c.file_path = "c";
  c = add("c", c);
  add("gone");

  // The spaces around the path must be trimmed for the destinations to match. "gone" has a row but
  // no file, and "nobody" has no row: both count as skipped, but only "gone" adds an error.
  auto r = archive_stale_tracks(*shared_,
                                request("  " + cold_.string() + " ", std::vector<std::string>{"a", "b", "c", "gone", "nobody"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->archived, 3u);
  EXPECT_EQ(r->skipped, 2u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0], "Artist — Song gone: Archivo no encontrado: " + (music_ / "gone.flac").string());

  const auto a_place = cold_place(a, "flac");
  EXPECT_EQ(testing::read_file(a_place), "audio a");
  EXPECT_FALSE(fs::exists(music_ / "old" / "a.flac"));
  EXPECT_TRUE(fs::exists(music_ / "old" / "cover.jpg")); // copied, not moved
  EXPECT_EQ(testing::read_file(a_place.parent_path() / "cover.jpg"), "jpeg");
  const auto a_row = row("a");
  ASSERT_TRUE(a_row);
  EXPECT_EQ(a_row->file_path, a_place.string());
  EXPECT_EQ(a_row->cover_path, (a_place.parent_path() / "cover.jpg").string());
  // value_or(true) makes an unset flag fail as well; the row must hold an explicit false.
  EXPECT_EQ(a_row->file_missing.value_or(true), false);
  EXPECT_EQ(a_row->audio_corrupt.value_or(true), false);
  EXPECT_EQ(row("b")->file_path, cold_place(b, "M4A").string());
  EXPECT_EQ(row("c")->file_path, cold_place(c, "opus").string());
  EXPECT_EQ(row("c")->cover_path, std::nullopt);

  // Again: the rows already name their place in cold storage.
  auto again = archive_stale_tracks(*shared_, request(cold_.string(), std::vector<std::string>{"a"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->archived, 0u);
  ASSERT_EQ(again->errors.size(), 1u);
  EXPECT_EQ(again->errors[0], "Artist — Song a: Origen y destino son iguales");

  // An empty list must not fall back to the stale list: "gone" still has no plays and would show
  // up as skipped with an error.
  auto none = archive_stale_tracks(*shared_, request(cold_.string(), std::vector<std::string>{}));
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_text(*none), R"({"archived":0,"skipped":0,"errors":[]})");
}

TEST_F(IntelTest, ArchiveNeverReplacesAndUndoesAMoveWhoseRowFails) {
  testing::write_file(music_ / "a.flac", "mine");
  testing::write_file(music_ / "b.flac", "b");
  const auto a = add("a");
  const auto b = add("b");
  const auto taken = cold_place(a, "flac");
  fs::create_directories(taken.parent_path());
  testing::write_file(taken, "someone else's");
  {
    // The inner scope releases the lock before the archive call uses the same database.
    auto db = lock_db(shared_);
    // Refuses only b's change of file_path, so b fails at the row update and its file has to end
    // up back in the music folder.
    ASSERT_TRUE((*db)->writer.execute_batch(
        "CREATE TRIGGER refuse_b BEFORE UPDATE OF file_path ON tracks WHEN OLD.id = 'b' BEGIN SELECT RAISE(ABORT, 'no b'); END;"));
  }
  auto r = archive_stale_tracks(*shared_, request(cold_.string(), std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->archived, 0u);
  EXPECT_EQ(r->skipped, 2u);
  // One error per track, in the order of the ids: the failure of a does not stop b from being
  // tried.
  ASSERT_EQ(r->errors.size(), 2u);
  EXPECT_EQ(r->errors[0], "Artist — Song a: Ya existe un archivo en destino: " + taken.string());
  EXPECT_TRUE(r->errors[1].starts_with("Artist — Song b: ")) << r->errors[1];
  EXPECT_NE(r->errors[1].find("no b"), std::string::npos) << r->errors[1];
  EXPECT_EQ(testing::read_file(taken), "someone else's");
  EXPECT_EQ(testing::read_file(music_ / "a.flac"), "mine");
  EXPECT_EQ(testing::read_file(music_ / "b.flac"), "b"); // moved back
  EXPECT_FALSE(fs::exists(cold_place(b, "flac")));
  EXPECT_EQ(row("a")->file_path, "a.flac");
  EXPECT_EQ(row("b")->file_path, "b.flac");
}

TEST_F(IntelTest, ArchiveOfTheStaleListWhenNoIdsAreGiven) {
  testing::write_file(music_ / "s.flac", "s");
  testing::write_file(music_ / "p.flac", "p");
  const auto s = add("s");
  add("p");
  played("p", 2);
  // With the default 365 days, s is stale because it was never played, while p, played 2 days ago,
  // stays where it is.
  auto r = archive_stale_tracks(*shared_, request(cold_.string()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->archived, 1u);
  EXPECT_TRUE(fs::exists(cold_place(s, "flac")));
  EXPECT_TRUE(fs::exists(music_ / "p.flac"));
}

} // namespace
} // namespace vornix
