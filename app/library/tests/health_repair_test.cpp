// The repair's passes over real files (art pulled out by the ffmpeg program through the runner) and
// its writes on a real SQLite file.

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "health_support.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/health_repair.hpp"
#include "vornix/tags/file_tags.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::make_audio;
using testing::run_program;
using testing::write_file;

using testing::health_track;

// Fixture with a fresh folder and SQLite file for each test. The tools are the real defaults with
// two lookups swapped for lambdas, so pulling art out of a file still runs for real while the tags
// found are whatever the test put in the map.
class Repair : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(dir / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The ASSERT above leaves SetUp on a failed open, so the result is dereferenced here with a
    // value in it. The optional lets the fixture exist before there is a database.
    db.emplace(std::move(*opened));
    tools = default_repair_tools();
    // The import's lookup stands in as its simplest form: the stem's .jpg, else the folder's cover.jpg.
    tools.find_cover_beside = [](const fs::path& audio) -> std::optional<fs::path> {
      // The order decides the winner: for a/song.mp3 it tries a/song.jpg, then a/cover.jpg. The
      // extension is replaced on a copy, because replace_extension changes the path it is called
      // on.
      for (const fs::path& c : {fs::path(audio).replace_extension(".jpg"), audio.parent_path() / "cover.jpg"})
        if (fs::exists(c)) return c;
      return std::nullopt;
    };
    // Counts the call before looking up the tags, so a file without an entry still shows up in
    // probes, and then answers with empty tags instead of an error.
    tools.probe_tags = [this](const fs::path& audio) {
      ++probes[audio.filename().string()];
      auto it = tags.find(audio.filename().string());
      return it == tags.end() ? RepairTags{} : it->second;
    };
  }

  // An MP3 with (or without) a picture stream, made by the ffmpeg program.
  fs::path audio(const fs::path& path, bool with_art) {
    // plain.mp3 and picture.jpg are made by the first call that asks for art and reused by later
    // ones. A call without art leaves neither behind, which matters to a test that uses plain.mp3
    // directly.
    fs::create_directories(path.parent_path());
    if (!with_art) return make_audio(path, "sine=frequency=440:duration=0.3");
    const fs::path plain = dir / "plain.mp3";
    const fs::path picture = dir / "picture.jpg";
    if (!fs::exists(plain)) make_audio(plain, "sine=frequency=440:duration=0.3");
    if (!fs::exists(picture)) {
      EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1",
                             picture.string()}),
                0);
    }
    // The streams are copied, not encoded again, so the picture inside the MP3 keeps its JPEG form
    // and can be compared byte for byte with what comes out.
    EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-i", plain.string(), "-i", picture.string(), "-map", "0", "-map", "1",
                           "-c", "copy", "-id3v2_version", "3", "-disposition:v", "attached_pic", path.string()}),
              0);
    return path;
  }

  // Declared before the database, so it is destroyed after it: the connection closes while its
  // folder still exists.
  testing::TempDir dir;
  std::optional<Database> db;
  RepairTools tools;
  std::map<std::string, RepairTags> tags;
  // Number of probes by bare file name. Reading it with [] adds a zero entry, so a test that
  // expects no probes checks for an empty map instead.
  std::map<std::string, int> probes;
};

// Planning alone can create an image: song.jpg is not written by the test, yet it must exist once
// the plan is made.
TEST_F(Repair, CoversComeFromBesideTheFileOrOutOfIt) {
  struct Case {
    std::string name;
    bool art;                          // the file carries a picture
    bool shared_cover;                 // its folder holds cover.jpg
    std::optional<std::string> stored; // "beside": the image found; "elsewhere": another existing image
    std::optional<std::string> expect; // file name of the new cover, none for no update
  };
  // A shared cover.jpg alone gives song.mp3 no update, but art inside the file becomes song.jpg.
  // For cover.mp3 the same cover.jpg carries its own stem and is taken. A stored cover that equals
  // the image found beside is left alone, and one stored elsewhere gives way to the file's own
  // art.
  const Case cases[] = {
      {"song.mp3", false, true, std::nullopt, std::nullopt}, {"song.mp3", true, true, std::nullopt, "song.jpg"},
      {"cover.mp3", false, true, std::nullopt, "cover.jpg"}, {"tune.mp3", false, true, "beside", std::nullopt},
      {"tune.mp3", true, false, "elsewhere", "tune.jpg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n << " " << c.name);
    // A folder per case keeps an image made for one case from being found by the next. The counter
    // moves on after the trace above has taken its value.
    const fs::path folder = dir / ("case" + std::to_string(n++));
    const fs::path file = audio(folder / c.name, c.art);
    if (c.shared_cover) write_file(folder / "cover.jpg", "jpg");
    Track t = health_track("t", file);
    // An empty optional compares unequal to both words, so such a case keeps the track without a
    // stored cover.
    if (c.stored == "beside") {
      write_file(folder / "tune.jpg", "jpg");
      t.cover_path = (folder / "tune.jpg").string();
    } else if (c.stored == "elsewhere") {
      write_file(dir / "elsewhere.jpg", "jpg");
      t.cover_path = (dir / "elsewhere.jpg").string();
    }
    const RepairPlan plan = plan_library_repair({t}, tools);
    if (!c.expect) {
      EXPECT_TRUE(plan.covers.empty());
      continue;
    }
    ASSERT_EQ(plan.covers.size(), 1u);
    EXPECT_EQ(plan.covers[0].cover_path, (folder / *c.expect).string());
    EXPECT_TRUE(fs::exists(folder / *c.expect));
  }
}

// The full track has a genre, a tempo and the cover that lies beside it, but no key, so a missing
// key alone must not cause a probe. The other track lacks a cover too, yet its file is absent and
// nothing is tried.
TEST_F(Repair, MissingFilesAreSkippedAndFullTracksAreNotProbed) {
  const fs::path file = audio(dir / "a" / "full.mp3", false);
  write_file(dir / "a" / "full.jpg", "jpg");
  Track full = health_track("full", file);
  full.cover_path = (dir / "a" / "full.jpg").string();
  const Track gone = health_track("gone", dir / "a" / "gone.mp3");
  const RepairPlan plan = plan_library_repair({full, gone}, tools);
  EXPECT_TRUE(plan.covers.empty());
  EXPECT_TRUE(plan.fixes.empty());
  EXPECT_TRUE(probes.empty());
}

// A genre of blanks and a tempo of 0 count as missing, so the first case takes all three values.
// In the second the stored Rock stays and the fix carries no genre, though the probe found Pop.
// Finding nothing gives no fix at all, not an empty one.
TEST_F(Repair, MetadataFixesFillOnlyWhatIsMissingButAlwaysTheKey) {
  struct Case {
    std::string name;
    std::optional<std::string> genre;
    std::optional<double> bpm;
    RepairTags found;
    std::optional<TrackMetadataFix> expect;
  };
  const Case cases[] = {
      {"blank.mp3", "   ", 0.0, {128.0, "Jazz", "Am"}, TrackMetadataFix{"blank.mp3", 128.0, "Jazz", "Am"}},
      {"genre.mp3", "Rock", std::nullopt, {100.0, "Pop", "C"}, TrackMetadataFix{"genre.mp3", 100.0, std::nullopt, "C"}},
      {"keyonly.mp3",
       std::nullopt,
       std::nullopt,
       {std::nullopt, std::nullopt, "F"},
       TrackMetadataFix{"keyonly.mp3", std::nullopt, std::nullopt, "F"}},
      {"nothing.mp3", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = audio(dir / "m" / c.name, false);
    // The image beside the file is also the stored cover, so the probe is caused by the missing
    // genre or tempo and not by the cover.
    write_file(fs::path(file).replace_extension(".jpg"), "jpg");
    Track t = health_track(c.name, file);
    t.cover_path = fs::path(file).replace_extension(".jpg").string();
    t.genre = c.genre ? std::optional<SharedText>(*c.genre) : std::nullopt;
    t.bpm = c.bpm;
    tags[c.name] = c.found;
    const RepairPlan plan = plan_library_repair({t}, tools);
    // One read of the file has to serve genre, tempo and key together.
    EXPECT_EQ(probes[c.name], 1);
    if (!c.expect) {
      EXPECT_TRUE(plan.fixes.empty());
      continue;
    }
    ASSERT_EQ(plan.fixes.size(), 1u);
    EXPECT_EQ(plan.fixes[0].id, c.expect->id);
    EXPECT_EQ(plan.fixes[0].bpm, c.expect->bpm);
    EXPECT_EQ(plan.fixes[0].genre, c.expect->genre);
    EXPECT_EQ(plan.fixes[0].musical_key, c.expect->musical_key);
  }
}

TEST_F(Repair, UpdatesAreCountedAndKeepWhatTheyDoNotSet) {
  Track a = health_track("a", dir / "a.mp3");
  a.musical_key = "C";
  ASSERT_TRUE(upsert_track(*db, a));
  ASSERT_TRUE(upsert_track(*db, health_track("b", dir / "b.mp3")));
  RepairPlan plan;
  // The second id has no row, as when a track is deleted between planning and writing. Its update
  // changes nothing, raises no error and still counts, hence two covers below.
  plan.covers = {{"a", "/c/a.jpg"}, {"removed-meanwhile", "/c/x.jpg"}};
  // An empty field means leave the column alone: a gets a new key and keeps Rock, b gets a tempo
  // and a genre.
  plan.fixes = {{"a", std::nullopt, std::nullopt, "Am"}, {"b", 90.0, "Jazz", std::nullopt}};
  auto counts = apply_repair_updates(*db, plan);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->covers_updated, 2u);
  EXPECT_EQ(counts->bpm_updated, 1u);
  EXPECT_EQ(counts->genres_updated, 1u);
  auto ra = get_track_by_id(*db, "a");
  auto rb = get_track_by_id(*db, "b");
  EXPECT_EQ((*ra)->cover_path, "/c/a.jpg");
  EXPECT_EQ((*ra)->musical_key, "Am");
  EXPECT_EQ((*ra)->genre, SharedText("Rock"));
  EXPECT_EQ((*rb)->bpm, 90.0);
  EXPECT_EQ((*rb)->genre, SharedText("Jazz"));
}

// A genre the repair fills in is searchable at once: in the full-text table and in the paged search.
TEST_F(Repair, RepairedGenreIsFoundBySearch) {
  Track t = health_track("a", dir / "a.mp3");
  t.genre.reset();
  ASSERT_TRUE(upsert_track(*db, t));
  ASSERT_TRUE(search_library_tracks(*db, "bossa", 0, 10)); // the paged search has read the library before
  RepairPlan plan;
  // The track was stored without a genre and no other field holds the word, so a hit can come only
  // from this update reaching the search data.
  plan.fixes = {{"a", std::nullopt, "Bossa", std::nullopt}};
  ASSERT_TRUE(apply_repair_updates(*db, plan));
  auto listed = search_tracks_fts(*db, "bossa");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "a");
  // A shorter word than the genre: the paged search has to match boss as the start of Bossa.
  auto page = search_library_tracks(*db, "boss", 0, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1u);
}

// The plan is not one transaction. With a, b, c in order and b refused, a keeps its new cover and
// c is not reached.
TEST_F(Repair, AFailedUpdateStopsAndKeepsTheEarlierRows) {
  for (std::string id : {"a", "b", "c"}) ASSERT_TRUE(upsert_track(*db, health_track(id, dir / (id + ".mp3"))));
  // The trigger fires just for b and just when cover_path is updated, so the inserts before it and
  // the update of a pass. Its message must come through in the returned error.
  ASSERT_TRUE(db->writer.execute_batch("CREATE TRIGGER refuse_b BEFORE UPDATE OF cover_path ON tracks WHEN NEW.id = 'b' "
                                       "BEGIN SELECT RAISE(ABORT, 'cover refused'); END;"));
  RepairPlan plan;
  plan.covers = {{"a", "/c/a.jpg"}, {"b", "/c/b.jpg"}, {"c", "/c/c.jpg"}};
  auto counts = apply_repair_updates(*db, plan);
  ASSERT_FALSE(counts);
  EXPECT_NE(counts.error().to_string().find("cover refused"), std::string::npos);
  EXPECT_EQ((*get_track_by_id(*db, "a"))->cover_path, "/c/a.jpg");
  EXPECT_EQ((*get_track_by_id(*db, "c"))->cover_path, std::nullopt);
}

TEST_F(Repair, TheArtThatComesOutOfAFileIsItsOwnJpeg) {
  // This call must come first: asking for art also creates plain.mp3, which the PNG case further
  // down feeds to ffmpeg.
  const fs::path with_art = audio(dir / "art" / "a.mp3", true);
  extract_front_cover(with_art, dir / "art" / "a.jpg");
  ASSERT_TRUE(fs::exists(dir / "art" / "a.jpg"));
  const auto front = read_front_cover(with_art);
  ASSERT_TRUE(front);
  // Equal bytes show that the picture was copied out as it is embedded and not encoded again.
  EXPECT_EQ(testing::read_file(dir / "art" / "a.jpg"), std::string(front->bytes.begin(), front->bytes.end()));
  // No picture, nothing written; a picture that is no JPEG never lands under a .jpg name.
  extract_front_cover(audio(dir / "none" / "b.mp3", false), dir / "none" / "b.jpg");
  EXPECT_FALSE(fs::exists(dir / "none" / "b.jpg"));
  const fs::path png = dir / "png" / "c.mp3";
  fs::create_directories(png.parent_path());
  EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1",
                         (dir / "blue.png").string()}),
            0);
  EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir / "plain.mp3").string(), "-i", (dir / "blue.png").string(),
                         "-map", "0", "-map", "1", "-c", "copy", "-disposition:v", "attached_pic", png.string()}),
            0);
  // The file does hold a picture, so the missing output comes from its format and not from a lack
  // of art.
  extract_front_cover(png, dir / "png" / "c.jpg");
  EXPECT_FALSE(fs::exists(dir / "png" / "c.jpg"));
}

} // namespace
} // namespace vornix
