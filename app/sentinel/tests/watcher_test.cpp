#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <fmt/format.h>

#include <deque>
#include <fstream>
#include <set>
#include <thread>

#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/replaygain.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library/import_commands.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/tag_editing.hpp"
#include "vornix/sentinel/file_ops.hpp"
#include "vornix/sentinel/library_roots.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/sentinel/watcher.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/tag_reader.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using vornix::testing::TempDir;

namespace vornix {
namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "audio";
}

std::string text(const fs::path& p) { return p.string(); }

// A library in a temporary data folder with its music folder, an application around it and a sink
// that keeps every event.
class SentinelLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    state = testing::make_app_state(dir / "data");
    fs::create_directories(music);
    app->manage(state);
    app->events().add_sink(sink);
    set_breadcrumb_writer([this](std::string_view tag, std::string_view message) {
      crumbs.push_back(std::string(tag) + "|" + std::string(message));
    });
    set_sentinel_watch_root(music);
  }
  void TearDown() override {
    set_breadcrumb_writer({});
    set_sentinel_party_hooks({});
  }

  DbGuard guard() { return std::move(*lock_db(state->db)); }

  std::string add_track(const fs::path& file, bool make_file = true, std::string id = {}) {
    if (make_file) touch(file);
    Track t;
    t.id = id.empty() ? "t-" + file.filename().string() : std::move(id);
    t.title = file.stem().string();
    t.file_path = text(file);
    t.created_at = "2026-01-01T00:00:00+00:00";
    auto g = guard();
    EXPECT_TRUE(upsert_track(*g, t));
    // What every import keeps of the file.
    if (make_file) {
      EXPECT_TRUE(stamp_track_file(*g, t.file_path));
    }
    return t.id;
  }
  std::optional<Track> track(std::string_view id) {
    auto g = guard();
    auto t = get_track_by_id(*g, id);
    return t ? *t : std::nullopt;
  }
  void save_playback(std::optional<std::string> current, std::vector<std::string> queue) {
    auto g = guard();
    ASSERT_TRUE(save_playback_state_row(*g, {.track_id = std::move(current), .queue = std::move(queue), .is_playing = true}));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.push_back(e.name);
    return out;
  }

  TempDir dir;
  fs::path music = dir / "music";
  std::shared_ptr<AppState> state;
  std::shared_ptr<Application> app = std::make_shared<Application>();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::vector<std::string> crumbs;
};

// ---- file operations ----------------------------------------------------------------------------------

TEST(SentinelFileOps, LibraryAudioExtensions) {
  struct Case {
    const char* path;
    bool want;
  };
  // What the folder import takes in, in any letter case, the watcher takes in too.
  const Case cases[] = {{"/m/a.mp3", true},  {"/m/a.flac", true},  {"/m/a.alac", true}, {"/m/a.FLAC", true}, {"/m/a.Mp3", true},
                        {"/m/a.MP3", true},  {"/m/.mp3", false},   {"/m/a.", false},    {"/m/a", false},     {"/m/..", false},
                        {"/m/a.txt", false}, {"/m/a.b.ogg", true}, {"/m/", false},      {"/m/a.TXT", false}, {"/m/.FLAC", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_library_audio_extension(c.path), c.want);
    EXPECT_EQ(has_library_audio_extension(c.path), is_audio_file_path(c.path));
  }
}

// Which file under a shared name is the vanished track's, by what each is.
TEST(SentinelFileOps, TheSameFileIsToldBySizeAndDurationThenBySound) {
  using V = SameFileVerdict;
  struct Case {
    std::string_view name;
    FileIdentity stored, found;
    bool print;
    V want;
  };
  const Case cases[] = {
      {"same size and duration", {100, 200}, {100, 200.4}, false, V::Same},
      {"same size, a duration unknown", {100, 0}, {100, 200}, false, V::Same},
      {"same size, another duration", {100, 200}, {100, 230}, false, V::Different},
      {"same size, another duration, a print", {100, 200}, {100, 230}, true, V::AskTheSound},
      {"another size (retagged), a print", {100, 200}, {180, 200}, true, V::AskTheSound},
      {"another size, no print", {100, 200}, {180, 200}, false, V::Different},
      {"no size kept, the duration agrees", {std::nullopt, 200}, {180, 200.5}, false, V::Same},
      {"no size kept, the duration agrees, a print", {std::nullopt, 200}, {180, 200.5}, true, V::AskTheSound},
      {"no size kept, another duration", {std::nullopt, 200}, {180, 150}, false, V::Different},
      {"no size kept, no duration", {std::nullopt, 0}, {180, 200}, false, V::Different},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_same_file(c.stored, c.found, c.print), c.want);
  }
}

TEST(SentinelFileOps, PathKeyLowersAsciiAndUnifiesSlashes) {
  EXPECT_EQ(sentinel_path_key("/Music/ÁRBOL/Song.MP3"), "\\music\\Árbol\\song.mp3");
}

TEST_F(SentinelLibrary, MissingFileIsFoundExactlyOrByKeyWhenItsOwnFileIsGone) {
  const auto exact = add_track(music / "A" / "song.mp3", false);
  auto e = mark_track_missing(*guard(), music / "A" / "song.mp3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "missing");
  EXPECT_EQ(e->track_id, exact);
  EXPECT_TRUE(track(exact)->file_missing.value_or(false));
  EXPECT_EQ(crumbs, std::vector<std::string>{"sentinel_missing|track=" + exact + " path=" + text(music / "A" / "song.mp3")});

  // Another case of the name: the key finds a track whose file is gone, and the event names the given path.
  const auto gone = add_track(music / "b" / "other.mp3", false);
  e = mark_track_missing(*guard(), music / "B" / "Other.MP3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->track_id, gone);
  EXPECT_EQ(e->path, text(music / "B" / "Other.MP3"));

  // Names are case-sensitive: a track whose own file is still there is another file.
  const auto present = add_track(music / "c" / "here.mp3");
  EXPECT_FALSE(mark_track_missing(*guard(), music / "C" / "here.mp3"));
  EXPECT_FALSE(track(present)->file_missing.value_or(false));
  EXPECT_FALSE(mark_track_missing(*guard(), music / "nothing.mp3"));
}

// A change the library refuses to store is no event: nothing tells the page of a move or a loss the row lacks.
TEST_F(SentinelLibrary, ARowThatRefusesTheChangeGivesNoEvent) {
  const auto moved = add_track(music / "old.mp3", false);
  const auto lost = add_track(music / "lost.mp3", false);
  touch(music / "new" / "old.mp3");
  ASSERT_TRUE(guard()->writer.execute_batch(
      "CREATE TRIGGER refuse_path BEFORE UPDATE ON tracks BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  EXPECT_FALSE(remap_moved_track(*guard(), music / "old.mp3", music / "new" / "old.mp3"));
  EXPECT_EQ(track(moved)->file_path, text(music / "old.mp3"));
  EXPECT_FALSE(mark_track_missing(*guard(), music / "lost.mp3"));
  EXPECT_FALSE(track(lost)->file_missing.value_or(false));
}

TEST_F(SentinelLibrary, SwapNamesAndIngestJobsAreNeverMarkedMissing) {
  const auto swap = add_track(music / "x.VORNIX-New.mp3", false);
  EXPECT_FALSE(mark_track_missing(*guard(), music / "x.VORNIX-New.mp3"));
  const auto bak = add_track(music / "y.vornix-bak.mp3", false);
  EXPECT_FALSE(mark_track_missing(*guard(), music / "y.vornix-bak.mp3"));
  const auto busy = add_track(music / "z.mp3", false);
  ASSERT_TRUE(insert_ingest_job(*guard(), {.id = "j1", .url = "https://example.invalid/z", .track_id = busy}));
  EXPECT_FALSE(mark_track_missing(*guard(), music / "z.mp3"));
  for (const auto& id : {swap, bak, busy}) EXPECT_FALSE(track(id)->file_missing.value_or(false)) << id;
}

TEST_F(SentinelLibrary, RemapFollowsAudioMovesOnly) {
  const auto id = add_track(music / "old.mp3", false);
  {
    auto g = guard();
    ASSERT_TRUE(set_track_cover_path(*g, id, "/covers/kept.jpg"));
    ASSERT_TRUE(set_track_file_missing(*g, id, true));
  }
  touch(music / "new" / "old.mp3");
  auto e = remap_moved_track(*guard(), music / "old.mp3", music / "new" / "old.mp3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "renamed");
  const auto t = track(id);
  EXPECT_EQ(t->file_path, text(music / "new" / "old.mp3"));
  EXPECT_EQ(t->cover_path, "/covers/kept.jpg"); // no cover beside the new file
  EXPECT_FALSE(t->file_missing.value_or(false));
  EXPECT_EQ(read_sentinel_status().shield_level, "yellow");

  // A cover beside the new place is taken.
  touch(music / "c" / "cover.jpg");
  touch(music / "c" / "old.mp3");
  ASSERT_TRUE(remap_moved_track(*guard(), music / "new" / "old.mp3", music / "c" / "old.mp3"));
  EXPECT_EQ(track(id)->cover_path, text(music / "c" / "cover.jpg"));

  // A move to an upper-case name is a move of audio, as the folder import would read it.
  {
    const auto upper = add_track(music / "m" / "src-upper.mp3", false);
    touch(music / "m" / "UPPER.MP3");
    e = remap_moved_track(*guard(), music / "m" / "src-upper.mp3", music / "m" / "UPPER.MP3");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "renamed");
    EXPECT_EQ(track(upper)->file_path, text(music / "m" / "UPPER.MP3"));
  }
  for (const char* target : {"notes.txt", "noext"}) {
    SCOPED_TRACE(target);
    const auto moved = add_track(music / "m" / (std::string("src-") + target + ".mp3"), false);
    e = remap_moved_track(*guard(), music / "m" / (std::string("src-") + target + ".mp3"), music / "m" / target);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "missing");
    EXPECT_EQ(e->track_id, moved);
  }

  // From a path no track holds: the new file is offered to the import.
  touch(music / "Band" / "fresh.ogg");
  e = remap_moved_track(*guard(), music / "unknown.ogg", music / "Band" / "fresh.ogg");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "added");
}

TEST_F(SentinelLibrary, ImportTakesArtistAndAlbumFromTheFolders) {
  struct Case {
    fs::path rel;
    bool with_root;
    std::string artist, album, title, format;
  };
  const Case cases[] = {
      {"A/B/C/x.ogg", true, "A", "B", "x", "ogg"},
      {"Artist/y.mp3", true, "Artist", "Singles", "y", "mp3"},
      {"z.flac", true, "Desconocido", "Singles", "z", "flac"},
      {"P/Q/w.m4a", false, "Desconocido", "Singles", "w", "m4a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel.string());
    touch(music / c.rel);
    auto e = import_watched_file(*guard(), music / c.rel, c.with_root ? std::optional(music) : std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "added");
    const auto t = track(*e->track_id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->artist.str(), c.artist);
    EXPECT_EQ(t->album.str(), c.album);
    EXPECT_EQ(t->title, c.title);
    EXPECT_EQ(t->format, c.format);
    EXPECT_EQ(t->id.size(), 36u);
    // Already in the library: nothing written, no event.
    EXPECT_FALSE(import_watched_file(*guard(), music / c.rel, music));
  }
}

TEST_F(SentinelLibrary, ImportRefusesWhatIsNotANewAudioFile) {
  touch(music / ".mp3");
  touch(music / "notes.txt");
  fs::create_directories(music / "folder.mp3");
  touch(dir / "elsewhere.mp3");
  fs::create_symlink(dir / "elsewhere.mp3", music / "link.mp3");
  for (const char* name : {".mp3", "notes.txt", "folder.mp3", "link.mp3", "absent.mp3"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(import_watched_file(*guard(), music / name, music));
  }
  EXPECT_EQ(*count_tracks(*guard()), 0u);
}

// ---- batches ------------------------------------------------------------------------------------------

FileChange change(ChangeKind kind, fs::path p, std::uint64_t cookie = 0) {
  return {.kind = kind, .paths = {std::move(p)}, .move_cookie = cookie};
}

// A file the folder import takes in is one the watcher takes in: the extension in capitals too.
TEST_F(SentinelLibrary, UpperCaseExtensionsAreImportedAsTheFolderImportDoes) {
  for (const char* name : {"UPPER.FLAC", "Shout.MP3", "mixed.Ogg"}) {
    SCOPED_TRACE(name);
    touch(music / name);
    process_sentinel_batch(*app, {change(ChangeKind::create, music / name)});
    auto held = get_track_by_file_path(*guard(), text(music / name));
    ASSERT_TRUE(held && *held);
  }
  EXPECT_EQ(*count_tracks(*guard()), 3u);
}

TEST_F(SentinelLibrary, BatchFollowsMovesImportsNewFilesAndMarksTheRest) {
  const auto moved = add_track(music / "a" / "song.mp3");
  const auto renamed = add_track(music / "a" / "first.mp3");
  const auto gone = add_track(music / "a" / "gone.mp3");
  fs::create_directories(music / "b");
  fs::rename(music / "a" / "song.mp3", music / "b" / "song.mp3");
  fs::rename(music / "a" / "first.mp3", music / "a" / "second.mp3");
  fs::remove(music / "a" / "gone.mp3");
  touch(music / "Band" / "Album" / "new.opus");
  const auto invalidations = library_cache_invalidations();
  process_sentinel_batch(
      *app, {change(ChangeKind::remove, music / "a" / "song.mp3"), change(ChangeKind::create, music / "b" / "song.mp3"),
             change(ChangeKind::remove, music / "a" / "first.mp3", 7), change(ChangeKind::create, music / "a" / "second.mp3", 7),
             change(ChangeKind::remove, music / "a" / "gone.mp3"), change(ChangeKind::remove, music / "a" / "gone.mp3"),
             change(ChangeKind::create, music / "Band" / "Album" / "new.opus"),
             change(ChangeKind::modify, music / "Band" / "Album" / "new.opus"), change(ChangeKind::remove, music / "a")});
  EXPECT_GT(library_cache_invalidations(), invalidations);
  EXPECT_EQ(track(moved)->file_path, text(music / "b" / "song.mp3"));
  EXPECT_EQ(track(renamed)->file_path, text(music / "a" / "second.mp3"));
  EXPECT_TRUE(track(gone)->file_missing.value_or(false));
  const auto syncs = sink->payloads(kSentinelSyncEvent);
  ASSERT_EQ(syncs.size(), 4u);
  EXPECT_EQ(syncs[0], R"({"kind":"renamed","path":")" + text(music / "b" / "song.mp3") + R"(","trackId":")" + moved + "\"}");
  EXPECT_EQ(syncs[1], R"({"kind":"renamed","path":")" + text(music / "a" / "second.mp3") + R"(","trackId":")" + renamed + "\"}");
  EXPECT_EQ(syncs[2], R"({"kind":"missing","path":")" + text(music / "a" / "gone.mp3") + R"(","trackId":")" + gone + "\"}");
  EXPECT_NE(syncs[3].find(R"("kind":"added")"), std::string::npos);
  auto added = get_track_by_file_path(*guard(), text(music / "Band" / "Album" / "new.opus"));
  ASSERT_TRUE(added && *added);
  EXPECT_EQ((*added)->artist.str(), "Band");
  EXPECT_EQ((*added)->album.str(), "Album");
}

// What the watcher takes in is read first: a file with sound comes with its tags and duration, one in
// which no sound is found is listed among the damaged files (never a silent track) until it has sound,
// and what a rewrite works on beside a track is never a track.
TEST_F(SentinelLibrary, NewFilesAreReadAndOnlySoundBecomesATrack) {
  const fs::path album = music / "Band" / "Album";
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=2";
  testing::make_audio(album / "real.flac", tone, {"-metadata", "title=Real"});
  fs::create_directories(album);
  std::ofstream(album / "half.m4a", std::ios::binary) << "not yet sound";
  const fs::path replaygain = album / ".real.rg-0f8d2c1e-5a4b-4c3d-9e8f-7a6b5c4d3e2f.flac";
  const fs::path tagged = album / ".tag-work" / "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9" / "tagged.flac";
  fs::create_directories(tagged.parent_path());
  fs::copy_file(album / "real.flac", replaygain);
  fs::copy_file(album / "real.flac", tagged);
  process_sentinel_batch(*app, {change(ChangeKind::create, album / "real.flac"), change(ChangeKind::create, album / "half.m4a"),
                                change(ChangeKind::create, replaygain), change(ChangeKind::create, tagged)});

  auto real = get_track_by_file_path(*guard(), text(album / "real.flac"));
  ASSERT_TRUE(real && *real);
  // What the file's tags say, as the folder import reads it; the folders give what they do not.
  EXPECT_EQ((*real)->title, "Real");
  EXPECT_EQ((*real)->artist.str(), "Band");
  EXPECT_NEAR((*real)->duration_secs, 2.0, 0.1);
  EXPECT_FALSE((*real)->audio_corrupt.value_or(false));
  auto half = get_track_by_file_path(*guard(), text(album / "half.m4a"));
  ASSERT_TRUE(half && *half);
  EXPECT_TRUE((*half)->audio_corrupt.value_or(false));
  const auto damaged = list_corrupt_tracks(*guard(), 10, nullptr);
  ASSERT_TRUE(damaged);
  ASSERT_EQ(damaged->size(), 1u);
  EXPECT_EQ((*damaged)[0].file_path, text(album / "half.m4a"));
  EXPECT_EQ(*count_tracks(*guard()), 2u);

  // The copy finishes: the file written again has sound now.
  testing::make_audio(album / "done.m4a", tone, {"-c:a", "aac"});
  fs::rename(album / "done.m4a", album / "half.m4a");
  process_sentinel_batch(*app, {change(ChangeKind::modify, album / "half.m4a")});
  half = get_track_by_file_path(*guard(), text(album / "half.m4a"));
  ASSERT_TRUE(half && *half);
  EXPECT_FALSE((*half)->audio_corrupt.value_or(false));
  EXPECT_NEAR((*half)->duration_secs, 2.0, 0.1);
  EXPECT_EQ(*count_tracks(*guard()), 2u);
}

// A copy of thousands of files is one batch, and the page hears of it in a bounded number of messages: every new
// file is a track, and the page is told once that files were added, under the folder they share.
TEST_F(SentinelLibrary, ABurstOfNewFilesReachesThePageAsABoundedNumberOfMessages) {
  const fs::path source = testing::make_audio(dir / "source.mp3", "sine=frequency=440:sample_rate=44100:duration=1");
  constexpr std::size_t kFiles = 2000;
  std::vector<FileChange> batch;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const fs::path file = music / "Copia" / ("Disco " + std::to_string(i % 4)) / ("t" + std::to_string(i) + ".mp3");
    fs::create_directories(file.parent_path());
    fs::copy_file(source, file);
    batch.push_back(change(ChangeKind::create, file));
    batch.push_back(change(ChangeKind::modify, file));
  }
  process_sentinel_batch(*app, batch);
  EXPECT_EQ(*count_tracks(*guard()), kFiles);
  EXPECT_EQ(sink->payloads(kSentinelSyncEvent),
            std::vector<std::string>{R"({"kind":"added","path":")" + text(music / "Copia") + R"(","trackId":null})"});
  EXPECT_EQ(sink->events().size(), 1u);
}

// Up to the bound every change goes one by one; past it each kind of file change is told once, where it first came,
// and a duplicate found always goes on its own.
TEST(SentinelSyncEvents, PastTheBoundEachKindOfFileChangeIsToldOnce) {
  const auto event = [](std::string kind, std::string path, std::optional<std::string> id) {
    return SentinelSyncEvent{.kind = std::move(kind), .path = std::move(path), .track_id = std::move(id)};
  };
  const auto payload = [](const SentinelSyncEvent& e) { return json::to_text(e); };
  struct Case {
    std::string_view name;
    std::vector<SentinelSyncEvent> given;
    std::vector<SentinelSyncEvent> told;
  };
  std::vector<Case> cases;
  {
    Case few{.name = "at the bound"};
    for (std::size_t i = 0; i < kSyncEventsOneByOne; ++i)
      few.given.push_back(event("added", "/m/A/" + std::to_string(i) + ".mp3", "t" + std::to_string(i)));
    few.given.push_back(event("duplicate_detected", "/m/A/0.mp3", "t0"));
    few.told = few.given;
    cases.push_back(std::move(few));
  }
  {
    Case many{.name = "past the bound"};
    many.given.push_back(event("renamed", "/m/Otro/x.mp3", "r"));
    for (std::size_t i = 0; i <= kSyncEventsOneByOne; ++i) {
      many.given.push_back(event("added", "/m/A/B" + std::to_string(i % 2) + "/" + std::to_string(i) + ".mp3", "t"));
      if (i == 3) many.given.push_back(event("duplicate_detected", "/m/A/B1/3.mp3", "t3"));
      if (i == 5) many.given.push_back(event("missing", "/m/Viejo/v.mp3", "v"));
    }
    many.told = {event("renamed", "/m/Otro", std::nullopt), event("added", "/m/A", std::nullopt),
                 event("duplicate_detected", "/m/A/B1/3.mp3", "t3"), event("missing", "/m/Viejo", std::nullopt)};
    cases.push_back(std::move(many));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEventSink sink;
    emit_sentinel_sync_events(sink, c.given);
    std::vector<std::string> want;
    for (const auto& e : c.told) want.push_back(payload(e));
    EXPECT_EQ(sink.payloads(kSentinelSyncEvent), want);
  }
}

// What the watcher takes in holds to the same rules: an empty file has no sound (listed damaged, never a silent
// track), a link to a file of the folder is not a second track, and a line break in a name is no part of it.
TEST_F(SentinelLibrary, AnEmptyFileIsDamagedALinkIsNoTrackAndNamesHaveNoLineBreaks) {
  const fs::path album = music / "Band\nUno" / "Album";
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=1";
  testing::make_audio(album / "good.mp3", tone, {"-metadata", "title=Good"});
  testing::make_audio(album / "Dos\nlíneas.mp3", tone);
  fs::create_symlink("good.mp3", album / "linkin.mp3");
  std::ofstream(album / "vacía.flac", std::ios::binary).flush();
  process_sentinel_batch(*app, {change(ChangeKind::create, album / "good.mp3"), change(ChangeKind::create, album / "linkin.mp3"),
                                change(ChangeKind::create, album / "Dos\nlíneas.mp3"),
                                change(ChangeKind::create, album / "vacía.flac")});
  EXPECT_EQ(*count_tracks(*guard()), 3u);
  auto link = get_track_by_file_path(*guard(), text(album / "linkin.mp3"));
  ASSERT_TRUE(link);
  EXPECT_FALSE(*link);
  auto named = get_track_by_file_path(*guard(), text(album / "Dos\nlíneas.mp3"));
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->title, "Dos líneas");
  EXPECT_EQ((*named)->artist.str(), "Band Uno");
  auto empty = get_track_by_file_path(*guard(), text(album / "vacía.flac"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->audio_corrupt.value_or(false));
  EXPECT_EQ((*empty)->duration_secs, 0.0);

  // The same files seen through a linked folder are the tracks the library holds.
  fs::create_directory_symlink(album, music / "Alias");
  process_sentinel_batch(*app, {change(ChangeKind::create, music / "Alias" / "good.mp3"),
                                change(ChangeKind::create, music / "Alias" / "Dos\nlíneas.mp3")});
  EXPECT_EQ(*count_tracks(*guard()), 3u);
}

TEST_F(SentinelLibrary, FileReplacedInPlaceIsRemappedOntoItsOwnPath) {
  const auto id = add_track(music / "same.mp3");
  {
    auto g = guard();
    ASSERT_TRUE(set_track_file_missing(*g, id, true));
  }
  process_sentinel_batch(*app, {change(ChangeKind::remove, music / "same.mp3"), change(ChangeKind::create, music / "same.mp3")});
  EXPECT_FALSE(track(id)->file_missing.value_or(true));
  ASSERT_EQ(sink->payloads(kSentinelSyncEvent).size(), 1u);
  EXPECT_NE(sink->payloads(kSentinelSyncEvent)[0].find("renamed"), std::string::npos);
}

// A delete and a create of the same file name are a move only when the new file is the old one: new
// songs copied in under the names of an album just deleted are new tracks, and the old album's rows
// (their history with them) are missing, never pointed at the new songs.
TEST_F(SentinelLibrary, NewSongsUnderOldNamesAreNotTheOldSongsMoved) {
  struct Case {
    const char* name;
    std::string new_bytes; // what the file under the new folder holds
    bool moved;
  };
  const Case cases[] = {
      {"track01.mp3", "audio", true},                // the same bytes: copied across, then deleted
      {"track02.mp3", "other audio, longer", false}, // another song of the new rip
      {"track03.mp3", "a", false},                   // a short file where a song was
  };
  std::vector<FileChange> batch;
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    ids[c.name] = add_track(music / "Rock" / "Viejo" / c.name);
    {
      auto g = guard();
      ASSERT_TRUE(insert_play_history(*g, ids[c.name]));
    }
  }
  fs::remove_all(music / "Rock" / "Viejo");
  for (const auto& c : cases) {
    fs::create_directories(music / "Pop" / "Nuevo");
    std::ofstream(music / "Pop" / "Nuevo" / c.name, std::ios::binary) << c.new_bytes;
    batch.push_back(change(ChangeKind::remove, music / "Rock" / "Viejo" / c.name));
  }
  for (const auto& c : cases) batch.push_back(change(ChangeKind::create, music / "Pop" / "Nuevo" / c.name));
  process_sentinel_batch(*app, batch);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old_row = track(ids[c.name]);
    ASSERT_TRUE(old_row);
    auto at_new = get_track_by_file_path(*guard(), text(music / "Pop" / "Nuevo" / c.name));
    ASSERT_TRUE(at_new && *at_new);
    if (c.moved) {
      EXPECT_EQ((*at_new)->id, ids[c.name]);
      EXPECT_FALSE(old_row->file_missing.value_or(false));
    } else {
      EXPECT_NE((*at_new)->id, ids[c.name]);
      EXPECT_EQ(old_row->file_path, text(music / "Rock" / "Viejo" / c.name));
      EXPECT_TRUE(old_row->file_missing.value_or(false));
      EXPECT_EQ(*guard()->writer.query_int64("SELECT COUNT(*) FROM play_history WHERE track_id = ?1", (*at_new)->id), 0);
    }
  }
  EXPECT_EQ(*count_tracks(*guard()), 5u); // three old rows, two new ones
}

TEST_F(SentinelLibrary, CaseOnlyDifferenceIsNoPartnerButTheKeyMarksIt) {
  const auto id = add_track(music / "x" / "Song.mp3", false);
  touch(music / "y" / "Song.mp3");
  process_sentinel_batch(*app, {change(ChangeKind::remove, music / "X" / "song.mp3"),
                                change(ChangeKind::create, music / "y" / "Song.mp3")});
  EXPECT_TRUE(track(id)->file_missing.value_or(false));
  const auto syncs = sink->payloads(kSentinelSyncEvent);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_NE(syncs[0].find("\"missing\""), std::string::npos);
  EXPECT_NE(syncs[1].find("\"added\""), std::string::npos);
}

// The batch's vanished tracks are handled together before their sync events, each judged by the saved
// state as it was before the prune: the playing one moves the player on wherever it comes in the batch.
TEST_F(SentinelLibrary, PlayingTrackDeletedIsHandledBeforeItsMissingEventAndTheQueueIsPruned) {
  struct Case {
    const char* name;
    bool playing_first;
  };
  for (const Case c : {Case{"playing first", true}, Case{"playing second", false}}) {
    SCOPED_TRACE(c.name);
    sink->clear();
    const fs::path folder = music / c.name;
    const auto playing = add_track(folder / (std::string(c.name) + "-p.mp3"));
    const auto queued = add_track(folder / (std::string(c.name) + "-q.mp3"));
    const auto kept = add_track(folder / (std::string(c.name) + "-k.mp3"));
    save_playback(playing, {playing, queued, kept, queued});
    fs::remove(folder / (std::string(c.name) + "-p.mp3"));
    fs::remove(folder / (std::string(c.name) + "-q.mp3"));
    std::vector<FileChange> batch{change(ChangeKind::remove, folder / (std::string(c.name) + "-p.mp3")),
                                  change(ChangeKind::remove, folder / (std::string(c.name) + "-q.mp3"))};
    if (!c.playing_first) std::swap(batch[0], batch[1]);
    process_sentinel_batch(*app, batch);

    const std::vector<std::string> handled = c.playing_first
                                                 ? std::vector<std::string>{"party-command", "vornix-sentinel-track-deleted",
                                                                            "vornix-sentinel-track-deleted"}
                                                 : std::vector<std::string>{"vornix-sentinel-track-deleted", "party-command",
                                                                            "vornix-sentinel-track-deleted"};
    auto expected = handled;
    // «Salud» hears of the two files now missing last.
    for (const char* name :
         {"vornix-playback-queue-invalidated", "vornix-sentinel-sync", "vornix-sentinel-sync", "vornix-sentinel-health"})
      expected.emplace_back(name);
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(sink->payloads("party-command").at(0),
              R"({"action":"next","value":null,"track_id":null,"requester_name":null,"password":null})");
    const auto deleted = sink->payloads(kSentinelTrackDeletedEvent);
    ASSERT_EQ(deleted.size(), 2u);
    const auto& of_playing = deleted[c.playing_first ? 0 : 1];
    const auto& of_queued = deleted[c.playing_first ? 1 : 0];
    EXPECT_NE(of_playing.find(R"("wasPlaying":true,"inQueue":true)"), std::string::npos) << of_playing;
    EXPECT_NE(of_queued.find(R"("wasPlaying":false,"inQueue":true)"), std::string::npos) << of_queued;
    EXPECT_EQ(sink->payloads(kPlaybackQueueInvalidatedEvent),
              std::vector<std::string>{R"({"pruned":3,"trackId":")" + playing + "\"}"});
    auto saved = read_playback_state_row(*guard());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->queue, std::vector<std::string>{kept});
    EXPECT_FALSE(saved->track_id);
    EXPECT_FALSE(saved->is_playing);
  }
}

TEST_F(SentinelLibrary, BatchPruneCountIsSentAfterTheSyncEvents) {
  const auto a = add_track(music / "a.mp3");
  const auto b = add_track(music / "b.mp3");
  save_playback(std::nullopt, {a, b, a});
  {
    auto g = guard();
    ASSERT_TRUE(delete_track(*g, b));
  }
  process_sentinel_batch(*app, {change(ChangeKind::create, music / "fresh.mp3")}); // nothing to do with a or b
  EXPECT_EQ(sink->payloads(kPlaybackQueueInvalidatedEvent), std::vector<std::string>{R"({"pruned":1})"});
}

// ---- deletion -------------------------------------------------------------------------------------------

TEST_F(SentinelLibrary, DeletionEventsFollowWhatTheSavedStateHeld) {
  struct Case {
    const char* name;
    bool current;
    int in_queue;
    bool host;
    std::vector<std::string> events;
    std::string deleted, invalidated;
    bool logged;
  };
  const Case cases[] = {
      {"neither current nor queued",
       false,
       0,
       false,
       {"vornix-sentinel-track-deleted"},
       R"("wasPlaying":false,"inQueue":false})",
       "",
       false},
      {"current",
       true,
       0,
       false,
       {"party-command", "vornix-sentinel-track-deleted", "vornix-playback-queue-invalidated"},
       R"("wasPlaying":true,"inQueue":false})",
       R"({"pruned":0,"trackId":"t-gone.mp3"})",
       true},
      {"queued twice",
       false,
       2,
       false,
       {"vornix-sentinel-track-deleted", "vornix-playback-queue-invalidated"},
       R"("wasPlaying":false,"inQueue":true})",
       R"({"pruned":2,"trackId":"t-gone.mp3"})",
       true},
      {"party host",
       false,
       0,
       true,
       {"vornix-sentinel-track-deleted", "vornix-party-track-unavailable"},
       R"("wasPlaying":false,"inQueue":false})",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    crumbs.clear();
    const auto id = add_track(music / "gone.mp3", false);
    const auto other = add_track(music / "other.mp3");
    std::vector<std::string> queue{other};
    for (int i = 0; i < c.in_queue; ++i) queue.push_back(id);
    save_playback(c.current ? std::optional(id) : std::optional(other), queue);
    {
      auto g = guard();
      ASSERT_TRUE(set_track_file_missing(*g, id, true));
    }
    std::vector<std::string> dropped;
    set_sentinel_party_hooks({.drop_track = [&](AppState&, std::string_view t) { dropped.emplace_back(t); },
                              .host_mode = [&](AppState&) { return c.host; }});
    handle_track_deleted(*app, id, text(music / "gone.mp3"));
    EXPECT_EQ(names(), c.events);
    EXPECT_EQ(dropped, std::vector<std::string>{id});
    EXPECT_EQ(sink->payloads(kSentinelTrackDeletedEvent).at(0),
              R"({"trackId":"t-gone.mp3","path":")" + text(music / "gone.mp3") + "\"," + c.deleted);
    if (!c.invalidated.empty()) {
      EXPECT_EQ(sink->payloads(kPlaybackQueueInvalidatedEvent).at(0), c.invalidated);
    }
    if (c.host) {
      EXPECT_EQ(
          sink->payloads(kPartyTrackUnavailableEvent).at(0),
          R"({"trackId":"t-gone.mp3","wasPlaying":false,"messageEs":"Pista no disponible en el host — omitiendo.","messageEn":"Track unavailable on host — skipping."})");
    }
    EXPECT_EQ(crumbs.size(), c.logged ? 1u : 0u);
  }
}

// A whole folder deleted under the watcher reaches the page in a bounded number of messages: one change of kind
// "missing", one message naming every vanished track as the one-track event does, the player moved on once, the
// queue pruned, and the party's listeners told once.
TEST_F(SentinelLibrary, AFolderOfTracksDeletedReachesThePageAsABoundedNumberOfMessages) {
  constexpr std::size_t kTracks = 200;
  std::vector<std::string> ids;
  std::vector<FileChange> batch;
  for (std::size_t i = 0; i < kTracks; ++i) {
    const fs::path file = music / "Viejo" / ("t" + std::to_string(i) + ".mp3");
    ids.push_back(add_track(file));
    fs::remove(file);
    batch.push_back(change(ChangeKind::remove, file));
  }
  const auto kept = add_track(music / "kept.mp3");
  save_playback(ids[7], {kept, ids[7], ids[9]});
  set_sentinel_party_hooks({.drop_track = [](AppState&, std::string_view) {}, .host_mode = [](AppState&) { return true; }});
  process_sentinel_batch(*app, batch);

  for (const auto& id : ids) EXPECT_TRUE(track(id)->file_missing.value_or(false));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"party-command", "vornix-sentinel-tracks-deleted", "vornix-playback-queue-invalidated",
                                      "vornix-party-track-unavailable", "vornix-sentinel-sync", "vornix-sentinel-health"}));
  EXPECT_EQ(sink->payloads(kSentinelSyncEvent),
            std::vector<std::string>{R"({"kind":"missing","path":")" + text(music / "Viejo") + R"(","trackId":null})"});
  const auto told = json::parse(sink->payloads(kSentinelTracksDeletedEvent).at(0));
  ASSERT_TRUE(told);
  const auto* tracks = told->find("tracks");
  ASSERT_TRUE(tracks && tracks->is_array());
  ASSERT_EQ(tracks->items.size(), kTracks);
  std::set<std::string> named;
  for (const auto& t : tracks->items) named.insert(t.find("trackId")->text);
  EXPECT_EQ(named, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(json::to_text(tracks->items[7]), R"({"trackId":")" + ids[7] + R"(","path":")" + text(music / "Viejo" / "t7.mp3") +
                                                 R"(","wasPlaying":true,"inQueue":true})");
  EXPECT_NE(sink->payloads(kPartyTrackUnavailableEvent).at(0).find(R"("trackId":")" + ids[7] + R"(")"), std::string::npos);
}

// A vanished folder hands its tracks over together: each is judged by the saved state as it was before
// any of them was pruned, so the playing track still moves the player on when it comes late in the list.
TEST_F(SentinelLibrary, DeletedTracksHandedOverTogetherAreJudgedByTheStateBeforeThePrune) {
  const auto first = add_track(music / "first.mp3", false);
  const auto playing = add_track(music / "playing.mp3", false);
  const auto kept = add_track(music / "kept.mp3");
  save_playback(playing, {first, kept, playing, first});
  {
    auto g = guard();
    ASSERT_TRUE(set_track_file_missing(*g, first, true));
    ASSERT_TRUE(set_track_file_missing(*g, playing, true));
  }
  std::vector<std::string> dropped;
  set_sentinel_party_hooks({.drop_track = [&](AppState&, std::string_view t) { dropped.emplace_back(t); },
                            .host_mode = [](AppState&) { return false; }});
  const std::vector<DeletedTrack> gone{{first, text(music / "first.mp3")}, {playing, text(music / "playing.mp3")}};
  handle_tracks_deleted(*app, gone);
  set_sentinel_party_hooks({});

  EXPECT_EQ(names(), (std::vector<std::string>{"vornix-sentinel-track-deleted", "party-command", "vornix-sentinel-track-deleted",
                                               "vornix-playback-queue-invalidated"}));
  const auto deleted = sink->payloads(kSentinelTrackDeletedEvent);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_NE(deleted[0].find(R"("wasPlaying":false,"inQueue":true)"), std::string::npos) << deleted[0];
  EXPECT_NE(deleted[1].find(R"("wasPlaying":true,"inQueue":true)"), std::string::npos) << deleted[1];
  EXPECT_EQ(sink->payloads(kPlaybackQueueInvalidatedEvent),
            std::vector<std::string>{R"({"pruned":3,"trackId":")" + playing + "\"}"});
  EXPECT_EQ(dropped, (std::vector<std::string>{first, playing}));
  auto saved = read_playback_state_row(*guard());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->queue, std::vector<std::string>{kept});
  EXPECT_FALSE(saved->track_id);
}

TEST_F(SentinelLibrary, DeletionComparesIdsExactly) {
  const auto id = add_track(music / "gone.mp3", false, "AbC");
  add_track(music / "upper.mp3", true, "ABC");
  save_playback(std::string("ABC"), {"ABC"});
  handle_track_deleted(*app, id, text(music / "gone.mp3"));
  EXPECT_EQ(sink->payloads(kSentinelTrackDeletedEvent).at(0).find("\"wasPlaying\":true"), std::string::npos);
  EXPECT_EQ(read_playback_state_row(*guard())->track_id, "ABC");
}

// ---- the loop -------------------------------------------------------------------------------------------

// Hands out scripted changes; every wait moves the manual clock by the time it would have waited.
class ScriptedNotifier final : public FileNotifier {
public:
  explicit ScriptedNotifier(const ManualClock& clock) : clock_(clock) {}
  Status watch(const fs::path& root) override {
    log.push_back("watch " + root.string());
    return {};
  }
  void unwatch(const fs::path& root) override { log.push_back("unwatch " + root.string()); }
  // A scripted change comes after its delay (from the previous one), in waits of at most `wait`.
  NotifierEvent next(std::chrono::milliseconds wait) override {
    ++rounds;
    if (script.empty() || script.front().first > wait) {
      clock_.advance(wait);
      if (!script.empty()) script.front().first -= wait;
      return {};
    }
    auto [delay, event] = std::move(script.front());
    script.pop_front();
    clock_.advance(delay);
    return event;
  }
  std::deque<std::pair<std::chrono::milliseconds, NotifierEvent>> script;
  std::vector<std::string> log;
  int rounds = 0;

private:
  const ManualClock& clock_;
};

NotifierEvent scripted(ChangeKind kind, const char* path) {
  return {.type = NotifierEvent::Type::change, .change = change(kind, path)};
}

TEST(SentinelWatchLoop, BatchWaitsForQuietAndStopDropsAPendingOne) {
  using namespace std::chrono_literals;
  ManualClock clock;
  ScriptedNotifier n(clock);
  n.script = {{100ms, scripted(ChangeKind::create, "/m/1.mp3")},
              {700ms, scripted(ChangeKind::create, "/m/2.mp3")}, // inside the quiet period: same batch
              {900ms, scripted(ChangeKind::remove, "/m/3.mp3")}};
  std::vector<std::vector<std::string>> batches;
  std::vector<fs::path> roots{"/m"};
  run_watch_loop(n, {.clock = &clock,
                     .stop = [&] { return batches.size() == 2 && n.script.empty(); },
                     .roots = [&] { return roots; },
                     .process =
                         [&](const std::vector<FileChange>& batch) {
                           std::vector<std::string> paths;
                           for (const auto& c : batch) paths.push_back(c.paths.at(0).string());
                           batches.push_back(paths);
                           if (batches.size() == 2) {
                             // New roots are followed on the next round; its change is pending at the stop.
                             roots = {"/n"};
                             n.script = {{0ms, scripted(ChangeKind::create, "/n/never.mp3")}};
                           }
                         }});
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"/m/1.mp3", "/m/2.mp3"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"/m/3.mp3"}));
  EXPECT_EQ(n.log, (std::vector<std::string>{"watch /m", "unwatch /m", "watch /n"}));
}

// A root inside another is watched through the outer one, once; when the outer one is left out, the inner
// one is watched on its own.
TEST(SentinelWatchLoop, ARootInsideAnotherIsNotWatchedTwice) {
  ManualClock clock;
  ScriptedNotifier n(clock);
  std::vector<std::vector<fs::path>> sets{{"/m", "/m/Sub", "/m/Sub/Deep", "/x", "/x"}, {"/m/Sub", "/x"}};
  std::size_t at = 0;
  int rounds = 0;
  run_watch_loop(n, {.clock = &clock,
                     .stop = [&] { return ++rounds > 4; },
                     .roots = [&] { return sets[std::min<std::size_t>(at++ / 2, 1)]; }});
  EXPECT_EQ(n.log, (std::vector<std::string>{"watch /m", "watch /x", "unwatch /m", "watch /m/Sub"}));
}

TEST(SentinelWatchLoop, ClosedNotifierEndsTheLoop) {
  ManualClock clock;
  ScriptedNotifier n(clock);
  n.script = {{std::chrono::milliseconds(0), {.type = NotifierEvent::Type::closed}}};
  run_watch_loop(n, {.clock = &clock, .stop = [] { return false; }, .roots = [] { return std::vector<fs::path>{}; }});
  EXPECT_EQ(n.rounds, 1);
}

// ---- inotify ------------------------------------------------------------------------------------------

// Collects the notifier's changes until `done` holds for the set of "kind path" lines gathered.
std::set<std::string> gather(FileNotifier& n, const std::function<bool(const std::set<std::string>&)>& done, int rounds = 400) {
  std::set<std::string> seen;
  for (int i = 0; i < rounds && !done(seen); ++i) {
    auto e = n.next(std::chrono::milliseconds(50));
    if (e.type != NotifierEvent::Type::change) continue;
    const char* kind = e.change.kind == ChangeKind::create ? "create" : e.change.kind == ChangeKind::remove ? "remove" : "modify";
    for (const auto& p : e.change.paths) seen.insert(std::string(kind) + " " + p.string());
  }
  return seen;
}

TEST(SentinelInotify, FollowsNewFoldersMovesAndDeletions) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  touch(root / "a" / "one.mp3");
  auto made = make_inotify_notifier();
  ASSERT_TRUE(made);
  auto& n = **made;
  ASSERT_TRUE(n.watch(root));

  fs::create_directories(root / "late" / "deeper");
  touch(root / "late" / "deeper" / "two.mp3");
  const auto contains = [](std::string line) { return [line](const std::set<std::string>& s) { return s.contains(line); }; };
  auto seen = gather(n, contains("create " + (root / "late" / "deeper" / "two.mp3").string()));
  EXPECT_TRUE(seen.contains("create " + (root / "late" / "deeper" / "two.mp3").string()));

  // The late folder is watched: a file written there later is seen too.
  touch(root / "late" / "deeper" / "three.mp3");
  seen = gather(n, contains("modify " + (root / "late" / "deeper" / "three.mp3").string()));
  EXPECT_TRUE(seen.contains("create " + (root / "late" / "deeper" / "three.mp3").string()));

  fs::rename(root / "a" / "one.mp3", root / "late" / "one.mp3");
  seen = gather(n, contains("create " + (root / "late" / "one.mp3").string()));
  EXPECT_TRUE(seen.contains("remove " + (root / "a" / "one.mp3").string()));

  // A folder moved inside the tree: each file under both names, and its watch follows it.
  fs::rename(root / "late", root / "moved");
  seen = gather(n, contains("create " + (root / "moved" / "deeper" / "two.mp3").string()));
  EXPECT_TRUE(seen.contains("remove " + (root / "late" / "deeper" / "two.mp3").string()));
  EXPECT_TRUE(seen.contains("remove " + (root / "late" / "one.mp3").string()));
  EXPECT_TRUE(seen.contains("create " + (root / "moved" / "one.mp3").string()));
  fs::remove(root / "moved" / "deeper" / "two.mp3");
  seen = gather(n, contains("remove " + (root / "moved" / "deeper" / "two.mp3").string()));
  EXPECT_TRUE(seen.contains("remove " + (root / "moved" / "deeper" / "two.mp3").string()));

  // After unwatching nothing more arrives from the tree.
  n.unwatch(root);
  touch(root / "a" / "after.mp3");
  seen = gather(
      n, [](const std::set<std::string>&) { return false; }, 10);
  EXPECT_TRUE(seen.empty());
}

// Collects the notifier's changes until every wanted "create <path>" / "remove <path>" line was seen.
std::vector<FileChange> collect(FileNotifier& n, const std::vector<std::string>& wanted, int rounds = 400) {
  std::vector<FileChange> out;
  std::set<std::string> seen;
  const auto done = [&] { return std::ranges::all_of(wanted, [&](const std::string& w) { return seen.contains(w); }); };
  for (int i = 0; i < rounds && !done(); ++i) {
    auto e = n.next(std::chrono::milliseconds(50));
    if (e.type != NotifierEvent::Type::change) continue;
    const char* kind = e.change.kind == ChangeKind::remove ? "remove " : "create ";
    for (const auto& p : e.change.paths) seen.insert(kind + p.string());
    out.push_back(std::move(e.change));
  }
  return out;
}

std::string created(const fs::path& p) { return "create " + p.string(); }
std::string removed(const fs::path& p) { return "remove " + p.string(); }

// A folder renamed inside the library stays followed under its new name: what happens in it afterwards
// reaches the library under the paths the library stores.
TEST_F(SentinelLibrary, ARenamedFolderStaysFollowedUnderItsNewName) {
  const auto kept = add_track(music / "B" / "keep.mp3");
  const auto gone = add_track(music / "B" / "gone.mp3");
  const auto moving = add_track(music / "B" / "moving.mp3");
  fs::create_directories(music / "A");
  {
    auto g = guard();
    ASSERT_TRUE(insert_play_history(*g, moving));
  }
  auto made = make_inotify_notifier();
  ASSERT_TRUE(made);
  auto& n = **made;
  ASSERT_TRUE(n.watch(music));

  fs::rename(music / "B", music / "B2");
  std::vector<std::string> halves;
  for (const char* name : {"keep.mp3", "gone.mp3", "moving.mp3"}) {
    halves.push_back(removed(music / "B" / name));
    halves.push_back(created(music / "B2" / name));
  }
  process_sentinel_batch(*app, collect(n, halves));
  ASSERT_EQ(track(moving)->file_path, text(music / "B2" / "moving.mp3"));

  fs::remove(music / "B2" / "gone.mp3");
  touch(music / "B2" / "Nueva.mp3");
  fs::rename(music / "B2" / "moving.mp3", music / "A" / "moving.mp3");
  process_sentinel_batch(*app, collect(n, {removed(music / "B2" / "gone.mp3"), created(music / "B2" / "Nueva.mp3"),
                                           removed(music / "B2" / "moving.mp3"), created(music / "A" / "moving.mp3")}));

  EXPECT_TRUE(track(gone)->file_missing.value_or(false));
  EXPECT_FALSE(track(kept)->file_missing.value_or(false));
  const auto moved = track(moving);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->file_path, text(music / "A" / "moving.mp3"));
  EXPECT_EQ(*guard()->writer.query_int64("SELECT COUNT(*) FROM play_history WHERE track_id = ?1", moving), 1);
  auto added = get_track_by_file_path(*guard(), text(music / "B2" / "Nueva.mp3"));
  ASSERT_TRUE(added && *added);
  EXPECT_EQ(*count_tracks(*guard()), 4u); // keep, gone, moving and the new one: no second row for the moved file
  for (const auto& id : {kept, gone, moving, (*added)->id}) {
    SCOPED_TRACE(id);
    const auto path = track(id)->file_path;
    EXPECT_EQ(path, fs::path(path).lexically_normal().string());
  }
}

// A file moved by a copy and a delete (cp -p, then rm) under the watcher is the same track: its row,
// with its plays, pin and playlist, follows it. What the file is decides: the same size and duration,
// and where they disagree (retagged on the way) or the row never kept a size, its sound when the row has
// a fingerprint, the duration alone when it has none and no size. Another song under the name is a new
// track, and the old row is missing.
TEST_F(SentinelLibrary, AFileCopiedAcrossThenDeletedKeepsItsRowWithItsPlaysPinAndPlaylist) {
  struct Case {
    std::string name;
    bool sizeless_row = false; // stored before every import kept the file's size
    bool retag_copy = false;   // the copy is retagged past its padding: another size
    bool stored_print = false; // the row holds the sound's fingerprint
    bool other_song = false;   // what arrives under the name is another recording
    bool moved = true;
  };
  const Case cases[] = {
      {.name = "t0"},
      {.name = "t1", .sizeless_row = true},
      {.name = "t2", .retag_copy = true, .stored_print = true},
      {.name = "t3", .retag_copy = true, .moved = false},
      {.name = "t4", .stored_print = true, .other_song = true, .moved = false},
  };
  const fs::path from = music / "Grupo" / "Viejo";
  const fs::path to = music / "Grupo" / "Nuevo";
  const fs::path stage = dir / "stage";
  int tone = 300;
  for (const auto& c : cases) {
    testing::make_audio(from / (c.name + ".flac"), fmt::format("sine=frequency={}:sample_rate=44100:duration=3", tone += 50),
                        {"-metadata", "title=Tema " + c.name});
    if (c.other_song)
      testing::make_audio(stage / (c.name + ".flac"), "sine=frequency=1500:sample_rate=44100:duration=6",
                          {"-metadata", "title=Otro " + c.name});
  }
  // The folder import, as the user runs it.
  auto imported = import_folder(*state, music, {});
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->added, std::size(cases));
  std::map<std::string, std::string> ids;
  std::string playlist;
  {
    auto g = guard();
    auto list = insert_playlist(*g, {.name = "Lista"});
    ASSERT_TRUE(list) << list.error().to_string();
    playlist = list->id;
    for (const auto& c : cases) {
      auto row = get_track_by_file_path(*g, text(from / (c.name + ".flac")));
      ASSERT_TRUE(row && *row) << c.name;
      ids[c.name] = (*row)->id;
      ASSERT_TRUE(insert_play_history(*g, (*row)->id));
      ASSERT_TRUE(pin_track(*g, (*row)->id));
      ASSERT_TRUE(add_playlist_track(*g, playlist, (*row)->id));
      if (c.sizeless_row) {
        ASSERT_TRUE(g->writer.execute("UPDATE tracks SET file_size = NULL, file_mtime = NULL WHERE id = ?1", (*row)->id));
      }
      if (c.stored_print) {
        auto print = fingerprint_audio_file(SidecarLookup::for_this_process(), from / (c.name + ".flac"),
                                            {.distinctive_only = true, .internal_only = true});
        ASSERT_TRUE(print) << c.name;
        ASSERT_TRUE(set_track_acoustic_fingerprint(*g, (*row)->id, *print));
      }
    }
  }

  auto made = make_inotify_notifier();
  ASSERT_TRUE(made);
  auto& n = **made;
  ASSERT_TRUE(n.watch(music));
  fs::create_directories(to);
  std::vector<std::string> wanted;
  for (const auto& c : cases) {
    const fs::path old_file = from / (c.name + ".flac"), new_file = to / (c.name + ".flac");
    const auto original = fs::file_size(old_file);
    ASSERT_EQ(testing::run_program({"cp", "-p", (c.other_song ? stage / (c.name + ".flac") : old_file).string(), to.string()}),
              0);
    if (c.retag_copy) {
      testing::set_tag_with_mutagen(new_file, "comment", std::string(20000, 'x'));
      ASSERT_NE(fs::file_size(new_file), original) << c.name;
    }
    ASSERT_EQ(testing::run_program({"rm", old_file.string()}), 0);
    wanted.push_back(created(new_file));
    wanted.push_back(removed(old_file));
  }
  process_sentinel_batch(*app, collect(n, wanted));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& id = ids[c.name];
    auto g = guard();
    auto at_new = get_track_by_file_path(*g, text(to / (c.name + ".flac")));
    ASSERT_TRUE(at_new && *at_new);
    const auto old_row = get_track_by_id(*g, id);
    ASSERT_TRUE(old_row && *old_row);
    auto listed = get_playlist_by_id(*g, playlist);
    ASSERT_TRUE(listed && *listed);
    if (c.moved) {
      EXPECT_EQ((*at_new)->id, id);
      EXPECT_FALSE((*old_row)->file_missing.value_or(true));
      EXPECT_EQ(*g->writer.query_int64("SELECT COUNT(*) FROM play_history WHERE track_id = ?1", id), 1);
      EXPECT_TRUE(*is_track_pinned(*g, id));
      EXPECT_EQ(std::ranges::count((*listed)->track_ids, id), 1);
    } else {
      EXPECT_NE((*at_new)->id, id);
      EXPECT_EQ((*old_row)->file_path, text(from / (c.name + ".flac")));
      EXPECT_TRUE((*old_row)->file_missing.value_or(false));
      EXPECT_EQ(*g->writer.query_int64("SELECT COUNT(*) FROM play_history WHERE track_id = ?1", (*at_new)->id), 0);
    }
  }
  const auto moved = std::ranges::count_if(cases, [](const Case& c) { return c.moved; });
  EXPECT_EQ(*count_tracks(*guard()), std::size(cases) + (std::size(cases) - moved));
}

// A file another tagger retitles (mutagen, in place, within the second of the import and into the
// file's padding, so that its size stays) is read again by each way the library looks at files: a
// second import of its folder, «Reexaminar», and the watcher's close-after-write. The row and its
// search rows take the new title.
TEST_F(SentinelLibrary, AFileRetaggedByAnotherProgramIsReadAgainWithItsSearchRows) {
  enum class Way { Import, Watcher, Rescan };
  struct Case {
    std::string_view name;
    Way way;
  };
  const Case cases[] = {{"import", Way::Import}, {"watcher", Way::Watcher}, {"rescan", Way::Rescan}};
  **state->music_root.lock() = music;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = music / std::string(c.name) / "Disco";
    const fs::path file = folder / "tema.flac";
    testing::make_audio(file, "sine=frequency=440:sample_rate=44100:duration=2",
                        {"-metadata", "title=Antiguo " + std::string(c.name)});
    auto imported = import_folder(*state, music / std::string(c.name), {});
    ASSERT_TRUE(imported) << imported.error().to_string();
    ASSERT_EQ(imported->added, 1u);
    std::string id;
    Track before_row;
    {
      auto g = guard();
      auto row = get_track_by_file_path(*g, text(file));
      ASSERT_TRUE(row && *row);
      id = (*row)->id;
      before_row = **row;
      auto before = search_library_tracks(*g, "Antiguo " + std::string(c.name), 0, 10);
      ASSERT_TRUE(before && before->total == 1);
    }
    const auto size = fs::file_size(file);
    std::unique_ptr<FileNotifier> notifier;
    if (c.way == Way::Watcher) {
      auto made = make_inotify_notifier();
      ASSERT_TRUE(made);
      notifier = std::move(*made);
      ASSERT_TRUE(notifier->watch(music));
    }
    testing::set_tag_with_mutagen(file, "title", "Renovado " + std::string(c.name));
    EXPECT_EQ(fs::file_size(file), size); // only the time tells

    switch (c.way) {
    case Way::Import: {
      auto again = import_folder(*state, music / std::string(c.name), {});
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->updated, 1u);
      EXPECT_EQ(again->added, 0u);
      break;
    }
    case Way::Watcher: {
      process_sentinel_batch(*app, collect(*notifier, {created(file)}));
      const auto syncs = sink->payloads(kSentinelSyncEvent);
      ASSERT_FALSE(syncs.empty());
      EXPECT_EQ(syncs.back(), R"({"kind":"updated","path":")" + text(file) + R"(","trackId":")" + id + "\"}");
      break;
    }
    case Way::Rescan: {
      auto scanned = scan_library(*state, {});
      ASSERT_TRUE(scanned) << scanned.error().to_string();
      EXPECT_EQ(scanned->updated, 1u);
      break;
    }
    }
    auto g = guard();
    const auto row = get_track_by_id(*g, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->title, "Renovado " + std::string(c.name));
    // What the tags leave blank stays as the folders gave it.
    EXPECT_EQ((*row)->artist, before_row.artist);
    EXPECT_EQ((*row)->album, before_row.album);
    auto found = search_library_tracks(*g, "Renovado " + std::string(c.name), 0, 10);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->total, 1u);
    EXPECT_EQ(found->tracks[0].id, id);
    auto gone = search_library_tracks(*g, "Antiguo " + std::string(c.name), 0, 10);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->total, 0u);
    auto fts = search_tracks_fts(*g, "Renovado");
    ASSERT_TRUE(fts);
    EXPECT_TRUE(std::ranges::any_of(*fts, [&](const Track& t) { return t.id == id; }));
    // Read once: the next look finds the file as the row last read it.
    auto stats = track_file_stats(*g, id);
    ASSERT_TRUE(stats && *stats);
    EXPECT_FALSE(file_changed_since(**stats, read_file_stamp(file)));
  }
  EXPECT_EQ(*count_tracks(*guard()), std::size(cases));
}

// What the library writes into a file itself (a title, a cover, the gains) leaves the row stamped with
// the file as written: neither the watcher's close-after-write nor «Reexaminar» reads it again, and the
// edit stays the row's.
TEST_F(SentinelLibrary, OurOwnWritesAreNoChangeToReadAgain) {
  **state->music_root.lock() = music;
  const fs::path file = music / "Grupo" / "Disco" / "tema.flac";
  testing::make_audio(file, "sine=frequency=440:sample_rate=44100:duration=2", {"-metadata", "title=Antes"});
  auto imported = import_folder(*state, music, {});
  ASSERT_TRUE(imported) << imported.error().to_string();
  std::string id;
  {
    auto g = guard();
    auto row = get_track_by_file_path(*g, text(file));
    ASSERT_TRUE(row && *row);
    id = (*row)->id;
  }
  const fs::path picture = dir / "cover.png";
  ASSERT_EQ(testing::run_program({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v",
                                  "1", "-y", picture.string()}),
            0);
  std::ifstream in(picture, std::ios::binary);
  const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(png.empty());

  struct Case {
    std::string_view name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"title", [&] { ASSERT_TRUE(update_track_metadata(*state->db, id, {.title = "Editado"})); }},
      {"cover", [&] { ASSERT_TRUE(save_track_cover(*state, id, png)); }},
      {"gains",
       [&] {
         const auto wrote = write_replaygain_tags(
             SidecarLookup::for_this_process(), music,
             {{.file_path = text(file), .lufs = -20.0, .peak = 0.5, .gain_db = 2.0, .track_id = id}}, -20.0, 0.5, 2.0, state->db);
         ASSERT_EQ(outcomes_of(wrote), std::vector<ReplayGainWrite>{ReplayGainWrite::Written});
       }},
  };
  auto made = make_inotify_notifier();
  ASSERT_TRUE(made);
  auto& n = **made;
  ASSERT_TRUE(n.watch(music));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = testing::mutagen_dump(file);
    c.write();
    ASSERT_NE(testing::mutagen_dump(file), before); // the file itself was written
    {
      auto g = guard();
      auto stats = track_file_stats(*g, id);
      ASSERT_TRUE(stats && *stats);
      EXPECT_FALSE(file_changed_since(**stats, read_file_stamp(file)));
    }
    sink->clear();
    process_sentinel_batch(*app, collect(n, {created(file)}));
    EXPECT_TRUE(sink->payloads(kSentinelSyncEvent).empty());
  }
  auto scanned = scan_library(*state, {});
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  EXPECT_EQ(scanned->updated, 0u);
  EXPECT_EQ(track(id)->title, "Editado");
}

// A folder's rename whose two halves come in two reads (here every read holds one event) is one move:
// the tracks follow it, none is marked missing and no second row appears.
TEST_F(SentinelLibrary, AFolderRenameSplitAcrossReadsIsStillAMove) {
  const auto one = add_track(music / "B" / "one.mp3");
  const auto two = add_track(music / "B" / "two.mp3");
  auto made = make_inotify_notifier({.read_bytes = sizeof(inotify_event) + 16});
  ASSERT_TRUE(made);
  auto& n = **made;
  ASSERT_TRUE(n.watch(music));
  fs::rename(music / "B", music / "C");
  auto changes = collect(n, {removed(music / "B" / "one.mp3"), created(music / "C" / "one.mp3"), removed(music / "B" / "two.mp3"),
                             created(music / "C" / "two.mp3")});
  process_sentinel_batch(*app, changes);
  EXPECT_EQ(track(one)->file_path, text(music / "C" / "one.mp3"));
  EXPECT_EQ(track(two)->file_path, text(music / "C" / "two.mp3"));
  EXPECT_FALSE(track(one)->file_missing.value_or(false));
  EXPECT_EQ(*count_tracks(*guard()), 2u);

  // A folder moved out of the tree: its old name is let go once a wait finds nothing more.
  const fs::path away = dir / "away";
  fs::rename(music / "C", away);
  changes = collect(n, {removed(music / "C")});
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().kind, ChangeKind::remove);
  EXPECT_EQ(changes.back().paths, std::vector<fs::path>{music / "C"});
}

// «Salud» counts the tracks missing now: those the watcher found deleted count before any idle pass.
TEST_F(SentinelLibrary, TracksDeletedUnderTheWatcherCountAsMissingFiles) {
  store_sentinel_health({.shield_level = "green", .integrity_ok = true});
  std::vector<FileChange> batch;
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3"}) {
    add_track(music / "Gone" / name);
    batch.push_back(change(ChangeKind::remove, music / "Gone" / name));
  }
  add_track(music / "kept.mp3");
  fs::remove_all(music / "Gone");
  process_sentinel_batch(*app, batch);
  EXPECT_EQ(build_sentinel_status().missing_files, 3u);
  EXPECT_EQ(build_sentinel_status().shield_level, "yellow");
  const auto health = sink->payloads(kSentinelHealthEvent);
  ASSERT_FALSE(health.empty());
  EXPECT_NE(health.back().find(R"("missingFiles":3)"), std::string::npos);
}

// A root that vanishes and comes back is watched again; what it holds then is taken in.
TEST_F(SentinelLibrary, ARootThatComesBackIsWatchedAgain) {
  const fs::path lib = dir / "Lib";
  touch(lib / "A" / "old.mp3");
  auto made = make_inotify_notifier();
  ASSERT_TRUE(made);
  auto& n = **made;
  ASSERT_TRUE(n.watch(lib));

  fs::remove_all(lib);
  (void)collect(n, {removed(lib / "A" / "old.mp3")});
  fs::create_directories(lib / "A");
  touch(lib / "A" / "back.mp3");
  auto changes = collect(n, {created(lib / "A" / "back.mp3")});
  touch(lib / "A" / "later.mp3");
  auto later = collect(n, {created(lib / "A" / "later.mp3")});
  changes.insert(changes.end(), later.begin(), later.end());
  process_sentinel_batch(*app, changes);
  for (const char* name : {"back.mp3", "later.mp3"}) {
    SCOPED_TRACE(name);
    auto t = get_track_by_file_path(*guard(), text(lib / "A" / name));
    ASSERT_TRUE(t && *t);
  }
}

// Roots given in another spelling are kept in their normal form, and so are the paths built from them.
TEST_F(SentinelLibrary, RootsAndTheirPathsAreNormal) {
  fs::create_directories(music / "Band");
  set_sentinel_watch_roots({music / "." / "Band" / ""});
  EXPECT_EQ(watch_roots_snapshot(), std::vector<fs::path>{music / "Band"});
  auto made = make_inotify_notifier();
  ASSERT_TRUE(made);
  auto& n = **made;
  ASSERT_TRUE(n.watch(music / "." / "Band" / ""));
  touch(music / "Band" / "x.mp3");
  for (const auto& c : collect(n, {created(music / "Band" / "x.mp3")}))
    for (const auto& p : c.paths) EXPECT_EQ(p, music / "Band" / "x.mp3");
}

// The watcher's start adds the music folder to the roots the page set before it, and a root set while
// it runs is followed before the setter goes on: a file made right then is taken in.
class SentinelWatcherThread : public SentinelLibrary {
protected:
  void TearDown() override {
    app.reset(); // the watcher holds it weakly and ends without it
    EXPECT_TRUE(testing::eventually([] { return !sentinel_watcher_active().load(); }, std::chrono::seconds(20)));
    SentinelLibrary::TearDown();
  }
};

TEST_F(SentinelWatcherThread, RootsSetBeforeTheStartAreKeptAndANewRootIsFollowedAtOnce) {
  const fs::path extra = dir / "Extra";
  const fs::path late = dir / "Late";
  fs::create_directories(extra);
  fs::create_directories(late);
  **state->music_root.lock() = music;
  set_sentinel_watch_roots({extra});
  start_sentinel_watcher(app);
  EXPECT_EQ(watch_roots_snapshot(), (std::vector<fs::path>{music, extra}));

  ASSERT_TRUE(wait_watch_roots_followed(set_sentinel_watch_roots({music, extra, late}), std::chrono::seconds(10)));
  touch(late / "Grupo" / "ahora.mp3");
  std::optional<Track> found;
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (auto t = get_track_by_file_path(*guard(), text(late / "Grupo" / "ahora.mp3")); t && *t) found = **t;
        return found.has_value();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(found->artist.str(), "Grupo");
}

// A folder the user imports is watched beside the music folder: a file put there becomes a track. The library
// keeps it, so a restart watches it again; left out, it is watched no more and its tracks stay.
TEST_F(SentinelWatcherThread, AnImportedFolderIsWatchedUntilItIsLeftOutAndAfterARestart) {
  using namespace std::chrono_literals;
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=1";
  const fs::path mine = dir / "Mi colección";
  testing::make_audio(mine / "Grupo" / "primera.flac", tone);
  **state->music_root.lock() = music;
  set_sentinel_watch_roots({});
  start_sentinel_watcher(app);
  const auto row = [&](const fs::path& p) -> std::optional<Track> {
    auto t = get_track_by_file_path(*guard(), text(p));
    return t && *t ? std::optional<Track>(**t) : std::nullopt;
  };

  auto watched = watch_library_folder(*state, mine);
  ASSERT_TRUE(watched) << watched.error().to_string();
  ASSERT_TRUE(wait_watch_roots_followed(*watched, 10s));
  ASSERT_TRUE(import_folder(*state, mine, {}));
  const auto first = row(mine / "Grupo" / "primera.flac");
  ASSERT_TRUE(first);
  EXPECT_EQ(watch_roots_snapshot(), (std::vector<fs::path>{music, mine}));
  EXPECT_EQ(build_sentinel_status().watch_roots, (std::vector<std::string>{text(music), text(mine)}));

  testing::make_audio(mine / "Grupo" / "nueva.flac", tone);
  ASSERT_TRUE(testing::eventually([&] { return row(mine / "Grupo" / "nueva.flac").has_value(); }, 20s));
  EXPECT_EQ(row(mine / "Grupo" / "nueva.flac")->artist.str(), "Grupo");

  // A restart: the library file opened anew gives the folder back, and the watcher's roots come from it.
  {
    auto reopened = testing::make_app_state(dir / "data");
    **reopened->music_root.lock() = music;
    set_sentinel_watch_roots({});
    auto followed = follow_library_roots(*reopened);
    ASSERT_TRUE(followed) << followed.error().to_string();
    EXPECT_EQ(watch_roots_snapshot(), (std::vector<fs::path>{music, mine}));
    ASSERT_TRUE(wait_watch_roots_followed(*followed, 10s));
  }

  // Out of reach (a disk unplugged), it is reported and keeps its place.
  const fs::path away = dir / "fuera";
  fs::rename(mine, away);
  EXPECT_EQ(build_sentinel_status().missing_watch_roots, std::vector<std::string>{text(mine)});
  EXPECT_EQ(read_library_roots(*state)->given, std::vector<fs::path>{mine});
  fs::rename(away, mine);

  // Left out: a file put there now stays out, while one put in the music folder after it comes in.
  auto left = keep_library_roots(*state, {music});
  ASSERT_TRUE(left) << left.error().to_string();
  ASSERT_TRUE(wait_watch_roots_followed(*left, 10s));
  EXPECT_EQ(watch_roots_snapshot(), std::vector<fs::path>{music});
  EXPECT_TRUE(read_library_roots(*state)->given.empty());
  testing::make_audio(mine / "Grupo" / "tarde.flac", tone);
  testing::make_audio(music / "Banda" / "despues.flac", tone);
  ASSERT_TRUE(testing::eventually([&] { return row(music / "Banda" / "despues.flac").has_value(); }, 20s));
  EXPECT_FALSE(row(mine / "Grupo" / "tarde.flac"));
  EXPECT_TRUE(row(mine / "Grupo" / "primera.flac"));
  EXPECT_TRUE(row(mine / "Grupo" / "nueva.flac"));
}

} // namespace
} // namespace vornix
