/*
 * Runs metadata edits against real audio files and a real database, then checks that the answer,
 * the stored row and the tags read back from the file agree. The tests go from plain edits and
 * refusals to files left unwritten, edits that overlap with each other or with the organiser,
 * failing file operations and a process killed halfway. Faults and pauses come in through the file
 * operations passed as .ops. The last two tests leave files alone and check how a track's platform
 * is told from its album, link and folder.
 */
#include "vornix/library/tag_editing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <atomic>
#include <optional>
#include <thread>

#include "tags_support.hpp"
#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/library/organize.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/killed_file_ops.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFolder;
using testing::make_audio;
using testing::probe_tags;
using testing::read_file;
using testing::write_file;

// Half a second of tone is enough here, as the tests read tags and not sound.
constexpr const char* kShortTone = "sine=frequency=440:sample_rate=44100:duration=0.5";

// The assertion leaves this helper alone when it fails; the calling test goes on. The lock ends
// with the helper, before the test hands the same database to the library.
void store_lyrics(LibraryFolder& lib, const std::string& id) {
  TrackLyrics l;
  l.track_id = id;
  l.plain_lyrics = "la la";
  l.source = "embedded";
  auto locked = lib.db->lock();
  ASSERT_TRUE(upsert_track_lyrics(**locked, l));
}

// False when the read fails as well as when the track has no lyrics row: the result and the
// optional inside it are both tested.
bool has_lyrics(LibraryFolder& lib, const std::string& id) {
  auto locked = lib.db->lock();
  auto row = read_track_lyrics_row(**locked, id);
  return row && row->has_value();
}

TEST(TagEditing, WritesWhatChangedIntoTheFileAndKeepsTheUsersLyricsFile) {
  LibraryFolder lib;
  const auto music = lib.dir / "music";
  // The edit below has no field for "comment", so this tag shows whether a rewrite keeps what it
  // does not know about.
  const auto file = make_audio(music / "song.mp3", kShortTone,
                               {"-metadata", "comment=kept from before", "-metadata", "title=Old"});
  // The artist and album the import guessed from the folders: the file never had them.
  lib.add("t1", file, "Old", "Old Artist", "Old Album");
  store_lyrics(lib, "t1");
  // Two separate files on a case-sensitive file system, with different texts so that one
  // overwriting the other would show.
  write_file(music / "song.lrc", "[00:01.00]la");
  write_file(music / "song.LRC", "[00:01.00]la la");

  TrackMetadataUpdate edit{.title = "Nuevo título", .artist = "AC/DC", .genre = "Rock", .year = 1999};
  // The blanks around the id are trimmed before the lookup: "  t1 " finds the row "t1".
  auto updated = update_track_metadata(*lib.db, "  t1 ", edit);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->title, "Nuevo título");
  EXPECT_EQ(updated->album.str(), "Old Album");
  EXPECT_EQ(lib.get("t1"), *updated);
  // Looked for again under the new name; the user's own lyrics files stay as they were.
  EXPECT_FALSE(has_lyrics(lib, "t1"));
  EXPECT_EQ(read_file(music / "song.lrc"), "[00:01.00]la");
  EXPECT_EQ(read_file(music / "song.LRC"), "[00:01.00]la la");

  const auto tags = probe_tags(file);
  EXPECT_EQ(tags.at("title"), "Nuevo título");
  // The slash is part of the name; the value must not be split into two artists.
  EXPECT_EQ(tags.at("artist"), "AC/DC");
  EXPECT_EQ(tags.at("genre"), "Rock");
  EXPECT_EQ(tags.at("date"), "1999");
  EXPECT_EQ(tags.at("comment"), "kept from before");
  // A field the edit leaves out is not copied from the row into the file, even though the row has
  // a value for it.
  EXPECT_FALSE(tags.contains("album")) << tags.at("album");
  EXPECT_FALSE(fs::exists(music / ".tag-work"));
  // The size kept with the row is the file's as written: a later move of it is known for the same file.
  auto locked = lib.db->lock();
  const auto stamp = track_file_stats(**locked, "t1");
  ASSERT_TRUE(stamp && *stamp);
  // A stamp taken before the rewrite would hold the old size, and the file would then look changed
  // by someone else.
  EXPECT_EQ((*stamp)->file_size, static_cast<std::int64_t>(fs::file_size(file)));
  // Our own write is no change for the watcher or the scan to read again.
  EXPECT_FALSE(file_changed_since(**stamp, read_file_stamp(file)));
}

TEST(TagEditing, AlbumOnlyKeepsLyricsAndEmptyGenreOrAbsentYearWriteNothing) {
  LibraryFolder lib;
  const auto music = lib.dir / "music";
  const auto file = make_audio(music / "song.flac", kShortTone, {"-metadata", "genre=Jazz", "-metadata", "date=1970"});
  lib.add("t1", file);
  store_lyrics(lib, "t1");
  write_file(music / "song.lrc", "[00:01.00]la");

  // Title and artist stay the same here, so the stored lyrics are kept, unlike in the test above.
  // The genre is given but empty and reaches the row as an empty text; the year is not given at
  // all.
  auto updated = update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.album = "Otro", .genre = ""});
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_TRUE(has_lyrics(lib, "t1"));
  EXPECT_TRUE(fs::exists(music / "song.lrc"));
  ASSERT_TRUE(updated->genre);
  EXPECT_EQ(updated->genre->str(), "");
  const auto tags = probe_tags(file);
  EXPECT_EQ(tags.at("album"), "Otro");
  // The row had no genre to clear: the file keeps its own.
  EXPECT_EQ(tags.at("genre"), "Jazz");
  EXPECT_EQ(tags.at("date"), "1970");
}

TEST(TagEditing, RefusalsChangeNothing) {
  LibraryFolder lib;
  const auto file = make_audio(lib.dir / "a.mp3", kShortTone);
  lib.add("t1", file);
  const auto before = lib.get("t1");
  // Taken once before the loop: no case may change anything, so the same row and bytes serve for
  // each round, and a change that slipped through would also show in the rounds after it.
  const auto bytes = read_file(file);
  struct Case {
    std::string_view name;
    std::string id;
    TrackMetadataUpdate edit;
    std::string_view error;
  };
  // The lengths given with the NUL texts matter. Without the 7, "Uno\0Dos" would be read as a C
  // string, end at "Uno" and be a valid title.
  const Case cases[] = {
      {"year below", "t1", {.title = "X", .year = 1899}, "año inválido (usa 1900–2100)"},
      {"year above", "t1", {.year = 2101}, "año inválido (usa 1900–2100)"},
      {"unknown id", "nope", {.title = "X"}, "Pista no encontrada"},
      {"id with a slash", "../t1", {.title = "X"}, ""},
      {"NUL in the title", "t1", {.title = std::string("Uno\0Dos", 7)}, "IPC: title inválido"},
      {"NUL in the artist", "t1", {.artist = std::string("\0", 1)}, "IPC: artist inválido"},
      {"NUL in the genre", "t1", {.genre = std::string("Rock\0", 5)}, "IPC: genre inválido"},
      {"a title of 100,000 characters",
       "t1",
       {.title = std::string(100'000, 'x')},
       "title demasiado largo (máximo 1000 caracteres)"},
      {"an album of 1,001 two-byte characters",
       "t1",
       {.album =
            [] {
              std::string s;
              // Adds one "ñ", which is two bytes in UTF-8: the text ends up with 1,001 characters
              // in 2,002 bytes.
              for (int i = 0; i < 1001; ++i) s += "\xc3\xb1";
              return s;
            }()},
       "album demasiado largo (máximo 1000 caracteres)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update_track_metadata(*lib.db, c.id, c.edit);
    ASSERT_FALSE(r);
    // A case that gives no exact message is checked by the "IPC: " prefix alone.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), c.error);
    } else EXPECT_TRUE(r.error().to_string().starts_with("IPC: ")) << r.error().to_string();
    EXPECT_EQ(lib.get("t1"), before);
    EXPECT_EQ(read_file(file), bytes);
  }
  // At the limit the text is taken whole.
  std::string longest;
  // 1,000 characters in 2,000 bytes: a limit counted in bytes would refuse this text, so the limit
  // must count characters.
  for (int i = 0; i < 1000; ++i) longest += "\xc3\xb1";
  auto at_limit = update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.artist = longest});
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(probe_tags(file).at("artist"), longest);
  // Both ends of the range belong to it: 1899 and 2101 are refused above, 1900 and 2100 are stored
  // and written.
  for (int year : {1900, 2100}) {
    SCOPED_TRACE(year);
    auto r = update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.year = year});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->year, year);
    EXPECT_EQ(probe_tags(file).at("date"), std::to_string(year));
  }
}

TEST(TagEditing, FilesThatAreNotRewritten) {
  LibraryFolder lib;
  const auto tiktok = make_audio(lib.dir / "t.mp3", kShortTone, {"-metadata", "title=Original"});
  const auto broken = lib.dir / "broken.mp3";
  write_file(broken, "not audio at all");
  lib.add("tiktok", tiktok, "Original", "A", "TikTok");
  lib.add("broken", broken);
  // A row whose file was not made. Its edit succeeds in the row alone, whereas "broken", whose
  // file exists but cannot take tags, has its edit refused.
  lib.add("gone", lib.dir / "gone.mp3");
  const auto tiktok_bytes = read_file(tiktok);

  struct Case {
    std::string id;
    fs::path file;
    std::string bytes;
  };
  // The empty path of "gone" tells the loop that there are no bytes to compare.
  const Case cases[] = {{"tiktok", tiktok, tiktok_bytes}, {"gone", {}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = update_track_metadata(*lib.db, c.id, TrackMetadataUpdate{.title = "Changed"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(lib.get(c.id).title, "Changed");
    if (!c.file.empty()) {
      EXPECT_EQ(read_file(c.file), c.bytes);
    }
    EXPECT_FALSE(fs::exists(lib.dir / ".tag-work"));
  }
  // A file TagLib cannot write is refused, the row as it was: the answer never says the tags were saved.
  auto refused = update_track_metadata(*lib.db, "broken", TrackMetadataUpdate{.title = "Changed"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), std::string(kTagFileNotWritten) + ": " + std::string(kTagFormatUnsupported));
  EXPECT_NE(lib.get("broken").title, "Changed");
  EXPECT_EQ(read_file(broken), "not audio at all");
  EXPECT_FALSE(fs::exists(lib.dir / ".tag-work"));
  // An album renamed to TikTok by the edit itself leaves the file alone too.
  const auto other = make_audio(lib.dir / "o.mp3", kShortTone);
  lib.add("other", other);
  const auto other_bytes = read_file(other);
  ASSERT_TRUE(update_track_metadata(*lib.db, "other", TrackMetadataUpdate{.album = "TikTok"}));
  EXPECT_EQ(read_file(other), other_bytes);
}

TEST(TagEditing, AFileWithoutExtensionIsWrittenAsWhatItHolds) {
  LibraryFolder lib;
  const auto made = make_audio(lib.dir / "song.mp3", kShortTone);
  const auto file = lib.dir / "song";
  // The file is made under ".mp3" because ffmpeg chooses the container by the extension. The
  // rename then takes the extension away and leaves the MP3 bytes, so the type has to be found
  // from the contents.
  fs::rename(made, file);
  lib.add("t1", file);
  ASSERT_TRUE(update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.title = "Sin extensión"}));
  EXPECT_EQ(probe_tags(file).at("title"), "Sin extensión");
}

TEST(TagEditing, ConcurrentEditsInOneFolderKeepApart) {
  LibraryFolder lib;
  constexpr int kTracks = 6;
  // The files share one folder, so the edits also share its ".tag-work" folder and must not touch
  // each other's copies in it.
  for (int i = 0; i < kTracks; ++i) {
    const auto file = make_audio(lib.dir / "album" / ("t" + std::to_string(i) + ".ogg"), kShortTone, {"-c:a", "libvorbis"});
    lib.add("t" + std::to_string(i), file);
  }
  std::vector<std::thread> editors;
  for (int i = 0; i < kTracks; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run; `lib`
    // can be a reference, as the threads are joined before it is destroyed.
    editors.emplace_back([&lib, i] {
      const auto id = "t" + std::to_string(i);
      EXPECT_TRUE(update_track_metadata(*lib.db, id, TrackMetadataUpdate{.title = "Edit " + id}));
    });
  }
  for (auto& t : editors) t.join();
  for (int i = 0; i < kTracks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe_tags(lib.dir / "album" / ("t" + std::to_string(i) + ".ogg")).at("title"), "Edit t" + std::to_string(i));
  }
  // The work folder must be gone after the last edit, yet must not be pulled away from one that is
  // still running.
  EXPECT_FALSE(fs::exists(lib.dir / "album" / ".tag-work"));
}

TEST(TagEditing, OggKeepsTitleAndArtistOnItsStreamsAndTheEditReplacesThem) {
  LibraryFolder lib;
  struct Case {
    std::string_view name;
    std::string file;
    std::vector<std::string> codec;
  };
  const Case cases[] = {
      {"vorbis", "song.ogg", {"-c:a", "libvorbis"}},
      {"opus", "song.opus", {"-c:a", "libopus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.codec;
    for (const char* tag : {"title=Viejo", "artist=Antes", "genre=Jazz"}) {
      // Puts the tag on the first audio stream, where Ogg files keep their comments, instead of on
      // the container. An edit that wrote its tags elsewhere, or added them beside the old ones,
      // would leave "Viejo" to be read back.
      args.push_back("-metadata:s:a:0");
      args.push_back(tag);
    }
    const auto file = make_audio(lib.dir / c.name / c.file, kShortTone, args);
    const std::string id(c.name);
    lib.add(id, file, "Viejo", "Antes");
    auto r = update_track_metadata(*lib.db, id, TrackMetadataUpdate{.title = "Nuevo", .artist = "Después", .genre = "Rock"});
    ASSERT_TRUE(r) << r.error().to_string();
    const auto tags = probe_tags(file);
    EXPECT_EQ(tags.at("title"), "Nuevo");
    EXPECT_EQ(tags.at("artist"), "Después");
    EXPECT_EQ(tags.at("genre"), "Rock");
  }
}

TEST(TagEditing, ALinkedFileIsRewrittenWhereTheLinkLeadsAndKeepsItsMode) {
  LibraryFolder lib;
  const auto real = make_audio(lib.dir / "store" / "real.mp3", kShortTone);
  // 0640 differs from the 0644 a new file gets under the common umask of 022, so a rewrite that
  // did not carry the mode over would show.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_directories(lib.dir / "album");
  fs::create_symlink(real, lib.dir / "album" / "song.mp3");
  // The row names the link, not the real file, so the edit has to follow the link itself.
  lib.add("t1", lib.dir / "album" / "song.mp3");
  // What an edit killed halfway left in the work folder beside the real file.
  write_file(lib.dir / "store" / ".tag-work" / "old-edit" / "tagged.mp3", "half a copy");
  ASSERT_TRUE(update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.title = "Enlazada"}));
  // A rename onto the row's path would have replaced the link with a regular file and left
  // real.mp3 with its old tags.
  EXPECT_TRUE(fs::is_symlink(lib.dir / "album" / "song.mp3"));
  EXPECT_EQ(probe_tags(real).at("title"), "Enlazada");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask takes off the file type bits that st_mode also holds and keeps the permissions with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // This covers the leftover "old-edit" too: the new edit clears it along with its own work, or
  // the folder would not be empty enough to go.
  EXPECT_FALSE(fs::exists(lib.dir / "store" / ".tag-work"));
  EXPECT_FALSE(fs::exists(lib.dir / "album" / ".tag-work"));
}

// A file system that holds the edit at its first look at the file until the test lets it go.
class HeldOps final : public FileOps {
public:
  // Apart from metadata(), the operations go straight to the real ones, because the edit must
  // truly rewrite the file once it is let go.
  Status write_file(const fs::path& p, std::span<const std::uint8_t> b, bool s) const override {
    return real().write_file(p, b, s);
  }
  Status append_file(const fs::path& p, std::span<const std::uint8_t> b) const override { return real().append_file(p, b); }
  Status rename(const fs::path& f, const fs::path& t) const override { return real().rename(f, t); }
  Status copy_file(const fs::path& f, const fs::path& t) const override { return real().copy_file(f, t); }
  Status remove_file(const fs::path& p) const override { return real().remove_file(p); }
  Status create_directories(const fs::path& p) const override { return real().create_directories(p); }
  Result<std::vector<std::uint8_t>> read_file(const fs::path& p) const override { return real().read_file(p); }
  Result<FileMetadata> metadata(const fs::path& p) const override {
    // Set before the wait, so the test can tell that the edit has got this far. The wait polls
    // every 5 ms; once `released` is true, it stays so and later calls pass without a pause.
    started = true;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return real().metadata(p);
  }
  Status create_new_file(const fs::path& p, std::span<const std::uint8_t> b, std::uint32_t m) const override {
    return real().create_new_file(p, b, m);
  }
  Status sync_directory(const fs::path& p) const override { return real().sync_directory(p); }
  Status write_at(int fd, std::span<const std::uint8_t> b, std::uint64_t offset) const override {
    return real().write_at(fd, b, offset);
  }

  // Mutable because metadata() is const, and atomic because the editor thread sets it while the
  // test thread reads it.
  mutable std::atomic<bool> started{false};
  // Goes the other way: the test thread sets it and the editor thread polls it.
  std::atomic<bool> released{false};

private:
  static const FileOps& real() { return real_file_ops(); }
};

TEST(TagEditing, TheOrganiserLeavesAFileAloneWhileItsTagsAreWritten) {
  LibraryFolder lib;
  const auto root = lib.dir / "music";
  const auto file = make_audio(root / "loose.mp3", kShortTone, {"-metadata", "title=Suelta"});
  lib.add("t1", file, "Suelta", "Artista", "Disco");
  HeldOps held;

  std::optional<Result<Track>> edited;
  // The thread writes `edited` and the test reads it after join(), which puts the two in order
  // without a lock.
  std::thread editor(
      [&] { edited = update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.title = "Editada"}, {.ops = &held}); });
  // The organiser may not start before the edit is under way, or it would find an idle track and
  // move it. Thirty seconds is an upper bound; the wait ends as soon as the flag is seen.
  ASSERT_TRUE(testing::eventually([&] { return held.started.load(); }, std::chrono::seconds(30)));
  {
    // The organiser runs while the tags are written: the track is busy and stays where it is.
    auto db = lib.db->lock();
    // The organiser works on a database that is already locked. That the lock can be had here
    // shows that the held edit does not keep it while it works on the file.
    auto result = organize_library_files(**db, root, "");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->moved, 0u);
  }
  // The block above has given the lock back by now. The edit needs it to store its row, so join()
  // would wait for ever if it were still held.
  held.released = true;
  editor.join();
  ASSERT_TRUE(edited && *edited) << (edited ? edited->error().to_string() : "no answer");
  EXPECT_EQ(probe_tags(file).at("title"), "Editada");

  // The next run moves the edited file; one copy of it exists, at the place its row names.
  {
    auto db = lib.db->lock();
    auto result = organize_library_files(**db, root, "");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->moved, 1u);
  }
  // Read again because the move changed file_path; `file` names the old place.
  const auto row = lib.get("t1");
  EXPECT_EQ(probe_tags(row.file_path).at("title"), "Editada");
  std::vector<fs::path> audio;
  // Walks the whole tree, so a copy left at the old place or in a work folder would make the list
  // longer than one.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) audio.push_back(e.path());
  EXPECT_EQ(audio, std::vector<fs::path>{fs::path(row.file_path)});
}

TEST(TagEditing, AFileThatCannotTakeTheEditKeepsItsTagsAndSoDoesTheRow) {
  struct Case {
    std::string_view name;
    // Sets up the failure just before the edit, either on the file itself or in the operations the
    // edit is given.
    std::function<void(FaultyFileOps&, const fs::path&)> arrange;
    std::string_view why;
  };
  const Case cases[] = {
      {"a read-only file", [](FaultyFileOps&, const fs::path& f) { fs::permissions(f, fs::perms::owner_read); },
       kTagFileReadOnly},
      {"a full disk", [](FaultyFileOps& ops, const fs::path&) { ops.fail(FileOp::WriteAt, ENOSPC, 1); }, kTagDiskFull},
      {"a folder that refuses the work", [](FaultyFileOps& ops, const fs::path&) { ops.fail(FileOp::CreateDirs, EROFS, -1); },
       "la carpeta es de solo lectura"},
  };
  LibraryFolder lib;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a fresh file and row under the same path and id, so the outcome of
    // one failure cannot carry over into the next.
    const auto file = make_audio(lib.dir / "album" / "song.mp3", kShortTone, {"-metadata", "title=Viejo"});
    lib.add("t1", file, "Viejo");
    const auto bytes = read_file(file);
    FaultyFileOps ops;
    c.arrange(ops, file);
    auto r = update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.title = "Nuevo"}, {.ops = &ops});
    // Undoes the read-only case, and does so before ASSERT_FALSE, which may leave the test early.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(r);
    // The message is a fixed first part, a colon and the cause; for the full disk it is
    // kTagFileNotWritten, ": " and kTagDiskFull.
    EXPECT_EQ(r.error().to_string(), std::string(kTagFileNotWritten) + ": " + std::string(c.why));
    EXPECT_EQ(lib.get("t1").title, "Viejo");
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_FALSE(fs::exists(lib.dir / "album" / ".tag-work"));
    fs::remove(file);
  }
}

TEST(TagEditing, AnEditKilledMidWriteEndsWithTheFileAndTheRowAlikeAtTheNextStart) {
  LibraryFolder lib;
  // Large enough that TagLib keeps the file's padding: the title is written in place.
  const auto file = make_audio(lib.dir / "album" / "song.flac", "anoisesrc=d=10:c=pink:r=44100:seed=3",
                               {"-ac", "2", "-metadata", "title=Viejo"});
  lib.add("t1", file, "Viejo");
  const fs::path registry = lib.dir / "tag-rewrites";
  // Must be set before the edit: the killed process leaves its note in this folder, and the
  // recovery below is given the same one.
  set_tag_rewrite_registry(registry);
  // The "fast" style forks and runs the edit at once on this test's folder and database. The
  // "threadsafe" style would start the test program anew and run the test from the top with
  // another temporary folder, so the files checked below would not be the ones interrupted.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto doomed = [&] {
    // Halfway through writing the new bytes over the file, the process is killed.
    const testing::KilledHalfwayOps ops;
    (void)update_track_metadata(*lib.db, "t1", TrackMetadataUpdate{.title = "Nuevo"}, {.ops = &ops});
    // Reached if the kill did not happen; a normal exit then fails the expectation of SIGKILL
    // below.
    std::exit(0);
  };
  // Just the forked child dies. The parent goes on with what the child left on disk, as a new
  // start of the program would.
  EXPECT_EXIT(doomed(), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(lib.get("t1").title, "Viejo"); // the row waits for the file

  const TagRewriteRecovery recovery = recover_interrupted_tag_writes(*lib.db, registry);
  // The setting outlives this test, while the folder it names does not, so it is cleared before
  // the assertions.
  set_tag_rewrite_registry(std::nullopt);
  EXPECT_EQ(recovery.finished, 1u);
  EXPECT_EQ(lib.get("t1").title, "Nuevo");
  // File and row must both have moved on to "Nuevo"; a half-written file beside an updated row, or
  // the reverse, is what the recovery has to prevent.
  EXPECT_EQ(probe_tags(file).at("title"), "Nuevo");
  EXPECT_FALSE(fs::exists(lib.dir / "album" / ".tag-work"));
  // With the entry gone, the next start has nothing left to finish.
  EXPECT_TRUE(fs::is_empty(registry));
}

TEST(TrackSource, TikTokTracks) {
  struct Case {
    std::string_view name;
    std::string album;
    std::optional<std::string> url;
    std::string path;
    bool tiktok;
  };
  // The album must match in exact case, while the link's host matches in any case. A folder called
  // TikTok counts; a file name does not.
  const Case cases[] = {
      {"album", "TikTok", {}, "/m/a.mp3", true},
      {"album in another case", "tiktok", {}, "/m/a.mp3", false},
      {"link", "A", "https://www.TikTok.com/@u/video/1", "/m/a.mp3", true},
      {"short link", "A", "https://vm.tiktok.com/xyz", "/m/a.mp3", true},
      {"folder", "A", {}, "/m/TikTok/a.mp3", true},
      {"name only", "A", {}, "/m/tiktok.mp3", false},
      {"other link", "A", "https://youtube.com/watch?v=1", "/m/a.mp3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    t.album = c.album;
    t.source_url = c.url;
    t.file_path = c.path;
    EXPECT_EQ(is_tiktok_source(t), c.tiktok);
  }
}

TEST(TrackSource, PlatformOfALibraryTrack) {
  struct Case {
    std::string_view name;
    std::string album;
    std::optional<std::string> url;
    std::string path;
    TrackSourcePlatform platform;
  };
  // The order of the checks decides the first case: a TikTok album is looked at before the link.
  // The Windows case needs backslashes to split folders too, although std::filesystem on Linux
  // takes that whole path for a single name.
  const Case cases[] = {
      {"TikTok album wins over a YouTube link", "TikTok", "https://youtu.be/x", "/m/a.mp3", TrackSourcePlatform::TikTok},
      {"watch link", "A", "https://WWW.YouTube.com/watch?v=1", "/m/a.mp3", TrackSourcePlatform::YouTube},
      {"short link", "A", "https://youtu.be/x", "/m/a.mp3", TrackSourcePlatform::YouTube},
      {"no-cookie link", "A", "https://www.youtube-nocookie.com/embed/x", "/m/a.mp3", TrackSourcePlatform::YouTube},
      {"album youtube in capitals", "YouTube", {}, "/m/a.mp3", TrackSourcePlatform::YouTube},
      {"yt folder", "A", {}, "/m/YT/a.mp3", TrackSourcePlatform::YouTube},
      {"windows youtube folder", "A", {}, "C:\\m\\youtube\\a.mp3", TrackSourcePlatform::YouTube},
      {"yt in a name only", "A", {}, "/m/yt.mp3", TrackSourcePlatform::Other},
      {"other link", "A", "https://soundcloud.com/x", "/m/a.mp3", TrackSourcePlatform::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    t.album = c.album;
    t.source_url = c.url;
    t.file_path = c.path;
    EXPECT_EQ(detect_track_platform(t), c.platform);
  }
}

} // namespace
} // namespace vornix
