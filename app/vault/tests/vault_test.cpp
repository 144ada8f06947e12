/*
 * Checks the vault's settings file, PIN, lock state, private targets and the filter that hides
 * private tracks. Tests open a vault over a temporary folder with a hand-moved clock, change it
 * through the public calls, then compare three things that must agree: the settings in memory, the
 * text of vault.json and the reported status. Reopening the same folder plays the part of a
 * restart. A recurring rule is that a refused or unsaved change leaves both memory and file as
 * they were. Filter tests run the generated SQL against a real database and compare it with the
 * in-memory answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/vault_paths.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/encryption.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Returns null after recording the failure, because a value-returning helper cannot use ASSERT.
// The clock is passed by reference and read later, so a test must declare it before the vault to
// keep it alive longer.
std::shared_ptr<Vault> open_vault(const fs::path& folder, const Clock& clock) {
  auto vault = Vault::open(folder, clock);
  EXPECT_TRUE(vault.has_value()) << vault.error().to_string();
  return vault ? *vault : nullptr;
}

// A vault without a PIN counts as unlocked, so a first run is usable straight away. Opening must
// not create the file: it appears with the first saved change.
TEST(VaultSettings, MissingFileMeansDefaultsAndNothingWritten) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  const VaultStatus st = vault_status(*vault);
  EXPECT_FALSE(st.pin_enabled);
  EXPECT_TRUE(st.unlocked);
  EXPECT_EQ(st.auto_lock_minutes, 0);
  EXPECT_TRUE(st.secure_folders.empty());
  EXPECT_TRUE(require_vault_unlocked(*vault).has_value());
  EXPECT_FALSE(fs::exists(dir / "vault.json"));
  // The status is a separate type from the stored settings. Its JSON form must not carry the PIN's
  // hash or the salt, not even as empty members.
  const std::string status_json = json::to_text(st);
  EXPECT_EQ(status_json.find("pin_hash"), std::string::npos);
  EXPECT_EQ(status_json.find("kdf_salt"), std::string::npos);
}

TEST(VaultSettings, OldFilesGainLabelledFoldersAndSavesWriteEveryKey) {
  testing::TempDir dir;
  ManualClock clock;
  write_file(dir / "vault.json", R"({"schema_version":1,"private_folder_paths":["/music/Privado","F:\\","/"]})");
  auto vault = open_vault(dir.path(), clock);
  const auto folders = get_secure_folders(*vault);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], (SecureFolderEntry{"/music/Privado", "Privado"}));
  EXPECT_EQ(folders[1].label, "Carpeta segura");
  EXPECT_EQ(folders[2].label, "Carpeta segura");

  // The four optional arguments change just what they name, nullopt leaving a setting alone. 500
  // minutes is stored as the upper limit, 120, instead of being refused.
  ASSERT_TRUE(save_vault_settings(*vault, std::nullopt, std::nullopt, 500u, std::nullopt));
  const std::string text = read_file(dir / "vault.json");
  // Zero works as the start because the text opens with a brace, so the first key is found at a
  // later position. Searching with the quotes included keeps a key from matching inside a longer
  // name.
  std::size_t last = 0;
  for (const char* key : {"pin_hash", "lock_on_startup", "lock_on_minimize", "auto_lock_minutes", "incognito_enabled",
                          "private_folder_paths", "secure_folders", "private_playlist_ids", "encryption_enabled", "kdf_salt"}) {
    SCOPED_TRACE(key);
    const auto at = text.find('"' + std::string(key) + '"');
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last); // in their fixed order
    last = at;
  }
  // An unset PIN is written as an explicit null. A member that is missing altogether can be read
  // as damage, so saves have to write every key.
  EXPECT_NE(text.find("\"pin_hash\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"auto_lock_minutes\": 120"), std::string::npos) << text;
  EXPECT_EQ(text.find("schema_version"), std::string::npos);
}

// The file that holds the PIN's hash, left open to others by an older version, is the user's alone once opened.
TEST(VaultSettings, ASettingsFileLeftOpenToOthersIsMadePrivateWhenOpened) {
  testing::TempDir dir;
  ManualClock clock;
  write_file(dir / "vault.json", R"({"schema_version":1,"pin_hash":null})");
  // 0644 is set explicitly, so the test does not depend on the umask in force when the file was
  // written.
  fs::permissions(dir / "vault.json", fs::perms(0644));
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(vault);
  EXPECT_EQ(fs::status(dir / "vault.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A vault.json that does not read whole is damage, never defaults: the file stays as it is with a stamped copy beside
// it, the vault keeps what it still says, stays locked and refuses every change until the user resolves it.
TEST(VaultSettings, ADamagedFileIsKeptAsItIsAndNeverReadAsDefaults) {
  // The two flags separate what can be recovered. A single bad value leaves the rest readable, a
  // truncated file keeps the members before the cut, and text that is no JSON object yields
  // nothing.
  struct Case {
    std::string_view name;
    std::function<std::string(const std::string&)> damage;
    bool keeps_pin;           // what it still says: the PIN's hash
    bool keeps_pin_and_lists; // and the private folder and playlist, and the salt
  };
  // If `from` is not found, find returns npos and replace throws std::out_of_range. A change in
  // how the file is written therefore stops the test here instead of letting it run on undamaged
  // text.
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each entry spoils a file the vault itself saved. Renaming one key to its neighbour's name
  // produces a duplicate key. Cutting in half keeps the PIN because pin_hash is written first,
  // while the folder and playlist lists come later and are lost.
  const Case cases[] = {
      {"a value of another type",
       [&](const std::string& t) { return replace(t, "\"auto_lock_minutes\": 0", "\"auto_lock_minutes\": \"5\""); }, true, true},
      {"a value out of range",
       [&](const std::string& t) { return replace(t, "\"auto_lock_minutes\": 0", "\"auto_lock_minutes\": 70000"); }, true, true},
      {"a key given twice", [&](const std::string& t) { return replace(t, "\"lock_on_minimize\"", "\"lock_on_startup\""); }, true,
       true},
      {"cut in half", [](const std::string& t) { return t.substr(0, t.size() / 2); }, true, false},
      {"not JSON", [](const std::string&) { return std::string("not json"); }, false, false},
      {"not an object", [](const std::string&) { return std::string("[true]"); }, false, false},
      {"not UTF-8", [](const std::string&) { return std::string("{\"pin_hash\":\"\xff\xfe\"}"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ManualClock clock;
    auto db = open_database(dir / "vornix.db");
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(db->writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES ('p', 't', 'a', 'b', '/m/Priv/x.flac', 'now'),"
        " ('o', 't', 'a', 'b', '/m/Open/y.flac', 'now')"));
    // Taken from the healthy vault just before the damage, this is the reference for what the
    // recovered settings should still contain.
    VaultConfig before;
    {
      // The inner scope ends this vault before the file is spoiled, so the one opened below knows
      // nothing but what the file says, as after a restart.
      auto vault = open_vault(dir.path(), clock);
      ASSERT_TRUE(set_secure_folders(*vault, {{"/m/Priv", "Priv"}}));
      ASSERT_TRUE(set_vault_private_targets(*vault, std::nullopt, std::vector<std::string>{"pl"}));
      ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
      ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
      before = vault->settings();
    }
    const std::string damaged = c.damage(read_file(dir / "vault.json"));
    write_file(dir / "vault.json", damaged);

    auto vault = open_vault(dir.path(), clock);
    ASSERT_TRUE(vault);
    EXPECT_EQ(read_file(dir / "vault.json"), damaged); // not rewritten by the load
    // Just one copy is made by one load, and it holds the damaged bytes themselves, so what the
    // user had can still be inspected after the file is rewritten.
    ASSERT_EQ(damaged_file_copies(dir / "vault.json").size(), 1u);
    EXPECT_EQ(read_file(damaged_file_copies(dir / "vault.json").front()), damaged);
    const VaultStatus st = vault_status(*vault);
    ASSERT_TRUE(st.damaged.has_value());
    // Damage locks the vault even when no PIN could be recovered. Reading that case as "no PIN"
    // would unlock it and show what was private.
    EXPECT_FALSE(st.unlocked);
    EXPECT_FALSE(is_vault_unlocked(*vault));
    const VaultConfig held = vault->settings();
    EXPECT_EQ(held.pin_hash, c.keeps_pin ? before.pin_hash : std::nullopt);
    if (c.keeps_pin_and_lists) {
      EXPECT_EQ(held.private_folder_paths, before.private_folder_paths);
      EXPECT_EQ(held.private_playlist_ids, before.private_playlist_ids);
      EXPECT_EQ(held.kdf_salt, before.kdf_salt);
    }

    // What was private stays hidden; a file that no longer says what is private hides everything.
    auto filter = *vault_hidden_track_ids(*vault, *db);
    ASSERT_NE(filter, nullptr);
    EXPECT_TRUE(filter->covers("p", "/m/Priv/x.flac"));
    // "/m/Open" was never private. It stays visible when the lists survived and is hidden when
    // they were lost, since nothing then says which tracks were private.
    EXPECT_EQ(filter->covers("o", "/m/Open/y.flac"), !c.keeps_pin_and_lists);
    EXPECT_TRUE(*is_track_in_vault(*vault, *db, "p", "/m/Priv/x.flac"));

    // Nothing is written over it, and a refused change leaves the running vault as it was.
    EXPECT_EQ(save_vault_settings(*vault, true, true, 3u, true).error().message(), kVaultDamagedText);
    // The refused call asked for four new values at once. Comparing the whole settings shows that
    // none of them was applied before the refusal.
    EXPECT_EQ(vault->settings(), held);
    EXPECT_EQ(set_vault_pin(*vault, "5555", std::nullopt).error().message(), kVaultDamagedText);
    EXPECT_EQ(remove_vault_pin(*vault, "1234").error().message(), kVaultDamagedText);
    EXPECT_FALSE(set_vault_encryption(*vault, false, std::nullopt).has_value());
    EXPECT_FALSE(set_secure_folders(*vault, {{"/m/Other", ""}}).has_value());
    EXPECT_EQ(vault->settings(), held);
    EXPECT_EQ(read_file(dir / "vault.json"), damaged);

    // Told once.
    const auto notice = take_vault_notice(*vault);
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find("vault.json está dañado"), std::string::npos) << *notice;
    EXPECT_NE(notice->find(path_to_text(damaged_file_copies(dir / "vault.json").front().filename())), std::string::npos)
        << *notice;
    EXPECT_FALSE(take_vault_notice(*vault).has_value());

    // Resolved with the PIN it still holds (or with none), it works again on what it said.
    const std::optional<std::string_view> pin = held.has_pin() ? std::optional<std::string_view>("1234")
                                                               : std::optional<std::string_view>{};
    if (held.has_pin()) {
      EXPECT_EQ(accept_recovered_vault_settings(*vault, "9999").error().message(), kPinWrongText);
    }
    ASSERT_TRUE(accept_recovered_vault_settings(*vault, pin));
    EXPECT_FALSE(vault_status(*vault).damaged.has_value());
    EXPECT_TRUE(is_vault_unlocked(*vault));
    // Acceptance writes out what the vault was holding, so the file reads whole again and equals
    // the settings in memory.
    EXPECT_EQ(json::from_text<VaultConfig>(read_file(dir / "vault.json")).value(), held);
    ASSERT_TRUE(save_vault_settings(*vault, std::nullopt, std::nullopt, 3u, std::nullopt));
    // Acceptance is valid just while damage is pending. The save before it shows that ordinary
    // changes work again.
    EXPECT_EQ(accept_recovered_vault_settings(*vault, pin).error().message(), kVaultNotDamagedText);
  }
}

// The profiles' readers of another folder's vault.json never take a damaged one for a vault without a PIN.
TEST(VaultSettings, ADamagedFileIsAnErrorToItsOtherReaders) {
  // One content parses but gives the hash a wrong type, the other breaks off inside the string.
  // Both must be errors: an answer of "no PIN" would let store_folder_pin write a new PIN over a
  // file that held one.
  for (const std::string_view content : {std::string_view(R"({"pin_hash":5})"), std::string_view("{\"pin_hash\":\"$arg")}) {
    SCOPED_TRACE(content);
    testing::TempDir dir;
    write_file(dir / "vault.json", content);
    EXPECT_FALSE(load_vault_settings(dir.path()).has_value());
    EXPECT_FALSE(store_folder_pin(dir.path(), "1234").has_value());
    EXPECT_EQ(read_file(dir / "vault.json"), content);
  }
}

// Two readings of the same empty string meet here. The status treats it as no PIN and so as
// unlocked, yet changing the PIN with an old one supplied still fails.
TEST(VaultSettings, EmptyHashCountsAsNoPin) {
  testing::TempDir dir;
  ManualClock clock;
  write_file(dir / "vault.json", R"({"pin_hash":""})");
  auto vault = open_vault(dir.path(), clock);
  EXPECT_FALSE(vault_status(*vault).pin_enabled);
  EXPECT_TRUE(vault_status(*vault).unlocked);
  // The PIN operations take it for a stored hash that does not parse.
  EXPECT_FALSE(set_vault_pin(*vault, "1234", "0000").has_value());
}

TEST(VaultSettings, TheProfilesGateReadsThePinAsTheVaultDoes) {
  // A real hash is used so the file is one that the vault itself would accept. The same text
  // serves the direct and the linked case.
  const std::string hash = hash_profile_pin("4321").value();
  const std::string with_pin = R"({"pin_hash":")" + hash +
                               R"(","lock_on_startup":true,"private_folder_paths":[],"private_playlist_ids":[]})";
  // `damaged` is what the live vault should say and `read` whether the profiles' gate gets an
  // answer. They are kept apart because one case is damaged to the vault and still readable to the
  // gate.
  struct Case {
    std::string_view name;
    std::string content;
    bool through_link = false;
    bool damaged = false; // to the live vault
    bool read = true;     // by the gate
  };
  const Case cases[] = {
      {"a PIN", with_pin},
      // The live vault no longer knows what is private; the PIN it holds is the gate's all the same.
      {"a PIN without the lists", R"({"pin_hash":")" + hash + R"(","lock_on_startup":true})", false, true, true},
      {"an empty hash", R"({"pin_hash":"","private_folder_paths":[],"private_playlist_ids":[]})"},
      {"a hash of the wrong type", R"({"pin_hash":7})", false, true, false},
      {"the PIN behind a link", with_pin, true},
      {"not UTF-8", "{\"pin_hash\":\"" + hash + "\xff\"}", false, true, false},
  };
  // Installs a process-wide hook through which the profiles code reads vault files. Without it,
  // load_profile_vault_config cannot interpret an existing file.
  install_profile_vault_access();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ManualClock clock;
    if (c.through_link) {
      write_file(dir / "real.json", c.content);
      fs::create_symlink(dir / "real.json", dir / "vault.json");
    } else write_file(dir / "vault.json", c.content);
    auto profile_view = load_profile_vault_config(dir.path());
    auto vault = Vault::open(dir.path(), clock);
    ASSERT_TRUE(vault.has_value());
    // A file the vault holds as damaged is no PIN to the gate either (an error there), unless it said its PIN whole.
    EXPECT_EQ(vault_status(**vault).damaged.has_value(), c.damaged);
    // An ASSERT, because the comparison below dereferences the view. When it was read, the gate
    // and the vault must agree both on whether there is a PIN and on the exact hash.
    ASSERT_EQ(profile_view.has_value(), c.read);
    if (profile_view) {
      EXPECT_EQ(profile_view->has_pin(), vault_has_pin(**vault));
      EXPECT_EQ(profile_view->pin_hash, (*vault)->settings().pin_hash);
    }
  }

  // Without the vault's reader, a file nobody read never counts as "no PIN".
  set_profile_vault_access({});
  testing::TempDir dir;
  // A missing file can be answered without the reader: there is no PIN. Once a file exists and
  // nobody can read it, the answer turns into an error, and storing a PIN is refused as well.
  EXPECT_FALSE(load_profile_vault_config(dir.path())->has_pin());
  write_file(dir / "vault.json", with_pin);
  auto unread = load_profile_vault_config(dir.path());
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().message(), kNoVaultReaderText);
  EXPECT_EQ(store_profile_pin(dir.path(), "2468").error().message(), kNoVaultReaderText);
  // The hook outlives this test, so it is put back for the tests that run later in the same
  // process.
  install_profile_vault_access();
}

TEST(VaultSettings, AProfilesPinIsStoredAsTheVaultSavesIt) {
  testing::TempDir dir;
  ManualClock clock;
  // No pin_hash member at all: the folder never had a PIN. The other settings are there to show
  // that storing one keeps them.
  const std::string before = R"({"lock_on_startup":true,"private_folder_paths":["/m/Priv"]})";
  write_file(dir / "vault.json", before);
  install_profile_vault_access();
  // The format is checked before anything is written, so a PIN that is too short leaves the file
  // byte for byte as it was.
  EXPECT_EQ(store_profile_pin(dir.path(), "12").error().message(), "El PIN debe tener entre 4 y 8 dígitos");
  EXPECT_EQ(read_file(dir / "vault.json"), before);

  ASSERT_TRUE(store_profile_pin(dir.path(), "2468"));
  auto vault = open_vault(dir.path(), clock);
  EXPECT_TRUE(vault_has_pin(*vault));
  EXPECT_TRUE(vault->settings().lock_on_startup);
  // The stored file has gone through the vault's own save, so the old path list has gained its
  // labelled form, with "Priv" taken from the path.
  EXPECT_EQ(vault->settings().secure_folders, (std::vector<SecureFolderEntry>{{"/m/Priv", "Priv"}}));
  EXPECT_EQ(verify_profile_pin(dir.path(), "2468"), true);
  EXPECT_EQ(verify_profile_pin(dir.path(), "1357"), false);
}

TEST(VaultPin, FormatRules) {
  struct Case {
    std::string_view pin;
    std::string_view error; // empty: accepted
  };
  // Length is measured in bytes and tested before the digits. Four Arabic-Indic digits take two
  // bytes each, 8 in total, so they pass the length test and are refused as not being 0 to 9.
  const Case cases[] = {{"123", "El PIN debe tener entre 4 y 8 dígitos"},
                        {"123456789", "El PIN debe tener entre 4 y 8 dígitos"},
                        {"12a4", "El PIN solo puede contener números"},
                        {"\u0661\u0662\u0663\u0664", "El PIN solo puede contener números"}, // 8 bytes
                        {"0000", ""},
                        {"12345678", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    auto r = validate_pin_format(c.pin);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(VaultPin, SetUnlockLockAndReopen) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  // No PIN: any well-formed PIN answers true and changes nothing; a malformed one still fails.
  EXPECT_TRUE(*verify_vault_pin(*vault, "9999"));
  EXPECT_FALSE(verify_vault_pin(*vault, "99").has_value());
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::string_view("bad"))); // oldPin ignored without a PIN
  EXPECT_TRUE(vault_status(*vault).pin_enabled);
  EXPECT_TRUE(vault_status(*vault).unlocked);
  const std::string hash = *vault->settings().pin_hash;
  // The hash text carries its own parameters and salt, which is what allows a later run to verify
  // a PIN from vault.json alone.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;

  ASSERT_TRUE(seal_vault(*vault));
  EXPECT_FALSE(is_vault_unlocked(*vault));
  EXPECT_EQ(require_vault_unlocked(*vault).error().message(), kVaultLockedText);
  // A wrong PIN is a normal answer, false, and not an error. Errors are kept for a malformed PIN,
  // a lock-out or a failed save.
  EXPECT_FALSE(*verify_vault_pin(*vault, "4321"));
  EXPECT_FALSE(is_vault_unlocked(*vault));
  EXPECT_TRUE(*verify_vault_pin(*vault, "1234"));
  EXPECT_TRUE(is_vault_unlocked(*vault));

  // A new run starts locked.
  auto again = open_vault(dir.path(), clock);
  EXPECT_FALSE(is_vault_unlocked(*again));
  // Setting a second PIN draws a new salt.
  ASSERT_TRUE(set_vault_pin(*vault, "5678", std::string_view("1234")));
  EXPECT_NE(*vault->settings().pin_hash, hash);
}

TEST(VaultPin, ChangeAndRemoveCheckTheCurrentPin) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  // The vault is locked first to show that the change needs the old PIN and not an unlocked vault,
  // and that a successful change unlocks it.
  ASSERT_TRUE(seal_vault(*vault));
  struct Case {
    std::optional<std::string_view> old_pin;
    std::string_view error;
  };
  // The old PIN passes three checks in turn: it must be present, be well formed and match. "12"
  // therefore gets the format message and not the wrong-PIN one.
  const Case cases[] = {{std::nullopt, kCurrentPinRequiredText},
                        {"12", "El PIN debe tener entre 4 y 8 dígitos"},
                        {"0000", kCurrentPinWrongText}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = set_vault_pin(*vault, "5555", c.old_pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  ASSERT_TRUE(set_vault_pin(*vault, "5555", std::string_view("1234")));
  EXPECT_TRUE(is_vault_unlocked(*vault)); // changed while locked: unlocked under the new PIN

  // Incognito is switched on so that its end can be seen: removing the PIN turns it off, whereas
  // the auto-lock leaves it on.
  set_vault_incognito_runtime(*vault, true);
  EXPECT_EQ(remove_vault_pin(*vault, "1234").error().message(), kPinWrongText);
  ASSERT_TRUE(remove_vault_pin(*vault, "5555"));
  const auto st = vault_status(*vault);
  EXPECT_FALSE(st.pin_enabled);
  EXPECT_TRUE(st.unlocked);
  EXPECT_FALSE(is_incognito_active(*vault));
  ASSERT_TRUE(seal_vault(*vault)); // no PIN: sealing leaves it counted as unlocked
  EXPECT_TRUE(vault_status(*vault).unlocked);
}

// One persisted lock-out counts every check of the folder's PIN, across vault objects (restarts).
TEST(VaultPin, AChangeThatCannotBeSavedLeavesThePinAsItWas) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  const std::string refusal = "no se pudo abrir Vornix Vault: prueba";
  // While this field is set, saving fails with its text. That stands in for a disk error without
  // touching the file system.
  vault->save_refusal = refusal;
  EXPECT_EQ(set_vault_pin(*vault, "1234", std::nullopt).error().message(), refusal);
  EXPECT_FALSE(vault_has_pin(*vault));

  vault->save_refusal.reset();
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(seal_vault(*vault));
  vault->save_refusal = refusal;
  // The old PIN is right, so the refusal comes from the save itself. A successful change would
  // have unlocked the vault, hence the check below that it is still locked.
  EXPECT_EQ(set_vault_pin(*vault, "5678", std::string_view("1234")).error().message(), refusal);
  EXPECT_EQ(remove_vault_pin(*vault, "1234").error().message(), refusal);
  EXPECT_TRUE(vault_has_pin(*vault));
  EXPECT_FALSE(is_vault_unlocked(*vault));
  EXPECT_EQ(verify_vault_pin(*vault, "1234"), true); // the PIN in memory is still the file's
}

// A change whose save fails leaves the running vault as the file is: the next status, listing and start agree.
TEST(VaultState, AChangeThatCannotBeSavedChangesNothingInMemory) {
  // Each change receives the vault as an argument because every case builds its own folder and
  // vault inside the loop.
  struct Case {
    std::string_view name;
    std::function<Status(Vault&)> change;
  };
  const Case cases[] = {
      {"settings",
       [](Vault& v) -> Status {
         // save_vault_settings returns a value besides success, so the lambda passes on the error
         // and drops the value to fit the common Status type.
         TRY(save_vault_settings(v, true, true, 3u, true));
         return {};
       }},
      {"encryption on", [](Vault& v) { return set_vault_encryption(v, true, std::string_view("1234")); }},
      {"encryption off", [](Vault& v) { return set_vault_encryption(v, false, std::nullopt); }},
      {"secure folders",
       [](Vault& v) {
         return set_secure_folders(v, {{"/m/b", "b"}});
       }},
      {"private playlists", [](Vault& v) { return set_vault_private_targets(v, std::nullopt, std::vector<std::string>{"p2"}); }},
      {"new PIN", [](Vault& v) { return set_vault_pin(v, "5678", std::string_view("1234")); }},
      {"no PIN", [](Vault& v) { return remove_vault_pin(v, "1234"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ManualClock clock;
    auto vault = open_vault(dir.path(), clock);
    ASSERT_TRUE(set_secure_folders(*vault, {{"/m/a", "a"}}));
    ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
    // Turning encryption off is a real change just when it was on, so this case needs it on before
    // the settings are copied.
    if (c.name == "encryption off") {
      ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
    }
    const VaultConfig before = vault->settings();
    const std::string file = read_file(dir / "vault.json");
    vault->save_refusal = "No space left on device";
    // The new values differ from the starting ones, for instance 3 minutes for the auto-lock and
    // "/m/b" for "/m/a", so a change left in memory would show in the comparison.
    EXPECT_FALSE(c.change(*vault).has_value());
    EXPECT_EQ(vault->settings(), before);
    EXPECT_EQ(vault_status(*vault).auto_lock_minutes, before.auto_lock_minutes);
    // Settings, status and file are checked separately, since each could be updated at a different
    // moment of the change.
    EXPECT_EQ(read_file(dir / "vault.json"), file);
  }
}

// The right PIN opens the vault on a full data disk, though the attempt cannot be saved; a wrong one says why.
TEST(VaultPin, TheRightPinOpensOnAFullDataDisk) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(seal_vault(*vault));
  FaultyFileOps full;
  // Creating a new file fails with ENOSPC. The PIN itself still sits in memory and can be checked,
  // but the record of the attempt cannot be written.
  full.fail(FileOp::CreateNew, ENOSPC, -1);
  vault->set_gate_file_ops(&full);
  // On a full disk a wrong PIN becomes an error with its own text instead of the plain false,
  // because the failed attempt could not be counted.
  EXPECT_EQ(verify_vault_pin(*vault, "9999").error().message(), kPinWrongDiskFullText);
  EXPECT_FALSE(is_vault_unlocked(*vault));
  auto right = verify_vault_pin(*vault, "1234");
  ASSERT_TRUE(right) << right.error().to_string();
  EXPECT_TRUE(*right);
  EXPECT_TRUE(is_vault_unlocked(*vault));
  // The vault holds a bare pointer to `full`, which is declared later and so destroyed first.
  // Clearing it keeps the vault from using an object that is gone.
  vault->set_gate_file_ops(nullptr);
}

TEST(VaultPin, LockoutIsPersistedAndCountsEveryCheck) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(seal_vault(*vault));
  // Five failures start the lock-out: two unlocks, one PIN change, one PIN removal and one unlock
  // after the restart. A check that did not count would shift the limit and break the expectations
  // that follow.
  EXPECT_FALSE(*verify_vault_pin(*vault, "0001"));
  EXPECT_FALSE(*verify_vault_pin(*vault, "0002"));
  EXPECT_FALSE(set_vault_pin(*vault, "4444", std::string_view("0003")).has_value()); // counted
  EXPECT_FALSE(remove_vault_pin(*vault, "0004").has_value());                        // counted
  // A second vault object on the same folder has no memory of the earlier attempts, so the count
  // must come from the disk.
  auto restarted = open_vault(dir.path(), clock);
  EXPECT_FALSE(*verify_vault_pin(*restarted, "0005")); // the fifth starts a lock-out
  // While the lock-out runs even the right PIN is refused, without being judged. The answer is an
  // error with the seconds left, not false.
  auto refused = verify_vault_pin(*restarted, "1234");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Demasiados intentos — espera 30 s");
  // The profiles' check of the same folder obeys the same record, so it offers no extra attempts.
  EXPECT_FALSE(verify_profile_pin_with_gate(dir.path(), "1234", clock).has_value());
  // 31 seconds is just beyond the 30 announced. The manual clock moves at once, so nothing really
  // waits.
  clock.advance(31s);
  EXPECT_TRUE(*verify_vault_pin(*restarted, "1234"));
  EXPECT_FALSE(fs::exists(dir / "pin-gate.json")); // a match clears the record
}

TEST(VaultState, AutoLockAppliesItsDeadline) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  // The limit counts in whole minutes: 1 means 60 seconds without activity.
  ASSERT_TRUE(save_vault_settings(*vault, std::nullopt, std::nullopt, 1u, std::nullopt));
  set_vault_incognito_runtime(*vault, true);
  clock.advance(60s);
  EXPECT_TRUE(vault_status(*vault).unlocked); // exactly a minute: not yet
  // Activity restarts the count. Without this call 120.5 seconds would have passed instead of
  // 60.5, and the next check would not show that the deadline had moved.
  touch_vault_activity(*vault);
  clock.advance(60s + 500ms);
  // No timer runs in this test: asking for the state is enough to apply the deadline, and both
  // ways of asking must agree.
  EXPECT_FALSE(is_vault_unlocked(*vault));
  EXPECT_FALSE(vault_status(*vault).unlocked);
  EXPECT_TRUE(is_incognito_active(*vault)); // auto-lock keeps the run's switch
}

TEST(VaultState, SealNeverWaitsAndEncryptionKeysFollowTheUnlock) {
  testing::TempDir dir;
  ManualClock clock;
  // Whole, with its salt null: a file that lacked the member would be damage.
  write_file(
      dir / "vault.json",
      R"({"pin_hash":null,"private_folder_paths":[],"private_playlist_ids":[],"encryption_enabled":true,"kdf_salt":null})");
  auto vault = open_vault(dir.path(), clock);
  // With encryption on, setting a PIN must also derive the file key, which needs a salt. The call
  // is refused instead of leaving a vault with a PIN and no usable key.
  auto no_salt = set_vault_pin(*vault, "1234", std::nullopt);
  ASSERT_FALSE(no_salt.has_value());
  EXPECT_EQ(no_salt.error().message(), kVaultNoSaltText);

  {
    // The test writes the field directly, so it takes the mutex that guards the settings, as the
    // vault's own code must.
    std::lock_guard g(vault->settings_mutex);
    vault->settings_value.kdf_salt = generate_kdf_salt();
  }
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::string_view("1234")));
  auto key = current_vault_key(*vault);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(seal_vault(*vault));
  // The key exists just while the vault is unlocked. Unlocking with the same PIN and salt derives
  // an equal key, so files sealed earlier open again.
  EXPECT_FALSE(current_vault_key(*vault).has_value());
  ASSERT_TRUE(*verify_vault_pin(*vault, "1234"));
  EXPECT_TRUE(*current_vault_key(*vault) == *key);

  // Holding this mutex imitates an unlock in progress. Sealing is called from another thread
  // because a thread must not lock again a standard mutex it already owns.
  std::unique_lock busy(vault->unlock_mutex);
  Status sealed;
  std::thread t([&] { sealed = seal_vault(*vault); });
  // If sealing waited for the mutex, the join would never return. The join also has to come before
  // `sealed` is read, since the other thread writes it.
  t.join();
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().message(), kVaultBusySealText);
}

// The next profile's vault.json emptied while that profile's library holds sealed files: the switch reads it as
// damage, as a start would, not as a vault without a PIN.
TEST(VaultState, ASwitchToAFileWithoutItsMembersAsksWhetherItHeldAPin) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  bool sealed_files = true;
  // The callback answers whether the library holds sealed files. It captures the variable by
  // reference, so the same vault can be asked again later with a different answer.
  vault->set_held_check([&] { return sealed_files; });
  write_file(dir / "profiles" / "b" / "vault.json", "{}");
  ASSERT_TRUE(switch_vault_profile(*vault, dir / "profiles" / "b"));
  EXPECT_TRUE(vault_status(*vault).damaged.has_value());
  EXPECT_FALSE(is_vault_unlocked(*vault));
  // Setting a first PIN would normally need no proof. Here it is refused, as it would settle in
  // silence the question of whether an earlier PIN was lost.
  EXPECT_EQ(set_vault_pin(*vault, "1234", std::nullopt).error().message(), kVaultDamagedText);
  EXPECT_EQ(read_file(dir / "profiles" / "b" / "vault.json"), "{}");
  // Nothing says a PIN was there: an older file of a vault that never had one.
  sealed_files = false;
  write_file(dir / "profiles" / "c" / "vault.json", "{}");
  ASSERT_TRUE(switch_vault_profile(*vault, dir / "profiles" / "c"));
  EXPECT_FALSE(vault_status(*vault).damaged.has_value());
  EXPECT_TRUE(is_vault_unlocked(*vault));
  // The callback refers to a local declared after the vault and therefore destroyed before it, so
  // it is removed while that local still exists.
  vault->set_held_check({});
}

TEST(VaultState, SwitchingProfilesRepointsTheVault) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  fs::create_directories(dir / "profiles" / "b");
  ASSERT_TRUE(switch_vault_profile(*vault, dir / "profiles" / "b"));
  EXPECT_EQ(vault->path(), dir / "profiles" / "b" / "vault.json");
  // The PIN and settings of the first profile must not be carried over. A folder without
  // vault.json gives plain defaults, and the switch alone writes nothing.
  EXPECT_EQ(vault->settings(), VaultConfig{});
  EXPECT_FALSE(fs::exists(dir / "profiles" / "b" / "vault.json"));
  ASSERT_TRUE(save_vault_settings(*vault, true, std::nullopt, std::nullopt, std::nullopt));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "profiles" / "b" / "vault.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);                        // a new settings file is private
  // The save after the switch went to the new folder. Reopening the first one shows that its PIN
  // is still there.
  EXPECT_TRUE(vault_has_pin(*open_vault(dir.path(), clock))); // the first folder's file is untouched
}

TEST(VaultTargets, SecureFoldersAreTrimmedAndLabelled) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  // Paths and labels are trimmed, and an entry with a blank path is dropped whatever its label. A
  // blank label falls back to the last component of the path, or to the default text for a drive
  // root.
  ASSERT_TRUE(set_secure_folders(*vault, {{"  E:\\Privado  ", "   "}, {"   ", "x"}, {"F:\\", ""}, {"/m/a", "Mine"}}));
  EXPECT_EQ(get_secure_folders(*vault),
            (std::vector<SecureFolderEntry>{{"E:\\Privado", "Privado"}, {"F:\\", "Carpeta segura"}, {"/m/a", "Mine"}}));
  EXPECT_EQ(vault->settings().private_folder_paths, (std::vector<std::string>{"E:\\Privado", "F:\\", "/m/a"}));
  // Only playlists: folders and labels stay.
  ASSERT_TRUE(set_vault_private_targets(*vault, std::nullopt, std::vector<std::string>{" p1 ", "", "p1"}));
  EXPECT_EQ(get_secure_folders(*vault)[2].label, "Mine");
  // Blank ids are dropped and the rest trimmed, but repeats are kept: three inputs give "p1"
  // twice.
  EXPECT_EQ(vault->settings().private_playlist_ids, (std::vector<std::string>{"p1", "p1"}));
  // This call takes paths without labels, so labels are derived afresh: "/m/a" loses "Mine" and
  // becomes "a".
  ASSERT_TRUE(set_vault_private_targets(*vault, std::vector<std::string>{"/m/a"}, std::nullopt));
  EXPECT_EQ(get_secure_folders(*vault), (std::vector<SecureFolderEntry>{{"/m/a", "a"}}));
  ASSERT_TRUE(set_secure_folders(*vault, {}));
  EXPECT_TRUE(vault->settings().private_folder_paths.empty());
}

// While locked the targets may grow, never shrink: dropping one would show what it hides without the PIN.
TEST(VaultTargets, ALockedVaultRefusesToDropAPrivateFolderOrPlaylist) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_secure_folders(*vault, {{"/m/Priv", "Mine"}}));
  ASSERT_TRUE(set_vault_private_targets(*vault, std::nullopt, std::vector<std::string>{"p1"}));
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(seal_vault(*vault));
  const std::string saved = read_file(dir / "vault.json");

  using Folders = std::vector<SecureFolderEntry>;
  struct Case {
    const char* name;
    std::function<Status()> change;
    bool allowed;
  };
  // The cases run in order on one vault and the allowed ones build on each other. "/M/priv" counts
  // as the same folder as "/m/Priv" because paths are compared with case folded, so relabelling it
  // drops nothing. Swapping a folder is refused even though the count stays the same.
  const Case cases[] = {
      {"drop the folder", [&] { return set_secure_folders(*vault, {}); }, false},
      {"swap the folder",
       [&] {
         return set_secure_folders(*vault, Folders{{"/m/Other", ""}});
       },
       false},
      {"drop the playlist", [&] { return set_vault_private_targets(*vault, std::nullopt, std::vector<std::string>{}); }, false},
      {"drop by the folder list", [&] { return set_vault_private_targets(*vault, std::vector<std::string>{}, std::nullopt); },
       false},
      {"relabel, other case",
       [&] {
         return set_secure_folders(*vault, Folders{{"/M/priv", "Nuevo"}});
       },
       true},
      {"add a folder",
       [&] {
         return set_secure_folders(*vault, Folders{{"/M/priv", "Nuevo"}, {"/m/More", ""}});
       },
       true},
      {"add a playlist",
       [&] {
         return set_vault_private_targets(*vault, std::nullopt, std::vector<std::string>{"p1", "p2"});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = vault->settings();
    const std::string file = read_file(dir / "vault.json");
    auto r = c.change();
    if (c.allowed) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kVaultLockedText);
    // The refusal must leave memory and file alike. A removal kept just in memory would already
    // reveal the tracks.
    EXPECT_EQ(vault->settings().private_folder_paths, before.private_folder_paths);
    EXPECT_EQ(vault->settings().private_playlist_ids, before.private_playlist_ids);
    EXPECT_EQ(read_file(dir / "vault.json"), file);
  }
  EXPECT_NE(read_file(dir / "vault.json"), saved);

  // Unlocked, the same removal passes.
  ASSERT_TRUE(*verify_vault_pin(*vault, "1234"));
  // After the PIN is given, emptying both lists succeeds, so the refusals above came from the lock
  // and not from a ban on empty lists.
  ASSERT_TRUE(set_secure_folders(*vault, {}));
  ASSERT_TRUE(set_vault_private_targets(*vault, std::nullopt, std::vector<std::string>{}));
  EXPECT_TRUE(vault->settings().private_folder_paths.empty());
  EXPECT_TRUE(vault->settings().private_playlist_ids.empty());
}

// The SQL exclusion hides exactly what the in-memory test hides: Unicode case folding, a literal
// prefix without boundary, no LIKE wildcards.
TEST(VaultFilters, SqlAndMemoryHideTheSameTracks) {
  testing::TempDir dir;
  ManualClock clock;
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  struct Case {
    std::string id, path;
    bool hidden;
  };
  // The folders set below are "/Música/PRIVADO", "/m/a_b" and "/m/%0". Read as LIKE patterns, "_"
  // would match the X of aXb and "%0" would match "100", so t5 and t7 would be hidden by mistake.
  const Case cases[] = {
      {"t1", "/MÚSICA/privado/x.flac", true},   // Unicode lower case
      {"t2", "/música/Privado2/y.mp3", true},   // prefix without boundary, on purpose
      {"t3", "\\música\\Privado\\w.mp3", true}, // backslashes
      {"t4", "/música/Otro/z.mp3", false},
      {"t5", "/m/aXb/c.mp3", false}, // "_" is no wildcard
      {"t6", "/m/a_b/c.mp3", true},
      {"t7", "/m/100%/c.mp3", false},        // "%" is no wildcard
      {"t8", "/elsewhere/listed.mp3", true}, // in the private playlist
  };
  for (const auto& c : cases)
    ASSERT_TRUE(db->writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES (?, 't', 'a', 'b', ?, 'now')", c.id,
        c.path));
  auto playlist = insert_playlist(*db, {.name = "secret"});
  ASSERT_TRUE(playlist.has_value());
  ASSERT_TRUE(add_playlist_track(*db, playlist->id, "t8"));

  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_secure_folders(*vault, {{"/Música/PRIVADO", ""}, {"/m/a_b", ""}, {"/m/%0", ""}}));
  ASSERT_TRUE(set_vault_private_targets(*vault, std::nullopt, std::vector<std::string>{playlist->id}));
  EXPECT_EQ(*vault_hidden_track_ids(*vault, *db), nullptr); // no PIN: nothing hidden
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  EXPECT_EQ(*vault_hidden_track_ids(*vault, *db), nullptr); // unlocked
  ASSERT_TRUE(seal_vault(*vault));
  // A null filter means that nothing is hidden, which is the answer without a PIN and while
  // unlocked. A locked vault with private targets returns a filter object.
  auto filter = *vault_hidden_track_ids(*vault, *db);
  ASSERT_NE(filter, nullptr);

  // The argument is the alias of the tracks table in the query. The condition is appended after
  // "WHERE 1 = 1", so it has to bring its own leading AND, and its values are bound in order.
  const TrackFilterSql sql = filter->sql_for("t");
  auto st = db->reader.prepare("SELECT t.id FROM tracks t WHERE 1 = 1" + sql.condition);
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  // SQLite numbers parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < sql.values.size(); ++i) ASSERT_TRUE(st->bind(static_cast<int>(i + 1), sql.values[i]));
  std::set<std::string> visible;
  while (*st->step()) visible.insert(*st->text(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A covered track must be absent from the rows and an uncovered one present, so the two ways
    // of hiding are checked in both directions.
    EXPECT_EQ(filter->covers(c.id, c.path), c.hidden);
    EXPECT_EQ(visible.contains(c.id), !c.hidden);
  }
  // t8 lies outside the folders and is private through its playlist. The path test cannot know
  // that, so code that guards a track has to use the variant that also takes the database and the
  // id.
  EXPECT_FALSE(is_path_in_vault(*vault, "/elsewhere/listed.mp3"));
  EXPECT_TRUE(*is_track_in_vault(*vault, *db, "t8", "/elsewhere/listed.mp3"));
  EXPECT_EQ(require_vault_unlocked_for_track(*vault, *db, "t8", "/elsewhere/listed.mp3").error().message(), kVaultLockedText);
  EXPECT_TRUE(require_vault_unlocked_for_track(*vault, *db, "t4", "/música/Otro/z.mp3").has_value());
  ASSERT_TRUE(*verify_vault_pin(*vault, "1234"));
  EXPECT_TRUE(require_vault_unlocked_for_track(*vault, *db, "t8", "/elsewhere/listed.mp3").has_value());
}

// However many folders a filter holds, it is one test in SQL: a condition per folder nested past SQLite's
// expression depth and every locked listing failed ("Expression tree is too large").
TEST(VaultFilters, AThousandFoldersHideWhatEachHidesInOneTest) {
  testing::TempDir dir;
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  std::vector<std::string> folders;
  // Each of these ends in a slash, so "/m/F200/" does not cover "/m/F2000/d.flac". "/m/F1", added
  // last without a slash, does cover "/m/F10x".
  for (int i = 0; i < 1000; ++i) folders.push_back("/m/F" + std::to_string(i) + "/");
  folders.push_back("/m/Ñu"); // a key covered by no other, not ASCII
  folders.push_back("/m/F1"); // covers /m/F1/, /m/F10/, …: the keys under it add nothing
  struct Case {
    std::string path;
    bool hidden;
  };
  // "/m/F" is shorter than the folders that begin with it and must stay visible. "/m/N" checks
  // that N and Ñ are not treated as the same letter.
  const Case cases[] = {{"/m/F0/a.flac", true},     {"/M/f999/b.flac", true}, {"\\m\\F500\\c.flac", true},
                        {"/m/F2000/d.flac", false}, {"/m/F10x", true},        {"/m/ñu/e.flac", true},
                        {"/m/N/f.flac", false},     {"/m/F", false},          {"/m/G0/a.flac", false}};
  for (std::size_t i = 0; i < std::size(cases); ++i)
    ASSERT_TRUE(db->writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES (?, 't', 'a', 'b', ?, 'now')",
        "t" + std::to_string(i), cases[i].path));
  const VaultFilter filter({}, folders);
  const TrackFilterSql sql = filter.sql_for("t");
  // One bound value carries the whole folder list, so the size of the SQL expression does not grow
  // with the number of folders.
  EXPECT_EQ(sql.values.size(), 1u);
  auto st = db->reader.prepare("SELECT t.id FROM tracks t WHERE 1 = 1" + sql.condition);
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  ASSERT_TRUE(st->bind(1, sql.values[0]));
  std::set<std::string> visible;
  // Errors are told apart from the end of the rows: a failing step stops the test, while false
  // ends the loop. Otherwise a failed query could pass for one that hides everything.
  while (true) {
    auto row = st->step();
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    if (!*row) break;
    visible.insert(*st->text(0));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    // The plain rule, one prefix test per folder, serves as the reference. The filter and the SQL
    // must both give its answer, even though the filter may leave out folders already covered by a
    // shorter one.
    const bool by_rule = std::ranges::any_of(folders, [&](const std::string& f) {
      return vault_path_under(cases[i].path, vault_path_key(f));
    });
    EXPECT_EQ(by_rule, cases[i].hidden);
    EXPECT_EQ(filter.covers("x", cases[i].path), cases[i].hidden);
    EXPECT_EQ(visible.contains("t" + std::to_string(i)), !cases[i].hidden);
  }
}

// The lists have caps a user never meets; a settings file already past them is read cut to them, kept whole beside
// itself, and the user is told once; a change past them is refused and changes nothing.
TEST(VaultTargets, ListsPastTheirCapsAreRefusedOrReadCut) {
  testing::TempDir dir;
  ManualClock clock;
  json::Value paths = json::Value::array();
  json::Value playlists = json::Value::array();
  // Both lists are longer than their caps: 1000 folders against 100, and 1500 playlists against
  // 1000. The file is otherwise whole, so nothing but the lengths is at issue.
  for (int i = 0; i < 1000; ++i) paths.items.emplace_back("/m/P" + std::to_string(i));
  for (int i = 0; i < 1500; ++i) playlists.items.emplace_back("pl" + std::to_string(i));
  const std::string original = json::to_text(json::Value::object(
      {{"pin_hash", json::Value(nullptr)}, {"private_folder_paths", paths}, {"private_playlist_ids", playlists}}));
  write_file(dir / "vault.json", original);

  auto vault = open_vault(dir.path(), clock);
  const auto settings = vault->settings();
  ASSERT_EQ(settings.secure_folders.size(), kMaxSecureFolders);
  EXPECT_EQ(settings.private_folder_paths.size(), kMaxSecureFolders);
  // The first entries are kept in file order. Counting from 0, the hundredth folder is P99.
  EXPECT_EQ(settings.private_folder_paths.back(), "/m/P99");
  EXPECT_EQ(settings.private_playlist_ids.size(), kMaxPrivatePlaylists);
  const auto notice = take_vault_notice(*vault);
  ASSERT_TRUE(notice.has_value());
  // A single notice reports both cuts, each with the count found and the count used, and names the
  // full copy.
  EXPECT_TRUE(notice->starts_with("Vornix Vault: vault.json tenía 1000 carpetas seguras; se usan las primeras 100 y "
                                  "1500 playlists privadas; se usan las primeras 1000 (copia completa en vault.json.capped-"))
      << *notice;
  EXPECT_FALSE(take_vault_notice(*vault).has_value());
  const auto kept = damaged_file_copies(dir / "vault.json");
  EXPECT_TRUE(kept.empty()); // not a damaged file
  std::vector<fs::path> copies;
  for (const auto& item : fs::directory_iterator(dir.path()))
    if (item.path().filename().string().starts_with("vault.json.capped-")) copies.push_back(item.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), original);
  // The cut exists in memory. The file keeps its full lists until a change is saved, which is why
  // the complete copy is made at load time.
  EXPECT_EQ(read_file(dir / "vault.json"), original); // nothing saved yet

  struct Case {
    const char* name;
    std::function<Status()> change;
    std::string_view refusal;
  };
  std::vector<SecureFolderEntry> many_entries;
  std::vector<std::string> many_paths, many_ids;
  // The <= makes one entry more than the cap, 101 folders here, the smallest list that must be
  // refused. Dropping the last one later gives the largest list that is accepted.
  for (std::size_t i = 0; i <= kMaxSecureFolders; ++i) {
    many_entries.push_back({"/n/" + std::to_string(i), ""});
    many_paths.push_back("/n/" + std::to_string(i));
  }
  for (std::size_t i = 0; i <= kMaxPrivatePlaylists; ++i) many_ids.push_back("q" + std::to_string(i));
  const Case cases[] = {
      {"secure folders", [&] { return set_secure_folders(*vault, many_entries); }, kTooManySecureFoldersText},
      {"folder paths", [&] { return set_vault_private_targets(*vault, many_paths, std::nullopt); }, kTooManySecureFoldersText},
      {"playlists", [&] { return set_vault_private_targets(*vault, std::nullopt, many_ids); }, kTooManyPrivatePlaylistsText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.change();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.refusal);
    // A list over the cap is refused as a whole. Cutting it would leave the user believing that
    // folders past the limit are hidden.
    EXPECT_EQ(vault->settings(), settings);
    EXPECT_EQ(read_file(dir / "vault.json"), original);
  }
  // Exactly the cap passes.
  many_entries.pop_back();
  ASSERT_TRUE(set_secure_folders(*vault, many_entries));
  EXPECT_EQ(vault->settings().secure_folders.size(), kMaxSecureFolders);
}

// A look at the change runs outside the vault's locks; a change made meanwhile wins and this one is dropped.
TEST(VaultTargets, AFolderCheckMaySayNoAndAChangeMeanwhileWins) {
  testing::TempDir dir;
  ManualClock clock;
  auto vault = open_vault(dir.path(), clock);
  ASSERT_TRUE(set_secure_folders(*vault, {{"/m/a", ""}}));
  std::vector<std::string> seen_before, seen_after;
  // The callback receives the private paths before and after the change and can stop it by
  // returning an error, which reaches the caller unaltered.
  auto refused = set_secure_folders(*vault, {{"/m/b", ""}}, [&](const auto& before, const auto& after) -> Status {
    seen_before = before, seen_after = after;
    return fail("no");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(seen_before, std::vector<std::string>{"/m/a"});
  EXPECT_EQ(seen_after, std::vector<std::string>{"/m/b"});
  EXPECT_EQ(vault->settings().private_folder_paths, std::vector<std::string>{"/m/a"});

  // The callback makes a change of its own through the same function. That works because no vault
  // lock is held while it runs.
  auto raced = set_secure_folders(*vault, {{"/m/b", ""}}, [&](const auto&, const auto&) -> Status {
    return set_secure_folders(*vault, {{"/m/c", ""}});
  });
  ASSERT_FALSE(raced.has_value());
  // When the callback returns, the settings are no longer those the check was shown, so the outer
  // change is dropped with the busy text and "/m/c" stays.
  EXPECT_EQ(raced.error().message(), kVaultBusyConfigText);
  EXPECT_EQ(vault->settings().private_folder_paths, std::vector<std::string>{"/m/c"});
}

} // namespace
} // namespace vornix
