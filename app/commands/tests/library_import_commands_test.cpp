#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/commands/open_files.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/watched_roots.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/oxe/output_host.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::make_audio;
using testing::read_file;

constexpr std::string_view kTone = "sine=frequency=440:sample_rate=44100:duration=2";

class LibraryImportCommands : public testing::CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    app = std::make_shared<Application>();
    set_command_application(app);
    app->listeners().listen(std::string(kProgress), [this](std::string_view payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(payload);
    });
  }
  void TearDown() override {
    CommandFixture::TearDown();
    set_command_application(nullptr);
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  Track track_at(const fs::path& p) {
    auto db = lock_db(state->db);
    EXPECT_TRUE(db.has_value());
    auto t = get_track_by_file_path(**db, p.string());
    EXPECT_TRUE(t.has_value() && t->has_value()) << p;
    return t && *t ? **t : Track{};
  }
  std::uint64_t track_count() {
    auto db = lock_db(state->db);
    return db ? count_tracks(**db).value_or(999) : 999;
  }

  static constexpr std::string_view kProgress = "library-import-progress";
  std::shared_ptr<Application> app;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(LibraryImportCommands, ImportFolderProbesEveryFileAndReportsItsProgress) {
  const fs::path folder = home.home() / "Downloads" / "rip";
  make_audio(folder / "Band" / "Record" / "one.mp3", std::string(kTone),
             {"-metadata", "title=First", "-metadata", "artist=Band Tag", "-metadata", "TBPM=128"});
  make_audio(folder / "Band" / "two.flac", std::string(kTone));

  // Outside the music folder, only a folder the user chose in the folder dialog.
  const auto unpicked = run("import_folder_cmd", R"({"folderPath":")" + folder.string() + R"("})");
  EXPECT_EQ(unpicked.error(), kProtectedReadText);
  EXPECT_EQ(track_count(), 0u);
  take_events();
  pick(folder, PickKind::Folder);
  const auto r = run("import_folder_cmd", R"({"folderPath":")" + folder.string() + R"("})");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, R"({"added":2,"removed":0,"updated":0,"skipped":0})");
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{R"({"phase":"scanning","done":0,"total":0})", R"({"phase":"probing","done":0,"total":2})",
                                      R"({"phase":"probing","done":2,"total":2})", R"({"phase":"importing","done":0,"total":2})",
                                      R"({"phase":"done","done":2,"total":2})"}));

  const Track one = track_at(folder / "Band" / "Record" / "one.mp3");
  EXPECT_EQ(one.title, "First");
  EXPECT_EQ(one.artist.str(), "Band Tag");
  EXPECT_EQ(one.album.str(), "Record");
  EXPECT_EQ(one.bpm, 128.0);
  EXPECT_NEAR(one.duration_secs, 2.0, 0.1);
  const Track two = track_at(folder / "Band" / "two.flac");
  EXPECT_EQ(two.title, "two");
  EXPECT_EQ(two.artist.str(), "Band");
  EXPECT_EQ(two.album.str(), "Singles");

  const auto again = run("import_folder_cmd", R"({"folderPath":")" + folder.string() + R"("})");
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.json, R"({"added":0,"removed":0,"updated":0,"skipped":0})");
  EXPECT_EQ(track_count(), 2u);
}

// A folder imported joins the folders the library keeps: the rescan reads it as it reads the music folder, and
// once «Salud» leaves it out it is read no more, its tracks kept. The music folder is never stored as one.
TEST_F(LibraryImportCommands, AnImportedFolderIsKeptAndRescannedUntilItIsLeftOut) {
  const fs::path mine = home.home() / "Music" / "Mi colección";
  make_audio(mine / "Grupo" / "una.flac", std::string(kTone));
  const auto kept = [&] {
    auto db = lock_db(state->db);
    EXPECT_TRUE(db.has_value());
    return list_watched_roots(**db).value_or(std::vector<std::string>{"unread"});
  };
  pick(mine, PickKind::Folder);
  ASSERT_TRUE(run("import_folder_cmd", R"({"folderPath":")" + mine.string() + R"("})").ok);
  ASSERT_TRUE(run("import_folder_cmd", R"({"folderPath":")" + music_dir.string() + R"("})").ok);
  EXPECT_EQ(kept(), std::vector<std::string>{mine.string()});

  make_audio(mine / "Grupo" / "dos.flac", std::string(kTone));
  auto scanned = run("scan_library_cmd");
  ASSERT_TRUE(scanned.ok) << scanned.error();
  EXPECT_EQ(track_at(mine / "Grupo" / "dos.flac").artist.str(), "Grupo");

  auto left = run("sentinel_set_watch_roots_cmd", R"({"roots":[]})");
  ASSERT_TRUE(left.ok) << left.error();
  EXPECT_EQ(kept(), std::vector<std::string>{});
  EXPECT_EQ(left.json.find("Mi colección"), std::string::npos) << left.json;
  make_audio(mine / "Grupo" / "tres.flac", std::string(kTone));
  ASSERT_TRUE(run("scan_library_cmd").ok);
  EXPECT_EQ(track_count(), 2u);
  EXPECT_EQ(track_at(mine / "Grupo" / "una.flac").title, "una");
}

TEST_F(LibraryImportCommands, ImportFolderRefusesWhatIsNotAFolder) {
  struct Case {
    std::string_view name;
    std::string args;
    std::string_view error_start;
  };
  const Case cases[] = {
      {"missing folder", R"({"folderPath":"/no/such/folder"})", "Carpeta no encontrada: /no/such/folder"},
      {"relative folder", R"({"folderPath":"Music"})", "Carpeta no encontrada: Music"},
      {"missing key", "{}", "invalid args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run("import_folder_cmd", c.args);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_EQ(track_count(), 0u);
}

// The tracks of one import show as their albums run (artist, album, disc, track), whatever order the folder lists
// them in and the probes finish in.
TEST_F(LibraryImportCommands, OneImportShowsItsTracksInAlbumOrder) {
  const fs::path folder = home.home() / "Discos";
  struct File {
    std::string_view name, title, album, disc, track;
  };
  const File files[] = {
      {"c.flac", "Uno", "Faro", "1", "1"},    {"a.flac", "Tres", "Faro", "1", "3"},   {"e.flac", "Dos", "Faro", "1", "2"},
      {"b.flac", "Cuatro", "Faro", "2", "1"}, {"z.flac", "Cinco", "Bruma", "1", "1"}, {"d.flac", "Seis", "Bruma", "1", "2"},
  };
  for (const File& f : files)
    make_audio(folder / f.name, std::string(kTone),
               {"-metadata", "title=" + std::string(f.title), "-metadata", "artist=Lúa", "-metadata",
                "album=" + std::string(f.album), "-metadata", "disc=" + std::string(f.disc), "-metadata",
                "track=" + std::string(f.track)});
  pick(folder, PickKind::Folder);
  const auto r = run("import_folder_cmd", R"({"folderPath":)" + json::quote(folder.string()) + "}");
  ASSERT_TRUE(r.ok) << r.error();
  auto db = lock_db(state->db);
  ASSERT_TRUE(db);
  auto shown = list_library_tracks(**db);
  ASSERT_TRUE(shown);
  std::vector<std::string> titles;
  for (const Track& t : *shown) titles.push_back(t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Cinco", "Seis", "Uno", "Dos", "Tres", "Cuatro"}));
}

// A cover embedded in the file shows like a folder's cover: stored once in the data folder, named by the track's row
// and open to the page; a folder's own picture still comes first, and the user's files are left as they were.
TEST_F(LibraryImportCommands, AnEmbeddedCoverIsTheTracksCoverWhenItsFolderHasNone) {
  const fs::path folder = home.home() / "Discos";
  const fs::path picture = home.home() / "tapa.jpg";
  ASSERT_EQ(testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "color=c=red:s=32x32", "-frames:v", "1", picture.string()}),
            0);
  const std::vector<std::string> embed = {"-i",   picture.string(), "-map",           "0:a",          "-map",           "1:v",
                                          "-c:v", "copy",           "-disposition:v", "attached_pic", "-id3v2_version", "3"};
  make_audio(folder / "Con tapa" / "uno.mp3", std::string(kTone), embed);
  make_audio(folder / "Con tapa" / "dos.mp3", std::string(kTone), embed);
  make_audio(folder / "Sin tapa" / "tres.mp3", std::string(kTone));
  make_audio(folder / "Carpeta" / "cuatro.mp3", std::string(kTone), embed);
  fs::copy_file(picture, folder / "Carpeta" / "cover.jpg");
  const std::string original = read_file(folder / "Con tapa" / "uno.mp3");
  pick(folder, PickKind::Folder);
  ASSERT_TRUE(run("import_folder_cmd", R"({"folderPath":)" + json::quote(folder.string()) + "}").ok);

  const Track one = track_at(folder / "Con tapa" / "uno.mp3");
  const Track two = track_at(folder / "Con tapa" / "dos.mp3");
  ASSERT_TRUE(one.cover_path);
  EXPECT_EQ(fs::path(*one.cover_path).parent_path(), active_data_dir(*state) / "covers" / "embedded");
  EXPECT_EQ(two.cover_path, one.cover_path); // one stored copy for the album
  EXPECT_EQ(read_file(*one.cover_path), read_file(picture));
  EXPECT_TRUE(page_asset_file(*state, "/" + std::string(*one.cover_path)).has_value());
  EXPECT_FALSE(track_at(folder / "Sin tapa" / "tres.mp3").cover_path);
  EXPECT_EQ(track_at(folder / "Carpeta" / "cuatro.mp3").cover_path, (folder / "Carpeta" / "cover.jpg").string());
  EXPECT_EQ(read_file(folder / "Con tapa" / "uno.mp3"), original);
}

// A folder typed in the window's field is the user's choice as a pick is: it imports under the same rule, and the
// typing grants nothing beyond that one import.
TEST_F(LibraryImportCommands, ATypedFolderImportsUnderTheRuleOfAPick) {
  const fs::path folder = home.home() / "Discos";
  make_audio(folder / "uno.flac", std::string(kTone));
  fs::create_directories(data_dir / "dentro");
  make_audio(data_dir / "dentro" / "dos.flac", std::string(kTone));
  const auto args = [](const fs::path& p, bool typed) {
    return R"({"folderPath":)" + json::quote(p.string()) + (typed ? R"(,"typed":true})" : "}");
  };
  struct Case {
    std::string_view name;
    fs::path folder;
    bool typed;
    std::optional<std::string> refusal; // nothing: imported
  };
  const Case cases[] = {
      {"not typed, not picked", folder, false, std::string(kProtectedReadText)},
      {"a folder inside the data folder", data_dir / "dentro", true, std::string(kProtectedReadText)},
      {"a system folder", "/etc", true, std::string(kProtectedReadText)},
      {"a folder that is not there", home.home() / "nada", true, "Carpeta no encontrada: " + (home.home() / "nada").string()},
      // A file typed where a folder goes is told as such, not as a door closed.
      {"a file, not a folder", folder / "uno.flac", true, "No es una carpeta: " + (folder / "uno.flac").string()},
      {"typed", folder, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run("import_folder_cmd", args(c.folder, c.typed));
    if (c.refusal) {
      EXPECT_EQ(r.error(), *c.refusal);
      EXPECT_EQ(track_count(), 0u);
    } else {
      ASSERT_TRUE(r.ok) << r.error();
      EXPECT_EQ(r.json, R"({"added":1,"removed":0,"updated":0,"skipped":0})");
    }
  }
  // The typed folder did not become a pick: another untyped request is refused as before.
  EXPECT_EQ(run("import_folder_cmd", args(folder, false)).error(), kProtectedReadText);
}

TEST_F(LibraryImportCommands, ImportAudioFilesTakesFilesAndFoldersOnce) {
  const fs::path picks = home.home() / "picks";
  make_audio(picks / "loose.ogg", std::string(kTone), {"-c:a", "libvorbis", "-metadata", "title=Loose"});
  make_audio(picks / "set" / "inner.mp3", std::string(kTone));
  testing::write_file(picks / "notes.txt", "x");
  for (const fs::path& p : {picks / "loose.ogg", picks / "set", picks / "set" / "inner.mp3", picks / "notes.txt"})
    pick(p, fs::is_directory(p) ? PickKind::Folder : PickKind::Open);

  const std::string args = R"({"paths":[")" + (picks / "loose.ogg").string() + R"(",")" + (picks / "set").string() + R"(",")" +
                           (picks / "set" / "inner.mp3").string() + R"(",")" + (picks / "notes.txt").string() +
                           R"(","loose.ogg","/nothing/here.mp3"]})";
  const auto r = run("import_audio_files_cmd", args);
  ASSERT_TRUE(r.ok) << r.error();
  // The text file was picked by name: it is said why it stayed out.
  EXPECT_EQ(r.json, R"({"added":2,"removed":0,"updated":0,"skipped":1,"skippedFiles":[{"path":")" +
                        (picks / "notes.txt").string() + R"(","reason":"no es un tipo de audio que Vornix reproduzca"}]})");
  EXPECT_EQ(track_at(picks / "loose.ogg").title, "Loose");
  const Track inner = track_at(picks / "set" / "inner.mp3");
  EXPECT_EQ(inner.album.str(), "set");
  EXPECT_EQ(inner.artist.str(), "picks");
}

// Opening files plays them: the batch's tracks wait, in the order handed and with a file already in the library
// among them, until the page takes them; the page is told once, and a second take finds nothing.
TEST_F(LibraryImportCommands, OpenedFilesWaitInOrderUntilThePageTakesThem) {
  ASSERT_TRUE(app->manage(state));
  (void)opened_files().take();
  int told = 0;
  app->listeners().listen(std::string(kFilesOpenedEvent), [&](std::string_view payload) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(payload, "null"); // the page trusts nothing the event carries
    ++told;
  });
  const fs::path folder = home.home() / "Descargas";
  const fs::path known = make_audio(folder / "ya estaba.flac", std::string(kTone));
  const fs::path second = make_audio(folder / "Ñu abierto.flac", std::string(kTone));
  const fs::path first = make_audio(folder / "zeta.mp3", std::string(kTone));
  testing::write_file(folder / "notas.txt", "x");
  pick(known, PickKind::Open);
  ASSERT_TRUE(run("import_audio_files_cmd", R"({"paths":[")" + known.string() + R"("]})").ok);

  open_audio_files(*app, {first, known, folder / "notas.txt", second, first});
  app->stop_threads(); // the import ends on its own
  const auto batches = run("take_opened_files_cmd");
  ASSERT_TRUE(batches.ok) << batches.error();
  EXPECT_EQ(batches.json, R"([{"trackIds":[")" + track_at(first).id + R"(",")" + track_at(known).id + R"(",")" +
                              track_at(second).id + R"("],"handed":5,"added":2,"skipped":1,"skippedFiles":[{"path":")" +
                              (folder / "notas.txt").string() +
                              R"(","reason":"no es un tipo de audio que Vornix reproduzca"}],"error":null}])");
  EXPECT_EQ(run("take_opened_files_cmd").json, "[]");
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, 1);
}

// A dropped folder opens as its audio files in the order of their paths (an album's numbered names), after the
// file handed before it; what was dropped beside them and is no file here is counted and named as skipped.
TEST_F(LibraryImportCommands, OpenedFolderPlaysItsFilesInPathOrderAndNamesWhatWasLeftOut) {
  ASSERT_TRUE(app->manage(state));
  (void)opened_files().take();
  const fs::path loose = make_audio(home.home() / "Descargas" / "suelta.flac", std::string(kTone));
  const fs::path album = home.home() / "Descargas" / "Disco con espacios";
  // Made out of order, so that the folder's listing order is no help.
  const fs::path third = make_audio(album / "03 Tres.flac", std::string(kTone));
  const fs::path first = make_audio(album / "01 Uno.flac", std::string(kTone));
  const fs::path second = make_audio(album / "CD 1" / "02 Dos.ogg", std::string(kTone));

  open_audio_files(*app, {loose, album}, {{.path = "https://ejemplo.test/pista", .reason = "no es un archivo"}});
  app->stop_threads();
  const auto batches = run("take_opened_files_cmd");
  ASSERT_TRUE(batches.ok) << batches.error();
  EXPECT_EQ(batches.json, R"([{"trackIds":[")" + track_at(loose).id + R"(",")" + track_at(first).id + R"(",")" +
                              track_at(third).id + R"(",")" + track_at(second).id +
                              R"("],"handed":3,"added":4,"skipped":1,"skippedFiles":[{"path":"https://ejemplo.test/pista",)"
                              R"("reason":"no es un archivo"}],"error":null}])");
}

// A page that never takes its batches keeps only the newest few, oldest first.
TEST(OpenedFilesStore, KeepsTheNewestPendingBatchesAndTakingEmptiesIt) {
  OpenedFilesStore store;
  constexpr std::size_t kPut = OpenedFilesStore::kMaxPending + 3;
  for (std::size_t i = 0; i < kPut; ++i) store.put({.track_ids = {std::to_string(i)}, .handed = 1});
  const auto taken = store.take();
  ASSERT_EQ(taken.size(), OpenedFilesStore::kMaxPending);
  EXPECT_EQ(taken.front().track_ids, std::vector<std::string>{"3"});
  EXPECT_EQ(taken.back().track_ids, std::vector<std::string>{std::to_string(kPut - 1)});
  EXPECT_TRUE(store.take().empty());
  store.put({.track_ids = {"uno"}, .handed = 1});
  EXPECT_EQ(store.take().size(), 1u);
}

TEST_F(LibraryImportCommands, ScanAddsNewFilesRemovesGoneOnesAndCountsTheScan) {
  const fs::path kept = music_dir / "Artist" / "Album" / "kept.mp3";
  const fs::path gone = music_dir / "Artist" / "Album" / "gone.mp3";
  make_audio(kept, std::string(kTone), {"-metadata", "title=Kept"});
  make_audio(gone, std::string(kTone));
  const auto first = run("import_folder_cmd", R"({"folderPath":")" + music_dir.string() + R"("})");
  ASSERT_TRUE(first.ok) << first.error();
  take_events();

  fs::remove(gone);
  const fs::path fresh = music_dir / "Artist" / "fresh.flac";
  make_audio(fresh, std::string(kTone));

  const auto r = run("scan_library_cmd");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, R"({"added":1,"removed":1,"updated":0,"skipped":0})");
  const auto progress = take_events();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"phase":"done","done":2,"total":2})");

  // A file the library did not hold is read: it comes with its duration (and its tags, here none).
  const Track f = track_at(fresh);
  EXPECT_EQ(f.title, "fresh");
  EXPECT_NEAR(f.duration_secs, 2.0, 0.1);
  EXPECT_EQ(track_at(kept).title, "Kept");
  EXPECT_EQ(track_count(), 2u);

  const auto count = run("increment_library_scan_cmd");
  ASSERT_TRUE(count.ok) << count.error();
  EXPECT_EQ(count.json, "2");
}

TEST_F(LibraryImportCommands, NamesThatAreNotUtf8KeepTheirBytesAreReadAndPlay) {
  install_audio_host(make_null_host());
  const fs::path folder = home.home() / "Downloads" / "latin";
  // Two names that differ only in bytes that are not UTF-8 (Latin-1 é, then 0xFF or 0xFE).
  const fs::path uno = folder / std::string("caf\xe9 \xff.mp3");
  const fs::path dos = folder / std::string("caf\xe9 \xfe.mp3");
  make_audio(uno, std::string(kTone), {"-metadata", "title=Uno"});
  make_audio(dos, std::string(kTone), {"-metadata", "title=Dos"});
  testing::write_file(folder / std::string("caf\xe9 \xff.jpg"), "jpg");

  pick(folder, PickKind::Folder);
  const auto r = run("import_folder_cmd", R"({"folderPath":")" + folder.string() + R"("})");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.json, R"({"added":2,"removed":0,"updated":0,"skipped":0})");
  const Track a = track_at(uno);
  const Track b = track_at(dos);
  EXPECT_EQ(a.file_path, uno.native());
  EXPECT_EQ(b.file_path, dos.native());
  EXPECT_EQ(a.title, "Uno");
  EXPECT_EQ(b.title, "Dos");
  EXPECT_NEAR(a.duration_secs, 2.0, 0.1);
  EXPECT_EQ(a.cover_path, (folder / std::string("caf\xe9 \xff.jpg")).native());

  // The page sees the names shown valid; the file is found and plays through its id.
  const auto page = run("get_tracks_page", R"({"offset":0,"limit":10})");
  ASSERT_TRUE(page.ok) << page.error();
  ASSERT_TRUE(json::parse(page.json)) << "the page is valid JSON";
  EXPECT_NE(page.json.find("caf\xEF\xBF\xBD \xEF\xBF\xBD.mp3"), std::string::npos) << page.json;
  const auto verified = run("verify_track_file_cmd", R"({"trackId":")" + a.id + R"("})");
  EXPECT_TRUE(verified.ok) << verified.error();
  const auto played = run("oxe_play_track_cmd", R"({"trackId":")" + b.id + R"("})");
  ASSERT_TRUE(played.ok) << played.error();
  const OxeStatus playing = snapshot_engine_status();
  EXPECT_TRUE(playing.active);
  EXPECT_TRUE(run("oxe_stop_cmd").ok);

  // A scan of a root that holds them finds them known: nothing added, nothing removed.
  ASSERT_TRUE(run("import_folder_cmd", R"({"folderPath":")" + music_dir.string() + R"("})").ok);
  fs::create_directories(music_dir / "Latin");
  fs::copy_file(uno, music_dir / "Latin" / uno.filename());
  const auto first = run("scan_library_cmd");
  ASSERT_TRUE(first.ok) << first.error();
  const auto again = run("scan_library_cmd");
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.json, R"({"added":0,"removed":0,"updated":0,"skipped":0})");
  EXPECT_EQ(track_at(music_dir / "Latin" / uno.filename()).file_path, (music_dir / "Latin" / uno.filename()).native());
}

TEST_F(LibraryImportCommands, WhatCannotBePlayedIsSkippedWithItsReason) {
  const fs::path folder = home.home() / "Downloads" / "mixed";
  make_audio(folder / "real.mp3", std::string(kTone));
  testing::write_file(folder / "notes.mp3", "just text, no sound");
  ASSERT_EQ(::mkfifo((folder / "pipe.flac").c_str(), 0600), 0);
  const fs::path outside = home.home() / "elsewhere";
  make_audio(outside / "far.mp3", std::string(kTone));
  fs::create_symlink(outside / "far.mp3", folder / "far.mp3");
  make_audio(folder / "inner" / "near.ogg", std::string(kTone), {"-c:a", "libvorbis"});
  fs::create_symlink(folder / "inner" / "near.ogg", folder / "near.ogg");

  pick(folder, PickKind::Folder);
  const auto r = run("import_folder_cmd", R"({"folderPath":")" + folder.string() + R"("})");
  ASSERT_TRUE(r.ok) << r.error();
  auto summary = json::from_text<LibraryImportSummary>(r.json);
  ASSERT_TRUE(summary) << r.json;
  EXPECT_EQ(summary->added, 2u) << r.json; // real.mp3 and inner/near.ogg; the link to it is that file
  EXPECT_EQ(summary->skipped, 3u) << r.json;
  std::map<std::string, std::string> reasons;
  for (const auto& f : summary->skipped_files) reasons[fs::path(f.path).filename().string()] = f.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"notes.mp3", "sin pista de audio"},
                         {"pipe.flac", "no es un archivo normal"},
                         {"far.mp3", "enlace fuera de la carpeta"},
                     }));
  EXPECT_EQ(track_count(), 2u);

  // The scan reads no file, yet leaves out what must not be opened.
  ASSERT_EQ(::mkfifo((music_dir / "pipe.mp3").c_str(), 0600), 0);
  fs::create_symlink(outside / "far.mp3", music_dir / "far.mp3");
  const auto scan = run("scan_library_cmd");
  ASSERT_TRUE(scan.ok) << scan.error();
  auto scanned = json::from_text<LibraryImportSummary>(scan.json);
  ASSERT_TRUE(scanned) << scan.json;
  EXPECT_EQ(scanned->added, 0u) << scan.json;
  // The music folder's two, and the imported folder's three again: the scan reads it as well.
  EXPECT_EQ(scanned->skipped, 5u) << scan.json;
  EXPECT_EQ(track_count(), 2u);
}

// The scan takes in only what has sound: a file in which none is found is skipped with its reason,
// never a silent track; what rewrites work on beside a track (or a killed one left) is never a track,
// and the leftovers go while a live rewrite's work stays.
TEST_F(LibraryImportCommands, TheScanTakesInOnlySoundAndSweepsWhatKilledRewritesLeft) {
  const fs::path album = music_dir / "Band" / "Record";
  make_audio(album / "song.flac", std::string(kTone));
  testing::write_file(album / "notes.mp3", "just text, no sound");
  // Copies of the track's sound, as a rewrite makes them beside it.
  const fs::path replaygain = album / ".song.rg-0f8d2c1e-5a4b-4c3d-9e8f-7a6b5c4d3e2f.flac";
  const fs::path tag_work = album / ".tag-work" / "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";
  const fs::path cover_work = album / ".cover-work";
  const fs::path opened = album / "song.vornix_dec_tmp";
  const fs::path pending = album / ".song.vornix-new.flac"; // the ingest's, for its own recovery
  for (const fs::path& copy : {replaygain, tag_work / "tagged.flac", cover_work / "tagged.flac", opened, pending}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file(album / "song.flac", copy);
  }
  // A rewrite in another folder is working right now.
  const fs::path live = music_dir / "Band" / "Live";
  make_audio(live / "now.flac", std::string(kTone));
  fs::create_directories(live / ".cover-work");
  fs::copy_file(live / "now.flac", live / ".cover-work" / "tagged.flac");

  std::optional<testing::Reply> r;
  {
    const auto working = take_file_turn(fs::canonical(live) / ".cover-work");
    r = run("scan_library_cmd");
  }
  ASSERT_TRUE(r->ok) << r->error();
  auto summary = json::from_text<LibraryImportSummary>(r->json);
  ASSERT_TRUE(summary) << r->json;
  EXPECT_EQ(summary->added, 2u) << r->json; // song.flac and now.flac
  EXPECT_EQ(summary->skipped, 1u) << r->json;
  ASSERT_EQ(summary->skipped_files.size(), 1u);
  EXPECT_EQ(fs::path(summary->skipped_files[0].path).filename(), "notes.mp3");
  EXPECT_EQ(summary->skipped_files[0].reason, "sin pista de audio");
  EXPECT_EQ(track_count(), 2u);
  EXPECT_NEAR(track_at(album / "song.flac").duration_secs, 2.0, 0.1);

  EXPECT_FALSE(fs::exists(replaygain));
  EXPECT_FALSE(fs::exists(album / ".tag-work"));
  EXPECT_FALSE(fs::exists(cover_work));
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(live / ".cover-work" / "tagged.flac"));
}

// A move across file systems, a cover copy or a cover or lyrics write killed halfway leaves a part beside
// the track: the scan removes it, leaves the same work of a live one alone, and never takes either in.
TEST_F(LibraryImportCommands, TheScanSweepsWhatKilledMovesAndCoverWritesLeft) {
  constexpr std::string_view kId = "0f8d2c1e-5a4b-4c3d-9e8f-7a6b5c4d3e2f";
  const fs::path album = music_dir / "Band" / "Record";
  make_audio(album / "song.flac", std::string(kTone));
  const fs::path moved = move_temporary_path(album / "Otra.flac", kId);
  const fs::path cover_copy = cover_copy_temporary_path(album / "cover.jpg", kId);
  const fs::path cover_write = album / "cover.json.tmp-0123456789abcdef";
  const fs::path lyrics_write = album / "song.json.tmp-0123456789abcdef";
  fs::copy_file(album / "song.flac", moved);
  for (const fs::path& part : {cover_copy, cover_write, lyrics_write}) testing::write_file(part, "part");
  // Names of the user's that only look alike.
  const fs::path theirs = album / ("." + std::string("notes.txt.") + std::string(kId) + ".tmp");
  testing::write_file(theirs, "mine");
  // A move and a cover write in another folder are running now.
  const fs::path live = music_dir / "Band" / "Live";
  make_audio(live / "now.flac", std::string(kTone));
  const fs::path live_move = move_temporary_path(live / "Ahora.flac", kId);
  const fs::path live_cover = live / "cover.json.tmp-fedcba9876543210";
  fs::copy_file(live / "now.flac", live_move);
  testing::write_file(live_cover, "part");

  std::optional<testing::Reply> r;
  {
    const auto moving = take_work_place_turn(live_move);
    const auto writing = take_work_place_turn(atomic_temp_path(live / "cover.jpg"));
    r = run("scan_library_cmd");
  }
  ASSERT_TRUE(r->ok) << r->error();
  auto summary = json::from_text<LibraryImportSummary>(r->json);
  ASSERT_TRUE(summary) << r->json;
  EXPECT_EQ(summary->added, 2u) << r->json; // song.flac and now.flac
  EXPECT_EQ(track_count(), 2u);
  for (const fs::path& gone : {moved, cover_copy, cover_write, lyrics_write}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const fs::path& kept : {theirs, live_move, live_cover}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

// A library from before the disc and track numbers were kept: its album comes in album order at the
// first look, its files' tags read once for the numbers.
TEST_F(LibraryImportCommands, AnOldLibrarysAlbumGetsItsNumbersFromOneReadOfItsFiles) {
  const fs::path album = music_dir / "Mar" / "Olas";
  make_audio(album / "uno.flac", std::string(kTone),
             {"-metadata", "title=Uno", "-metadata", "track=1", "-metadata", "artist=Mar", "-metadata", "album=Olas"});
  make_audio(album / "dos.flac", std::string(kTone),
             {"-metadata", "title=Dos", "-metadata", "track=2/2", "-metadata", "disc=1", "-metadata", "artist=Mar", "-metadata",
              "album=Olas"});
  ASSERT_TRUE(run("scan_library_cmd").ok);
  // The shape of that library, then the start that brings it up to date: the columns come back empty.
  fs::path file;
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    file = (*db)->path;
    ASSERT_TRUE(
        (*db)->writer.execute_batch("ALTER TABLE tracks DROP COLUMN disc_number; ALTER TABLE tracks DROP COLUMN track_number;"));
  }
  ASSERT_TRUE(open_database(file));
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks WHERE track_number IS NULL"), 2);
  }

  const auto r = run("get_tracks_by_album", R"({"artist":"Mar","album":"Olas"})");
  ASSERT_TRUE(r.ok) << r.error();
  const auto tracks = json::parse(r.json);
  ASSERT_TRUE(tracks && tracks->items.size() == 2) << r.json;
  std::vector<std::string> seen;
  for (const auto& t : tracks->items)
    seen.push_back(t.find("title")->text + " " + json::to_text(*t.find("disc_number")) + "/" +
                   json::to_text(*t.find("track_number")));
  EXPECT_EQ(seen, (std::vector<std::string>{"Uno null/1", "Dos 1/2"}));
  auto db = lock_db(state->db);
  ASSERT_TRUE(db);
  EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks WHERE track_number IS NULL"), 0); // read once
}

// A compilation made by ffmpeg, three artists under one album artist: one album whoever is asked, in its
// track order; also in a library from before the album credit was kept, after one read of its files.
TEST_F(LibraryImportCommands, ACompilationIsOneAlbumAsItsTagsFileIt) {
  const fs::path folder = music_dir / "Varios" / "Verano";
  const struct {
    const char* file;
    const char* artist;
    const char* track;
  } files[] = {{"b.flac", "Marea Alta", "2"}, {"a.flac", "Luna Roja", "1"}, {"c.flac", "Sol Naciente", "3"}};
  for (const auto& f : files)
    make_audio(folder / f.file, std::string(kTone),
               {"-metadata", std::string("title=") + f.file, "-metadata", std::string("artist=") + f.artist, "-metadata",
                "album=Verano", "-metadata", "album_artist=Various Artists", "-metadata", "compilation=1", "-metadata",
                std::string("track=") + f.track});
  ASSERT_TRUE(run("scan_library_cmd").ok);
  struct Case {
    std::string_view name;
    bool old_library;
  };
  for (const Case c : {Case{"as imported", false}, Case{"a library from before the album credit", true}}) {
    SCOPED_TRACE(c.name);
    if (c.old_library) {
      fs::path file;
      {
        auto db = lock_db(state->db);
        ASSERT_TRUE(db);
        file = (*db)->path;
        ASSERT_TRUE((*db)->writer.execute_batch("DROP INDEX idx_tracks_album_artist; DROP INDEX idx_tracks_compilation; "
                                                "DROP INDEX idx_tracks_album_group; DROP TRIGGER album_groups_insert; "
                                                "DROP TRIGGER album_groups_delete; DROP TRIGGER album_groups_update; "
                                                "DROP TABLE album_groups; "
                                                "ALTER TABLE tracks DROP COLUMN album_artist; "
                                                "ALTER TABLE tracks DROP COLUMN compilation;"));
      }
      ASSERT_TRUE(open_database(file));
    }
    const auto r = run("get_tracks_by_album", R"({"artist":"Marea Alta","album":"Verano"})");
    ASSERT_TRUE(r.ok) << r.error();
    const auto tracks = json::parse(r.json);
    ASSERT_TRUE(tracks) << r.json;
    std::vector<std::string> seen;
    for (const auto& t : tracks->items) seen.push_back(t.find("artist")->text);
    EXPECT_EQ(seen, (std::vector<std::string>{"Luna Roja", "Marea Alta", "Sol Naciente"}));
    const auto albums = run("get_album_summaries", R"({"offset":0,"limit":50})");
    ASSERT_TRUE(albums.ok) << albums.error();
    const auto list = json::parse(albums.json);
    ASSERT_TRUE(list && list->items.size() == 1) << albums.json;
    EXPECT_EQ(list->items[0].find("artist")->text, "Various Artists");
    EXPECT_EQ(json::to_text(*list->items[0].find("track_count")), "3");
  }
}

// A scan that can only flag a track missing (its file lay outside the music folder) shows the flag
// on the next page at once, though that page was read and kept before.
TEST_F(LibraryImportCommands, AScanThatFlagsATrackMissingShowsItOnTheNextPage) {
  ManualClock clock; // the kept page never ages out here
  set_library_cache_clock(&clock);
  const fs::path away = home.home() / "Downloads" / "suelto.mp3";
  make_audio(away, std::string(kTone));
  pick(away.parent_path(), PickKind::Folder);
  ASSERT_TRUE(run("import_folder_cmd", R"({"folderPath":")" + away.parent_path().string() + R"("})").ok);
  const auto before = run("get_tracks_page", R"({"offset":0,"limit":50})");
  ASSERT_TRUE(before.ok) << before.error();
  EXPECT_NE(before.json.find(R"("file_missing":false)"), std::string::npos) << before.json;

  fs::remove(away);
  ASSERT_TRUE(run("scan_library_cmd").ok);
  const auto after = run("get_tracks_page", R"({"offset":0,"limit":50})");
  set_library_cache_clock(nullptr);
  ASSERT_TRUE(after.ok) << after.error();
  EXPECT_NE(after.json.find(R"("file_missing":true)"), std::string::npos) << after.json;
  EXPECT_TRUE(track_at(away).file_missing.value_or(false));
}

} // namespace
} // namespace vornix
