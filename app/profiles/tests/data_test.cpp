/*
 * Exercises the parts of the profile code that read and switch between profile libraries: the
 * health report, the profile cards, the short-lived profile cache and the attaching of a database.
 * Most tests build a temporary home with real SQLite files, close them, call the function and then
 * compare both its result and what is on disk. Reading another profile's folder must leave no
 * trace, so names, bytes or modification times are captured before the call and compared after it.
 * The cache is process-wide, so its test clears it at both ends and measures its counters as
 * differences. Attaching works through shared locked slots and is tried while another thread holds
 * one of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/profiles/attach.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/profiles/health.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/records.hpp"
#include "vornix/profiles/workspace.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The slug is copied, not moved, because the display name is built from it afterwards. The "Reg "
// prefix marks a name as coming from the registry entry, so tests can tell it from one read out of
// a configuration or a database.
ProfileEntry entry_for(std::string id, std::string slug) {
  return ProfileEntry{.id = std::move(id), .slug = slug, .display_name = "Reg " + slug,
                      .accent_color = "#111111", .created_at = "2024-01-01T00:00:00+00:00"};
}

// A failed ASSERT here returns from this helper only; the calling test records the failure and
// carries on.
void add_track(Database& db, const std::string& id, const std::string& path) {
  ASSERT_TRUE(db.writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, created_at) "
                                "VALUES (?1, 't', 'a', 'b', ?2, '2024-01-01 00:00:00')",
                                id, path));
}

TEST(HealthPureTest, FiguresAndDisks) {
  struct Frag {
    std::int64_t pages, free;
    double pct;
    bool fragmented;
  };
  // The percentage is rounded to one decimal, and 15.0 is the first value that counts as
  // fragmented: 150 of 1000 pages is, 149 is not. One of three gives 33.3. A page count of zero or
  // below gives 0.0 instead of a division.
  for (const Frag f : {Frag{1000, 150, 15.0, true}, Frag{1000, 149, 14.9, false}, Frag{3, 1, 33.3, true},
                       Frag{0, 0, 0.0, false}, Frag{-1, 5, 0.0, false}}) {
    SCOPED_TRACE(f.pages * 1000 + f.free);
    EXPECT_DOUBLE_EQ(fragmentation_pct(f.pages, f.free), f.pct);
    EXPECT_EQ(is_fragmented(f.pages, f.free), f.fragmented);
  }
  const std::uint64_t gib = 1ULL << 30;
  // Low means under 2 GiB free or under a tenth of the disk. Of 10 GiB, exactly 2 GiB free is
  // enough and one byte less is not. Of 100 GiB, 9 free is low although far above 2 GiB, while 10
  // is exactly a tenth and passes. A disk of size zero is never reported as low.
  EXPECT_FALSE(is_disk_low(10 * gib, 2147483648ULL));
  EXPECT_TRUE(is_disk_low(10 * gib, 2147483647ULL));
  EXPECT_TRUE(is_disk_low(100 * gib, 9 * gib));
  EXPECT_FALSE(is_disk_low(100 * gib, 10 * gib));
  EXPECT_FALSE(is_disk_low(0, 0));

  const std::vector<MountedDisk> disks = {{"/", 10, 1}, {"/home", 20, 2}, {"/home/u/Mus", 30, 3}, {"/HOME/u", 40, 4}};
  struct Case {
    std::string_view path;
    std::uint64_t total;
  };
  // The longest mount point that matches whole path components wins, with case respected.
  // "/home/u/Music/a" does not belong to "/home/u/Mus", so it falls back to "/home" and 20.
  // "/homer" is not under "/home" and "/Home/u" matches neither spelling, so both end at "/" with
  // 10.
  for (const Case c : {Case{"/home/u/Music/a", 20}, Case{"/home/u/Mus/a", 30}, Case{"/homer", 10}, Case{"/home", 20},
                       Case{"/HOME/u/x", 40}, Case{"/Home/u", 10}}) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(disk_for_path(disks, c.path)->total_bytes, c.total);
  }
  // Without a root mount a path may belong to no disk, and the result is then empty.
  EXPECT_FALSE(disk_for_path({{"/mnt", 1, 1}}, "/home"));

  // The extension is compared without regard to case, and it must be the last one and follow a
  // non-empty stem: ".mp3" is a hidden file, not a song.
  for (auto name : {"Song.MP3", "a.flac", "x.AiFf", "a.mp4", "a.wv", "a.mka"}) EXPECT_TRUE(is_audio_file_name(name)) << name;
  for (auto name : {".mp3", "song.mp3.txt", "mp3", "cover.jpg"}) EXPECT_FALSE(is_audio_file_name(name)) << name;
}

class HealthTest : public ::testing::Test {
protected:
  // data_ is built from home_, so home_ has to stay declared before it in the class.
  HealthTest() : data_(home_.home() / "data") {}
  // With a music folder given, the workspace is loaded, changed and saved back, so its other
  // fields survive. Without one, the workspace stays as it was created and no vornix_config.json
  // is written.
  void make_workspace(const ProfileEntry& e, std::optional<fs::path> music) {
    ASSERT_TRUE(create_profile_workspace(data_, e));
    if (music) {
      auto ws = load_workspace_config(profile_paths(data_, e.id).profile_json).value();
      ws.music_root = music->string();
      ASSERT_TRUE(save_workspace_config(profile_paths(data_, e.id).profile_json, ws));
      // The configuration's music root must not exist for the workspace's to be chosen.
      write_file(profile_paths(data_, e.id).root / "vornix_config.json", R"({"music_root":"/nonexistent/music"})");
    }
  }
  // A single "/" mount covers every absolute path, and 9 of 100 GiB free is below a tenth, so the
  // result does not depend on the machine running the test.
  HealthOptions fixed_disk() {
    return HealthOptions{.list_disks = [] { return std::vector<MountedDisk>{{"/", 100ULL << 30, 9ULL << 30}}; }};
  }
  testing::TempHome home_;
  fs::path data_;
};

TEST_F(HealthTest, ReportsFiguresAndSharedMusicOnce) {
  const fs::path music = home_.home() / "shared-music";
  write_file(music / "Known.mp3", "a");
  write_file(music / "known.mp3", "b"); // another file on Linux
  write_file(music / "sub" / "new.FLAC", "c");
  write_file(music / "cover.jpg", "d");
  const auto a = entry_for("pa", "a");
  const auto b = entry_for("pb", "b");
  make_workspace(a, music);
  // Both profiles point at the same folder, so its orphans could be counted twice.
  make_workspace(b, music);
  {
    // Only profile a gets a database. It is closed at the end of the scope, so the report reads a
    // finished file.
    auto db = open_database(profile_paths(data_, a.id).database);
    ASSERT_TRUE(db);
    add_track(*db, "t1", (music / "Known.mp3").string());
  }
  auto report = collect_profiles_health(data_, {a, b}, b.id, "2024-05-05T00:00:00+00:00", fixed_disk());
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->profiles.size(), 2u);
  const auto& ha = report->profiles[0];
  const auto& hb = report->profiles[1];
  // The folder holds three audio files and one is in a's library, which leaves known.mp3 and
  // new.FLAC; cover.jpg is not audio. The first profile to reach the shared folder carries the
  // count, so b reports 0 and the global figure stays 2 instead of 4.
  EXPECT_EQ(ha.orphan_files, 2u);
  EXPECT_TRUE(ha.orphan_scan_complete);
  EXPECT_EQ(hb.orphan_files, 0u);
  EXPECT_EQ(report->global_orphan_files, 2u);
  EXPECT_EQ(ha.track_count, 1u);
  EXPECT_TRUE(ha.db_integrity_ok);
  EXPECT_GT(ha.db_page_count, 0);
  EXPECT_GT(ha.db_bytes, 0u);
  // The minus one turns the strict comparison into "at least": the workspace includes its
  // database. The check above that db_bytes is above zero matters here, since an unsigned zero
  // would wrap.
  EXPECT_GT(ha.workspace_bytes, ha.db_bytes - 1);
  EXPECT_TRUE(ha.disk_low);
  EXPECT_EQ(ha.disk_total_bytes, 100ULL << 30);
  EXPECT_FALSE(ha.is_active);
  EXPECT_TRUE(hb.is_active);
  EXPECT_EQ(hb.db_bytes, 0u);
  EXPECT_EQ(hb.track_count, 0u);
  // A database that does not exist yet counts as intact, with zero bytes and zero tracks.
  EXPECT_TRUE(hb.db_integrity_ok);
  EXPECT_FALSE(hb.eula_accepted);
  EXPECT_EQ(report->last_maintenance_at, "2024-05-05T00:00:00+00:00");
  const std::string text = json::to_text(*report);
  // A whole percentage keeps its decimal in the JSON text, as 0.0 and not 0.
  EXPECT_NE(text.find("\"dbFragmentationPct\":0.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"globalOrphanFiles\":2"), std::string::npos);
}

TEST_F(HealthTest, ScanStopsAtItsLimit) {
  const fs::path music = home_.home() / "many";
  fs::create_directories(music);
  // Five files more than the limit of 8000, so a scan that ran to the end would give 8005 and
  // could be told apart.
  for (int i = 0; i < 8005; ++i) write_file(music / (std::to_string(i) + ".mp3"), "");
  const auto a = entry_for("pa", "a");
  make_workspace(a, music);
  auto report = collect_profiles_health(data_, {a}, std::nullopt, std::nullopt, fixed_disk());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->profiles[0].orphan_files, 8000u);
  // The capped count must be flagged as incomplete, since 8000 is then a lower bound and not the
  // total.
  EXPECT_FALSE(report->profiles[0].orphan_scan_complete);
}

TEST_F(HealthTest, ReadsOtherDatabasesWithoutTouchingThem) {
  const auto a = entry_for("pa", "a");
  make_workspace(a, std::nullopt);
  const fs::path db = profile_paths(data_, a.id).database;
  write_file(db, std::string(8192, 'x')); // not a database
  std::vector<std::string> names_before;
  for (const auto& e : fs::directory_iterator(profile_paths(data_, a.id).root)) names_before.push_back(e.path().filename());
  auto report = collect_profiles_health(data_, {a}, std::nullopt, std::nullopt, fixed_disk());
  // One damaged database does not fail the whole report; the damage shows up in that profile's own
  // integrity flag.
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_FALSE(report->profiles[0].db_integrity_ok);
  EXPECT_EQ(read_file(db), std::string(8192, 'x'));
  std::vector<std::string> names_after;
  for (const auto& e : fs::directory_iterator(profile_paths(data_, a.id).root)) names_after.push_back(e.path().filename());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(names_before.begin(), names_before.end());
  std::sort(names_after.begin(), names_after.end());
  EXPECT_EQ(names_after, names_before); // no quarantine copy, no heal marker, no -wal
}

// Another profile's real library is read for its figures and its paths, and nothing appears in its
// folder, not even an empty -wal or -shm; its rows are all counted.
TEST_F(HealthTest, OtherLibrariesAreReadWithoutLeavingAnythingBeside) {
  const fs::path music = home_.home() / "music";
  write_file(music / "Known.mp3", "a");
  write_file(music / "Loose.mp3", "b");
  const auto a = entry_for("pa", "a");
  const auto b = entry_for("pb", "b");
  make_workspace(a, music);
  make_workspace(b, music);
  {
    auto db = open_database(profile_paths(data_, a.id).database);
    ASSERT_TRUE(db);
    add_track(*db, "t1", (music / "Known.mp3").string());
  }
  const fs::path folder = profile_paths(data_, a.id).root;
  // Closing the last connection must have removed the log already. Otherwise the later check could
  // not tell a leftover of the setup from one made by the report.
  ASSERT_FALSE(fs::exists(folder / "vornix.db-wal"));
  const auto modified = fs::last_write_time(folder / "vornix.db");
  // Making b the active profile means a's library is read as somebody else's.
  auto report = collect_profiles_health(data_, {a, b}, b.id, std::nullopt, fixed_disk());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->profiles[0].track_count, 1u);
  EXPECT_TRUE(report->profiles[0].db_integrity_ok);
  EXPECT_EQ(report->global_orphan_files, 1u); // Loose.mp3: Known.mp3 was read from a's library
  for (const char* side : {"vornix.db-wal", "vornix.db-shm", "vornix.db-journal"})
    EXPECT_FALSE(fs::exists(folder / side)) << side;
  // Equal names would not show a rewrite of the same file, so the modification time is compared as
  // well.
  EXPECT_EQ(fs::last_write_time(folder / "vornix.db"), modified);
}

TEST(RecordsTest, SummaryAndCardPrecedence) {
  testing::TempHome home;
  const fs::path data = home.home() / "data";
  ProfileEntry e = entry_for("p1", "ana");
  e.kind = ProfileKind::Guest;
  // The summary is built from the registry entry alone, without a data directory, so nothing
  // stored in the profile's database can change it.
  const auto summary = profile_summary(e);
  EXPECT_TRUE(summary.is_guest);
  EXPECT_EQ(json::to_text(summary),
            R"({"profileId":"p1","slug":"ana","displayName":"Reg ana","accentColor":"#111111","isGuest":true})");

  const ProfilePaths p = profile_paths(data, e.id);
  fs::create_directories(p.root / "profile" / "avatar.png"); // a folder is no avatar
  write_file(p.root / "avatar.webp", "w");
  auto card = build_profile_card(data, e, std::nullopt);
  EXPECT_EQ(card.display_name, "Reg ana");
  // The search passes over the folder named avatar.png and goes on to the next candidate. The card
  // gives an application address relative to the data root, not a file system path.
  EXPECT_EQ(card.avatar_path, "vornix://data/profiles/p1/avatar.webp");
  EXPECT_EQ(card.kind, "guest");
  EXPECT_FALSE(card.is_last_active);
  EXPECT_EQ(card.updated_at, std::nullopt);
  const std::string text = json::to_text(card);
  // Absent values are written as null in the card's JSON, not left out.
  EXPECT_NE(text.find("\"avatarRel\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"updatedAt\":null"), std::string::npos);

  ASSERT_TRUE(create_profile_workspace(data, e));
  {
    auto db = open_database(p.database);
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_local_profile(*db, CreateProfileInput{.display_name = "   ", .accent_color = "#222222"}));
    // The stored avatar names a file that does not exist, so the card has to fall back to the
    // picture it finds in the folder.
    ASSERT_TRUE(update_local_profile(*db, UpdateProfileInput{.avatar_path = "missing.png"}));
  }
  card = build_profile_card(data, e, std::string("p1"));
  EXPECT_TRUE(card.is_last_active);
  EXPECT_EQ(card.display_name, "Reg ana"); // a blank database name does not count
  // Precedence is decided field by field: the blank name is skipped while the accent from the same
  // database row still wins over the registry's "#111111".
  EXPECT_EQ(card.accent_color, "#222222");
  EXPECT_EQ(card.avatar_path, "vornix://data/profiles/p1/avatar.webp");
  EXPECT_TRUE(card.updated_at.has_value());
  // The same entry still gives the registry's accent in the summary, even now that the card shows
  // the database's.
  EXPECT_EQ(profile_summary(e).accent_color, "#111111");
}

// Paths are relative to the folder and sorted, so two calls can be compared directly. The walk is
// recursive and thus also notices files made in deeper folders.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // A reader may leave SQLite's shared-memory companions behind; they hold no data.
    const std::string name = fs::relative(e.path(), folder).string();
    if (!name.ends_with("-shm") && !name.ends_with("-wal")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecordsTest, CardsOnlyReadWhatTheyShow) {
  testing::TempHome home;
  const fs::path data = home.home() / "data";
  struct Case {
    std::string_view name;
    std::string config;                           // the profile's vornix_config.json ("" for none)
    std::function<void(const fs::path&)> make_db; // its vornix.db
    std::string shown_name;
  };
  // The cases climb the order of precedence for the name: registry, then configuration, then
  // database row. Anything unreadable or missing on the way falls back to a lower source instead
  // of failing the card.
  const Case cases[] = {
      {"no configuration, no database", "", nullptr, "Reg p"},
      {"damaged configuration", "{oops", nullptr, "Reg p"},
      {"configuration name", R"({"music_root":"","profile":{"name":"Conf"}})", nullptr, "Conf"},
      {"damaged database", "", [](const fs::path& db) { write_file(db, std::string(8192, 'x')); }, "Reg p"},
      {"older database without the profile table", "",
       [](const fs::path& db) {
         // A bare connection is used because open_database would bring the schema up to date, and
         // this case needs a library that lacks the profile table.
         auto conn = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate).value();
         ASSERT_TRUE(conn.execute_batch("CREATE TABLE tracks (id TEXT)"));
       },
       "Reg p"},
      {"library with its profile row", "",
       [](const fs::path& db) {
         auto opened = open_database(db).value();
         ASSERT_TRUE(create_local_profile(opened, CreateProfileInput{.display_name = "Local", .accent_color = "#333333"}));
       },
       "Local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder, so no file of the previous one can supply a
    // name.
    fs::remove_all(data);
    const ProfileEntry e = entry_for("p", "p");
    const ProfilePaths p = profile_paths(data, e.id);
    fs::create_directories(p.root);
    if (!c.config.empty()) write_file(p.root / "vornix_config.json", c.config);
    if (c.make_db) c.make_db(p.database);
    std::map<std::string, std::string> bytes_before;
    for (const auto& f : fs::directory_iterator(p.root)) bytes_before[f.path().filename()] = read_file(f.path());
    // The snapshot takes in the whole home, not just the profile folder, because a music folder or
    // a backup could be made elsewhere.
    const auto home_before = names_in(home.home());

    const ProfileCard card = build_profile_card(data, e, std::nullopt);
    EXPECT_EQ(card.display_name, c.shown_name);
    // Damaged contents do not make a card broken; that flag is for ids that cannot name a folder,
    // as the next test shows.
    EXPECT_FALSE(card.broken);
    // Nothing made, moved, healed or migrated: no music folder, no backup, no schema step.
    EXPECT_EQ(names_in(home.home()), home_before);
    for (const auto& [name, before] : bytes_before) EXPECT_EQ(read_file(p.root / name), before) << name;
    // Another user's folder gets not even SQLite's empty companions.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(p.database.string() + suffix)) << suffix;
  }
}

TEST(RecordsTest, IdsThatAreNoFolderNamesAreShownBrokenAndNeverOpened) {
  testing::TempHome home;
  // The extra level "a" keeps the escape inside the temporary home: from a/data/profiles,
  // "../../outside" leads to a/outside.
  const fs::path data = home.home() / "a" / "data";
  // Where "../../outside" would lead from the profiles folder: a damaged library and a picture.
  const fs::path outside = home.home() / "a" / "outside";
  write_file(outside / "vornix.db", std::string(8192, 'x'));
  write_file(outside / "avatar.webp", "w");
  // If the configuration were read, the card would show "Fuera" instead of the registry name, and
  // the avatar beside it would give a path.
  write_file(outside / "vornix_config.json", R"({"music_root":"","profile":{"name":"Fuera"}})");
  const auto before = names_in(home.home());
  for (std::string_view id : {"../../outside", "..", "", "a/b"}) {
    SCOPED_TRACE(id);
    ProfileEntry e = entry_for(std::string(id), "x");
    const ProfileCard card = build_profile_card(data, e, std::nullopt);
    EXPECT_TRUE(card.broken);
    EXPECT_EQ(card.display_name, "Reg x");
    EXPECT_EQ(card.avatar_path, std::nullopt);
    EXPECT_NE(json::to_text(card).find("\"broken\":true"), std::string::npos);

    // An empty disk list must not fail the report either. A profile with such an id keeps its
    // place in the list, with zero sizes and a failed integrity flag, so the list still matches
    // the entries passed in.
    auto report = collect_profiles_health(data, {e}, std::nullopt, std::nullopt,
                                          HealthOptions{.list_disks = [] { return std::vector<MountedDisk>{}; }});
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_EQ(report->profiles.size(), 1u);
    EXPECT_FALSE(report->profiles[0].db_integrity_ok);
    EXPECT_EQ(report->profiles[0].workspace_bytes, 0u);
    EXPECT_EQ(report->profiles[0].db_bytes, 0u);
  }
  // The damaged library was neither healed nor copied aside, which would have happened had it been
  // opened as a normal one.
  EXPECT_EQ(names_in(home.home()), before);
  EXPECT_EQ(read_file(outside / "vornix.db"), std::string(8192, 'x'));
}

TEST(CacheTest, LivesThreeSecondsAndCountsLookups) {
  testing::TempDir dir;
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db);
  ManualClock clock;
  invalidate_cached_profile();
  // Clearing an already empty cache is harmless.
  invalidate_cached_profile();
  // Earlier tests in the same process may have moved these counters, so the checks below use the
  // difference from here.
  const auto hits = cache_hit_counter().load();
  const auto misses = cache_miss_counter().load();
  auto first = get_cached_profile(*db, clock);
  ASSERT_TRUE(first);
  // Two layers are at work: the outer result says the read succeeded, the inner optional says the
  // table has no profile.
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(create_local_profile(*db, CreateProfileInput{.display_name = "Ana", .accent_color = std::nullopt}));
  clock.advance(std::chrono::seconds(1));
  // Creating the profile did not clear the cache, so the stored empty answer is still served one
  // second later and counts as a hit.
  EXPECT_FALSE(get_cached_profile(*db, clock)->has_value()); // the empty table is cached too
  EXPECT_EQ(cache_hit_counter().load(), hits + 1);
  EXPECT_EQ(cache_miss_counter().load(), misses + 1);
  // Callers that write must clear the cache themselves to see the change at once.
  invalidate_cached_profile();
  EXPECT_EQ((*get_cached_profile(*db, clock))->display_name, "Ana");
  ASSERT_TRUE(update_local_profile(*db, UpdateProfileInput{.display_name = "Bea"}));
  // The entry was stored at the lookup just above. At 2999 ms it still gives "Ana" despite the
  // update; one millisecond more makes exactly three seconds, and the row is read again.
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ((*get_cached_profile(*db, clock))->display_name, "Ana");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ((*get_cached_profile(*db, clock))->display_name, "Bea");
  EXPECT_EQ(cached_profile_entry_count(), 1u);

  // A failing read stores nothing.
  invalidate_cached_profile();
  ASSERT_TRUE(db->writer.execute_batch("DROP TABLE local_profile"));
  EXPECT_FALSE(get_cached_profile(*db, clock));
  EXPECT_EQ(cached_profile_entry_count(), 0u);
  // Leaves nothing of this test's database in the process-wide cache for later tests.
  invalidate_cached_profile();
}

TEST(AttachTest, SwapsOneLockAtATime) {
  testing::TempHome home;
  const fs::path base = home.home() / "data";
  const fs::path folder = base / "profiles" / "p1";
  write_file(folder / "vornix_config.json", R"({"music_root":")" + (home.home() / "m").string() + R"("})");
  fs::create_directories(home.home() / "m");
  auto first = open_database(base / "vornix.db");
  ASSERT_TRUE(first);
  // The database moves into its guarded slot, so from here on it is reached through the lock
  // alone.
  Guarded<Database> db(std::move(*first));
  Guarded<fs::path> music;
  Guarded<fs::path> current(base);
  int followed = 0;
  // The slots hold plain pointers to the three guarded locals, which must outlive every attach
  // call that uses them.
  AttachSlots slots{.db = &db, .music_root = &music, .current_data_dir = &current, .base_data_dir = base};
  slots.follow_library_roots = [&] { ++followed; };

  {
    auto held = db.lock();
    ASSERT_TRUE(held);
    std::expected<void, std::string> busy;
    // The attach runs on a second thread so that it meets a lock with another owner. It must give
    // up and not wait: this thread keeps the lock until after the join, so waiting would hang the
    // test.
    std::thread t([&] { busy = attach_profile_database(slots, folder); });
    t.join();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "PROFILE_BUSY: base de datos ocupada — reintenta");
    // The first lock was refused, so nothing has been swapped.
    EXPECT_EQ((*held)->path, base / "vornix.db");
  }
  {
    auto held = music.lock();
    std::expected<void, std::string> busy;
    std::thread t([&] { busy = attach_profile_database(slots, folder); });
    t.join();
    EXPECT_EQ(busy.error(), "PROFILE_BUSY: music_root ocupado — reintenta");
  }
  // The database slot is swapped before the music root is tried. A busy music root therefore
  // leaves the new database in place while the current folder still names the base, and calling
  // attach again completes the switch.
  EXPECT_EQ((**db.lock()).path, folder / "vornix.db");
  EXPECT_EQ(**current.lock(), base);

  ASSERT_TRUE(attach_profile_database(slots, folder));
  EXPECT_EQ(**current.lock(), folder);
  EXPECT_EQ(**music.lock(), home.home() / "m");
  // The callback ran once, for the completed attach and for neither of the two refused ones.
  EXPECT_EQ(followed, 1);
  // Going back to the root needs no folder argument, since the slots carry the base directory.
  ASSERT_TRUE(attach_root_database(slots));
  EXPECT_EQ((**db.lock()).path, base / "vornix.db");
  EXPECT_EQ(**current.lock(), base);
}

} // namespace
} // namespace vornix
