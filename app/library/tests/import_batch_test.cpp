/*
 * Drives the import from single batches up to whole folders, together with the name derivation,
 * the check for unchanged files and the later filling in of stream facts. The batch tests hand
 * made-up tags straight to import_audio_file, so their files hold plain text, while the folder
 * tests go through an application state and real sound that has to be probed. Results are read
 * back from a real SQLite file in a temporary folder, and triggers on its writer connection log
 * writes or force failures. Tests that add a trigger after a first import rely on that order,
 * since the trigger must not see the setup rows.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library/import_commands.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Fixture for batches on a fresh database. The music root is a subfolder of the temporary folder,
// so a test can place a file beside it that lies outside the library.
class ImportBatch : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_.emplace(std::move(*opened));
    root_ = dir_ / "music";
  }
  Database& db() { return *db_; }
  // Creates the file and returns its full path under the root. The content is five bytes of text,
  // which is enough because the batch takes its tags from the caller.
  fs::path file(const fs::path& rel) {
    write_file(root_ / rel, "audio");
    return root_ / rel;
  }
  // A missing row is recorded as a failure and an empty Track returned, so the test goes on to
  // report its other checks instead of dereferencing nothing.
  Track stored(const fs::path& p) {
    auto t = get_track_by_file_path(db(), p.string());
    EXPECT_TRUE(t.has_value() && t->has_value()) << p;
    return t && *t ? **t : Track{};
  }
  // 999 stands for a failed query and matches none of the counts the tests expect, so an error
  // cannot pass as an empty library.
  std::uint64_t count() { return count_tracks(db()).value_or(999); }
  // The root is passed twice for two uses: as the base for names taken from folders, and as the
  // area in which a scan may remove tracks.
  Result<LibraryImportSummary> import(std::vector<ProbedAudio> items, bool scan = false) {
    return import_audio_file(db(), items, {.root = root_, .scan_mode = scan, .removal = {.music_roots = {root_}}});
  }

  TempDir dir_;
  fs::path root_;
  std::optional<Database> db_;
};

TEST_F(ImportBatch, NewFilesBecomeTracksFromTheirTagsAndFolders) {
  const fs::path tagged = file("Folder Artist/Folder Album/01 song.MP3");
  write_file(root_ / "Folder Artist/Folder Album/cover.jpg", "img");
  const fs::path bare = file("Solo/track.flac");
  // The title and genre are padded and must come out trimmed, and the blank album must give way to
  // the folder name. The lyrics hold a backslash followed by the letter n, not a line break; the
  // stored text has a real one.
  const EmbeddedTags tags{.title = "  Real Title ",
                          .artist = "Tag Artist",
                          .album = "   ",
                          .year = 2001,
                          .genre = " Jazz ",
                          .musical_key = "Am",
                          .bpm = 120.5,
                          .duration_secs = 212.4,
                          .lyrics = "la\\nla"};

  auto r = import({{tagged, tags}, {bare, {}}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, (LibraryImportSummary{.added = 2}));

  const Track t = stored(tagged);
  // The remaining values follow from the file: the format is the extension in lower case, so MP3
  // becomes mp3, and the cover is the cover.jpg in the same folder.
  EXPECT_TRUE(is_uuid(t.id));
  EXPECT_EQ(t.title, "Real Title");
  EXPECT_EQ(t.artist.str(), "Tag Artist");
  EXPECT_EQ(t.album.str(), "Folder Album");
  EXPECT_EQ(t.year, 2001);
  EXPECT_EQ(t.genre, SharedText("Jazz"));
  EXPECT_EQ(t.musical_key, "Am");
  EXPECT_EQ(t.bpm, 120.5);
  EXPECT_DOUBLE_EQ(t.duration_secs, 212.4);
  EXPECT_EQ(t.format, "mp3");
  EXPECT_EQ(t.cover_path, (root_ / "Folder Artist/Folder Album/cover.jpg").string());
  EXPECT_TRUE(t.created_at.ends_with("+00:00")) << t.created_at;
  EXPECT_TRUE(parse_rfc3339(t.created_at).has_value());
  auto lyrics = read_track_lyrics_row(db(), t.id);
  ASSERT_TRUE(lyrics.has_value() && lyrics->has_value());
  EXPECT_EQ((*lyrics)->plain_lyrics, "la\nla");
  EXPECT_EQ((*lyrics)->source, "embedded");

  // Without tags the names come from the path: the stem is the title, the one folder below the
  // root is the artist, and Singles fills in for the missing album. An unknown duration is stored
  // as 0.
  const Track b = stored(bare);
  EXPECT_EQ(b.title, "track");
  EXPECT_EQ(b.artist.str(), "Solo");
  EXPECT_EQ(b.album.str(), "Singles");
  EXPECT_EQ(b.duration_secs, 0);
  EXPECT_FALSE(b.genre.has_value());
  EXPECT_FALSE(b.cover_path.has_value());
}

TEST_F(ImportBatch, ReadTagsStoreTrackAndDiscNumbersAndARereadRefreshesThem) {
  const fs::path one = file("A/B/uno.flac"), two = file("A/B/dos.flac"), known = file("A/B/tres.flac");
  // Falls back to -1 for both numbers when the track is absent from the answer, which keeps that
  // case apart from a row whose numbers are both unset.
  auto numbers = [&](const fs::path& p) {
    const Track t = stored(p);
    auto read = read_track_numbers(db(), std::span(&t, 1));
    EXPECT_TRUE(read.has_value());
    return read && read->contains(t.id) ? read->at(t.id) : TrackNumbers{.disc = -1, .track = -1};
  };
  ASSERT_TRUE(import({{.path = one, .tags = {.track_number = 1}, .stamp = std::nullopt, .tags_read = true},
                      {.path = two, .tags = {.track_number = 2, .disc_number = 1}, .stamp = std::nullopt, .tags_read = true},
                      // What a scan knew without reading the file says nothing about its numbers.
                      {.path = known, .tags = {.track_number = 9}, .stamp = std::nullopt, .tags_read = false}}));
  EXPECT_EQ(numbers(one), (TrackNumbers{.disc = std::nullopt, .track = 1}));
  EXPECT_EQ(numbers(two), (TrackNumbers{.disc = 1, .track = 2}));
  EXPECT_EQ(numbers(known), TrackNumbers{});
  // The track already exists and this is no scan, yet the number is stored, because tags_read says
  // the tags come from the file itself.
  ASSERT_TRUE(import({{.path = known, .tags = {.track_number = 3}, .stamp = std::nullopt, .tags_read = true}}));
  EXPECT_EQ(numbers(known), (TrackNumbers{.disc = std::nullopt, .track = 3})) << "a file imported again brings its numbers";
}

// Works on paths alone; none of these files exist. A tag with visible text wins over the folder,
// and the fallback words appear where neither gives a name.
TEST(DeriveTrackNames, FoldersGiveArtistAndAlbumWhenTagsDoNot) {
  struct Case {
    std::string_view name;
    fs::path file;
    std::optional<fs::path> root;
    EmbeddedTags tags;
    TrackNames want;
  };
  // The root is compared folder by folder, so /r2/A/s.mp3 is not under /r and its last two folders
  // give r2 and A. A run of control characters and blanks shrinks to one space and goes away at
  // the ends. The literal is split after \x01 because the letters d and a are hex digits and would
  // be read as part of the escape.
  const Case cases[] = {
      {"deeper folders are ignored", "/r/Artist/Album/CD1/song.flac", fs::path("/r"), {}, {"song", "Artist", "Album"}},
      {"one folder under the root", "/r/Artist/song.mp3", fs::path("/r/"), {}, {"song", "Artist", "Singles"}},
      {"directly in the root: the root and the folder above it", "/lib/r/song.mp3", fs::path("/lib/r"), {}, {"song", "lib", "r"}},
      {"no root, a folder at the top", "/x/song.mp3", std::nullopt, {}, {"song", "Desconocido", "x"}},
      {"outside the root", "/other/A/B/s.mp3", fs::path("/r"), {}, {"s", "A", "B"}},
      {"a root that only shares a prefix", "/r2/A/s.mp3", fs::path("/r"), {}, {"s", "r2", "A"}},
      {"tags win; blank tags count as absent",
       "/r/A/B/s.mp3",
       fs::path("/r"),
       {.title = " ", .artist = " T ", .album = "\t"},
       {"s", "T", "B"}},
      {"control characters in the names are one space",
       "/r/Ban\x01"
       "da/\nDisco\x7f\xc2\x85 dos/Uno\r\n\tdos\x1b.mp3",
       fs::path("/r"),
       {},
       {"Uno dos", "Ban da", "Disco dos"}},
      {"a name of control characters only", "/r/\n/\t/\r.mp3", fs::path("/r"), {}, {"Sin título", "Desconocido", "Singles"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackNames got = derive_track_names(c.file, c.tags, c.root);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.artist, c.want.artist);
    EXPECT_EQ(got.album, c.want.album);
  }
}

// The second entry must see the row the first one wrote in the same batch. It is stored with
// duration 0, then 212 fills it in, which gives one added and one updated but a single row.
TEST_F(ImportBatch, SamePathTwiceInOneBatchIsOneTrackAndALaterDurationFixesIt) {
  const fs::path p = file("A/B/s.mp3");
  auto r = import({{p, {}}, {p, {.duration_secs = 212}}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, (LibraryImportSummary{.added = 1, .updated = 1}));
  EXPECT_EQ(count(), 1u);
  EXPECT_DOUBLE_EQ(stored(p).duration_secs, 212);
}

TEST_F(ImportBatch, ExistingTrackKeepsItsRowUnlessItsDurationWasMissing) {
  const fs::path zero = file("A/B/zero.mp3");
  const fs::path known = file("A/B/known.mp3");
  ASSERT_TRUE(import({{zero, {}}, {known, {.title = "Old", .duration_secs = 100}}}).has_value());

  // Neither entry may write: 0.6 seconds is too short to replace the missing duration, and the
  // other track already has 100, so its new title and its 50 are both ignored.
  auto short_probe = import({{zero, {.duration_secs = 0.6}}, {known, {.title = "New", .duration_secs = 50}}});
  ASSERT_TRUE(short_probe.has_value());
  EXPECT_EQ(*short_probe, LibraryImportSummary{});
  EXPECT_EQ(stored(zero).duration_secs, 0);
  EXPECT_EQ(stored(known).title, "Old");

  auto fixed = import({{zero, {.duration_secs = 212}}});
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->updated, 1u);
  EXPECT_DOUBLE_EQ(stored(zero).duration_secs, 212);
}

// Removal needs scan mode, a file that is absent and a path under a music root. Of the two deleted
// files only gone.mp3 meets the last condition.
TEST_F(ImportBatch, ScanRecordsFileFactsAndRemovesOnlyTracksWhoseFilesAreDefinitelyGone) {
  const fs::path kept = file("A/B/kept.mp3");
  const fs::path gone = file("A/B/gone.mp3");
  const fs::path elsewhere = dir_ / "elsewhere" / "far.mp3";
  write_file(elsewhere, "audio");
  ASSERT_TRUE(import({{kept, {.duration_secs = 10}}, {gone, {}}, {elsewhere, {}}}).has_value());
  fs::remove(gone);
  fs::remove(elsewhere);

  // Kept is passed without tags. The scan must record its size and time and leave the stored 10
  // seconds alone, which the reuse check at the end depends on.
  auto r = import({{kept, {}}}, /*scan=*/true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->removed, 1u);
  EXPECT_EQ(count(), 2u);
  // Outside the library's root an absent file may be an unplugged drive: flagged, never deleted.
  EXPECT_EQ(stored(elsewhere).file_missing, true);

  struct stat st {};
  // The expected values come from the file system itself; the modification time is compared in
  // whole seconds.
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  auto stats = list_track_file_stats(db());
  ASSERT_TRUE(stats.has_value());
  const TrackFileStats& facts = stats->at(kept.string());
  EXPECT_EQ(facts.file_size, static_cast<std::int64_t>(st.st_size));
  EXPECT_EQ(facts.file_mtime, static_cast<std::int64_t>(st.st_mtim.tv_sec));

  // The next scan reuses the stored duration of the unchanged file and probes the rest.
  const fs::path added = file("A/B/new.mp3");
  const std::vector<fs::path> candidates = {kept, added};
  // One outcome per candidate in the order given: kept carries its stored 10 seconds, while the
  // new file has empty tags and so still has to be probed.
  const KnownFilesCheck check = check_known_track_files(candidates, *stats);
  EXPECT_EQ(check.reused, 1u);
  ASSERT_EQ(check.outcomes.size(), 2u);
  EXPECT_EQ(check.outcomes[0].tags.duration_secs, 10.0);
  EXPECT_EQ(check.outcomes[1].tags, EmbeddedTags{});
}

TEST_F(ImportBatch, ScanWithTheStoredFactsWritesOnlyFilesThatChanged) {
  const fs::path same = file("A/B/same.mp3");
  const fs::path touched = file("A/B/touched.mp3");
  const fs::path untimed = file("A/B/untimed.mp3");
  ASSERT_TRUE(import({{same, {.duration_secs = 10}}, {touched, {.duration_secs = 10}}, {untimed, {}}}).has_value());
  // As the scan runs: the stored facts read once, each file's stamp read once, the files changed since
  // read again (here: what their tags now say), then the batch.
  const auto scan = [&](std::vector<fs::path> files) -> Result<LibraryImportSummary> {
    // TRY returns the error from the lambda, which is why the lambda spells out a Result return
    // type. The map must stay alive until the import returns, because the options hold a pointer
    // to it.
    const auto known = TRY(list_track_file_stats(db()));
    KnownFilesCheck check = check_known_track_files(files, known);
    // A path that is not in the stored facts is left as it is and reaches the batch as a new file.
    for (ProbedAudio& outcome : check.outcomes)
      if (auto held = known.find(outcome.path.native());
          held != known.end() && file_changed_since(held->second, *outcome.stamp)) {
        outcome.tags = {.title = "Read again", .duration_secs = 10};
        outcome.tags_read = true;
      }
    return import_audio_file(db(), check.outcomes,
                             {.root = root_, .scan_mode = true, .removal = {.music_roots = {root_}}, .known = &known});
  };
  // The first scan runs before the log exists, so rows that still lack a size or time get them
  // here and do not show up as writes later.
  ASSERT_TRUE(scan({same, touched, untimed}).has_value());
  // The trigger logs updates and not inserts. Being temporary, it belongs to this connection, so
  // it sees what the import writes through the same writer.
  ASSERT_TRUE(db().writer
                  .execute_batch("CREATE TEMP TABLE written(path TEXT);"
                                 "CREATE TEMP TRIGGER log_written AFTER UPDATE ON tracks "
                                 "BEGIN INSERT INTO written VALUES (NEW.file_path); END;")
                  .has_value());

  // The first entry is the access time, the second the modification time. The content stays the
  // same five bytes, so the time alone has to mark the file as changed.
  const timespec later[2] = {{.tv_sec = 1'700'000'000, .tv_nsec = 0}, {.tv_sec = 1'700'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), later, 0), 0);
  const fs::path added = file("A/B/added.mp3");
  // The new path is named twice on purpose. It counts once as added, and the second visit does not
  // raise the updated count, which stands at 1 for the touched file.
  auto r = scan({same, touched, untimed, added, added});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, (LibraryImportSummary{.added = 1, .updated = 1}));
  EXPECT_EQ(stored(touched).title, "Read again");
  EXPECT_EQ(stored(same).title, "same");

  // Grouping lists a path once however often its row was updated, and the smallest rowid keeps the
  // order of the first writes.
  auto written = db().writer.prepare("SELECT path FROM written GROUP BY path ORDER BY MIN(rowid)");
  ASSERT_TRUE(written.has_value());
  std::vector<std::string> paths;
  // The loop ends on an error from step as well as at the last row, when the value inside the
  // result is false.
  while (auto row = written->step()) {
    if (!*row) break;
    paths.push_back(written->text(0).value_or(""));
  }
  // A path named twice is looked at again the second time; its row exists by then.
  EXPECT_EQ(paths, (std::vector<std::string>{touched.string(), added.string()}));
  auto stats = list_track_file_stats(db());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->at(touched.string()).file_mtime, 1'700'000'000);
  EXPECT_EQ(stats->at(same.string()).duration_secs, 10);
  EXPECT_EQ(count(), 4u);
}

TEST_F(ImportBatch, FailureInTheMiddleOfAScanLeavesTheLibraryAsItWas) {
  const fs::path first = file("A/B/first.mp3");
  ASSERT_TRUE(import({{first, {}}}).has_value());
  const auto before = list_track_file_stats(db());
  ASSERT_TRUE(before.has_value());
  // Changed since: the scan reads it again before the batch fails.
  const timespec later[2] = {{.tv_sec = 1'700'000'000, .tv_nsec = 0}, {.tv_sec = 1'700'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), later, 0), 0);
  // Created after the first import. The title comes from the file name, so boom.mp3 is the one
  // file whose insert is refused.
  ASSERT_TRUE(db().writer
                  .execute_batch("CREATE TRIGGER refuse_boom BEFORE INSERT ON tracks WHEN NEW.title = 'boom' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .has_value());
  const fs::path ok = file("A/B/ok.mp3");
  const fs::path boom = file("A/B/boom.mp3");

  // The changed file and a good new one stand ahead of the failing one, so the batch has work to
  // undo when the refusal comes.
  auto r = import({{.path = first, .tags = {.title = "Read again"}, .tags_read = true}, {ok, {}}, {boom, {}}}, /*scan=*/true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("refused"), std::string::npos) << r.error().to_string();
  // SQLite is back in autocommit mode only when no transaction is open, so this shows that the
  // failure was rolled back and not just reported.
  EXPECT_TRUE(db().writer.autocommit());
  // Just the track from the first import is left: ok.mp3 went away with the batch.
  EXPECT_EQ(count(), 1u);
  auto stats = list_track_file_stats(db());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->at(first.string()).file_mtime, before->at(first.string()).file_mtime) << "the scan's stamp was kept";
  EXPECT_EQ(stored(first).title, "first") << "the scan's read of the file was kept";
}

TEST_F(ImportBatch, FailedCommitRollsBackAndTheNextImportWorks) {
  // A deferred foreign key is checked at COMMIT, so the batch fails exactly there.
  ASSERT_TRUE(
      db().writer
          .execute_batch(
              "CREATE TABLE import_guard_parent(id INTEGER PRIMARY KEY);"
              "CREATE TABLE import_guard_child(pid INTEGER REFERENCES import_guard_parent(id) DEFERRABLE INITIALLY DEFERRED);"
              "CREATE TRIGGER import_guard AFTER INSERT ON tracks WHEN NEW.title = 'late' "
              "BEGIN INSERT INTO import_guard_child VALUES (999); END;")
          .has_value());
  // The title late sets off the trigger, which adds a child row pointing at the absent parent 999.
  // The insert itself passes, since the check is deferred.
  const fs::path late = file("A/B/late.mp3");
  auto r = import({{late, {}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("COMMIT")) << r.error().to_string();
  // SQLite keeps a transaction open when COMMIT fails on a deferred foreign key, so the import has
  // to roll it back itself. Otherwise the next import could not begin its own.
  EXPECT_TRUE(db().writer.autocommit()) << "the failed transaction was left open";
  EXPECT_EQ(count(), 0u);

  // The guard trigger is still there, but the title fine does not match it.
  auto next = import({{file("A/B/fine.mp3"), {}}});
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(next->added, 1u);
}

// A large folder is written in short turns of the library (256 files), one transaction each: between two the library is
// free and the progress says how far the writing got; every file becomes one track.
TEST(ImportFolder, ALargeFolderIsWrittenInShortTurnsOfTheLibrary) {
  TempDir dir;
  auto state = testing::make_app_state(dir.path());
  const fs::path source = testing::make_audio(dir / "source.mp3", "sine=frequency=440:sample_rate=44100:duration=1");
  const fs::path folder = dir / "incoming";
  fs::create_directories(folder / "Band" / "Record");
  // Hard links give 600 separate paths for the cost of one encoded file. Unlike a symbolic link,
  // each of them counts as a file of its own and becomes a track.
  for (int i = 0; i < 600; ++i) fs::create_hard_link(source, folder / "Band" / "Record" / ("t" + std::to_string(i) + ".mp3"));
  std::vector<std::uint64_t> written;
  bool free_between = true;
  const auto summary = import_folder(*state, folder, [&](const ImportProgress& p) {
    // Leaves out the reports of other phases and the one at zero, so the list holds just the
    // points between two turns.
    if (p.phase != "importing" || p.done == 0) return;
    written.push_back(p.done);
    // Asks from a second thread, so the answer does not depend on a lock the calling thread may
    // hold. Waiting with get keeps the references valid and the check inside the callback.
    free_between = free_between && std::async(std::launch::async, [&] { return state->db->try_lock().has_value(); }).get();
  });
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->added, 600u);
  // 600 files make turns of 256, 256 and 88. Reports with this phase come after the first two, and
  // the last turn is followed by none.
  EXPECT_EQ(written, (std::vector<std::uint64_t>{256, 512}));
  EXPECT_TRUE(free_between);
  auto db = lock_db(state->db);
  ASSERT_TRUE(db);
  EXPECT_EQ(count_tracks(**db).value_or(0), 600u);
}

// A folder larger than a chunk is probed chunk by chunk while the chunk before is written: the progress counts every
// probe before any write, whole folders go together, and the library ends as one batch would leave it, the first
// folder's first track written last.
TEST(ImportFolder, ChunksAreProbedWhileTheOnesBeforeAreWritten) {
  TempDir dir;
  auto state = testing::make_app_state(dir.path());
  const fs::path source = testing::make_audio(dir / "source.mp3", "sine=frequency=440:sample_rate=44100:duration=1");
  const fs::path folder = dir / "incoming";
  // Pads to four digits so that sorting by name is sorting by number: 7 becomes t0007.mp3. It
  // works up to 9999; a fifth digit would make the subtraction wrap around.
  const auto name = [](int i) {
    std::string n = std::to_string(i);
    return "t" + std::string(4 - n.size(), '0') + n + ".mp3";
  };
  fs::create_directories(folder / "Band" / "A");
  fs::create_directories(folder / "Band" / "B");
  // The two folders differ widely in size, 1030 and 5 files, so the larger one cannot share its
  // place with the smaller by accident and the total is 1035.
  for (int i = 0; i < 1030; ++i) fs::create_hard_link(source, folder / "Band" / "A" / name(i));
  for (int i = 0; i < 5; ++i) fs::create_hard_link(source, folder / "Band" / "B" / name(i));
  std::vector<ImportProgress> seen;
  std::mutex seen_lock;
  const auto summary = import_folder(*state, folder, [&](const ImportProgress& p) {
    // Reports may come from more than one thread while probing and writing overlap, so the list is
    // filled under a lock.
    std::lock_guard hold(seen_lock);
    seen.push_back(p);
  });
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->added, 1035u);
  const auto first_write = std::ranges::find(seen, std::string("importing"), &ImportProgress::phase);
  ASSERT_NE(first_write, seen.end());
  // Once the first write is reported no probe may be, though chunks are still being probed by
  // then: their share of the progress has to be reported earlier.
  EXPECT_TRUE(std::none_of(first_write, seen.end(), [](const ImportProgress& p) { return p.phase == "probing"; }));
  std::uint64_t probed = 0;
  for (auto it = seen.begin(); it != first_write; ++it) {
    if (it->phase != "probing") continue;
    EXPECT_EQ(it->total, 1035u);
    // Takes the highest count and not the last one, so the check does not depend on the order in
    // which reports arrive.
    probed = std::max(probed, it->done);
  }
  EXPECT_EQ(probed, 1035u);
  EXPECT_EQ(seen.back(), (ImportProgress{.phase = "done", .done = 1035, .total = 1035}));
  auto db = lock_db(state->db);
  ASSERT_TRUE(db);
  EXPECT_EQ(count_tracks(**db).value_or(0), 1035u);
  // Without deletions the rowid follows the order of the inserts. The tracks go in from the end of
  // the folder list to its start, so B's t0004.mp3 is the first row and A's t0000.mp3 the last.
  const auto last = (*db)->writer.query_text("SELECT file_path FROM tracks ORDER BY rowid DESC LIMIT 1");
  const auto first = (*db)->writer.query_text("SELECT file_path FROM tracks ORDER BY rowid LIMIT 1");
  EXPECT_EQ(last.value_or(""), (folder / "Band" / "A" / name(0)).string());
  EXPECT_EQ(first.value_or(""), (folder / "Band" / "B" / name(4)).string());
}

// One file is one track, and only sound is a track, whatever the folder holds: a link to another file of the folder
// is that file (also when picked later on its own), an empty file has no sound, and a line break in a file name is no
// part of the title.
TEST(ImportFolder, ALinkIsItsFileAnEmptyFileIsNoTrackAndATitleHasNoLineBreak) {
  TempDir dir;
  auto state = testing::make_app_state(dir.path());
  const fs::path folder = dir / "incoming";
  const fs::path album = folder / "Band" / "Record";
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=1";
  testing::make_audio(album / "good.mp3", tone, {"-metadata", "title=Good"});
  // A relative target is resolved from the folder that holds the link, so this one points at its
  // neighbour and the one in Otros has to climb up first.
  fs::create_symlink("good.mp3", album / "linkin.mp3");
  fs::create_directories(folder / "Otros");
  fs::create_symlink("../Band/Record/good.mp3", folder / "Otros" / "again.mp3");
  testing::make_audio(album / "Dos\nlíneas\r\tfin.mp3", tone);
  write_file(album / "vacía.flac", "");

  const auto summary = import_folder(*state, folder, {});
  ASSERT_TRUE(summary) << summary.error().to_string();
  // The two links are neither added nor counted as skipped. Good.mp3 and the file with the line
  // break are the tracks, and the empty file is the one skipped.
  EXPECT_EQ(summary->added, 2u);
  EXPECT_EQ(summary->skipped, 1u);
  ASSERT_EQ(summary->skipped_files.size(), 1u);
  EXPECT_EQ(summary->skipped_files[0].path, (album / "vacía.flac").string());
  EXPECT_EQ(summary->skipped_files[0].reason, kSkipNoAudio);

  // One link is picked by name and the other is found by walking its folder. Both lead to a file
  // that is already in the library, so nothing is added.
  const auto again = import_audio_files(*state, std::vector<fs::path>{album / "linkin.mp3", folder / "Otros"}, {});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->added, 0u);
  // The whole folder again, through a link to it.
  fs::create_directory_symlink(folder, dir / "alias");
  // The paths found through the alias differ in text from the stored ones, so they have to be
  // resolved before they are compared.
  const auto aliased = import_folder(*state, dir / "alias", {});
  ASSERT_TRUE(aliased) << aliased.error().to_string();
  EXPECT_EQ(aliased->added, 0u);

  auto db = lock_db(state->db);
  ASSERT_TRUE(db);
  EXPECT_EQ(count_tracks(**db).value_or(0), 2u);
  // The row is stored under the real file's path, not under that of either link.
  auto good = get_track_by_file_path(**db, (album / "good.mp3").string());
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->title, "Good");
  // The path keeps its line break, because it must still open the file; the title alone is
  // cleaned, with the run of \r and \t becoming one space.
  auto named = get_track_by_file_path(**db, (album / "Dos\nlíneas\r\tfin.mp3").string());
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->title, "Dos líneas fin");
}

// Every type the engine plays comes in; a file of any other type is counted as skipped with its reason, whether found
// in the folder or picked by name, while the pictures and lyrics beside the tracks go unsaid.
TEST(ImportFolder, EveryTypeThatPlaysComesInAndTheRestIsCountedWithItsReason) {
  TempDir dir;
  auto state = testing::make_app_state(dir.path());
  const fs::path album = dir / "incoming" / "Band" / "Record";
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=1";
  const std::vector<std::string> kinds = {"aiff", "wv", "mka", "oga", "wma", "webm", "m4b"};
  // The same tone is written in each format, so the extension and container are what differs
  // between the files.
  for (const std::string& ext : kinds) testing::make_audio(album / ("t." + ext), tone);
  write_file(album / "booklet.pdf", "%PDF-1.4");
  write_file(album / "cover.jpg", "x");
  write_file(album / "t.lrc", "[00:00.00]la");

  const auto summary = import_folder(*state, dir / "incoming", {});
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->added, kinds.size());
  // Three files here are not sound, but the picture and the lyrics go uncounted when found by
  // walking the folder, which leaves the booklet.
  EXPECT_EQ(summary->skipped, 1u);
  EXPECT_EQ(summary->skipped_files, (std::vector<SkippedFile>{{(album / "booklet.pdf").string(), std::string(kSkipNotAudio)}}));

  // The same cover.jpg that passed unmentioned above is now reported, because it was named
  // directly. The aiff file is already a track, so it is neither added nor listed as skipped.
  const auto picked = import_audio_files(*state, std::vector<fs::path>{album / "cover.jpg", album / "t.aiff"}, {});
  ASSERT_TRUE(picked) << picked.error().to_string();
  EXPECT_EQ(picked->added, 0u);
  EXPECT_EQ(picked->skipped_files, (std::vector<SkippedFile>{{(album / "cover.jpg").string(), std::string(kSkipNotAudio)}}));
}

TEST(CheckKnownTrackFiles, ReusesOnlyUnchangedFilesWithAUsableDuration) {
  TempDir t;
  // Five bytes, which is the size the matching rows below are given.
  write_file(t / "a.mp3", "12345");
  struct stat st {};
  ASSERT_EQ(::stat((t / "a.mp3").c_str(), &st), 0);
  const std::int64_t mtime = st.st_mtim.tv_sec;
  const std::string a = (t / "a.mp3").string(), missing = (t / "missing.mp3").string();

  struct Case {
    std::string_view name;
    std::string path;
    TrackFileStats stored;
    std::optional<double> want;
  };
  // Reuse needs the same time, the same size and a duration of at least 1 second, so 0.5 is turned
  // down even on an unchanged file. A file that cannot be read has no time or size, and so it
  // agrees with a row that has neither: its 30 seconds are kept.
  const Case cases[] = {
      {"unchanged", a, {.duration_secs = 200, .file_mtime = mtime, .file_size = 5}, 200.0},
      {"stored duration below 1 s", a, {.duration_secs = 0.5, .file_mtime = mtime, .file_size = 5}, std::nullopt},
      {"stored time none, file time known", a, {.duration_secs = 200, .file_size = 5}, std::nullopt},
      {"size changed", a, {.duration_secs = 200, .file_mtime = mtime, .file_size = 6}, std::nullopt},
      {"unreadable file matches a row without time and size", missing, {.duration_secs = 30}, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<fs::path> candidates = {c.path};
    // The outcome exists either way. A file that does not match comes back without a duration and
    // leaves the reused count at 0.
    const KnownFilesCheck check = check_known_track_files(candidates, {{c.path, c.stored}});
    ASSERT_EQ(check.outcomes.size(), 1u);
    EXPECT_EQ(check.outcomes[0].path, c.path);
    EXPECT_EQ(check.outcomes[0].tags.duration_secs, c.want);
    EXPECT_EQ(check.reused, c.want ? 1u : 0u);
  }
  // No candidates give an empty answer, not an error.
  const KnownFilesCheck none = check_known_track_files({}, {});
  EXPECT_TRUE(none.outcomes.empty());
  EXPECT_EQ(none.reused, 0u);
}

TEST(BackfillStreamInfo, WritesOnlyUsefulFactsAndKeepsTheLockOffWhileProbing) {
  TempDir t;
  auto opened = open_database(t / "vornix.db");
  ASSERT_TRUE(opened.has_value());
  SharedDatabase db = share_database(std::move(*opened));
  struct Seed {
    std::string id, file, created;
  };
  // The creation times run from newest to oldest, the order in which the backfill takes the rows.
  // The empty file name marks the track whose file is not created.
  const Seed seeds[] = {{"gone", "", "2026-01-04T00:00:00+00:00"},
                        {"bitrate-only", "b.mp3", "2026-01-03T00:00:00+00:00"},
                        {"mbid-only", "c.mp3", "2026-01-02T00:00:00+00:00"},
                        {"oldest", "d.mp3", "2026-01-01T00:00:00+00:00"}};
  {
    // The block ends the lock before the backfill starts, since the backfill locks the same
    // database and the probe below expects to find it free.
    auto guard = lock_db(db);
    ASSERT_TRUE(guard.has_value());
    for (const Seed& s : seeds) {
      Track tr;
      tr.id = s.id;
      tr.title = s.id;
      tr.file_path = s.file.empty() ? (t / "deleted.mp3").string() : (t / s.file).string();
      tr.created_at = s.created;
      if (!s.file.empty()) write_file(t / s.file, "x");
      ASSERT_TRUE(upsert_track(*guard.value(), tr).has_value());
      // The stored bitrate shows later whether a value was overwritten, and the empty channels
      // keep the rows among those that lack stream facts.
      ASSERT_TRUE(
          guard.value()->writer.execute("UPDATE tracks SET bitrate = 128, channels = NULL WHERE id = ?1", s.id).has_value());
    }
  }
  std::vector<std::string> probed;
  // Answers differently by file: a bitrate alone, a MusicBrainz id alone, or a sample rate with
  // channels. The lock attempt succeeds only if the backfill let go of the library before probing.
  const auto probe = [&](const fs::path& p) {
    probed.push_back(p.filename().string());
    EXPECT_TRUE(db->try_lock().has_value()) << "the library stayed locked while a file was probed";
    if (p.filename() == "b.mp3") return TrackAudioFacts{.bitrate = 320};
    if (p.filename() == "c.mp3") return TrackAudioFacts{.musicbrainz_id = "0f0e0d0c-aaaa"};
    return TrackAudioFacts{.sample_rate = 48000, .channels = 2};
  };

  // The limit counts rows, not probes: the two newest are the deleted file and b.mp3. The second
  // yields a bitrate alone, which is not worth a write, so the result is 0.
  auto two = backfill_stream_info(db, 2, probe);
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_EQ(*two, 0u);
  EXPECT_EQ(probed, (std::vector<std::string>{"b.mp3"})) << "the deleted file is skipped, the oldest is past the limit";

  probed.clear();
  auto all = backfill_stream_info(db, 200, probe);
  ASSERT_TRUE(all.has_value());
  // c.mp3 counts for its id and d.mp3 for its sample rate and channels. b.mp3 is probed again,
  // because the first run stored nothing for it.
  EXPECT_EQ(*all, 2u);
  EXPECT_EQ(probed, (std::vector<std::string>{"b.mp3", "c.mp3", "d.mp3"}));

  auto guard = lock_db(db);
  ASSERT_TRUE(guard.has_value());
  auto c = get_track_by_id(*guard.value(), "mbid-only");
  ASSERT_TRUE(c.has_value() && c->has_value());
  // An id is enough for a write, but the write touches just the facts that were found, so the
  // bitrate stays and the sample rate remains empty.
  EXPECT_EQ((*c)->musicbrainz_id, "0f0e0d0c-aaaa");
  EXPECT_EQ((*c)->bitrate, 128) << "an absent value never erases a stored one";
  EXPECT_FALSE((*c)->sample_rate.has_value());
  auto b = get_track_by_id(*guard.value(), "bitrate-only");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->bitrate, 128) << "a bitrate alone is not written";
  auto missing = list_tracks_missing_stream_info(*guard.value(), 10);
  ASSERT_TRUE(missing.has_value());
  // Also listed are the track with just a bitrate and the one with just an id, which still lack
  // their stream facts. The oldest has dropped out.
  EXPECT_EQ(missing->size(), 3u) << "the deleted file's track stays listed for the next run";
}

} // namespace
} // namespace vornix
