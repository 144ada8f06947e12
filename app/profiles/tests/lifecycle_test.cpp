/*
 * Runs profiles through their whole life on real folders: creation, guests, the PIN gate, mounting
 * and leaving, moving an older single library into a profile, and planning a start. The registry
 * in profiles.json is the state the steps share, and a ProfileManager adds a cache, the active
 * session and a pending ghost recovery. The tests therefore read the registry from disk, and build
 * a new manager on the same folder to act out a restart. Migration writes a marker file first and
 * removes it at the end, so an interrupted run can be resumed with the same profile id.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/guest.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/profiles/workspace.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Gives each test its own home with a data folder and a manager whose hooks write into the
// fixture. Tests that need a restart or a fresh folder build further managers on data_, without
// these hooks.
class LifecycleTest : public ::testing::Test {
protected:
  // Members are built in declaration order: home_ before data_, which is derived from it, and pm_
  // last. The folder is created after the manager, so constructing one does not depend on it.
  LifecycleTest() : data_(home_.home() / "data"), pm_(data_, options()) { fs::create_directories(data_); }

  ProfileManagerOptions options() {
    ProfileManagerOptions o;
    // The hook copies both views into one string, because the text they point to may not outlive
    // the call.
    o.hooks.breadcrumb = [this](std::string_view tag, std::string_view msg) {
      crumbs_.push_back(std::string(tag) + "|" + std::string(msg));
    };
    // An empty optional is how the label is taken away again when a profile is left.
    o.hooks.set_profile_log_context = [this](std::optional<std::string> label) { log_label_ = label; };
    return o;
  }
  // Loads from disk instead of through the manager, so a test sees what was saved and not what is
  // cached.
  ProfilesRegistry registry() { return load_profiles_registry(data_).value(); }
  // Writes vault.json behind the manager's back. The registry's pin_required flag stays as it was
  // until sync_pin_required is called, and any earlier content of the file is replaced.
  void set_pin(const ProfileEntry& e, std::string_view pin) {
    write_file(profiles_dir(data_, e.id) / "vault.json", R"({"pin_hash":")" + hash_profile_pin(pin).value() + "\"}");
  }

  testing::TempHome home_;
  fs::path data_;
  std::vector<std::string> crumbs_;
  std::optional<std::string> log_label_;
  // Declared last: its hooks use crumbs_ and log_label_, which must exist before it and outlive
  // it.
  ProfileManager pm_;
};

// Slugs keep ASCII letters and digits. Spaces, underscores and hyphens each become one hyphen
// without being merged, so "a - b" gives three; other characters, such as é or a tab, are dropped.
TEST(CreationTest, Slugs) {
  struct Case {
    std::string_view name;
    std::string_view slug;
  };
  // The Kelvin sign U+212A survives because its lower case form is a plain k. The last name has 40
  // letters and is cut to 32. A name with nothing left over falls back to "perfil".
  for (const Case c : {Case{"  Mi Perfil  ", "mi-perfil"}, Case{"José Luis", "jos-luis"}, Case{"a_b-c d", "a-b-c-d"},
                       Case{"a - b", "a---b"}, Case{"¡Hola!", "hola"}, Case{"!!!", "perfil"}, Case{"", "perfil"},
                       Case{"\u212Aelvin", "kelvin"}, Case{"a\tb", "ab"},
                       Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn", "abcdefghijklmnopqrstuvwxyzabcdef"}}) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(slugify_profile_name(c.name), c.slug);
  }
  EXPECT_EQ(new_profile_entry("  Mi Perfil ", std::nullopt, false).display_name, "Mi Perfil");
  // The taken slug differs in case from the one asked for, and still counts as taken.
  std::vector<std::string> taken{"Musica"};
  EXPECT_EQ(unique_profile_slug("musica", taken), "musica-2");
  taken.push_back("musica-2");
  EXPECT_EQ(unique_profile_slug("musica", taken), "musica-3");
  // Fills the numbers up to 99. After that the suffix is no longer a number to count on but eight
  // characters, so the test checks just its length and the prefix.
  for (int n = 3; n <= 99; ++n) taken.push_back("musica-" + std::to_string(n));
  const std::string last = unique_profile_slug("musica", taken);
  EXPECT_EQ(last.size(), std::string("musica-").size() + 8);
  EXPECT_TRUE(last.starts_with("musica-"));
}

// The first profile becomes the primary one and sort_order continues from there. "Ana" and "ana"
// lead to the same slug, so the second gets "ana-2".
TEST_F(LifecycleTest, CreateProfilesAndSyncPin) {
  auto first = create_dual_profile(pm_, "Ana", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  auto second = create_dual_profile(pm_, "ana", "red");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->entry.is_primary);
  EXPECT_EQ(first->entry.sort_order, 0u);
  EXPECT_FALSE(second->entry.is_primary);
  EXPECT_EQ(second->entry.sort_order, 1u);
  EXPECT_EQ(second->entry.slug, "ana-2");
  EXPECT_EQ(second->entry.accent_color, "red");
  EXPECT_TRUE(fs::exists(second->paths.profile_json));
  EXPECT_EQ(registry().profiles.size(), 2u);
  EXPECT_EQ(read_root_manifest(pm_)->profiles.size(), 2u); // the cache was refreshed

  // Unknown ids and an unchanged flag are successes that must leave the file alone, which
  // comparing its bytes shows.
  const auto before = read_file(data_ / "profiles.json");
  ASSERT_TRUE(sync_pin_required(pm_, "not-registered"));
  ASSERT_TRUE(sync_pin_required(pm_, "../../etc"));
  ASSERT_TRUE(sync_pin_required(pm_, first->entry.id)); // already matches
  EXPECT_EQ(read_file(data_ / "profiles.json"), before);

  set_pin(first->entry, "1234");
  ASSERT_TRUE(sync_pin_required(pm_, first->entry.id));
  // The flag has to change both on disk and in the manager's manifest; checking one alone would
  // miss a stale cache.
  EXPECT_TRUE(registry().profiles[0].pin_required);
  EXPECT_TRUE(read_root_manifest(pm_)->profiles[0].pin_required);
}

// Display names of guests are numbered among guests, so an ordinary profile called "Invitado" does
// not push the first guest to "Invitado 2". Slugs are unique across the whole registry, hence
// "invitado-2" for that same guest.
TEST_F(LifecycleTest, GuestCreationAndPurge) {
  auto owner = create_dual_profile(pm_, "Invitado", std::nullopt);
  ASSERT_TRUE(owner);
  auto g1 = create_guest_profile(pm_);
  ASSERT_TRUE(g1) << g1.error().text();
  EXPECT_EQ(g1->entry.display_name, "Invitado");
  EXPECT_EQ(g1->entry.slug, "invitado-2");
  EXPECT_EQ(g1->entry.accent_color, "#64748b");
  auto g2 = create_guest_profile(pm_);
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->entry.display_name, "Invitado 2");
  auto reg = registry();
  ASSERT_EQ(reg.profiles.size(), 3u);
  EXPECT_EQ(reg.profiles[1].kind, ProfileKind::Guest);
  EXPECT_FALSE(reg.profiles[1].pin_required);

  // A database, a file in a subfolder and a file the program does not know: the purge has to take
  // the folder whole, not a list of known names.
  const fs::path root = g1->paths.root;
  write_file(root / "vornix.db", "db");
  write_file(root / "cache" / "x.bin", "x");
  write_file(root / "keep.txt", "k");
  ASSERT_TRUE(purge_guest_workspace(pm_, g1->entry));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(registry().profiles.size(), 2u);
  // The breadcrumb is left when a folder was really removed, as the second purge below confirms by
  // adding none.
  ASSERT_EQ(crumbs_.size(), 1u);
  EXPECT_EQ(crumbs_[0], "profile_guest_purge|workspace invitado purgado: " + g1->entry.id);

  fs::remove_all(g2->paths.root); // already gone: no breadcrumb, entry still removed
  ASSERT_TRUE(purge_guest_workspace(pm_, g2->entry));
  EXPECT_EQ(crumbs_.size(), 1u);
  EXPECT_EQ(registry().profiles.size(), 1u);
}

TEST_F(LifecycleTest, PurgeNeverLeavesTheProfilesFolder) {
  // A registry entry whose id climbs out of profiles: nothing outside is touched.
  write_file(data_ / "victim" / "vornix.db", "keep");
  ProfilesRegistry reg;
  // data/profiles/../victim is data/victim, a real folder with a file the purge would recognise.
  reg.profiles.push_back(ProfileEntry{.id = "../victim", .slug = "x", .display_name = "x", .created_at = "t",
                                      .kind = ProfileKind::Guest});
  ASSERT_TRUE(save_profiles_registry(data_, reg));
  ASSERT_TRUE(purge_guest_workspace(pm_, reg.profiles[0]));
  EXPECT_EQ(read_file(data_ / "victim" / "vornix.db"), "keep");
  // The entry itself still goes, otherwise the bad id would come back at each purge.
  EXPECT_TRUE(registry().profiles.empty());
  // Asked directly, the folder removal answers false instead of treating the id as already gone.
  EXPECT_FALSE(remove_profile_folder(data_, "../victim"));
  EXPECT_TRUE(fs::exists(data_ / "victim"));
}

// Success here means nothing is left to do: a missing path, a folder and a link all return true,
// but a folder stays in place and the file behind a link is not overwritten.
TEST(SecureDeleteTest, OverwritesThenDeletesAndSkipsLinks) {
  testing::TempDir dir;
  EXPECT_TRUE(secure_delete_file(dir / "missing"));
  fs::create_directories(dir / "folder");
  EXPECT_TRUE(secure_delete_file(dir / "folder"));
  EXPECT_TRUE(fs::exists(dir / "folder"));
  write_file(dir / "target", "secret");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(secure_delete_file(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "secret");

  // A second name for the same inode shows what was written before the unlink.
  write_file(dir / "big", std::string(10000, 'z'));
  // Unlinking removes one name while the inode lives on through the other, so the overwritten
  // content can be read afterwards. It must be created before the deletion.
  fs::create_hard_link(dir / "big", dir / "witness");
  ASSERT_TRUE(secure_delete_file(dir / "big"));
  EXPECT_FALSE(fs::exists(dir / "big"));
  // Same length as before and zeros throughout: the overwrite covers the entire file and neither
  // shortens nor extends it.
  EXPECT_EQ(read_file(dir / "witness"), std::string(10000, '\0'));
  // With no bytes to overwrite, the file must still be unlinked.
  write_file(dir / "empty", "");
  EXPECT_TRUE(secure_delete_file(dir / "empty"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
}

// Follows one switch in the order the program needs: gate, journal start, mount, finish, and later
// leave. Each step is checked through what it leaves on disk as well as through the manager.
TEST_F(LifecycleTest, GateJournalMountAndLeave) {
  auto a = create_dual_profile(pm_, "Ana", std::nullopt).value();
  auto b = create_dual_profile(pm_, "Bea", std::nullopt).value();
  // Drops the cached manifest so the gate has to load the registry again.
  invalidate_root_manifest_cache(pm_);
  // The gate also repairs the workspace: a deleted cache folder is back once it has passed.
  fs::remove_all(a.paths.cache);
  ASSERT_TRUE(verify_profile_gate(pm_, a.entry.id, std::nullopt));
  EXPECT_TRUE(fs::is_directory(a.paths.cache));
  EXPECT_EQ(verify_profile_gate(pm_, "nope", std::nullopt).error().text(), "perfil no encontrado: nope");
  // A path-like id gets the same answer as an unknown one, since it is not in the registry.
  EXPECT_EQ(verify_profile_gate(pm_, "../x", std::nullopt).error().text(), "perfil no encontrado: ../x");

  // pin_required was not synced after this, yet the gate asks for the PIN; it goes by the vault
  // file and not by the registry flag.
  set_pin(b.entry, "2468");
  EXPECT_EQ(verify_profile_gate(pm_, b.entry.id, std::nullopt).error().text(),
            "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil");
  EXPECT_EQ(verify_profile_gate(pm_, b.entry.id, "1111").error().text(), "PROFILE_PIN_INVALID: PIN incorrecto");
  EXPECT_TRUE(verify_profile_gate(pm_, b.entry.id, "2468"));

  ASSERT_TRUE(journal_switch_start(pm_, a.entry.id));
  auto last = read_last_journal_entry(data_).value();
  ASSERT_TRUE(last);
  // No profile was active, so the start line records no source.
  EXPECT_EQ(std::get<TransitionPhase::Start>(last->phase.kind).from_profile_id, std::nullopt);

  auto mounted = mount_profile(pm_, a.entry.id, 3);
  ASSERT_TRUE(mounted) << mounted.error().text();
  // The audio result is handed in by the caller and passed through unchanged; 3 is just a
  // recognisable value.
  EXPECT_EQ(mounted->audio_outcome, 3);
  EXPECT_FALSE(mounted->reserved);
  EXPECT_TRUE(fs::exists(a.paths.manifest));
  // The log context carries the slug, not the id or the display name.
  EXPECT_EQ(log_label_, "ana");
  auto reg = registry();
  // Mounting also turns dual profiles on and remembers the profile for the next start.
  EXPECT_TRUE(reg.dual_enabled);
  EXPECT_EQ(reg.last_active_profile_id, a.entry.id);
  // The mount stops at db_mounted. The journal stays until finish_profile_switch, so a crash in
  // between is noticed at the next start.
  EXPECT_EQ(transition_phase_name(read_last_journal_entry(data_).value()->phase), "db_mounted");
  ASSERT_TRUE(current_profile_session(pm_));
  EXPECT_EQ(current_profile_session(pm_)->entry.id, a.entry.id);

  {
    // While the session lock is held, readers do not wait: current_profile_session returns nothing
    // and end_active_session reports busy. An empty answer can thus mean "locked" and not just "no
    // session". The block's end releases the lock for the steps below.
    auto held = try_lock_active_session(pm_);
    ASSERT_TRUE(held);
    EXPECT_FALSE(current_profile_session(pm_));
    EXPECT_EQ(end_active_session(pm_).error().text(), "PROFILE_BUSY: ProfileManager ocupado — reintenta");
  }

  // An unrelated ghost is planted to show that finishing a switch clears the pending recovery
  // along with the journal.
  store_ghost_recovery(pm_, GhostRecovery{.target_profile_id = "x", .last_phase = "start", .from_profile_id = {}});
  ASSERT_TRUE(finish_profile_switch(pm_, a.entry.id));
  EXPECT_FALSE(fs::exists(switch_journal_path(data_)));
  EXPECT_FALSE(read_dual_state(pm_));

  ASSERT_TRUE(disable_dual_profiles(pm_));
  EXPECT_FALSE(registry().dual_enabled);
  // Switching profiles off keeps the last active one, which is how a later start still finds the
  // library. Leaving a profile, further down, does clear it.
  EXPECT_EQ(registry().last_active_profile_id, a.entry.id);
  ASSERT_TRUE(mark_dual_profiles_enabled(pm_));
  EXPECT_TRUE(registry().dual_enabled);

  // The lock file named after the profile id exists while the profile is mounted, and goes when it
  // is left.
  const fs::path lock = data_ / ".locks" / (a.entry.id + ".lock");
  EXPECT_TRUE(fs::exists(lock));
  ASSERT_TRUE(leave_active_profile(pm_));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(current_profile_session(pm_));
  // Leaving ends the session, not the profile: the workspace stays and dual profiles remain on.
  EXPECT_TRUE(fs::exists(a.paths.root));
  EXPECT_EQ(registry().last_active_profile_id, std::nullopt);
  EXPECT_TRUE(registry().dual_enabled);
  EXPECT_EQ(log_label_, std::nullopt);
  ASSERT_TRUE(leave_active_profile(pm_)); // nothing active: still fine
  ASSERT_TRUE(dismiss_ghost_recovery(pm_)); // no journal: fine
}

// Files that used to lie directly in the data folder are moved into one new primary profile, which
// then becomes the last active one.
TEST_F(LifecycleTest, MigratesLegacyFolder) {
  write_file(data_ / "vornix.db", "legacy-db");
  write_file(data_ / "vault.json", "{}");
  // The profile name inside this config supplies the display name "Ana", and from it the slug
  // "ana".
  write_file(data_ / "vornix-config.json", R"({"music_root":"/m","profile":{"name":"Ana"}})");
  write_file(data_ / "wallpaper" / "w.png", "png");
  auto report = init_profile_registry(pm_);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->migrated);
  // Moves are reported in a fixed order, and folders carry a trailing slash.
  EXPECT_EQ(report->moved, (std::vector<std::string>{"vornix.db", "vault.json", "vornix-config.json", "wallpaper/"}));
  auto reg = registry();
  ASSERT_EQ(reg.profiles.size(), 1u);
  EXPECT_EQ(reg.profiles[0].display_name, "Ana");
  EXPECT_EQ(reg.profiles[0].slug, "ana");
  EXPECT_TRUE(reg.profiles[0].is_primary);
  EXPECT_TRUE(reg.dual_enabled);
  EXPECT_EQ(reg.last_active_profile_id, reg.profiles[0].id);
  EXPECT_EQ(read_file(profiles_dir(data_, reg.profiles[0].id) / "vornix.db"), "legacy-db");
  EXPECT_TRUE(fs::exists(data_ / "core" / "global.json"));
  // The marker goes last; if it remained, the next start would take the migration for unfinished.
  EXPECT_FALSE(fs::exists(data_ / ".profiles-migration.json"));
  // The back-fill recorded the EULA for the new profile.
  EXPECT_EQ(load_workspace_config(profiles_dir(data_, reg.profiles[0].id) / "profile.json")->eula_accepted_version, "2.1");

  auto again = init_profile_registry(pm_);
  ASSERT_TRUE(again);
  // The registry file alone stops a second run, so the migration happens once.
  EXPECT_EQ(again->skipped_reason, "profiles.json ya existe");
  EXPECT_FALSE(again->migrated);
}

// A vornix.db in the data folder has two readings: an old layout to migrate, or a library used
// without profiles on purpose. The answer in global.json, or a registry that already exists,
// settles it for the second.
TEST_F(LifecycleTest, ASingleLibraryFolderIsNeverTakenForALegacyOne) {
  struct Case {
    std::string_view name;
    bool answered_without_profiles; // global.json records "Continuar sin perfiles" from before
    std::string_view reason;
  };
  for (const Case c : {Case{"fresh start, window closed at the welcome", false, "sin vornix.db legacy — instalación nueva"},
                       Case{"answered before any registry was written", true, "biblioteca única elegida — sin perfiles"}}) {
    SCOPED_TRACE(std::string(c.name));
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (c.answered_without_profiles) {
      write_file(data_ / "core" / "global.json", R"({"schema_version":1,"dual_onboarding_complete":true})");
      write_file(data_ / "vornix.db", "single-library");
    }
    // A fresh manager per case, since the fixture's own could hold state from the folder just
    // deleted.
    ProfileManager pm(data_);
    auto report = init_profile_registry(pm);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->skipped_reason, c.reason);
    EXPECT_FALSE(report->migrated);
    // Even a skipped migration writes a registry, though an empty one. That file is what makes the
    // next start leave the library alone.
    EXPECT_EQ(registry(), ProfilesRegistry{});
    EXPECT_TRUE(fs::exists(data_ / "profiles.json"));

    // The start then runs one library in the data folder; the next start leaves it there.
    write_file(data_ / "vornix.db", "single-library");
    write_file(data_ / "vornix_config.json", R"({"music_root":"/m"})");
    ProfileManager next(data_);
    report = init_profile_registry(next);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->skipped_reason, "profiles.json ya existe");
    EXPECT_EQ(read_file(data_ / "vornix.db"), "single-library");
    EXPECT_EQ(read_file(data_ / "vornix_config.json"), R"({"music_root":"/m"})");
    EXPECT_FALSE(fs::exists(data_ / "profiles"));
    auto plan = plan_startup(next);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->dual_enabled);
    // Without profiles the workspace is the data folder itself.
    EXPECT_EQ(plan->workspace_dir, data_);
  }
}

// A library the program itself left behind: five tracks, a playlist and three plays.
void fill_library(const fs::path& db_path) {
  // The connection closes when the function returns, so callers can open or move the file
  // afterwards. On failure the ASSERT leaves just this helper.
  auto db = open_database(db_path);
  ASSERT_TRUE(db) << db.error().to_string();
  // One transaction for the batch, so the rows arrive together or not at all.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 5; ++i)
    sql += fmt::format("INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES "
                       "('t{0}', 'Tema {0}', 'Artista', 'Disco', '/musica/{0}.flac', '2026-01-01T00:00:00+00:00');",
                       i);
  sql += "INSERT INTO playlists (id, name, track_ids_json, created_at) VALUES "
         "('p1', 'Favoritas', '[\"t0\",\"t1\"]', '2026-01-01T00:00:00+00:00');";
  for (int i = 0; i < 3; ++i)
    sql += fmt::format("INSERT INTO play_history (track_id, played_at) VALUES ('t{}', '2026-01-02T00:00:00+00:00');", i);
  // Totals to expect later: five tracks, one playlist and three plays, for t0 to t2.
  ASSERT_TRUE(db->writer.execute_batch(sql + "COMMIT;"));
}

// Opens read-only, so looking at a library that is not there does not create one. A failed open
// gives an empty list and a failed query gives -1; neither can equal the expected counts.
std::vector<std::int64_t> library_counts(const fs::path& db_path) {
  auto conn = sql::Connection::open(db_path, sql::OpenMode::ReadOnly);
  if (!conn) return {};
  std::vector<std::int64_t> counts;
  for (const char* q : {"SELECT count(*) FROM tracks", "SELECT count(*) FROM playlists", "SELECT count(*) FROM play_history"})
    counts.push_back(conn->query_int64(q).value_or(-1));
  return counts;
}

// A library built without profiles has to follow the user into the first profile at the next
// start, unless that profile already has music. An empty first profile is filled instead of a
// second one being made.
TEST_F(LifecycleTest, ProfilesSwitchedOnLaterTakeTheLibraryAlong) {
  const std::vector<std::int64_t> full{5, 1, 3};
  struct Case {
    std::string_view name;
    bool profile_made; // the first profile was created (and opened) before the start that mends it
    bool profile_has_music;
    bool adopted;
  };
  for (const Case c : {Case{"profiles on, then restarted", false, false, true},
                       Case{"first profile already made and left empty", true, false, true},
                       Case{"first profile holds a library of its own", true, true, false}}) {
    SCOPED_TRACE(std::string(c.name));
    fs::remove_all(data_);
    fs::create_directories(data_);
    // First start: "Continuar sin perfiles", then a library is built in the data folder.
    write_file(data_ / "core" / "global.json", R"({"schema_version":1,"dual_onboarding_complete":true})");
    {
      // The block ends this manager before the next one is built, as closing the program would.
      ProfileManager first(data_);
      // Planned before the library exists, so the registry is written while the data folder holds
      // no vornix.db.
      ASSERT_TRUE(plan_startup(first));
      fill_library(data_ / "vornix.db");
      write_file(data_ / "vornix_config.json", R"({"music_root":"/musica"})");
      // «Mi perfil» › «Activar perfiles».
      ASSERT_TRUE(mark_dual_profiles_enabled(first));
    }
    std::optional<std::string> made;
    if (c.profile_made) {
      ProfileManager second(data_);
      auto created = create_dual_profile(second, "Ana", std::nullopt);
      ASSERT_TRUE(created);
      made = created->entry.id;
      // With a PIN in vault.json the test can tell whether adoption keeps the profile's own files.
      set_pin(created->entry, "1234");
      if (c.profile_has_music) {
        fill_library(profiles_dir(data_, *made) / "vornix.db");
      } else {
        // Opening creates a database with its tables but no rows, which is how a profile that was
        // opened and left unused looks.
        ASSERT_TRUE(open_database(profiles_dir(data_, *made) / "vornix.db"));
      }
    }

    ProfileManager restarted(data_);
    auto plan = plan_startup(restarted);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto reg = registry();
    ASSERT_EQ(reg.profiles.size(), 1u);
    const ProfileEntry& profile = reg.profiles[0];
    EXPECT_EQ(profile.display_name, made ? "Ana" : "Principal");
    EXPECT_TRUE(profile.is_primary);
    const fs::path root = profiles_dir(data_, profile.id);
    EXPECT_EQ(library_counts(root / "vornix.db"), full);
    EXPECT_EQ(plan->report.migrated, c.adopted);
    // With two real libraries nothing is merged or moved: the profile keeps its own, and the one
    // in the data folder stays complete.
    if (!c.adopted) {
      EXPECT_EQ(library_counts(data_ / "vornix.db"), full);
      continue;
    }
    // Adoption at a start moves the library, so no second copy remains in the data folder.
    EXPECT_FALSE(fs::exists(data_ / "vornix.db"));
    if (made) {
      // The profile's PIN stays; its empty library is kept aside, not lost.
      EXPECT_NE(read_file(root / "vault.json").find("pin_hash"), std::string::npos);
      // The empty database makes way under a backup name, in which the suffix replaces ".db".
      EXPECT_TRUE(fs::exists(root / "vornix.vornix-migrate-backup"));
    } else {
      // Without a PIN the new profile is opened by the same start, and the config has come along
      // with the library.
      EXPECT_EQ(plan->restored_profile_id, profile.id);
      EXPECT_EQ(plan->workspace_dir, root);
      EXPECT_EQ(read_file(root / "vornix_config.json"), R"({"music_root":"/musica"})");
    }

    // Profiles off again, over a restart: the library is still the one shown.
    if (!plan->restored_profile_id) {
      // If the start did not open the profile, it is activated here, so that it is the last active
      // one before profiles are switched off.
      ASSERT_TRUE(activate_startup_profile(restarted, profile.id));
    }
    ASSERT_TRUE(disable_dual_profiles(restarted));
    ProfileManager off(data_);
    auto off_plan = plan_startup(off);
    ASSERT_TRUE(off_plan);
    EXPECT_FALSE(off_plan->dual_enabled);
    EXPECT_FALSE(off_plan->report.migrated);
    // With profiles off the plan still points at the profile's folder. Falling back to the data
    // folder would show an empty library, since the files were moved out of it.
    EXPECT_EQ(off_plan->workspace_dir, root);
    EXPECT_EQ(library_counts(off_plan->workspace_dir / "vornix.db"), full);
  }
}

// Profiles switched on in the running program: the library it has open is copied into a first profile
// at once, so the gate's first profile is the user's library, also before any restart.
TEST_F(LifecycleTest, ProfilesSwitchedOnWhileRunningCopyTheOpenLibrary) {
  // The recorded answer makes the first start skip migration, leaving the data folder as the
  // single library.
  write_file(data_ / "core" / "global.json", R"({"schema_version":1,"dual_onboarding_complete":true})");
  ProfileManager running(data_);
  ASSERT_TRUE(plan_startup(running));
  fill_library(data_ / "vornix.db");
  write_file(data_ / "vornix_config.json", R"({"music_root":"/musica"})");
  auto opened = open_database(data_ / "vornix.db");
  ASSERT_TRUE(opened);
  // Held in an optional so that it can be closed by hand before the next start, yet stays open
  // during the copy.
  std::optional<Database> db(std::move(*opened));
  // A write still in the log when the copy is taken goes along too.
  ASSERT_TRUE(db->writer.execute_batch("INSERT INTO play_history (track_id, played_at) VALUES ('t4', 'now');"));

  auto adopted = adopt_open_library(running, *db);
  ASSERT_TRUE(adopted) << adopted.error().to_string();
  // Two layers: the outer result says whether adoption failed, the inner optional whether a
  // profile was made. Hence **adopted for the new id.
  ASSERT_TRUE(adopted->has_value());
  ASSERT_TRUE(mark_dual_profiles_enabled(running));
  auto reg = registry();
  ASSERT_EQ(reg.profiles.size(), 1u);
  EXPECT_EQ(reg.profiles[0].id, **adopted);
  EXPECT_EQ(reg.profiles[0].display_name, "Principal");
  EXPECT_TRUE(reg.profiles[0].is_primary);
  EXPECT_EQ(reg.last_active_profile_id, **adopted);
  const fs::path root = profiles_dir(data_, **adopted);
  // Three plays from fill_library plus the one written through the open connection make four; a
  // copy of the main file alone could miss the last.
  EXPECT_EQ(library_counts(root / "vornix.db"), (std::vector<std::int64_t>{5, 1, 4}));
  EXPECT_EQ(read_file(root / "vornix_config.json"), R"({"music_root":"/musica"})");
  // Asked again, with the first profile there: nothing more is made.
  auto again = adopt_open_library(running, *db);
  ASSERT_TRUE(again);
  // Repeating the call is harmless because an existing profile makes it a success without an id.
  EXPECT_FALSE(again->has_value());
  // Closes the library before another manager starts on the folder, as ending the program would.
  db.reset();

  // The next start opens that profile; nothing else moves, and with profiles off it is still the library shown.
  ProfileManager next(data_);
  auto plan = plan_startup(next);
  ASSERT_TRUE(plan) << plan.error().to_string();
  // The first start after a live adoption must not adopt the library again; it just reopens the
  // profile.
  EXPECT_FALSE(plan->report.migrated);
  EXPECT_EQ(plan->restored_profile_id, **adopted);
  EXPECT_EQ(plan->workspace_dir, root);
  ASSERT_TRUE(disable_dual_profiles(next));
  ProfileManager off(data_);
  auto off_plan = plan_startup(off);
  ASSERT_TRUE(off_plan);
  EXPECT_EQ(off_plan->workspace_dir, root);
  EXPECT_EQ(library_counts(root / "vornix.db"), (std::vector<std::int64_t>{5, 1, 4}));
}

// An empty library, or one over an active profile, is never copied.
TEST_F(LifecycleTest, AnEmptyLibraryMakesNoProfile) {
  // The database has tables but no rows, so there is nothing worth a profile: the call succeeds
  // with no id, and not even the profiles folder appears.
  ProfileManager running(data_);
  ASSERT_TRUE(plan_startup(running));
  auto db = open_database(data_ / "vornix.db");
  ASSERT_TRUE(db);
  auto adopted = adopt_open_library(running, *db);
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(adopted->has_value());
  EXPECT_TRUE(registry().profiles.empty());
  EXPECT_FALSE(fs::exists(data_ / "profiles"));
}

// There is no config to take a name from, so the default is used. The content "x" is no database,
// which shows that this migration moves the file without needing to open it as one.
TEST_F(LifecycleTest, LegacyNameFallsBackToPrincipal) {
  write_file(data_ / "vornix.db", "x");
  auto report = init_profile_registry(pm_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->migrated);
  EXPECT_EQ(registry().profiles.at(0).slug, "principal");
  EXPECT_EQ(registry().profiles.at(0).display_name, "Principal");
}

// A write-ahead log belongs to its database: moving vornix.db without it would lose the newest
// rows. The test also has both spellings of the config file present.
TEST_F(LifecycleTest, MigrationMovesTheLiveConfigAndTheLibraryWithItsLog) {
  // A library whose last rows are still in its write-ahead log, copied as a crash would leave it.
  const fs::path built = home_.home() / "built";
  fs::create_directories(built);
  {
    auto conn = sql::Connection::open(built / "vornix.db", sql::OpenMode::ReadWriteCreate).value();
    // Automatic checkpoints are off. The explicit one moves the table into the main file and
    // empties the log, so the three rows inserted afterwards exist in the log alone.
    ASSERT_TRUE(conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                   "CREATE TABLE tracks (id TEXT); PRAGMA wal_checkpoint(TRUNCATE);"
                                   "INSERT INTO tracks VALUES ('a'), ('b'), ('c');"));
    // Guards the set-up: with an empty log, the row count at the end would prove nothing.
    ASSERT_GT(fs::file_size(built / "vornix.db-wal"), 0u);
    // Copied while the connection is still open, because closing the last one normally writes the
    // log back and deletes it.
    fs::copy_file(built / "vornix.db", data_ / "vornix.db");
    fs::copy_file(built / "vornix.db-wal", data_ / "vornix.db-wal");
  }
  // The underscore file is the one in use and holds the name. The hyphen file has other content,
  // so taking the name from it would not give "Ana".
  write_file(data_ / "vornix_config.json", R"({"music_root":"/musica","profile":{"name":"Ana"}})");
  write_file(data_ / "vornix-config.json", R"({"music_root":"/older"})");

  auto report = init_profile_registry(pm_);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_TRUE(report->migrated);
  // The log is not listed as a move of its own; it travels with vornix.db.
  EXPECT_EQ(report->moved, (std::vector<std::string>{"vornix.db", "vornix-config.json", "vornix_config.json"}));
  const auto reg = registry();
  EXPECT_EQ(reg.profiles.at(0).display_name, "Ana");
  const fs::path root = profiles_dir(data_, reg.profiles.at(0).id);
  // No side file may stay behind, as a stray log could later be matched with a new database of the
  // same name.
  for (const char* name : {"vornix.db", "vornix.db-wal", "vornix.db-shm", "vornix_config.json", "vornix-config.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(data_ / name));
  }
  EXPECT_EQ(read_file(root / "vornix_config.json"), R"({"music_root":"/musica","profile":{"name":"Ana"}})");
  auto conn = sql::Connection::open(root / "vornix.db", sql::OpenMode::ReadOnly).value();
  // The count would be 0 if the log had been left out.
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM tracks").value(), 3);
}

// A marker that cannot be used must not block the start: it is set aside and a new migration runs
// with a new profile.
TEST_F(LifecycleTest, ADamagedMigrationRecordIsKeptAsideAndTheStartGoesOn) {
  // Readable JSON whose id climbs out of the profiles folder; data/profiles/../x would be data/x.
  // It is handled like the cut and the non-UTF-8 text.
  const ProfileEntry bad_id{.id = "../x", .slug = "x", .display_name = "X", .created_at = "2024-01-01T00:00:00+00:00"};
  for (const std::string& text : {std::string("{\"id\": \"m1\", \"slu"), std::string("\xff\xfe"), json::to_text(bad_id)}) {
    SCOPED_TRACE(text);
    fs::remove_all(data_);
    write_file(data_ / "vornix.db", "legacy-db");
    write_file(data_ / ".profiles-migration.json", text);
    ProfileManager pm(data_);
    auto plan = plan_startup(pm);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_TRUE(plan->report.migrated);
    EXPECT_FALSE(fs::exists(data_ / ".profiles-migration.json"));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(data_))
      if (e.path().filename().string().starts_with(".profiles-migration.json.corrupt-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    // Kept byte for byte, so what the marker said can still be looked up.
    EXPECT_EQ(read_file(kept[0]), text);
    EXPECT_EQ(read_file(profiles_dir(data_, registry().profiles.at(0).id) / "vornix.db"), "legacy-db");
    // The folder the climbing id points to was not created.
    EXPECT_FALSE(fs::exists(data_ / "x"));
  }
}

// Covers a name that exists on both sides. The larger file wins, identical ones lose the
// duplicate, and files of equal size but different content leave the workspace's copy in place. A
// file that loses is renamed, not deleted.
TEST_F(LifecycleTest, ConflictRules) {
  // The target profile folder is fixed by a pending migration record, so both sides can be seeded.
  const ProfileEntry entry{.id = "p1", .slug = "ana", .display_name = "Ana", .created_at = "2024-01-01T00:00:00+00:00",
                           .is_primary = true};
  write_file(data_ / ".profiles-migration.json", json::to_text(entry));
  const fs::path root = profiles_dir(data_, "p1");
  // 13 bytes against 5, so the older file replaces the workspace's, which is kept as a backup.
  write_file(data_ / "vault.json", "legacy-larger");
  write_file(root / "vault.json", "small");
  write_file(data_ / "identity.json", "same");
  write_file(root / "identity.json", "same");
  // Four bytes on both sides: size cannot decide, so the content is compared.
  write_file(data_ / "vornix-health.json", "aaaa");
  write_file(root / "vornix-health.json", "bbbb");
  write_file(data_ / "telemetry-state.json", "s");
  write_file(root / "telemetry-state.json", "workspace-larger");
  // A folder present on both sides is left where it is, even though its file is larger than the
  // workspace's.
  write_file(data_ / "brain" / "b.db", "legacy");
  write_file(root / "brain" / "b.db", "ws");
  // A plain file with this name is neither moved nor listed as a conflict.
  write_file(data_ / "ingest", "plain file");
  auto report = init_profile_registry(pm_);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(read_file(root / "vault.json"), "legacy-larger");
  EXPECT_EQ(read_file(root / "vault.vornix-migrate-backup"), "small");
  EXPECT_FALSE(fs::exists(data_ / "identity.json"));
  EXPECT_EQ(read_file(data_ / "vornix-health.json.legacy-orphan"), "aaaa");
  EXPECT_EQ(read_file(data_ / "telemetry-state.json.legacy-orphan"), "s");
  EXPECT_EQ(read_file(data_ / "brain" / "b.db"), "legacy");
  EXPECT_EQ(read_file(data_ / "ingest"), "plain file");
  EXPECT_EQ(report->conflicts, (std::vector<std::string>{"vault.json", "identity.json", "vornix-health.json",
                                                          "telemetry-state.json", "brain/"}));
  // A conflict counts as a move just when the older file took the workspace's place.
  EXPECT_EQ(report->moved, (std::vector<std::string>{"vault.json (conflict→legacy reemplazó workspace)"}));
  ASSERT_EQ(report->notes.size(), 5u);
  EXPECT_EQ(report->notes[1], "identity.json: copias idénticas; eliminado duplicado en app_root");
  EXPECT_EQ(report->notes[2], "vornix-health.json: mismo tamaño, contenido distinto; orphan en app_root");
}

// The marker holds the complete profile entry, so a second run goes on with the same id instead of
// starting another profile and splitting the files between two.
TEST_F(LifecycleTest, HalfWayMigrationIsResumed) {
  write_file(data_ / "vornix.db", "legacy-db");
  write_file(data_ / "playback-state.json", "{}");
  // A first run that stopped after its record was written and vornix.db had moved.
  const auto marker = data_ / ".profiles-migration.json";
  const ProfileEntry entry{.id = "m1", .slug = "principal", .display_name = "Principal",
                           .created_at = "2024-01-01T00:00:00+00:00", .is_primary = true};
  write_file(marker, json::to_text(entry));
  // Recreates by hand the state after the first step: the folder exists and the database is
  // already in it.
  fs::create_directories(profiles_dir(data_, "m1"));
  fs::rename(data_ / "vornix.db", profiles_dir(data_, "m1") / "vornix.db");
  // Neither a legacy library nor a registry: still not a fresh installation.
  auto report = init_profile_registry(pm_);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->migrated);
  EXPECT_EQ(report->migrated_profile_id, "m1");
  // vornix.db is missing from the list because it had moved before this run; the report covers the
  // current run's work.
  EXPECT_EQ(report->moved, (std::vector<std::string>{"playback-state.json"}));
  auto reg = registry();
  ASSERT_EQ(reg.profiles.size(), 1u);
  EXPECT_EQ(reg.profiles[0].id, "m1");
  EXPECT_EQ(read_file(profiles_dir(data_, "m1") / "vornix.db"), "legacy-db");
  EXPECT_FALSE(fs::exists(marker));
}

// Goes through the ways a start can find the last run: a switch cut while mounting, a damaged
// journal, an ordinary exit with profiles on, and one with profiles off.
TEST_F(LifecycleTest, GhostRecoveryAndStartupPlan) {
  auto a = create_dual_profile(pm_, "Ana", std::nullopt).value();
  // There is no start line here, so the target has to come from the db_mounted phase itself.
  ASSERT_TRUE(append_switch_journal(data_, TransitionPhase{.kind = TransitionPhase::DbMounted{.profile_id = a.entry.id}}));
  auto report = init_profile_registry(pm_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ghost_recovery);
  auto ghost = read_dual_state(pm_);
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->target_profile_id, a.entry.id);
  EXPECT_EQ(ghost->last_phase, "db_mounted");
  // back() is used because creating the profile or starting may have left other breadcrumbs.
  EXPECT_EQ(crumbs_.back(), "profile_ghost_recovery|transición incompleta detectada hacia " + a.entry.id +
                                " (fase: db_mounted)");

  // A last line cut off by a power loss: the newest start line still names the target.
  ASSERT_TRUE(clear_switch_journal(data_));
  ASSERT_TRUE(append_switch_journal(data_, TransitionPhase{.kind = TransitionPhase::Start{.from_profile_id = {}, .to_profile_id = "t9"}}));
  // Appends the beginning of a line without its end. The line reader fails on it, and the phase
  // becomes "unknown" because what was being written cannot be told.
  std::string text = read_file(switch_journal_path(data_)) + "{\"at\":\"2024";
  write_file(switch_journal_path(data_), text);
  ProfileManager pm2(data_);
  ASSERT_TRUE(init_profile_registry(pm2));
  EXPECT_EQ(read_dual_state(pm2)->last_phase, "unknown");
  EXPECT_EQ(read_dual_state(pm2)->target_profile_id, "t9");

  // With dual profiles on, a last active profile without PIN is reopened unless a switch was cut.
  ASSERT_TRUE(clear_switch_journal(data_));
  // Takes the registry from disk and changes two fields, so the entry for "Ana" stays as it was
  // saved.
  auto reg = registry();
  reg.dual_enabled = true;
  reg.last_active_profile_id = a.entry.id;
  ASSERT_TRUE(save_profiles_registry(data_, reg));
  ProfileManager pm3(data_);
  auto plan = plan_startup(pm3);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->restored_profile_id, a.entry.id);
  EXPECT_FALSE(plan->needs_identity_gate);
  // Here the start has opened the profile itself, so no gate is needed and a session exists.
  EXPECT_EQ(plan->workspace_dir, a.paths.root);
  EXPECT_TRUE(current_profile_session(pm3));
  // Ends the session before another manager starts on the same profile.
  ASSERT_TRUE(end_active_session(pm3));

  // reg still carries the last active id, so this save changes just the switch.
  reg.dual_enabled = false;
  ASSERT_TRUE(save_profiles_registry(data_, reg));
  ProfileManager pm4(data_);
  plan = plan_startup(pm4);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->restored_profile_id);
  EXPECT_FALSE(plan->needs_identity_gate);
  // The last profile's folder is still the workspace, but it is used as a plain library: nothing
  // is restored, no gate is shown and there is no session.
  EXPECT_EQ(plan->workspace_dir, a.paths.root);
  EXPECT_FALSE(current_profile_session(pm4));
}

} // namespace
} // namespace vornix
