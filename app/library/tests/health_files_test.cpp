// The library held against its files: health counts, relink, verification, candidate files and
// the removal of a deleted track's files, on real SQLite files and real folders.

#include <cerrno>
#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "health_support.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/health_files.hpp"
#include "vornix/library/health_summary.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

// The loudness is set here so that a test sees a missing one only where it clears it.
Track make_track(std::string id, const fs::path& file) {
  Track t = testing::health_track(std::move(id), file);
  t.replaygain_lufs = -14.0;
  return t;
}

// Answers EACCES for the paths it names, the real file system for the others.
class DeniedFiles : public SystemFileStatus {
public:
  // The paths are compared as written, so a test must spell them exactly as the library will ask
  // for them.
  explicit DeniedFiles(std::set<fs::path> denied) : denied_(std::move(denied)) {}
  std::expected<EntryKind, int> entry(const fs::path& p) const override {
    if (denied_.contains(p)) return std::unexpected(EACCES);
    return SystemFileStatus::entry(p);
  }
  // Both questions are refused alike, so a test does not depend on which of the two the library
  // asks.
  std::expected<EntryKind, int> target(const fs::path& p) const override {
    if (denied_.contains(p)) return std::unexpected(EACCES);
    return SystemFileStatus::target(p);
  }

private:
  std::set<fs::path> denied_;
};

// Each test gets its own folder with a real database in it and a "music" root beside that
// database, so tests share no rows and no files.
class HealthFiles : public ::testing::Test {
protected:
  void SetUp() override {
    root = dir / "music";
    fs::create_directories(root);
    auto opened = open_database(dir / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db.emplace(std::move(*opened));
  }

  void add(const Track& t) { ASSERT_TRUE(upsert_track(*db, t)) << t.id; }
  Track read(std::string_view id) {
    auto t = get_track_by_id(*db, id);
    EXPECT_TRUE(t && *t);
    return **t;
  }
  // A present file of `bytes` under the root.
  fs::path file(const fs::path& rel, std::string_view bytes = "x") {
    const fs::path p = root / rel;
    write_file(p, bytes);
    return p;
  }

  // Declared before the database: members are destroyed in reverse order, so the database closes
  // before its folder goes.
  testing::TempDir dir;
  fs::path root;
  std::optional<Database> db;
};

TEST_F(HealthFiles, EmptyLibraryIsHealthyWhateverTheRoot) {
  // The second root does not exist. A missing root alone is no reason to suggest a relink when no
  // track is missing.
  for (const fs::path& r : {root, dir / "gone"}) {
    SCOPED_TRACE(r.string());
    auto h = compute_library_health(*db, r);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->total_tracks, 0u);
    EXPECT_EQ(h->missing_tracks, 0u);
    EXPECT_EQ(h->inconsistent_metadata, 0u);
    EXPECT_FALSE(h->needs_relink);
  }
}

TEST_F(HealthFiles, RelinkIsSuggestedFromFifteenPercentMissingOrAnyWithoutRoot) {
  struct Case {
    int present;
    int missing;
    bool root_exists;
    bool needs_relink;
  };
  // 3 of 20 is exactly 15 percent and counts, 2 of 20 is 10 percent and does not. 15 of 100
  // against 14 of 100 tests the same limit one track apart. In the last case 1 of 1000 is enough
  // because the root is gone.
  const Case cases[] = {
      {17, 3, true, true}, {18, 2, true, false}, {85, 15, true, true}, {86, 14, true, false}, {999, 1, false, true}};
  // Runs on through all the cases, so no id or file name is used twice.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.present << " present, " << c.missing << " missing");
    // Only the rows go. Files of earlier cases stay on disk, and the counts below must not include
    // them.
    ASSERT_TRUE(db->writer.execute_batch("DELETE FROM tracks; DELETE FROM tracks_fts;"));
    for (int i = 0; i < c.present; ++i, ++n) add(make_track("p" + std::to_string(n), file("p" + std::to_string(n) + ".mp3")));
    for (int i = 0; i < c.missing; ++i, ++n)
      add(make_track("m" + std::to_string(n), root / ("gone" + std::to_string(n) + ".mp3")));
    // The files still lie under the real root when a missing one is passed, so the present tracks
    // stay accessible even there.
    auto h = compute_library_health(*db, c.root_exists ? root : dir / "no-root");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->root_exists, c.root_exists);
    EXPECT_EQ(h->missing_tracks, static_cast<std::uint64_t>(c.missing));
    EXPECT_EQ(h->accessible_tracks, static_cast<std::uint64_t>(c.present));
    EXPECT_EQ(h->needs_relink, c.needs_relink);
  }
}

TEST_F(HealthFiles, MetadataGapsAreCountedByTheirRules) {
  // An empty cover path, a genre of blanks and a tempo of zero must each count as missing, just
  // like an absent value.
  Track bare = make_track("bare", file("bare.mp3"));
  bare.cover_path = "";
  bare.genre = SharedText("   ");
  bare.bpm = 0.0;
  add(bare);
  // Written straight to the row, after the upsert, so that the upsert cannot change it.
  ASSERT_TRUE(db->writer.execute("UPDATE tracks SET audio_corrupt = 1 WHERE id = 'bare'"));
  Track quiet = make_track("quiet", file("quiet.mp3"));
  // This cover exists on disk, so the track adds to the loudness count alone.
  quiet.cover_path = file("quiet.jpg").string();
  quiet.replaygain_lufs.reset();
  add(quiet);
  // Makes sure that the row itself holds no loudness, whatever the upsert stored.
  ASSERT_TRUE(db->writer.execute("UPDATE tracks SET replaygain_lufs = NULL WHERE id = 'quiet'"));

  auto h = compute_library_health(*db, root);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->missing_covers, 1u);
  EXPECT_EQ(h->missing_genre, 1u);
  EXPECT_EQ(h->missing_bpm, 1u);
  EXPECT_EQ(h->audio_corrupt, 1u);
  // The four are the cover, the genre, the tempo and the corrupt audio of "bare". The missing
  // loudness of "quiet" is reported apart and would make it five.
  EXPECT_EQ(h->inconsistent_metadata, 4u);
  EXPECT_EQ(h->missing_loudness, 1u);
  // Position 0 pins configured_root as the first key of the JSON text.
  EXPECT_EQ(json::to_text(*h).find("{\"configured_root\":"), 0u);
}

TEST_F(HealthFiles, AFileThatCannotBeStatedCountsAsMissing) {
  // The file is really there, so only the refused answer can make it count as missing.
  const fs::path locked = file("locked.mp3");
  add(make_track("locked", locked));
  add(make_track("open", file("open.mp3")));
  DeniedFiles denied({locked});
  auto h = compute_library_health(*db, root, &denied);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->missing_tracks, 1u);
  EXPECT_EQ(h->accessible_tracks, 1u);
}

TEST_F(HealthFiles, RelinkFindsFilesUnderTheNewRootByRootOrProductFolder) {
  const fs::path old_root = dir / "old" / "Vornix";
  const fs::path new_root = dir / "new";
  struct Case {
    std::string id;
    fs::path stored;
    fs::path expected; // empty: not relinked
  };
  // The first path has the old root replaced by the new one. The second is not under the old root,
  // but has a folder with the product's name in other capitals, and what follows it is looked for
  // under the new root. The third has neither. The fourth maps to a place where no file lies.
  const Case cases[] = {
      {"under-old", old_root / "Artist" / "A.opus", new_root / "Artist" / "A.opus"},
      {"segment", dir / "elsewhere" / "VORNIX" / "Artist" / "B.opus", new_root / "Artist" / "B.opus"},
      {"nowhere", dir / "elsewhere" / "C.opus", {}},
      {"not-there", old_root / "Artist" / "D.opus", {}},
  };
  for (const auto& c : cases) {
    add(make_track(c.id, c.stored));
    if (!c.expected.empty()) write_file(c.expected, "x");
  }
  // A track whose file is still there must keep its path and stay out of both counts below.
  const fs::path present = file("present.mp3");
  add(make_track("present", present));
  // The cover lies under the old root too and has to move along with the audio.
  Track covered = make_track("covered", old_root / "Artist" / "E.opus");
  covered.cover_path = (old_root / "Artist" / "E.jpg").string();
  add(covered);
  write_file(new_root / "Artist" / "E.opus", "x");
  write_file(new_root / "Artist" / "E.jpg", "x");

  auto r = relink_library_paths(*db, old_root, new_root);
  ASSERT_TRUE(r) << r.error().to_string();
  // Relinked are "under-old", "segment" and "covered"; "nowhere" and "not-there" stay missing.
  EXPECT_EQ(r->relinked, 3u);
  EXPECT_EQ(r->still_missing, 2u);
  // The root is stored resolved, which matters where the temporary folder itself lies behind a
  // link. The expected paths below are resolved for the same reason.
  EXPECT_EQ(r->new_root, fs::canonical(new_root).string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(read(c.id).file_path, c.expected.empty() ? c.stored.string() : fs::canonical(c.expected).string());
  }
  EXPECT_EQ(read("present").file_path, present.string());
  EXPECT_EQ(read("covered").cover_path, fs::canonical(new_root / "Artist" / "E.jpg").string());
}

TEST_F(HealthFiles, RelinkLeavesACandidateThatCannotBeStated) {
  add(make_track("a", dir / "old" / "A.opus"));
  add(make_track("b", dir / "old" / "B.opus"));
  write_file(dir / "new" / "A.opus", "x");
  write_file(dir / "new" / "B.opus", "x");
  // The new root is resolved here because the relink builds its candidates from the resolved
  // folder; an unresolved spelling might never match.
  DeniedFiles denied({fs::canonical(dir / "new") / "B.opus"});
  auto r = relink_library_paths(*db, dir / "old", dir / "new", &denied);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->relinked, 1u);
  EXPECT_EQ(r->still_missing, 1u);
  // The row keeps its old path, although a file of the right name is in the new folder.
  EXPECT_EQ(read("b").file_path, (dir / "old" / "B.opus").string());
}

TEST_F(HealthFiles, RelinkToAMissingFolderChangesNothing) {
  add(make_track("a", dir / "old" / "A.opus"));
  // A file of the same name lies close by, yet a missing new root must end the relink before any
  // row is changed.
  write_file(dir / "A.opus", "x");
  auto r = relink_library_paths(*db, dir / "old", dir / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kNewRootMissing);
  EXPECT_EQ(read("a").file_path, (dir / "old" / "A.opus").string());
}

TEST_F(HealthFiles, VerificationFindsTemplatePlacesAndTitlesAndLeavesTakenFilesAlone) {
  // No extension: the template place ends in ".opus"; a folder.jpg there becomes the cover.
  add(make_track("noext", root / "old" / "Song"));
  const fs::path placed = file("Artist/Album/Song.opus");
  file("Artist/Album/folder.jpg");
  // Title search in the template folder: Song.mp3 wins over Song (1).mp3 but another track holds it.
  Track other = make_track("other", root / "B" / "C" / "x.opus");
  other.artist = "B";
  other.album = "C";
  add(other);
  // This row owns the best match for "blocked", and its file is present, so it must not lose it.
  Track holder = make_track("holder", file("B/C/Song.mp3"));
  add(holder);
  // Free to take, but not used: once the best match turns out to be taken, "blocked" stays missing
  // and does not fall back to the next name.
  file("B/C/Song (1).mp3");
  Track blocked = make_track("blocked", root / "gone" / "Song.flac");
  blocked.artist = "B";
  blocked.album = "C";
  add(blocked);
  // Title search that succeeds keeps the cover as stored.
  Track titled = make_track("titled", root / "gone" / "Tune.flac");
  titled.title = "Tune";
  titled.artist = "D";
  titled.album = "E";
  titled.cover_path = "/covers/tune.jpg";
  add(titled);
  // Other capitals and a number in brackets still match the title "Tune".
  const fs::path tune = file("D/E/tune (2).mp3");
  file("D/E/folder.jpg");

  // A template of blanks counts as none, so the default of artist, album and title applies.
  auto r = verify_library_files(*db, root, organize_placement("  "));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read("noext").file_path, placed.string());
  EXPECT_EQ(read("noext").cover_path, (root / "Artist/Album/folder.jpg").string());
  EXPECT_EQ(read("blocked").file_path, (root / "gone" / "Song.flac").string());
  EXPECT_EQ(read("titled").file_path, tune.string());
  EXPECT_EQ(read("titled").cover_path, "/covers/tune.jpg");
  // The two are "noext", found at its template place, and "titled", found by its title.
  EXPECT_EQ(r->paths_remapped, 2u);
  EXPECT_EQ(r->files_still_missing, 2u); // "other" and "blocked"
  EXPECT_EQ(r->files_restored, 2u);
}

TEST_F(HealthFiles, ReconcileAlsoLooksInTheFolderTheFileWasRecordedIn) {
  // An interrupted write left its new copy beside the recorded place; the template place is empty.
  add(make_track("t", root / "kept" / "Song.mp3"));
  // The name differs from "Song.mp3" in its capitals, its leading dot and its marker, and has to
  // be accepted all the same.
  const fs::path leftover = file("kept/.song.vornix-new.mp3");
  // Verification runs first to show that it does not look in the recorded folder. It leaves the
  // row as it was, so the reconcile below starts from the same state.
  auto verified = verify_library_files(*db, root, organize_placement(""));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->paths_remapped, 0u);
  EXPECT_EQ(read("t").file_path, (root / "kept" / "Song.mp3").string());

  auto reconciled = reconcile_missing_files(*db, root, organize_placement(""));
  ASSERT_TRUE(reconciled) << reconciled.error().to_string();
  EXPECT_EQ(reconciled->paths_remapped, 1u);
  EXPECT_EQ(reconciled->files_still_missing, 0u);
  EXPECT_EQ(read("t").file_path, leftover.string());
}

TEST_F(HealthFiles, CandidateFilesFollowTheNameRules) {
  const fs::path folder = dir / "cands";
  // Three names fit: other capitals, a number in brackets, and the dotted "vornix-new" form. The
  // others fail by the "vornix-bak" marker, an extension that is not audio, a longer stem, or no
  // extension at all.
  for (std::string_view name :
       {"Song.MP3", "song (1).flac", ".song.vornix-new.m4a", "song-vornix-bak.mp3", "song.txt", "songs.mp3", "song"})
    write_file(folder / name, "x");
  // The name fits, but it is a folder and must not be offered as a file.
  fs::create_directories(folder / "song.mp3");
  // A set of bare names, so the test does not depend on the order in which the folder is read.
  std::set<std::string> found;
  for (const auto& p : track_file_candidates(folder, "song")) found.insert(p.filename().string());
  EXPECT_EQ(found, (std::set<std::string>{"Song.MP3", "song (1).flac", ".song.vornix-new.m4a"}));
  // A folder that does not exist gives an empty list and no error.
  EXPECT_TRUE(track_file_candidates(dir / "missing-folder", "song").empty());
}

TEST_F(HealthFiles, PlacementCleansEachPartAndFillsTheGaps) {
  Track t = make_track("t", "/x");
  // The slash is dropped, giving "ACDC"; kept, it would add a folder level to the path.
  t.artist = "AC/DC";
  // An album of blanks counts as absent and becomes "Desconocido".
  t.album = "  ";
  // The question mark and the closing dot both go, leaving "Why Not".
  t.title = "Why? Not.";
  t.genre.reset();
  // In the template {track} stands for the title, and the absent year and genre both read
  // "Unknown".
  EXPECT_EQ(organize_placement("{artist}/{album}/{track} [{year}] {genre}.{ext}")(t, "mp3"),
            "ACDC/Desconocido/Why Not [Unknown] Unknown.mp3");
  EXPECT_EQ(organize_placement("")(t, "flac"), "ACDC/Desconocido/Why Not.flac");
}

// Runs the removal against the fixture's library. The root is passed resolved, and no other
// profile's database is consulted unless a test names one.
class TrackFileRemovalTest : public HealthFiles {
protected:
  TrackFileRemoval remove(const Track& t, std::span<const fs::path> others = {}) {
    return remove_track_files(*db, t, fs::canonical(root), others);
  }
};

TEST_F(TrackFileRemovalTest, AudioAndFolderCoverGoWhenNothingElseNeedsThem) {
  Track t = make_track("t", file("A/song.mp3"));
  // The row is still in the library when its files are removed, so the track's own row must not
  // count as another user of the file.
  add(t);
  const fs::path cover = file("A/cover.jpg");
  auto r = remove(t);
  EXPECT_TRUE(r.audio_removed);
  EXPECT_TRUE(r.cover_removed);
  EXPECT_FALSE(fs::exists(t.file_path));
  EXPECT_FALSE(fs::exists(cover));
}

TEST_F(TrackFileRemovalTest, FolderCoverStaysWhileAnotherAudioFileIsBesideIt) {
  Track t = make_track("t", file("A/song.mp3"));
  add(t);
  const fs::path cover = file("A/cover.jpg");
  // No row names this file; its presence in the folder is enough to keep the cover.
  file("A/other.flac");
  auto r = remove(t);
  EXPECT_TRUE(r.audio_removed);
  EXPECT_FALSE(r.cover_removed);
  EXPECT_TRUE(fs::exists(cover));
}

TEST_F(TrackFileRemovalTest, AFileAnotherRowNamesStays) {
  // The same file through a linked folder: the other row stores the real path.
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "link");
  const fs::path real = file("real/song.mp3");
  // The two rows name one file by different paths, so comparing the stored texts alone would miss
  // the twin.
  Track t = make_track("t", root / "link" / "song.mp3");
  add(t);
  add(make_track("twin", real));
  Track custom = make_track("c", file("B/c.mp3"));
  custom.cover_path = file("B/shared.jpg").string();
  add(custom);
  // Its audio lies outside the root and does not even exist, but the cover path in its row still
  // protects the shared picture.
  Track sharer = make_track("s", dir / "outside.mp3");
  sharer.cover_path = custom.cover_path;
  add(sharer);

  EXPECT_FALSE(remove(t).audio_removed);
  EXPECT_TRUE(fs::exists(real));
  auto r = remove(custom);
  // Audio and cover are judged apart: the audio has no other user and goes, while the shared cover
  // stays.
  EXPECT_TRUE(r.audio_removed);
  EXPECT_FALSE(r.cover_removed);
  EXPECT_TRUE(fs::exists(*custom.cover_path));
}

TEST_F(TrackFileRemovalTest, AFileAnotherProfileNamesStays) {
  const fs::path profile_db = dir / "profiles" / "p2" / "vornix.db";
  fs::create_directories(profile_db.parent_path());
  const fs::path song = file("A/song.mp3");
  {
    // Closed at the end of the block, so the removal below meets a database that nobody has open.
    auto other = open_database(profile_db);
    ASSERT_TRUE(other);
    ASSERT_TRUE(upsert_track(*other, make_track("theirs", song)));
  }
  const auto others = other_library_databases(dir.path(), dir / "vornix.db");
  // The library's own database lies in the same folder tree and must not be listed as another one.
  ASSERT_EQ(others, std::vector<fs::path>{profile_db});
  Track t = make_track("t", song);
  add(t);
  EXPECT_FALSE(remove(t, others).audio_removed);
  EXPECT_TRUE(fs::exists(song));
  // Asked as it lies: nothing appears in that profile's folder.
  for (const char* side : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(profile_db.string() + side)) << side;

  // A run cut off left that profile's newest row only in its write-ahead log: it still counts.
  const fs::path live_db = dir / "live" / "vornix.db";
  const fs::path left_db = dir / "profiles" / "p4" / "vornix.db";
  const fs::path other_song = file("A/other.mp3");
  {
    auto live = open_database(live_db);
    ASSERT_TRUE(live);
    // The checkpoint moves everything so far into the main file and empties the log. With
    // automatic checkpoints off, the row added next stays in the log.
    ASSERT_TRUE(live->writer.execute_batch("PRAGMA wal_autocheckpoint = 0; PRAGMA wal_checkpoint(TRUNCATE);"));
    ASSERT_TRUE(upsert_track(*live, make_track("logged", other_song)));
    fs::create_directories(left_db.parent_path());
    // Copied while the database is still open, because closing it would fold the log into the main
    // file and the case would be lost.
    for (const char* side : {"", "-wal", "-shm"}) fs::copy_file(live_db.string() + side, left_db.string() + side);
  }
  Track mine = make_track("mine", other_song);
  add(mine);
  const std::vector<fs::path> left{left_db};
  EXPECT_FALSE(remove(mine, left).audio_removed);
  EXPECT_TRUE(fs::exists(other_song));

  // A database that cannot be asked keeps the file as well.
  const std::vector<fs::path> unreadable{dir / "profiles" / "p3" / "vornix.db"};
  write_file(unreadable[0], "not a database");
  EXPECT_FALSE(remove(t, unreadable).audio_removed);
  EXPECT_TRUE(fs::exists(song));
}

TEST_F(TrackFileRemovalTest, NothingOutsideTheRootIsRemoved) {
  const fs::path outside = dir / "elsewhere" / "song.mp3";
  write_file(outside, "x");
  // A cover beside the audio, to show that the folder cover is bound to the root as well.
  write_file(dir / "elsewhere" / "cover.jpg", "x");
  Track t = make_track("t", outside);
  add(t);
  auto r = remove(t);
  EXPECT_FALSE(r.audio_removed);
  EXPECT_FALSE(r.cover_removed);
  EXPECT_TRUE(fs::exists(outside));

  // Here the audio is inside the root and only the cover is outside, so one goes and the other
  // stays.
  Track inside = make_track("in", file("C/song.mp3"));
  inside.cover_path = (dir / "elsewhere" / "cover.jpg").string();
  add(inside);
  r = remove(inside);
  EXPECT_TRUE(r.audio_removed);
  EXPECT_FALSE(r.cover_removed);
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "cover.jpg"));
}

// Asks, at every file it is asked about, whether another thread could take the library lock right then.
class LockWatchingFiles : public SystemFileStatus {
public:
  explicit LockWatchingFiles(SharedDatabase db) : db_(std::move(db)) {}
  std::expected<EntryKind, int> target(const fs::path& p) const override {
    // Tried from another thread, because the thread that holds a lock cannot learn that by trying
    // it again. The get() waits for the answer, and a lock won by the attempt is released before
    // the file is looked at.
    if (!std::async(std::launch::async, [&] { return db_->try_lock().has_value(); }).get()) ++held_;
    return SystemFileStatus::target(p);
  }
  // Mutable because the overridden method is const.
  mutable int held_ = 0;

private:
  SharedDatabase db_;
};

TEST(HealthSummary, KeptUntilTheLibraryOrItsFilesMayHaveChangedAndCountedOutsideTheLock) {
  testing::TempDir dir;
  auto state = testing::make_app_state(dir.path() / "data");
  const fs::path root = dir.path() / "data" / "music";
  // Time moves only when the test advances it, so the age of the summary does not depend on how
  // fast the test runs.
  ManualClock clock;
  set_library_cache_clock(&clock);
  auto add = [&](std::string id) {
    const fs::path f = root / (id + ".mp3");
    write_file(f, "x");
    // The lock ends with the lambda, so the counts that follow can take it again.
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, make_track(std::move(id), f)));
  };
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  auto counts = [&](HealthSummaryRead read) {
    auto h = library_health_summary(*state, read);
    EXPECT_TRUE(h) << h.error().to_string();
    // A failed read gives the largest possible numbers, which cannot match an expected pair.
    return h ? Counts{h->total_tracks, h->missing_tracks} : Counts{~0ull, ~0ull};
  };
  add("a");
  add("b");
  EXPECT_EQ(counts(HealthSummaryRead::Kept), (Counts{2, 0}));

  // Any write to the library is seen at once, through the application's own handle.
  add("c");
  EXPECT_EQ(counts(HealthSummaryRead::Kept), (Counts{3, 0}));

  // A file gone behind the library's back shows once the summary is old, or at once when asked afresh.
  fs::remove(root / "a.mp3");
  // Deleting a file is no write to the library, so the kept summary still shows nothing missing.
  EXPECT_EQ(counts(HealthSummaryRead::Kept), (Counts{3, 0}));
  EXPECT_EQ(counts(HealthSummaryRead::Fresh), (Counts{3, 1}));
  fs::remove(root / "b.mp3");
  // Advanced by exactly the time to live, which pins that a summary of that age already counts as
  // old.
  clock.advance(kHealthSummaryTtl);
  EXPECT_EQ(counts(HealthSummaryRead::Kept), (Counts{3, 2}));

  // Another library (a profile switch) is read anew.
  testing::TempDir other;
  {
    auto opened = open_database(other.path() / "vornix.db");
    ASSERT_TRUE(opened);
    // Its file is the "c.mp3" written above and still present, so the new library has one track
    // and none missing.
    ASSERT_TRUE(upsert_track(*opened, make_track("x", root / "c.mp3")));
    // The new database is moved into the same handle under its lock, so the summary has to notice
    // a change of content behind an unchanged pointer.
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    **db = std::move(*opened);
  }
  EXPECT_EQ(counts(HealthSummaryRead::Kept), (Counts{1, 0}));

  // A fresh read is used because a kept summary could be answered without asking about any file.
  LockWatchingFiles watching(state->db);
  ASSERT_TRUE(library_health_summary(*state, HealthSummaryRead::Fresh, &watching));
  EXPECT_EQ(watching.held_, 0);
  // The clock is a local of this test, so the cache must let go of it before it is destroyed.
  set_library_cache_clock(nullptr);
}

} // namespace
} // namespace vornix
