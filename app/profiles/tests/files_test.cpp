/*
 * Covers the small files that describe profiles: their folder layout, the registry, the workspace
 * configuration, the identity manifest and the PIN vault, along with benchmark ratings. The tests
 * mostly write JSON text or call a save function in a temporary directory, load it again and check
 * the value or the exact error message. Parsing is strict about required keys, duplicates and
 * nulls, while saving leaves out absent optional values and drops unknown keys. The root manifest
 * is guarded by a process-wide lock that refuses instead of waiting, so the test that poisons a
 * lock uses a separate one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <stdexcept>
#include <thread>

#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/manifest.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/rating.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/workspace.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// True when an atomic write left its temporary behind.
bool holds_temporary(const fs::path& folder) {
  // Looks at the folder itself and not below it, which is enough for a temporary written beside
  // its target.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
  return false;
}

TEST(PathsTest, LayoutAndFolders) {
  testing::TempDir dir;
  const ProfilePaths p = profile_paths(dir.path(), "abc");
  EXPECT_EQ(p, profile_paths(dir.path(), "abc"));
  EXPECT_EQ(p.root, dir.path() / "profiles" / "abc");
  EXPECT_EQ(p.blackbox_log, p.root / "sentinel" / "blackbox.log");
  EXPECT_EQ(p.manifest, p.root / "manifest.vornix");
  ASSERT_TRUE(ensure_profile_dirs(p));
  ASSERT_TRUE(ensure_profile_dirs(p)); // existing folders are fine
  write_file(p.blackbox_log, "x");
  EXPECT_EQ(read_file(p.blackbox_log), "x");

  const ProfilePaths q = profile_paths(dir.path(), "blocked");
  fs::create_directories(q.root);
  // A plain file stands where the cache folder should go, so creating that folder must fail.
  write_file(q.cache, "not a folder");
  auto st = ensure_profile_dirs(q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "crear directorio " + q.cache.string());
  // Creation stops at the first failure and undoes nothing: the root stays, and brain, which comes
  // after cache, is never made.
  EXPECT_TRUE(fs::is_directory(q.root));
  EXPECT_FALSE(fs::exists(q.brain));
}

TEST(PathsTest, PlainIdsAndContainment) {
  struct Case {
    std::string_view id;
    bool plain;
  };
  // The last case needs its explicit length of 3; built from the literal alone, the view would end
  // at the zero byte and leave a valid "a". Dots are fine inside an id but not as the whole of it.
  for (const Case c : {Case{"0b4f2c1e-8d2a-4c3b-9a1e-1f2e3d4c5b6a", true}, Case{"a.b_c-d", true}, Case{"", false},
                       Case{".", false}, Case{"..", false}, Case{"../x", false}, Case{"a/b", false},
                       Case{"a\\b", false}, Case{"ñ", false}, Case{std::string_view("a\0b", 3), false}}) {
    SCOPED_TRACE(std::string(c.id));
    EXPECT_EQ(is_plain_profile_id(c.id), c.plain);
  }
  // Each character is allowed here, so it is the length of 129 that gets the id refused.
  EXPECT_FALSE(is_plain_profile_id(std::string(129, 'a')));

  testing::TempDir dir;
  fs::create_directories(dir / "profiles" / "p1");
  fs::create_directories(dir / "outside");
  // The link sits inside the profiles folder but points out of it, so comparing path text alone
  // would accept it.
  fs::create_directory_symlink(dir / "outside", dir / "profiles" / "link");
  EXPECT_TRUE(lies_inside_profiles_root(dir.path(), dir / "profiles" / "p1"));
  // The root does not lie inside itself. A caller that acts on an accepted folder can thus never
  // be handed the folder that holds all profiles.
  EXPECT_FALSE(lies_inside_profiles_root(dir.path(), dir / "profiles"));
  EXPECT_FALSE(lies_inside_profiles_root(dir.path(), dir / "profiles" / ".." / "outside"));
  EXPECT_FALSE(lies_inside_profiles_root(dir.path(), dir / "profiles" / "link"));
}

// Leaves out accent_color and kind, which makes it the sample for both defaults.
constexpr std::string_view kEntry =
    R"({"id":"p1","slug":"ana","display_name":"Ana","created_at":"2024-01-01T00:00:00+00:00"})";

TEST(RegistryTest, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  };
  const std::string e(kEntry);
  // A missing optional key takes its default, but a null accent is an error;
  // last_active_profile_id is the one that accepts null. A duplicate key is refused even though
  // both values are valid booleans.
  const Case cases[] = {
      {"only schema 0", R"({"schema_version":0})", true},
      {"empty object", "{}", false},
      {"entry without created_at", R"({"schema_version":1,"profiles":[{"id":"p","slug":"s","display_name":"d"}]})", false},
      {"null accent", R"({"schema_version":1,"profiles":[{"id":"p","slug":"s","display_name":"d","created_at":"t","accent_color":null}]})", false},
      {"Guest capital", R"({"schema_version":1,"profiles":[{"id":"p","slug":"s","display_name":"d","created_at":"t","kind":"Guest"}]})", false},
      {"null last active", R"({"schema_version":1,"last_active_profile_id":null,"profiles":[)" + e + "]}", true},
      {"duplicate key", R"({"schema_version":1,"dual_enabled":true,"dual_enabled":false})", false},
      {"empty file", "", false},
      {"only spaces", "   ", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"schema_version\":1}", false},
      {"trailing text", R"({"schema_version":1} x)", false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "profiles.json", c.text);
    auto reg = load_profiles_registry(dir.path());
    ASSERT_EQ(reg.has_value(), c.ok) << (reg ? "" : reg.error().to_string());
    if (!c.ok) {
      // Each kind of bad content gives the same message with the file's path, whether the JSON is
      // malformed or a field is wrong.
      EXPECT_EQ(reg.error().message(), "parsear " + (dir / "profiles.json").string());
    } else EXPECT_EQ(reg->schema_version, 1u);
  }
  write_file(dir / "profiles.json", R"({"schema_version":1,"profiles":[)" + e + "]}");
  auto reg = load_profiles_registry(dir.path());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->profiles.at(0).accent_color, "#7c3aed");
  EXPECT_EQ(reg->profiles.at(0).kind, ProfileKind::Standard);
}

TEST(RegistryTest, MissingFileSaveAndRoundTrip) {
  testing::TempDir dir;
  const fs::path data = dir / "new" / "data";
  // A missing file is not an error: it reads as a default registry, and reading creates no folder.
  auto empty = load_profiles_registry(data);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProfilesRegistry{});
  EXPECT_FALSE(fs::exists(data));

  // Saving makes the missing parent folders. The exact text below fixes the key order, the
  // indentation and the absence of a final newline.
  ASSERT_TRUE(save_profiles_registry(data, ProfilesRegistry{}));
  EXPECT_EQ(read_file(data / "profiles.json"),
            "{\n  \"schema_version\": 1,\n  \"dual_enabled\": false,\n  \"profiles\": []\n}");

  write_file(data / "profiles.json", R"({"schema_version":1,"extra":5,"profiles":[)" + std::string(kEntry) + "]}");
  auto reg = load_profiles_registry(data);
  ASSERT_TRUE(reg);
  ASSERT_TRUE(save_profiles_registry(data, *reg));
  const std::string text = read_file(data / "profiles.json");
  // Unknown keys are not carried through a load and save, and unset optional values are left out
  // instead of being written as null.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("avatar_rel"), std::string::npos);
  EXPECT_EQ(text.find("last_active_profile_id"), std::string::npos);
  // What was dropped was never part of the registry value, so loading again gives an equal one.
  EXPECT_EQ(*load_profiles_registry(data), *reg);
  EXPECT_FALSE(holds_temporary(data));
}

TEST(RegistryTest, UpsertKeepsStableOrder) {
  ProfilesRegistry reg;
  // Entries are sorted by sort_order, and equal values keep the order in which they arrived: a and
  // b both have 1 and stay in that order behind c with 0.
  upsert_profile_entry(reg, ProfileEntry{.id = "a", .sort_order = 1});
  upsert_profile_entry(reg, ProfileEntry{.id = "b", .sort_order = 1});
  upsert_profile_entry(reg, ProfileEntry{.id = "c", .sort_order = 0});
  ASSERT_EQ(reg.profiles.size(), 3u);
  EXPECT_EQ(reg.profiles[0].id, "c");
  EXPECT_EQ(reg.profiles[1].id, "a");
  // An existing id is replaced, not added, and the list is sorted again: with 5, a moves behind b
  // and the count stays 3.
  upsert_profile_entry(reg, ProfileEntry{.id = "a", .sort_order = 5});
  ASSERT_EQ(reg.profiles.size(), 3u);
  EXPECT_EQ(reg.profiles[2].id, "a");
  // Ids are compared with case respected; an unknown id gives a null pointer.
  EXPECT_EQ(find_profile_entry(reg, "A"), nullptr);
  set_last_active_profile_id(reg, "b");
  EXPECT_EQ(reg.last_active_profile_id, "b");
}

TEST(WorkspaceTest, CreateLoadAndSaveRules) {
  testing::TempDir dir;
  const ProfileEntry entry{.id = "p1", .slug = "ana", .display_name = "Ana", .created_at = "2024-01-01T00:00:00+00:00"};
  auto paths = create_profile_workspace(dir.path(), entry);
  ASSERT_TRUE(paths) << paths.error().to_string();
  for (const auto* d : {&paths->cache, &paths->brain, &paths->sentinel}) EXPECT_TRUE(fs::is_directory(*d));
  auto ws = load_workspace_config(paths->profile_json);
  ASSERT_TRUE(ws);
  // The instance name is derived from the slug on creation. A file that lacks it reads as plain
  // "Vornix", as the cases below show.
  EXPECT_EQ(ws->party.instance_name, "Vornix-ana");
  EXPECT_EQ(ws->created_at, entry.created_at);
  const std::string text = read_file(paths->profile_json);
  for (auto key : {"music_root", "eula_accepted_version", "eula_implied_by_global"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;

  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
    std::string_view instance;
  };
  // Leaving out party or its name is fine, but an explicit null for party or vault is refused. The
  // music root is optional in itself, so there null simply means unset.
  const Case cases[] = {
      {"no party", R"({"schema_version":1,"id":"i","slug":"s","display_name":"d","created_at":"c","updated_at":"u"})", true, "Vornix"},
      {"party without name", R"({"schema_version":1,"id":"i","slug":"s","display_name":"d","party":{},"created_at":"c","updated_at":"u"})", true, "Vornix"},
      {"null party", R"({"schema_version":1,"id":"i","slug":"s","display_name":"d","party":null,"created_at":"c","updated_at":"u"})", false, ""},
      {"null vault", R"({"schema_version":1,"id":"i","slug":"s","display_name":"d","vault":null,"created_at":"c","updated_at":"u"})", false, ""},
      {"null music root", R"({"schema_version":1,"id":"i","slug":"s","display_name":"d","music_root":null,"created_at":"c","updated_at":"u"})", true, "Vornix"},
      {"no updated_at", R"({"schema_version":1,"id":"i","slug":"s","display_name":"d","created_at":"c"})", false, ""},
  };
  const fs::path file = dir / "case" / "profile.json";
  fs::create_directories(file.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    auto loaded = load_workspace_config(file);
    ASSERT_EQ(loaded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(loaded->party.instance_name, c.instance);
    } else EXPECT_EQ(loaded.error().message(), "parsear " + file.string());
  }
  auto missing = load_workspace_config(dir / "none" / "profile.json");
  ASSERT_FALSE(missing);
  // A file that cannot be read says "leer" where a bad one says "parsear". Unlike the registry, a
  // missing workspace is an error and not a default.
  EXPECT_EQ(missing.error().message(), "leer " + (dir / "none" / "profile.json").string());

  write_file(file, R"({"schema_version":1,"id":"i","slug":"s","display_name":"d","eula_implied_by_global":false,"created_at":"c","updated_at":"u"})");
  // The false flag loads but is not written back, so for this key false and absent mean the same
  // on disk.
  ASSERT_TRUE(save_workspace_config(dir / "fresh" / "profile.json", *load_workspace_config(file)));
  EXPECT_EQ(read_file(dir / "fresh" / "profile.json").find("eula_implied_by_global"), std::string::npos);
}

// The fingerprint comes from the id and slug alone. It is pinned as a literal because existing
// manifests store it, and a changed derivation would no longer agree with them.
TEST(ManifestTest, IdentityFingerprintIsStable) { EXPECT_EQ(identity_fingerprint("p1", "ana"), "9ee1e8cd2c6a6dee"); }

TEST(ManifestTest, IdentityManifestWrittenOnceThenRead) {
  testing::TempDir dir;
  const fs::path path = dir / "profiles" / "p1" / "manifest.vornix";
  auto first = ensure_identity_manifest(path, "p1", "ana", "Ana");
  ASSERT_TRUE(first) << first.error().to_string();
  // Both times are equal at creation, so they come from a single reading of the clock or a copied
  // value.
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_EQ(first->public_fingerprint, "9ee1e8cd2c6a6dee");
  EXPECT_FALSE(holds_temporary(dir / "profiles" / "p1"));
  auto second = ensure_identity_manifest(path, "p1", "ana", "Otra");
  ASSERT_TRUE(second);
  // The second call passes another display name and gets the stored manifest back unchanged: once
  // the file exists it wins over the arguments.
  EXPECT_EQ(*second, *first);

  // This manifest lacks updated_at. It must be reported as an error and not silently replaced by a
  // fresh one.
  write_file(path, R"({"schema_version":1,"profile_id":"p1","slug":"ana","display_name":"Ana","public_fingerprint":"x","created_at":"c"})");
  auto broken = ensure_identity_manifest(path, "p1", "ana", "Ana");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parsear " + path.string());
}

TEST(ManifestTest, SpotLockIsTriedAndPoisonsForGood) {
  testing::TempDir dir;
  {
    // Two readers may hold the lock together, but saving needs it for writing and returns busy at
    // once while either is alive.
    auto r1 = spot_lock().try_read();
    auto r2 = spot_lock().try_read();
    ASSERT_TRUE(r1);
    ASSERT_TRUE(r2);
    auto saved = save_root_manifest(dir.path(), ProfilesRegistry{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "PROFILE_BUSY: manifest raíz ocupado — reintenta en un momento");
  }
  {
    auto w = spot_lock().try_write();
    ASSERT_TRUE(w);
    // A writer keeps readers out as well. The attempt comes from another thread because this one
    // already owns the lock.
    std::thread other([] { EXPECT_EQ(spot_lock().try_read().error().kind(), SpotError::Kind::Busy); });
    other.join();
  }
  // Releasing the write lock in the ordinary way does not poison it, so this save succeeds.
  ASSERT_TRUE(save_root_manifest(dir.path(), ProfilesRegistry{}));
  // The save above left profiles.json as a file, so a folder of that name cannot hold "x" and the
  // write has to fail.
  auto io = save_root_manifest(dir / "profiles.json" / "x", ProfilesRegistry{});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().text(), "escribir manifest SPOT");
  // The short text names just the step; the cause stays available further down the error chain.
  EXPECT_GT(io.error().to_error().chain().size(), 1u);
}

TEST(ManifestTest, AbandonedWriteSectionPoisons) {
  SpotLock lock; // a lock of its own, so the process-wide one stays usable
  try {
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    // The exception destroys the write guard during unwinding, which is how the lock learns that
    // the section was abandoned halfway.
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  EXPECT_EQ(lock.try_read().error().text(), "PROFILE_SPOT_POISONED: lock del manifest inválido");
  // The state is permanent and reported as its own kind, so a caller can tell it from busy, where
  // trying again makes sense.
  EXPECT_EQ(lock.try_write().error().kind(), SpotError::Kind::Poisoned);
}

TEST(PinHashTest, RulesHashAndVerify) {
  struct Case {
    std::string_view pin;
    std::string_view error;
  };
  // "12a4" has an allowed length, so it reaches the digit check and gets the other message. The
  // bounds of 4 and 8 are both accepted.
  for (const Case c : {Case{"123", "El PIN debe tener entre 4 y 8 dígitos"}, Case{"123456789", "El PIN debe tener entre 4 y 8 dígitos"},
                       Case{"12a4", "El PIN solo puede contener números"}, Case{"1234", ""}, Case{"12345678", ""}}) {
    SCOPED_TRACE(std::string(c.pin));
    auto st = check_pin_rules(c.pin);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else EXPECT_EQ(st.error().message(), c.error);
  }
  auto hash = hash_profile_pin("4321");
  ASSERT_TRUE(hash) << hash.error().to_string();
  // Only the prefix is compared, since the salt and the digest follow it. It pins Argon2id with
  // 19456 KiB of memory, two passes and one lane, so weaker settings would show up here.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(verify_profile_pin_hash(*hash, "4321"), true);
  // A wrong PIN is a successful answer of false, while a text that is not a hash gives no answer
  // at all. Callers have to keep the two apart.
  EXPECT_EQ(verify_profile_pin_hash(*hash, "4322"), false);
  EXPECT_FALSE(verify_profile_pin_hash("not a hash", "4321"));

  testing::TempDir dir;
  EXPECT_EQ(verify_profile_pin(dir.path(), "1111"), true); // no vault.json: no PIN
  // The hash made above is placed in a vault file, so the folder-based check has to load it and
  // reach the same verdicts.
  write_file(dir / "vault.json", R"({"pin_hash":")" + *hash + R"(","lock_on_startup":true})");
  EXPECT_EQ(load_profile_vault_config(dir.path())->has_pin(), true);
  EXPECT_EQ(verify_profile_pin(dir.path(), "4321"), true);
  EXPECT_EQ(verify_profile_pin(dir.path(), "0000"), false);
  write_file(dir / "vault.json", R"({"pin_hash":""})");
  EXPECT_FALSE(load_profile_vault_config(dir.path())->has_pin());
}

TEST(RatingTest, Thresholds) {
  // Each limit belongs to the slower class: 49 is fast and 50 ok, 199 is ok and 200 slow. The
  // largest value checks that nothing overflows on the way.
  EXPECT_EQ(classify_benchmark_ms(0), "fast");
  EXPECT_EQ(classify_benchmark_ms(49), "fast");
  EXPECT_EQ(classify_benchmark_ms(50), "ok");
  EXPECT_EQ(classify_benchmark_ms(199), "ok");
  EXPECT_EQ(classify_benchmark_ms(200), "slow");
  EXPECT_EQ(classify_benchmark_ms(UINT64_MAX), "slow");
}

} // namespace
} // namespace vornix
