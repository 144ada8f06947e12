// The offline words on real SQLite files: which library they open, that they only read unless asked
// to repair, and their printed lines.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vornix/cli/cli.hpp"
#include "vornix/cli/library.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/platform/instance_lock.hpp"
#include "vornix/profiles/locks.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::cli {
namespace {
namespace fs = std::filesystem;
using vornix::testing::read_file;
using vornix::testing::ScopedEnv;
using vornix::testing::TempHome;
using vornix::testing::write_file;

// Runs the tool's offline words in-process on a throwaway home whose data folder VORNIX_DATA_DIR
// names. A test fills a library through make_library and add, lets that Database close at the end
// of its block, then calls words and compares exit code, printed text and file bytes. The fixture
// itself leaves data_ uncreated, so a test can also see that a word made nothing.
class CliLibraryTest : public ::testing::Test {
protected:
  CliLibraryTest() { env_.set("VORNIX_DATA_DIR", data_.string()); }

  // Callers keep the returned handle in a block of its own, so the connection is closed before a
  // word opens the file or the test takes a snapshot of its bytes.
  Database make_library(const fs::path& dir) {
    auto db = open_database(dir / "vornix.db");
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  }
  // A track whose file holds `bytes` bytes (no file when negative).
  void add(Database& db, std::string id, std::string artist, std::string title, double secs, int bytes) {
    // The ASSERT at the end leaves only this helper when the upsert fails; the calling test
    // carries on with the track absent.
    Track t;
    t.id = id;
    t.title = std::move(title);
    t.artist = db.interner.intern(artist);
    t.duration_secs = secs;
    t.file_path = (home_.home() / "music" / (id + ".flac")).string();
    // Each add gets a later second than the one before, which gives the listing its newest-first
    // order. The digit wraps after nine adds (the tenth gets :00), so a test that checks the order
    // must stay below ten tracks.
    t.created_at = "2024-01-01T00:00:0" + std::to_string(++order_ % 10) + "+00:00";
    // Zero bytes makes an empty file, while a negative size stores the path in the row and leaves
    // nothing on disk: two different cases for the duplicate scan.
    if (bytes >= 0) write_file(t.file_path, std::string(static_cast<std::size_t>(bytes), 'x'));
    ASSERT_TRUE(upsert_track(db, t));
  }
  Outcome words(std::vector<std::string> w, Context context = {}) {
    // run takes a whole command line, so the program's name has to stand before the word.
    w.insert(w.begin(), "vornix-cli");
    return run(w, context);
  }

  TempHome home_;
  ScopedEnv env_;
  // Initialised from home_, which therefore must stay declared above it.
  fs::path data_ = home_.home() / "data";
  int order_ = 0;
};

TEST_F(CliLibraryTest, TheLibraryTheStartOpensWithoutAPin) {
  // Writes a registry with two profiles, "p1" and a copy whose id is "../escape". Both are listed,
  // so a refusal of the second comes from the form of its id and not from its being unknown.
  const auto save = [&](bool dual, std::optional<std::string> last, bool pin) {
    ProfilesRegistry reg;
    reg.schema_version = 1;
    reg.dual_enabled = dual;
    reg.last_active_profile_id = last;
    ProfileEntry e;
    e.id = "p1";
    e.slug = "p1";
    e.display_name = "Uno";
    e.created_at = "2024-01-01T00:00:00Z";
    e.pin_required = pin;
    reg.profiles.push_back(e);
    ProfileEntry odd = e;
    odd.id = "../escape";
    reg.profiles.push_back(odd);
    ASSERT_TRUE(save_profiles_registry(data_, reg));
  };
  struct Case {
    std::string name;
    bool write_registry, dual;
    std::optional<std::string> last;
    bool pin;
    std::optional<fs::path> dir; // none: the identity gate
  };
  // With profiles on, whatever prevents a direct start (a PIN, nobody active, an unusable id)
  // gives the identity gate. With profiles off, no active id or an unusable one falls back to
  // data_ itself, and a usable one still selects its own folder.
  const Case cases[] = {
      {"no registry", false, false, std::nullopt, false, data_},
      {"profiles off, none active", true, false, std::nullopt, false, data_},
      {"profiles off, last active", true, false, "p1", false, data_ / "profiles" / "p1"},
      {"profiles on, last active", true, true, "p1", false, data_ / "profiles" / "p1"},
      {"profiles on, PIN", true, true, "p1", true, std::nullopt},
      {"profiles on, nobody", true, true, std::nullopt, false, std::nullopt},
      {"profiles on, an id that is no folder name", true, true, "../escape", false, std::nullopt},
      {"profiles off, an id that is no folder name", true, false, "../escape", false, data_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, or the registry of the previous one would decide the next. No
    // database is written: the location is worked out from the registry alone.
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (c.write_registry) save(c.dual, c.last, c.pin);
    auto lib = locate_cli_library(data_);
    if (c.dir) {
      ASSERT_TRUE(lib) << lib.error().to_string();
      EXPECT_EQ(lib->dir, *c.dir);
    } else {
      ASSERT_FALSE(lib);
      EXPECT_EQ(lib.error().message(), kNeedsIdentityGate);
    }
  }
  // A switch left half-way also sends the user to the profile screen.
  fs::remove_all(data_);
  // The same registry opened p1 in the table above, so the log line written next, a "start" with
  // nothing after it, is the one thing that turns the answer into a refusal.
  save(true, "p1", false);
  write_file(data_ / "core" / "active_profile.log",
             R"({"at":"2024-01-01T00:00:00Z","phase":{"tag":"start","from_profile_id":"p1","to_profile_id":"p2"}})"
             "\n");
  EXPECT_FALSE(locate_cli_library(data_));
}

TEST_F(CliLibraryTest, NothingIsCreatedAndAMissingLibraryFails) {
  for (const std::string word : {"library-health", "cleanup-duplicates", "repair-db"}) {
    SCOPED_TRACE(word);
    const auto out = words({word});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find(word == "repair-db" ? "Reparación fallida: abrir vornix.db"
                                               : "No se pudo abrir la BD: no hay biblioteca"),
              std::string::npos)
        << out.err;
    // Checked after each word, so not even the empty data folder may be left behind by a failed
    // open.
    EXPECT_FALSE(fs::exists(data_));
  }
  // The census reports a music root that is not there instead of making it.
  { auto db = make_library(data_); }
  write_file(data_ / "vornix_config.json", R"({"music_root": ")" + (home_.home() / "Nowhere").string() + "\"}");
  const auto out = words({"stats"});
  EXPECT_EQ(out.out, "Biblioteca: 0 pistas, 0 ausentes, 0 sin portada, 0 sin género, 0 sin BPM\n");
  EXPECT_FALSE(fs::exists(home_.home() / "Nowhere"));
  // The configured root is returned as written although the folder does not exist; resolving it
  // neither checks nor creates it.
  EXPECT_EQ(resolve_cli_music_root(data_), home_.home() / "Nowhere");
  fs::remove(data_ / "vornix_config.json");
  EXPECT_EQ(resolve_cli_music_root(data_), home_.home() / "Vornix"); // no Music folder: the home
  EXPECT_FALSE(fs::exists(home_.home() / "Vornix"));
}

TEST_F(CliLibraryTest, RepairDiagnosesReadOnlyAndRepairsOnlyWhenVornixIsClosed) {
  {
    auto db = make_library(data_);
    add(db, "a", "Artista", "Uno", 100, 10);
    add(db, "b", "Artista", "Dos", 100, 20);
    PlaybackState state;
    state.track_id = "a";
    // "gone" names no track, so the saved queue holds one stale entry for the repair to find.
    state.queue = {"a", "gone"};
    ASSERT_TRUE(save_playback_state_row(db, state));
  }
  // Read once the block above has closed the database. Comparing the file's bytes catches a write
  // that leaves the rows equal.
  const auto before = read_file(data_ / "vornix.db");
  auto out = words({"repair-db", "--check"});
  // The diagnosis says ok=false but leaves cola at 0 despite the stale entry; the count appears
  // once the repair has been applied.
  EXPECT_EQ(out.out, "Reparación diagnóstico — ok=false fts=0 cola=0 pins=0\n");
  out = words({"repair-db", "-n", "--check"});
  EXPECT_EQ(out.out, "Reparación diagnóstico — ok=false fts=0 cola=0 pins=0\n");
  EXPECT_EQ(read_file(data_ / "vornix.db"), before);

  // A running Vornix (its instance lock held) keeps the file untouched.
  auto lock = acquire_instance_lock(home_.home() / ".local/state/com.lumdo.vornix" / kInstanceLockName);
  // The first attempt can fail because the state folder is not there yet, hence the second one
  // after creating it.
  if (!lock) {
    fs::create_directories(home_.home() / ".local/state/com.lumdo.vornix");
    lock = acquire_instance_lock(home_.home() / ".local/state/com.lumdo.vornix" / kInstanceLockName);
  }
  ASSERT_TRUE(lock);
  out = words({"repair-db"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Reparación fallida: Vornix está abierto y usa esta biblioteca; ciérralo antes de repararla\n");
  EXPECT_EQ(read_file(data_ / "vornix.db"), before);
  // The lock has to go before the next call, which is the same command and now must succeed.
  lock.reset();

  out = words({"repair-db"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // cola=1 is the single stale entry, "gone"; "a" is a real track and is not counted.
  EXPECT_EQ(out.out, "Reparación aplicada — ok=true fts=0 cola=1 pins=0\n");
}

TEST_F(CliLibraryTest, AProfileLockHeldByAnotherSessionAlsoBlocksTheRepair) {
  ProfilesRegistry reg;
  reg.schema_version = 1;
  // Makes the repair resolve to profiles/p1, the profile whose lock is taken below.
  reg.last_active_profile_id = "p1";
  ProfileEntry e;
  e.id = e.slug = "p1";
  e.display_name = "Uno";
  e.created_at = "2024-01-01T00:00:00Z";
  reg.profiles.push_back(e);
  fs::create_directories(data_);
  ASSERT_TRUE(save_profiles_registry(data_, reg));
  { auto db = make_library(data_ / "profiles" / "p1"); }
  auto held = acquire_profile_lock(data_, "p1");
  ASSERT_TRUE(held);
  // No instance lock is held here, so the profile lock alone must be enough to refuse.
  EXPECT_EQ(words({"repair-db"}).exit_code, 1);
  release_profile_lock(*held);
  // The same command passes once the lock is released. All counts are 0 because this library is
  // empty and has nothing to mend.
  EXPECT_EQ(words({"repair-db"}).out, "Reparación aplicada — ok=true fts=0 cola=0 pins=0\n");
}

TEST_F(CliLibraryTest, ADamagedFileIsReportedAndKept) {
  fs::create_directories(data_);
  const std::string junk(8192, 'z');
  write_file(data_ / "vornix.db", junk);
  for (std::vector<std::string> w :
       {std::vector<std::string>{"repair-db", "--check"}, {"library-health"}, {"cleanup-duplicates"}}) {
    SCOPED_TRACE(w.front());
    const auto out = words(w);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_FALSE(out.err.empty());
  }
  EXPECT_EQ(read_file(data_ / "vornix.db"), junk);
  // One entry in the folder means no journal, backup or replacement was left beside the damaged
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator{}), 1);
}

TEST(CliDuplicateKey, TrimsLowerCasesAndRoundsTenths) {
  struct Case {
    std::string artist, title;
    double secs;
    std::string key;
  };
  // Seconds are multiplied by ten and rounded: 215.34 gives 2153.4 and so 2153, 215.36 gives
  // 2153.6 and so 2154. 1.25 gives 12.5, where rounding to even would yield 12 instead of 13. NaN
  // becomes 0, and values beyond 64 bits stop at the integer limits.
  const Case cases[] = {
      {"  Artist ", "Song", 215.34, "artist::song::2153"},
      {"artist", "SONG  ", 215.30, "artist::song::2153"},
      {"a", "b", 215.36, "a::b::2154"},
      {"a", "b", 1.25, "a::b::13"}, // halves away from zero
      {"a", "b", -1.25, "a::b::-13"},
      {"ΟΔΟΣ", "STRASSE", 1, "οδος::strasse::10"}, // final sigma
      {"\u00a0İ\u2003", "", 0, "i̇::::0"},          // Unicode white space trimmed, full mapping
      {"", "", std::nan(""), "::::0"},
      {"", "", 1e300, "::::9223372036854775807"},
      {"", "", -1e300, "::::-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(duplicate_metadata_key(c.artist, c.title, c.secs), c.key);
  }
}

TEST_F(CliLibraryTest, DuplicateGroupsAndTheirListing) {
  {
    // Newest first the library reads h, f, e, d, c, b, a. Files of 10 bytes give b and a; key
    // solo::zero::30 gives e and d; key uno::tema::1000 gives c and a, since 100.04 s rounds to
    // 1000 tenths. Each of the three groups has one copy too many, hence 3 redundant tracks. If f
    // counted, its group would be met before that of e.
    auto db = make_library(data_);
    add(db, "a", "Uno", "Tema", 100, 10);     // size 10 with b
    add(db, "b", "Otro", "Cosa", 50, 10);     //
    add(db, "c", "uno ", "TEMA", 100.04, 11); // meta with a (and a, b shown already: a group stays whole)
    add(db, "d", "Solo", "Zero", 3, 0);       // zero bytes: never a size group
    add(db, "e", "Solo", "Zero", 3, 0);       //   but a meta group
    add(db, "f", "Uno", "Tema", 100, -1);     // no file: nowhere
    add(db, "h", "Oculta", "Cosa", 7, 10);    // hidden by the vault
  }
  Context context;
  // Receives the folder of the library being scanned. If h were let through, it would join the
  // 10-byte group as a third member and raise the redundant count to 4.
  context.hidden_tracks = [&](const fs::path& dir) {
    EXPECT_EQ(dir, data_);
    return std::unordered_set<std::string>{"h"};
  };
  const auto before = read_file(data_ / "vornix.db");
  const auto out = words({"cleanup-duplicates"}, context);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Expected lines carry the stored spelling, such as "uno " with its trailing space, while the
  // group's heading carries the folded key.
  const auto m = [&](std::string id, std::string artist, std::string title) {
    return "  - " + artist + " — " + title + " (" + (home_.home() / "music" / (id + ".flac")).string() + ")";
  };
  // Members in the library's order (newest first); groups of one size in the order they were met.
  EXPECT_EQ(out.out, "Duplicados: 3 grupos, 3 pistas redundantes\n\n[size:10]\n" + m("b", "Otro", "Cosa") + "\n" +
                         m("a", "Uno", "Tema") + "\n\n[meta:solo::zero::30]\n" + m("e", "Solo", "Zero") + "\n" +
                         m("d", "Solo", "Zero") + "\n\n[meta:uno::tema::1000]\n" + m("c", "uno ", "TEMA") + "\n" +
                         m("a", "Uno", "Tema") + "\n");
  EXPECT_EQ(read_file(data_ / "vornix.db"), before);
}

TEST_F(CliLibraryTest, WhatTheLockedVaultHidesIsNeverListed) {
  {
    auto db = make_library(data_);
    add(db, "a", "Uno", "Tema", 100, 10);
    add(db, "b", "Uno", "Tema", 100, 10);
  }
  // The vault is always locked for the tool: a private folder hides both copies.
  write_file(data_ / "vault.json", R"({"private_folder_paths": [")" + (home_.home() / "music").string() + "\"]}");
  // a and b agree in size and in metadata, so both kinds of group would list them if the folder
  // were not private.
  EXPECT_EQ(words({"cleanup-duplicates"}).out, "Sin duplicados detectados.\n");
  // A vault file that cannot be read never means "nothing private".
  write_file(data_ / "vault.json", "\xff\xfe");
  const auto out = words({"cleanup-duplicates"});
  EXPECT_EQ(out.exit_code, 1);
  // Only the prefix is compared, because the cause follows it.
  EXPECT_TRUE(out.err.starts_with("Escaneo fallido: ")) << out.err;
  std::filesystem::remove(data_ / "vault.json");
  // The control: without the vault file the same two tracks are reported. They match by size and
  // by key, yet count as one group, since a metadata group whose members were all shown already is
  // not repeated.
  EXPECT_TRUE(words({"cleanup-duplicates"}).out.starts_with("Duplicados: 1 grupo,"));
}

TEST_F(CliLibraryTest, MoreThanTwentyGroupsEndWithTheRest) {
  {
    auto db = make_library(data_);
    // Pair g has files of g + 1 bytes, so sizes differ between pairs and pair 0 is not empty,
    // which would keep it out of the size groups. Title and duration match within a pair too, but
    // that adds no second group.
    for (int g = 0; g < 25; ++g)
      for (int k = 0; k < 2; ++k)
        add(db, "g" + std::to_string(g) + "k" + std::to_string(k), "A", "T" + std::to_string(g), g, g + 1);
  }
  const auto out = words({"cleanup-duplicates"});
  EXPECT_TRUE(out.out.starts_with("Duplicados: 25 grupos, 25 pistas redundantes\n"));
  EXPECT_TRUE(out.out.ends_with("\n\n… y 5 grupos más\n")) << out.out;
  // Each listed group opens its heading with one bracket, so this counts the groups printed: 20,
  // with the other 5 in the closing line.
  EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '['), 20);
}

TEST_F(CliLibraryTest, HealthCountsTheFiveColumns) {
  {
    auto db = make_library(data_);
    add(db, "a", "A", "T", 1, 5);
    add(db, "b", "A", "U", 1, -1);
  }
  write_file(data_ / "vornix_config.json", R"({"music_root": ")" + (home_.home() / "music").string() + "\"}");
  // Only b lacks its file, which gives the singular "1 ausente"; zero takes the plural, as in the
  // empty library above.
  EXPECT_EQ(words({"library-health"}).out, "Biblioteca: 2 pistas, 1 ausente, 2 sin portada, 2 sin género, 2 sin BPM\n");
  // Both spellings and "stats" lead to the same census.
  EXPECT_EQ(words({"library_health"}).out, words({"stats"}).out);
}

} // namespace
} // namespace vornix::cli
