/*
 * Tests how library files are given their place from a template and moved there without losing a
 * file or leaving its row wrong. Template tests turn a track into a relative path; the library
 * tests then plan against real files, run the moves and compare disk and database afterwards.
 * Failures are injected through OrganizeEnv, whose rename and copy functions can refuse, look at
 * the row in mid-move or kill the process. The order being guarded is the same throughout: the
 * file reaches its new place first, then the row names it, and after a failure the row still names
 * a file that exists. Tests that place a single ingested track take that track's turn before the
 * library lock.
 */
#include "vornix/library/organize.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "tags_support.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/file_moves.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFolder;
using testing::read_file;
using testing::write_file;

// Builds a track in memory only, with no file path, so the extension has to be passed to the
// renderer separately.
Track track_of(std::string title, std::string artist, std::string album, std::optional<int> year = {},
               std::optional<std::string> genre = {}) {
  Track t;
  t.id = "x";
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.year = year;
  if (genre) t.genre = SharedText(*genre);
  return t;
}

TEST(OrganizeTemplate, Renders) {
  // A rendered component is cut at 180 bytes, so 200 letters become 180. With the accented title
  // the cut would fall inside a two-byte character, which is dropped whole, leaving 179.
  const std::string long_title(200, 'a');
  const std::string long_accented = std::string(179, 'b') + "é"; // 181 bytes: the "é" does not fit
  struct Case {
    std::string_view name;
    std::string organize_template;
    Track track;
    std::string ext;
    std::string expected;
  };
  const Case cases[] = {
      {"default", "", track_of("Song.", "AC/DC", "Live?"), "mp3", "ACDC/Live/Song.mp3"},
      {"blank is the default", "  \t ", track_of("S", "A", "B"), "flac", "A/B/S.flac"},
      {"trimmed", "  {title}.{ext}\n", track_of("S", "A", "B"), "ogg", "S.ogg"},
      {"year and genre missing", "{year}/{genre}/{track}", track_of("S", "", "B"), "x", "Unknown/Unknown/S"},
      {"year and genre", "{year}/{genre}/{artist}", track_of("S", "???", "B", 1999, "Ro:ck"), "x", "1999/Rock/Desconocido"},
      {"title twice and unknown placeholders", "{track}-{title}-{disc}", track_of("a:b/c?", "A", "B"), "x", "abc-abc-{disc}"},
      {"value holding a later placeholder", "{artist}/{album}", track_of("T", "{album}", "Real"), "x", "Real/Real"},
      {"trailing dots and blanks", "{artist}", track_of("T", "  Name. . ", "B"), "x", "Name"},
      {"control characters", "{artist}", track_of("T", std::string("a\0b\nc", 5), "B"), "x", "abc"},
      {"long", "{title}", track_of(long_title, "A", "B"), "x", std::string(180, 'a')},
      {"long cut between characters", "{title}", track_of(long_accented, "A", "B"), "x", std::string(179, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_organize_template(c.organize_template, c.track, c.ext), c.expected);
  }
  // Removing the trailing dots leaves nothing, so the fallback name is used and a value cannot
  // become a step to the parent folder.
  EXPECT_EQ(sanitize_path_component(".."), "Desconocido");
  // Segments that are empty, "." or ".." are dropped, and a leading slash does not restart the
  // path, so both results stay under the root.
  EXPECT_EQ(organize_destination("/m", "../../etc/./x//y"), fs::path("/m/etc/x/y"));
  EXPECT_EQ(organize_destination("/m", "/abs/z"), fs::path("/m/abs/z"));
}

TEST(OrganizeTemplate, StoredTrimmedOrDefault) {
  testing::TempDir dir;
  EXPECT_EQ(get_organize_template(dir.path()), "{artist}/{album}/{track}.{ext}");
  // The setter returns the text it stored, already trimmed. Loading the configuration again shows
  // that the same text was written to disk, and a blank template stores the default.
  auto stored = set_organize_template(dir.path(), "  {genre}/{title}.{ext} ");
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored, "{genre}/{title}.{ext}");
  EXPECT_EQ(load_config(dir.path()).organize_template, "{genre}/{title}.{ext}");
  EXPECT_EQ(set_organize_template(dir.path(), "   ").value(), "{artist}/{album}/{track}.{ext}");
}

// The member order matters: root is computed from lib.dir, so lib has to be constructed first.
struct OrganizeLibrary : ::testing::Test {
  LibraryFolder lib;
  fs::path root = lib.dir / "music";

  // Empty content means a row without a file, which is how the tests make a missing track. A file
  // of zero bytes has to be written separately.
  Track add(const std::string& id, const fs::path& file, std::string title, std::string content = "audio") {
    if (!content.empty()) {
      fs::create_directories(file.parent_path());
      write_file(file, content);
    }
    return lib.add(id, file, std::move(title), "Artist", "Album");
  }
  // Plans the whole library and indexes the result by track id, so that the tests do not depend on
  // the order of the items. It holds the library lock until it returns; the callers use it before
  // taking the lock themselves.
  std::map<std::string, OrganizePlanItem> plan(std::string_view organize_template = "") {
    auto db = lib.db->lock();
    auto preview = preview_organize_library(**db, root, organize_template);
    EXPECT_TRUE(preview) << preview.error().to_string();
    std::map<std::string, OrganizePlanItem> by_id;
    for (auto& item : preview->items) by_id[item.track_id] = item;
    return by_id;
  }
};

TEST_F(OrganizeLibrary, PreviewPlansEachTrackAgainstTheDisk) {
  const auto target = root / "Artist" / "Album";
  // Each id names the outcome its file is set up for. "nested" already lies in subfolders and
  // stays there although its name does not match its title. "dup" meets the same bytes at its
  // destination, "conflict" meets different ones, and "gone" has a row but no file.
  add("move", root / "loose.mp3", "Move");
  add("nested", root / "Artist" / "Album" / "deep.mp3", "Other name");
  add("placed", root / "Placed.mp3", "Placed");
  add("dup", root / "d.mp3", "Dup", "same");
  add("conflict", root / "c.mp3", "Conflict", "mine");
  // Two files of zero bytes have equal content, yet the plan calls this a conflict and not a
  // duplicate, so an empty file is not taken as a copy of another.
  add("empty", root / "e.mp3", "Empty", "");
  write_file(root / "e.mp3", "");
  add("gone", root / "gone.mp3", "Gone", "");
  add("noext", root / "noext", "NoExt");
  add("outside", lib.dir / "elsewhere" / "o.mp3", "Outside");
  fs::create_directories(target);
  write_file(target / "Dup.mp3", "same");
  write_file(target / "Conflict.mp3", "theirs!");
  write_file(target / "Empty.mp3", "");

  auto items = plan();
  struct Case {
    std::string id;
    std::string action;
    fs::path to;
    std::optional<std::string> reason;
  };
  // A file without an extension is planned with "opus". A file outside the root is reported with
  // the same action and reason as one already in subfolders, and has no destination.
  const Case cases[] = {
      {"move", "move", target / "Move.mp3", {}},
      {"nested", "already_ok", {}, "Ya está en subcarpetas"},
      {"dup", "duplicate", target / "Dup.mp3", "Ya existe un archivo igual en destino"},
      {"conflict", "conflict", target / "Conflict.mp3", "Destino ocupado por otro archivo"},
      {"empty", "conflict", target / "Empty.mp3", "Destino ocupado por otro archivo"},
      {"gone", "skip_missing", {}, {}},
      {"noext", "move", target / "NoExt.opus", {}},
      {"outside", "already_ok", {}, "Ya está en subcarpetas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& item = items.at(c.id);
    EXPECT_EQ(item.action, c.action);
    // An outcome without a destination leaves to_path as an empty string, not as a missing value.
    EXPECT_EQ(item.to_path, c.to.empty() ? "" : c.to.string());
    EXPECT_EQ(item.reason, c.reason);
  }
  // A template of one level: the file already at its destination.
  EXPECT_EQ(plan("{title}.{ext}").at("placed").action, "already_ok");
  EXPECT_EQ(plan("{title}.{ext}").at("placed").to_path, (root / "Placed.mp3").string());

  auto db = lib.db->lock();
  auto preview = preview_organize_library(**db, root, " ");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->template_used, "{artist}/{album}/{track}.{ext}");
  // The counters cover all nine tracks: 3 to move, 3 duplicates, 2 already organized and 1
  // skipped. The duplicates counter also takes in the conflicts: dup, conflict and empty.
  EXPECT_EQ(preview->would_move, 3u); // move, noext, placed
  EXPECT_EQ(preview->duplicates, 3u);
  EXPECT_EQ(preview->already_organized, 2u);
  EXPECT_EQ(preview->skipped, 1u);
  // The position 0 fixes track_id as the first key of the serialized item.
  EXPECT_EQ(json::to_text(preview->items.front()).find("{\"track_id\":"), 0u);
  EXPECT_TRUE(fs::exists(root / "loose.mp3")); // nothing moved
}

TEST_F(OrganizeLibrary, RealRunMovesRecordsAndNeverReplaces) {
  const auto target = root / "Artist" / "Album";
  auto moved = add("move", root / "loose.mp3", "Move", "move-bytes");
  add("conflict", root / "c.mp3", "Conflict", "mine");
  add("gone", root / "gone.mp3", "Gone", "");
  write_file(root / "cover.jpg", "jpeg");
  {
    auto db = lib.db->lock();
    // The file path is passed unchanged; the call is made for its last argument, which gives the
    // row a cover.
    ASSERT_TRUE(update_track_file_path(**db, "move", moved.file_path, (root / "cover.jpg").string()));
  }
  fs::create_directories(target);
  write_file(target / "Conflict.mp3", "theirs!");

  auto db = lib.db->lock();
  auto result = organize_library_files(**db, root, "");
  ASSERT_TRUE(result) << result.error().to_string();
  // The occupied destination is counted under skipped_duplicates although its bytes differ, and
  // the missing file under skipped_other. Neither makes the run fail.
  EXPECT_EQ(*result, (OrganizeResult{.moved = 1, .skipped_duplicates = 1, .skipped_other = 1}));
  EXPECT_EQ(read_file(target / "Move.mp3"), "move-bytes");
  EXPECT_FALSE(fs::exists(root / "loose.mp3"));
  EXPECT_EQ(read_file(target / "Conflict.mp3"), "theirs!");
  EXPECT_EQ(read_file(root / "c.mp3"), "mine");
  auto row = get_track_by_id(**db, "move").value();
  EXPECT_EQ(row->file_path, (target / "Move.mp3").string());
  // The cover follows its track under its own file name. It is copied, not moved, so the original
  // beside the old place is still there.
  EXPECT_EQ(row->cover_path, (target / "cover.jpg").string());
  EXPECT_EQ(read_file(target / "cover.jpg"), "jpeg");
  EXPECT_TRUE(fs::exists(root / "cover.jpg"));
}

TEST_F(OrganizeLibrary, FailuresBeforeTheMoveLeaveRowsAndFilesAsTheyWere) {
  add("a", root / "a.mp3", "Blocked");
  // The destination's folder cannot be made: a file holds the artist folder's name.
  write_file(root / "Artist", "not a folder");
  {
    auto db = lib.db->lock();
    auto result = organize_library_files(**db, root, "");
    // A folder that cannot be made is an error of the whole run, unlike an occupied destination,
    // which is only counted as skipped.
    ASSERT_FALSE(result);
    EXPECT_EQ(get_track_by_id(**db, "a").value()->file_path, (root / "a.mp3").string());
  }

  // The rename is refused because a file appeared at the destination after the plan: the row goes
  // back to the old path and neither file changes.
  const auto other_root = lib.dir / "other";
  fs::create_directories(other_root / "Artist" / "Album");
  write_file(other_root / "x.mp3", "x");
  Track t = lib.add("b", other_root / "x.mp3", "Late", "Artist", "Album");
  write_file(other_root / "Artist" / "Album" / "Late.mp3", "late");
  const TrackTurn turn_b = take_track_turn("b");
  auto db = lib.db->lock();
  auto ingest = organize_ingested_track(**db, turn_b, t, other_root, "");
  ASSERT_TRUE(ingest);
  EXPECT_FALSE(*ingest); // planned as a conflict: nothing changes
  // The plan is passed over here and the move is called directly, to show that the move itself
  // refuses an occupied name. The refusal does not depend on an earlier check having seen the
  // file.
  ASSERT_TRUE(move_file_no_replace(other_root / "x.mp3", other_root / "Artist" / "Album" / "Late.mp3")
                  .error()
                  .is(std::errc::file_exists));
  EXPECT_EQ(read_file(other_root / "x.mp3"), "x");
  EXPECT_EQ(read_file(other_root / "Artist" / "Album" / "Late.mp3"), "late");
}

TEST_F(OrganizeLibrary, TheRowNamesTheNewPlaceOnlyOnceTheFileIsThereAndTheOldOneAfterAFailedMove) {
  add("a", root / "a.mp3", "First");
  add("b", root / "b.mp3", "Second");
  write_file(root / "art.jpg", "jpeg");
  {
    auto db = lib.db->lock();
    ASSERT_TRUE(update_track_file_path(**db, "b", (root / "b.mp3").string(), (root / "art.jpg").string()));
  }
  // Read again after the cover was set, so that it holds the cover path the row must keep if this
  // track is the one that does not move.
  const auto track_b = lib.get("b");
  const auto target = root / "Artist" / "Album";
  {
    auto db = lib.db->lock();
    // The rename function runs while this test holds the library lock, so it reads rows through
    // this pointer and does not take the lock again.
    Database* seen_db = &**db;
    std::vector<std::string> rows_during_move;
    // The second move (library order is newest first, then manual order) fails as a full disk would.
    int moves = 0;
    OrganizeEnv env{.rename = [&](const fs::path& from, const fs::path& to) -> Status {
      const auto id = from.filename() == "a.mp3" ? "a" : "b";
      rows_during_move.push_back(get_track_by_id(*seen_db, id).value()->file_path);
      if (++moves == 2) return fail(Error::from_errno(ENOSPC));
      return move_file_no_replace(from, to);
    }};
    auto result = organize_library_files(**db, root, "", env);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), Error::from_errno(ENOSPC).to_string());
    ASSERT_EQ(rows_during_move.size(), 2u);
    // At the moment of each move the row still named the old place. Writing it earlier would leave
    // a row naming a file that is not there if the process stopped in between.
    for (const auto& row : rows_during_move) EXPECT_FALSE(row.starts_with(target.string())) << row;
    std::size_t moved = 0;
    // The loop does not assume which track went first. One of them has moved with its row, the
    // other kept both file and row, and the count of 1 shows that the failure did not undo the
    // first move.
    for (const char* id : {"a", "b"}) {
      const auto row = get_track_by_id(**db, id).value();
      EXPECT_TRUE(fs::exists(row->file_path)) << "the row names the file where it is";
      if (row->file_path.starts_with(target.string())) {
        ++moved;
      } else if (row->id == "b") {
        EXPECT_EQ(row->cover_path, track_b.cover_path);
      }
    }
    EXPECT_EQ(moved, 1u);
  }

  // The ingest placement: the same order, and a failed move leaves the row with its old cover path.
  const auto incoming = lib.dir / "in";
  fs::create_directories(incoming);
  write_file(incoming / "n.mp3", "n");
  write_file(incoming / "cover.jpg", "c");
  auto t = lib.add("n", incoming / "n.mp3", "Nuevo", "Artist", "Album");
  {
    auto locked = lib.db->lock();
    ASSERT_TRUE(update_track_file_path(**locked, "n", t.file_path, (incoming / "cover.jpg").string()));
  }
  // Read again so that t carries the cover path just stored; the placement receives t, and the
  // checks below compare the row with it.
  t = lib.get("n");
  const TrackTurn turn = take_track_turn("n");
  auto locked = lib.db->lock();
  Database* seen_db = &**locked;
  std::string row_during;
  // EXDEV says that source and destination are on different file systems, which makes the
  // placement try a copy. The copy fails as well, so the placement has no way left and must return
  // an error.
  OrganizeEnv failing{.rename = [&](const fs::path&, const fs::path&) -> Status {
                        row_during = get_track_by_id(*seen_db, "n").value()->file_path;
                        return fail(Error::from_errno(EXDEV));
                      },
                      .copy = [](const fs::path&, const fs::path&) -> Status { return fail(Error::from_errno(ENOSPC)); }};
  auto placed = organize_ingested_track(**locked, turn, t, root, "", failing);
  ASSERT_FALSE(placed);
  EXPECT_EQ(row_during, t.file_path);
  const auto after = get_track_by_id(**locked, "n").value();
  EXPECT_EQ(after->file_path, t.file_path);
  EXPECT_EQ(after->cover_path, t.cover_path);
  EXPECT_EQ(read_file(incoming / "n.mp3"), "n");
  EXPECT_FALSE(fs::exists(target / "Nuevo.mp3"));
}

TEST_F(OrganizeLibrary, ACrossVolumeMoveCopiesToATemporaryNameThenRenamesThenRecords) {
  add("a", root / "a.mp3", "Lejos", "whole-file");
  const auto target = root / "Artist" / "Album";
  const auto destination = target / "Lejos.mp3";
  // What a copy killed halfway left for this destination.
  fs::create_directories(target);
  // The name is a dot, the destination's file name, 36 characters, and the suffix of a move's
  // part. This form is what lets the sweep recognise it as a leftover.
  const auto leftover = target / (".Lejos.mp3." + std::string(36, '7') + ".vornix-move");
  write_file(leftover, "whole-f");

  struct Case {
    std::string_view name;
    int copy_error;    // the copy fails with this errno (0: it succeeds)
    bool record_fails; // the row cannot be written
  };
  // The successful case has to come last. Both failures must leave a.mp3 and its row at the old
  // place, which is the starting point of the next round, whereas a completed move would leave
  // nothing to do.
  const Case cases[] = {{"copy fails", ENOSPC, false}, {"row cannot be written", 0, true}, {"moves", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = lib.db->lock();
    Database* seen = &**db;
    std::vector<fs::path> copied_to;
    std::vector<std::string> rows_while_copying;
    // The rename function refuses each time, yet the last case succeeds, so the final step from
    // the temporary name to the destination does not go through it.
    OrganizeEnv other_volume{
        .rename = [](const fs::path&, const fs::path&) -> Status { return fail(Error::from_errno(EXDEV)); },
        .copy = [&](const fs::path& from, const fs::path& to) -> Status {
          copied_to.push_back(to);
          rows_while_copying.push_back(get_track_by_id(*seen, "a").value()->file_path);
          if (c.copy_error != 0) return fail(Error::from_errno(c.copy_error));
          TRY(copy_to_new_file(from, to));
          // The trigger is created only after the copy has succeeded, so the next update of the
          // row's path is the step that fails. It is dropped after the run, or it would refuse the
          // update in the following round too.
          if (c.record_fails)
            (void)seen->writer.execute_batch(
                "CREATE TRIGGER refuse BEFORE UPDATE OF file_path ON tracks BEGIN SELECT RAISE(ABORT, 'lleno'); END;");
          return {};
        }};
    auto result = organize_library_files(**db, root, "", other_volume);
    (void)seen->writer.execute_batch("DROP TRIGGER IF EXISTS refuse;");
    ASSERT_EQ(copied_to.size(), 1u);
    EXPECT_NE(copied_to[0], destination);
    // The copy is written in the destination's own folder, so the final rename stays within one
    // file system and the full name appears only with the complete file.
    EXPECT_EQ(copied_to[0].parent_path(), target);
    EXPECT_TRUE(copied_to[0].filename().native().starts_with(".Lejos.mp3.")) << copied_to[0];
    EXPECT_EQ(rows_while_copying, std::vector<std::string>{(root / "a.mp3").string()});
    EXPECT_FALSE(fs::exists(leftover)) << "a killed copy's leftover is swept";
    EXPECT_FALSE(fs::exists(copied_to[0]));
    const auto row = get_track_by_id(**db, "a").value();
    if (std::string_view(c.name) == "moves") {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->moved, 1u);
      EXPECT_EQ(row->file_path, destination.string());
      EXPECT_EQ(read_file(destination), "whole-file");
      EXPECT_FALSE(fs::exists(root / "a.mp3"));
    } else {
      ASSERT_FALSE(result);
      // When the row cannot be written, the finished copy is taken away again. That works only
      // because the source is not removed until the row has been recorded.
      EXPECT_EQ(row->file_path, (root / "a.mp3").string());
      EXPECT_EQ(read_file(root / "a.mp3"), "whole-file");
      EXPECT_FALSE(fs::exists(destination));
    }
    // Counting the entries shows that nothing else stays behind: the folder holds the moved file
    // alone, or nothing after a failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()),
              std::string_view(c.name) == "moves" ? 1 : 0);
  }
}

// While a move copies across file systems its part is live: a scan's sweep then leaves it, and the part
// never bears the destination's name.
TEST_F(OrganizeLibrary, ALiveMovesPartIsNeverSwept) {
  add("a", root / "a.mp3", "Lejos", "whole-file");
  const auto destination = root / "Artist" / "Album" / "Lejos.mp3";
  std::vector<bool> swept_while_copying;
  OrganizeEnv other_volume{.rename = [](const fs::path&, const fs::path&) -> Status { return fail(Error::from_errno(EXDEV)); },
                           .copy = [&](const fs::path& from, const fs::path& to) -> Status {
                             TRY(copy_to_new_file(from, to));
                             EXPECT_TRUE(is_track_work_path(to)) << to;
                             // The sweep is called on the part while its move is still running and
                             // must answer false. The name alone would qualify it, as it does for
                             // the leftover of a killed copy, so being live is what protects it.
                             swept_while_copying.push_back(sweep_track_work_leftover(to));
                             EXPECT_TRUE(fs::exists(to));
                             return {};
                           }};
  auto db = lib.db->lock();
  auto result = organize_library_files(**db, root, "", other_volume);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->moved, 1u);
  EXPECT_EQ(swept_while_copying, std::vector<bool>{false});
  EXPECT_EQ(read_file(destination), "whole-file");
}

// A cover copied beside a track's new place reaches its name whole or not at all: through a part of its
// own, over the old cover or never over anything there, a link at the name replaced and never followed.
TEST_F(OrganizeLibrary, ACoverCopyReachesItsNameWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before; // what the folder holds at the cover's name
    CoverPlacement how;
    bool placed;
    std::string after; // the cover's bytes then
  };
  const auto existing = [](const fs::path& to) { write_file(to, "old"); };
  const auto nothing = [](const fs::path&) {};
  // The link points to a second file in the same folder. Writing through the link would change
  // that file, which the check on its bytes would show.
  const auto link = [](const fs::path& to) {
    write_file(to.parent_path() / "victim.jpg", "victim");
    fs::create_symlink(to.parent_path() / "victim.jpg", to);
  };
  // A kept cover makes the call return false and leaves "old" in place; this is a result, not an
  // error. With Replace the name ends up as a regular file holding "new", whether a file or a link
  // was there before.
  const Case cases[] = {
      {"to a free name", nothing, CoverPlacement::KeepExisting, true, "new"},
      {"a cover there is kept", existing, CoverPlacement::KeepExisting, false, "old"},
      {"a cover there is replaced", existing, CoverPlacement::Replace, true, "new"},
      {"a link there is replaced", link, CoverPlacement::Replace, true, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = lib.dir / c.name;
    fs::create_directories(folder);
    write_file(folder / "source.jpg", "new");
    const fs::path to = folder / "cover.jpg";
    c.before(to);
    EXPECT_EQ(copy_cover_into_place(folder / "source.jpg", to, c.how), c.placed);
    EXPECT_EQ(read_file(to), c.after);
    EXPECT_FALSE(fs::is_symlink(to) && c.placed);
    if (fs::exists(folder / "victim.jpg")) {
      EXPECT_EQ(read_file(folder / "victim.jpg"), "victim");
    }
    // The part used for the copy must be gone in each case, including the one where the cover was
    // not placed.
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(is_track_work_path(e.path())) << e.path();
  }
}

// A kill in the middle of a run (the process dies at the second move, before its file moved or just
// after) leaves a note that the next start settles: every row names a file that is there, every file
// is named by one row, and the track keeps its own row.
TEST_F(OrganizeLibrary, AKillBetweenAMoveAndItsRowIsSettledAtTheNextStart) {
  struct Case {
    std::string_view name;
    bool moved_before_kill;
  };
  const Case cases[] = {{"killed after the rename", true}, {"killed before the rename", false}};
  // The fast style forks without running the test program again, so the child goes on from this
  // round with the tracks already added.
  GTEST_FLAG_SET(death_test_style, "fast");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has its own root and its own ids, such as 1a and 2a, so that files moved in the
    // first round do not enter the counts of the second.
    const fs::path music = root / std::to_string(++round);
    const std::vector<std::string> ids = {std::to_string(round) + "a", std::to_string(round) + "b", std::to_string(round) + "c"};
    for (const auto& id : ids) add(id, music / (id + ".mp3"), "Tema " + id, "audio " + id);
    // Runs in the forked child and takes the library lock there. The parent must not hold it at
    // the fork, because the child would inherit a lock that no thread of its own could release.
    const auto doomed = [&] {
      auto db = lib.db->lock();
      int moves = 0;
      OrganizeEnv env{.rename = [&](const fs::path& from, const fs::path& to) -> Status {
        if (++moves == 2) {
          if (c.moved_before_kill) (void)move_file_no_replace(from, to);
          ::kill(::getpid(), SIGKILL);
        }
        return move_file_no_replace(from, to);
      }};
      (void)organize_library_files(**db, music, "", env);
      // Reached only if the kill did not happen. The normal exit then fails the expectation of a
      // death by SIGKILL.
      std::exit(0);
    };
    EXPECT_EXIT(doomed(), ::testing::KilledBySignal(SIGKILL), "");

    auto db = lib.db->lock();
    const auto settled = settle_interrupted_file_moves(**db);
    // Only the move in progress left a note, so one entry is settled. It is finished if the file
    // had reached its new place, and undone if it was still at the old one.
    EXPECT_EQ(settled.finished + settled.undone, 1u);
    EXPECT_EQ(settled.finished, c.moved_before_kill ? 1u : 0u);
    std::set<std::string> named;
    for (const auto& id : ids) {
      const auto row = get_track_by_id(**db, id).value();
      ASSERT_TRUE(row);
      EXPECT_TRUE(fs::exists(row->file_path)) << id << " names " << row->file_path;
      EXPECT_EQ(read_file(row->file_path), "audio " + id);
      named.insert(row->file_path);
    }
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(music))
      if (e.is_regular_file()) on_disk.insert(e.path().string());
    // Equality covers both directions: a file without a row would be missing from named, and two
    // rows naming one file would make named smaller than on_disk. The content check above ties
    // each file to its own track.
    EXPECT_EQ(on_disk, named);
    // The next run moves what is left, the settled track among them.
    auto again = organize_library_files(**db, music, "");
    ASSERT_TRUE(again) << again.error().to_string();
    // Of three tracks, the first was moved before the kill. If the second was finished by the
    // settling, only the third is left, giving 1; if it was undone, both remain, giving 2.
    EXPECT_EQ(again->moved, c.moved_before_kill ? 1u : 2u);
    EXPECT_TRUE(list_file_moves(**db).value().empty());
  }
}

TEST_F(OrganizeLibrary, AFileBeingRewrittenIsLeftForTheNextRun) {
  add("busy", root / "busy.mp3", "Ocupada");
  add("free", root / "free.mp3", "Libre");
  // Holding the turn stands for a rewrite in progress. It is kept in an optional so that it can be
  // released halfway through the test.
  std::optional<TrackTurn> rewrite = take_track_turn("busy");
  {
    auto db = lib.db->lock();
    // The run does not wait for the turn, which this same thread holds; waiting would never end.
    // It passes over the busy track and still moves the free one.
    auto result = organize_library_files(**db, root, "");
    ASSERT_TRUE(result) << result.error().to_string();
    // Counted apart from the files that need nothing: the user is told to run it again.
    EXPECT_EQ(*result, (OrganizeResult{.moved = 1, .skipped_duplicates = 0, .skipped_other = 0, .skipped_busy = 1}));
    EXPECT_EQ(get_track_by_id(**db, "busy").value()->file_path, (root / "busy.mp3").string());
    EXPECT_TRUE(fs::exists(root / "busy.mp3"));
  }
  rewrite.reset();
  auto db = lib.db->lock();
  auto again = organize_library_files(**db, root, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->moved, 1u);
  EXPECT_EQ(get_track_by_id(**db, "busy").value()->file_path, (root / "Artist" / "Album" / "Ocupada.mp3").string());
}

TEST_F(OrganizeLibrary, IngestedTrackIsPlacedWithItsCover) {
  const auto incoming = lib.dir / "incoming";
  fs::create_directories(incoming);
  write_file(incoming / "new.m4a", "m4a-bytes");
  write_file(incoming / "art.png", "png");
  Track t = lib.add("n", incoming / "new.m4a", "Nuevo", "Artista", "Disco");
  {
    auto db = lib.db->lock();
    ASSERT_TRUE(update_track_file_path(**db, "n", t.file_path, (incoming / "art.png").string()));
  }
  t = lib.get("n");
  const TrackTurn turn = take_track_turn("n");
  auto db = lib.db->lock();
  auto placed = organize_ingested_track(**db, turn, t, root, "{artist}/{album}/{track}.{ext}");
  ASSERT_TRUE(placed) << placed.error().to_string();
  const auto dest = root / "Artista" / "Disco" / "Nuevo.m4a";
  // The result holds the new path when the file was moved, and is empty when nothing had to be
  // done, as in the second call below.
  ASSERT_EQ(*placed, dest.string());
  EXPECT_EQ(read_file(dest), "m4a-bytes");
  auto row = get_track_by_id(**db, "n").value();
  EXPECT_EQ(row->file_path, dest.string());
  EXPECT_EQ(row->cover_path, (root / "Artista" / "Disco" / "art.png").string());

  // Already in place without the subfolder test: nothing to do.
  auto again = organize_ingested_track(**db, turn, *row, root, "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(OrganizeMove, AcrossFileSystemsCopiesIntoANewFile) {
  // /dev/shm is another file system than the temporary folder on most machines; when it is not,
  // the rename path is taken and the outcome is the same.
  const fs::path shm = "/dev/shm";
  ASSERT_TRUE(fs::is_directory(shm)) << "no /dev/shm";
  testing::TempDir dir;
  const auto from = dir / "a.flac";
  write_file(from, "flac-bytes");
  // The process id in the name keeps test processes running at the same time apart. The file lies
  // outside the temporary folder, so the test removes it itself, before and after.
  const auto to = shm / ("vornix-organize-" + std::to_string(::getpid()) + ".flac");
  fs::remove(to);
  ASSERT_TRUE(move_file_no_replace(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(to), "flac-bytes");
  // Never over an existing file, across file systems too.
  write_file(from, "second");
  // The refusal must leave both files whole: the source may be removed only after its bytes have
  // reached a new file.
  auto refused = move_file_no_replace(from, to);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(to), "flac-bytes");
  EXPECT_EQ(read_file(from), "second");
  fs::remove(to);
}

} // namespace
} // namespace vornix
