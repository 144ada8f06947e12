#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "command_fixture.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/dialogs/dialogs.hpp"
#include "vornix/library/records.hpp"
#include "vornix/oxe/output_host.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/protected_files.hpp"
#include "vornix/vault/encryption.hpp"
#include "vornix/vault/runtime.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// The live vault on the fixture's data folder, answering the listings as it does in the application.
class VaultCommands : public testing::CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    state->vault = open_live_vault(data_dir, clock);
    set_vault_filter_source(live_vault_filter);
  }
  void TearDown() override {
    set_vault_filter_source({});
    CommandFixture::TearDown();
  }
  void add(const std::string& id, const fs::path& file, std::optional<std::string> cover = std::nullopt) {
    Track t;
    t.id = id;
    t.title = id;
    t.artist = "Ana";
    t.file_path = file.string();
    t.cover_path = std::move(cover);
    t.created_at = "2026-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  std::string ok(std::string name, std::string args = "{}") {
    auto r = run(std::move(name), std::move(args));
    EXPECT_TRUE(r.ok) << r.json;
    return r.json;
  }
  std::string error(std::string name, std::string args = "{}") {
    auto r = run(std::move(name), std::move(args));
    EXPECT_FALSE(r.ok) << r.json;
    return r.error();
  }
  ManualClock clock;
};

TEST_F(VaultCommands, StatusSettingsAndPinRoundTrip) {
  EXPECT_EQ(ok("get_vault_status_cmd"),
            R"({"pin_enabled":false,"lock_on_startup":false,"lock_on_minimize":false,"auto_lock_minutes":0,)"
            R"("incognito_enabled":false,"private_folder_paths":[],"secure_folders":[],"private_playlist_ids":[],)"
            R"("encryption_enabled":false,"unlocked":true,"damaged":null})");
  EXPECT_FALSE(fs::exists(data_dir / "vault.json"));
  EXPECT_NE(ok("update_vault_settings_cmd", R"({"autoLockMinutes":500,"lockOnStartup":null})").find(R"("auto_lock_minutes":120)"),
            std::string::npos);
  EXPECT_EQ(error("update_vault_settings_cmd", R"({"autoLockMinutes":70000})").find("autoLockMinutes") != std::string::npos,
            true);

  EXPECT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234","oldPin":null})"), "null");
  EXPECT_EQ(ok("lock_vault_cmd"), "null");
  EXPECT_NE(ok("get_vault_status_cmd").find(R"("pin_enabled":true)"), std::string::npos);
  EXPECT_NE(ok("get_vault_status_cmd").find(R"("unlocked":false)"), std::string::npos);
  EXPECT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"4321"})"), "false");
  EXPECT_EQ(error("verify_vault_pin_cmd", R"({"pin":"12"})"), "El PIN debe tener entre 4 y 8 dígitos");
  EXPECT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"1234"})"), "true");
  EXPECT_EQ(error("setup_vault_pin_cmd", R"({"pin":"5555"})"), kCurrentPinRequiredText);
  EXPECT_EQ(ok("set_vault_incognito_runtime_cmd", R"({"active":true})"), "null");
  EXPECT_TRUE(is_incognito_active(*state->vault));
  EXPECT_EQ(ok("touch_vault_activity_cmd"), "null");
  EXPECT_EQ(error("remove_vault_pin_cmd", R"({"pin":"0000"})"), kPinWrongText);
  EXPECT_EQ(ok("remove_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  EXPECT_FALSE(is_incognito_active(*state->vault));
}

// A vault.json damaged between two runs (a value of another type, a cut) keeps its private tracks hidden and its
// sealed files reachable: no PIN is set over it, nothing is written over it, and its resolution takes the PIN it held.
TEST_F(VaultCommands, ADamagedVaultFileKeepsPrivateTracksHiddenAndTakesNoNewPin) {
  struct Case {
    std::string_view name;
    bool cut;
  };
  for (const Case c : {Case{"a value of another type", false}, Case{"cut in half", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path priv = music_dir / c.name / "Privado";
    fs::create_directories(priv);
    fs::create_directories(music_dir / c.name / "Abierto");
    testing::write_file(priv / "b.flac", std::string(4096, 'b'));
    testing::write_file(music_dir / c.name / "Abierto" / "a.flac", std::string(4096, 'a'));
    {
      auto db = lock_db(state->db);
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->writer.execute("DELETE FROM tracks"));
    }
    fs::remove(data_dir / "vault.json");
    for (const auto& kept : damaged_file_copies(data_dir / "vault.json")) fs::remove(kept);
    state->vault = open_live_vault(data_dir, clock);
    add("open", music_dir / c.name / "Abierto" / "a.flac");
    add("secret", priv / "b.flac");
    ASSERT_TRUE(run("set_secure_folders_cmd", R"({"folders":[{"path":")" + priv.string() + R"(","label":"P"}]})").ok);
    ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
    ASSERT_TRUE(run("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})").ok);
    ASSERT_NE(ok("encrypt_vault_library_cmd").find(R"("encrypted":1)"), std::string::npos);
    ASSERT_EQ(ok("lock_vault_cmd"), "null");

    std::string text = testing::read_file(data_dir / "vault.json");
    if (c.cut) text = text.substr(0, text.size() / 2);
    else text.replace(text.find("\"auto_lock_minutes\": 0"), 22, "\"auto_lock_minutes\": \"5\"");
    testing::write_file(data_dir / "vault.json", text);

    state->vault = open_live_vault(data_dir, clock); // the next start
    const std::string status = ok("get_vault_status_cmd");
    EXPECT_NE(status.find(R"("unlocked":false)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("damaged":"Vornix Vault: vault.json está dañado)"), std::string::npos) << status;
    EXPECT_EQ(ok("get_track_count"), c.cut ? "0" : "1"); // nothing private in sight
    EXPECT_EQ(error("setup_vault_pin_cmd", R"({"pin":"1111"})"), kVaultDamagedText);
    EXPECT_EQ(error("update_vault_settings_cmd", R"({"autoLockMinutes":3})"), kVaultDamagedText);
    EXPECT_NE(ok("get_vault_status_cmd").find(R"("auto_lock_minutes":0)"), std::string::npos);
    EXPECT_EQ(testing::read_file(data_dir / "vault.json"), text);
    EXPECT_EQ(damaged_file_copies(data_dir / "vault.json").size(), 1u);

    if (c.cut) {
      // The salt went with the cut, and a file of the library is sealed: only a restored file can open it.
      EXPECT_NE(error("accept_recovered_vault_cmd", R"({"pin":"1234"})").find("sal de cifrado"), std::string::npos);
      EXPECT_EQ(testing::read_file(data_dir / "vault.json"), text);
      continue;
    }
    EXPECT_EQ(error("accept_recovered_vault_cmd", "{}"), kCurrentPinRequiredText);
    const std::string resolved = ok("accept_recovered_vault_cmd", R"({"pin":"1234"})");
    EXPECT_NE(resolved.find(R"("unlocked":true)"), std::string::npos) << resolved;
    EXPECT_NE(resolved.find(R"("damaged":null)"), std::string::npos) << resolved;
    EXPECT_EQ(ok("get_track_count"), "2");
    auto opened = read_track_bytes_decrypted(*state->vault, priv / "b.flac");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), std::string(4096, 'b'));
  }
}

// A vault.json that lacks the vault's members (emptied to "{}", another version's names, its PIN's hash or its lists
// gone) is not "no PIN" when the vault had one or sealed files: the next start keeps the user's bytes aside, hides
// the private tracks, takes no new PIN and writes nothing, so the sealed files still open with their own salt and PIN
// once the user's file is back.
TEST_F(VaultCommands, AVaultFileWithoutItsMembersIsDamageNotNoPin) {
  const auto without = [](std::string text, std::initializer_list<std::string_view> keys) {
    auto doc = json::parse(text).value();
    for (const auto key : keys) doc.erase(key);
    return json::to_text(doc, json::Style::Pretty);
  };
  const auto renamed = [](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"\"pin_hash\"", "\"pinHash\""},
                                   {"\"private_folder_paths\"", "\"privateFolderPaths\""},
                                   {"\"secure_folders\"", "\"secureFolders\""},
                                   {"\"private_playlist_ids\"", "\"privatePlaylistIds\""},
                                   {"\"encryption_enabled\"", "\"encryptionEnabled\""},
                                   {"\"kdf_salt\"", "\"kdfSalt\""}})
      text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string_view name;
    std::function<std::string(const std::string&)> damage;
    bool lists_kept; // the open track stays listed
  };
  const Case cases[] = {
      {"emptied", [](const std::string&) { return std::string("{}"); }, false},
      {"another version's names", renamed, false},
      {"without the PIN's hash", [&](const std::string& t) { return without(t, {"pin_hash"}); }, true},
      {"without the lists",
       [&](const std::string& t) {
         return without(t, {"private_folder_paths", "secure_folders"});
       },
       false},
      {"without the salt", [&](const std::string& t) { return without(t, {"kdf_salt"}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path priv = music_dir / c.name / "Privado";
    testing::write_file(priv / "b.flac", std::string(4096, 'b'));
    testing::write_file(music_dir / c.name / "Abierto" / "a.flac", std::string(4096, 'a'));
    {
      auto db = lock_db(state->db);
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->writer.execute("DELETE FROM tracks"));
    }
    fs::remove(data_dir / "vault.json");
    fs::remove(data_dir / "pin-gate.json");
    for (const auto& kept : damaged_file_copies(data_dir / "vault.json")) fs::remove(kept);
    state->vault = open_state_vault(state, clock);
    add("open", music_dir / c.name / "Abierto" / "a.flac");
    add("secret", priv / "b.flac");
    ASSERT_TRUE(run("set_secure_folders_cmd", R"({"folders":[{"path":")" + priv.string() + R"(","label":"P"}]})").ok);
    ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
    ASSERT_TRUE(run("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})").ok);
    ASSERT_NE(ok("encrypt_vault_library_cmd").find(R"("encrypted":1)"), std::string::npos);
    const std::string whole = testing::read_file(data_dir / "vault.json");
    const std::string damaged = c.damage(whole);
    testing::write_file(data_dir / "vault.json", damaged);

    state->vault = open_state_vault(state, clock); // the next start
    ASSERT_EQ(damaged_file_copies(data_dir / "vault.json").size(), 1u);
    EXPECT_EQ(testing::read_file(damaged_file_copies(data_dir / "vault.json").front()), damaged);
    const std::string status = ok("get_vault_status_cmd");
    EXPECT_NE(status.find(R"("unlocked":false)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("damaged":"Vornix Vault: vault.json está dañado)"), std::string::npos) << status;
    EXPECT_EQ(ok("get_track_count"), c.lists_kept ? "1" : "0");
    EXPECT_EQ(error("setup_vault_pin_cmd", R"({"pin":"1111"})"), kVaultDamagedText);
    EXPECT_EQ(error("update_vault_settings_cmd", R"({"lockOnStartup":false})"), kVaultDamagedText);
    EXPECT_EQ(error("remove_vault_pin_cmd", R"({"pin":"1234"})"), kVaultDamagedText);
    EXPECT_EQ(testing::read_file(data_dir / "vault.json"), damaged);

    // The user's own file back (a backup, the copy it was before): the next start opens the sealed file with it.
    testing::write_file(data_dir / "vault.json", whole);
    state->vault = open_state_vault(state, clock);
    EXPECT_FALSE(vault_status(*state->vault).damaged.has_value());
    ASSERT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"1234"})"), "true");
    auto opened = read_track_bytes_decrypted(*state->vault, priv / "b.flac");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), std::string(4096, 'b'));
  }
}

// A vault that says it never had a PIN or a salt, while a file of the library is sealed: no first PIN is taken, since
// the key it would make opens nothing and the salt those files need is lost with it.
TEST_F(VaultCommands, NoFirstPinWhileSealedFilesWaitForTheirSalt) {
  const fs::path priv = music_dir / "Priv";
  testing::write_file(priv / "s.flac", std::string(600, 's'));
  add("s", priv / "s.flac");
  ASSERT_TRUE(set_secure_folders(*state->vault, {{priv.string(), ""}}));
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  ok("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})");
  ASSERT_EQ(ok("encrypt_vault_library_cmd"), R"({"encrypted":1,"pending":0,"totalPrivate":1})");
  const std::string whole = testing::read_file(data_dir / "vault.json");
  // Written whole by something else, with neither PIN nor salt.
  VaultConfig bare = state->vault->settings();
  bare.pin_hash.reset();
  bare.kdf_salt.reset();
  bare.encryption_enabled = false;
  const std::string blank = vault_settings_text(bare);
  testing::write_file(data_dir / "vault.json", blank);
  state->vault = open_state_vault(state, clock);
  ASSERT_FALSE(vault_status(*state->vault).damaged.has_value());
  const std::string refused = error("setup_vault_pin_cmd", R"({"pin":"5555"})");
  EXPECT_NE(refused.find("sal de cifrado"), std::string::npos) << refused;
  EXPECT_EQ(testing::read_file(data_dir / "vault.json"), blank);
}

TEST_F(VaultCommands, LockedVaultHidesPrivateTracksFromListings) {
  fs::create_directories(music_dir / "Privado");
  add("open", music_dir / "Abierto" / "a.flac");
  add("secret", music_dir / "Privado" / "b.flac");
  add("secret2", music_dir / "PRIVADO" / "c.flac"); // the vault's rule ignores case

  const std::string folders = R"({"folders":[{"path":")" + (music_dir / "Privado").string() + R"(","label":"  "}]})";
  EXPECT_NE(ok("set_secure_folders_cmd", folders).find(R"("label":"Privado")"), std::string::npos);
  const std::string summary = ok("get_secure_folders_summary_cmd");
  EXPECT_NE(summary.find(R"("trackCount":2,"exists":true)"), std::string::npos) << summary;

  EXPECT_EQ(ok("get_track_count"), "3"); // no PIN: nothing hidden
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  EXPECT_EQ(ok("get_track_count"), "3"); // unlocked
  ASSERT_EQ(ok("lock_vault_cmd"), "null");
  EXPECT_EQ(ok("get_track_count"), "1");
  ASSERT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"1234"})"), "true");
  EXPECT_EQ(ok("get_track_count"), "3");

  // The counts are read beside the library's lock: a track added since is counted at the next call.
  add("secret3", music_dir / "Privado" / "d.flac");
  const std::string later = ok("get_secure_folders_summary_cmd");
  EXPECT_NE(later.find(R"("trackCount":3,"exists":true)"), std::string::npos) << later;
}

// While the vault is locked, similar tracks reach past the private ones: none is offered, the list keeps its
// length in the ranking's order, and a private track asked about gives an empty list.
TEST_F(VaultCommands, SimilarTracksReachPastWhatTheLockedVaultHides) {
  fs::create_directories(music_dir / "Privado");
  add("me", music_dir / "Abierto" / "me.flac");
  for (int i = 0; i < 4; ++i) add("secret" + std::to_string(i), music_dir / "Privado" / ("s" + std::to_string(i) + ".flac"));
  for (int i = 0; i < 4; ++i) add("open" + std::to_string(i), music_dir / "Abierto" / ("o" + std::to_string(i) + ".flac"));
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(set_track_feature_vector(**db, "me", {1, 0}));
    // The private tracks rank first, the open ones after them in a fixed order.
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(set_track_feature_vector(**db, "secret" + std::to_string(i), {1, 0.01F * static_cast<float>(i)}));
      ASSERT_TRUE(set_track_feature_vector(**db, "open" + std::to_string(i), {1, 0.2F + 0.1F * static_cast<float>(i)}));
    }
  }
  const auto ids = [&](const std::string& args) {
    std::vector<std::string> out;
    const auto list = json::parse(ok("get_similar_tracks_cmd", args));
    EXPECT_TRUE(list && list->is_array());
    if (list)
      for (const auto& item : list->items) out.push_back(item.find("track")->find("id")->text);
    return out;
  };
  const std::string three = R"({"trackId":"me","limit":3})";
  ASSERT_NE(ok("set_secure_folders_cmd", R"({"folders":[{"path":")" + (music_dir / "Privado").string() + R"(","label":""}]})"),
            "");
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  EXPECT_EQ(ids(three), (std::vector<std::string>{"secret0", "secret1", "secret2"}));
  ASSERT_EQ(ok("lock_vault_cmd"), "null");
  EXPECT_EQ(ids(three), (std::vector<std::string>{"open0", "open1", "open2"}));
  EXPECT_EQ(ids(R"({"trackId":"me"})"), (std::vector<std::string>{"open0", "open1", "open2", "open3"}));
  EXPECT_EQ(ok("get_similar_tracks_cmd", R"({"trackId":"secret1"})"), "[]");
  ASSERT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"1234"})"), "true");
  EXPECT_EQ(ids(three), (std::vector<std::string>{"secret0", "secret1", "secret2"}));
}

// Sealed files lock the PIN in place: a change or removal would leave them under a lost key.
TEST_F(VaultCommands, SealingInBatchesAndThePinWhileFilesAreSealed) {
  const fs::path priv = music_dir / "Priv";
  for (int i = 0; i < 3; ++i) {
    const fs::path file = priv / ("t" + std::to_string(i) + ".flac");
    testing::write_file(file, std::string(1000 + i, static_cast<char>('a' + i)));
    add("t" + std::to_string(i), file);
  }
  ASSERT_TRUE(set_secure_folders(*state->vault, {{priv.string(), ""}}));
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  EXPECT_EQ(error("encrypt_vault_library_cmd"), kNoSealKeyText);
  EXPECT_EQ(error("set_vault_encryption_cmd", R"({"enabled":true,"pin":"9999"})"), kEncryptionPinWrongText);
  EXPECT_NE(ok("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})").find(R"("encryption_enabled":true)"),
            std::string::npos);
  EXPECT_EQ(ok("get_vault_encryption_status_cmd"), R"({"encrypted":0,"pending":3,"totalPrivate":3})");
  EXPECT_EQ(ok("encrypt_vault_library_cmd", R"({"limit":2})"), R"({"encrypted":2,"pending":1,"totalPrivate":3})");
  EXPECT_EQ(ok("encrypt_vault_library_cmd"), R"({"encrypted":3,"pending":0,"totalPrivate":3})");
  EXPECT_EQ(ok("track_requires_decrypted_read", R"({"trackId":"t0"})"), "true");
  EXPECT_EQ(error("track_requires_decrypted_read", R"({"trackId":"nope"})"), "Pista no encontrada");
  // Unlocked, the sealed file plays from its opened bytes.
  auto audio = json::from_text<std::vector<std::uint8_t>>(ok("read_track_audio", R"({"trackId":"t0"})"));
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(std::string(audio->begin(), audio->end()), std::string(1000, 'a'));

  EXPECT_EQ(error("setup_vault_pin_cmd", R"({"pin":"5555","oldPin":"1234"})"), kSealedFilesBlockPinText);
  EXPECT_EQ(error("remove_vault_pin_cmd", R"({"pin":"1234"})"), kSealedFilesBlockPinText);
  ASSERT_EQ(ok("lock_vault_cmd"), "null");
  EXPECT_TRUE(error("decrypt_vault_library_cmd").starts_with("VAULT_LOCKED"));
  EXPECT_TRUE(error("read_track_audio", R"({"trackId":"t0"})").starts_with("VAULT_LOCKED"));
  ASSERT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"1234"})"), "true");
  EXPECT_EQ(ok("decrypt_vault_library_cmd"), R"({"encrypted":0,"pending":3,"totalPrivate":3})");
  EXPECT_EQ(ok("track_requires_decrypted_read", R"({"trackId":"t0"})"), "false");
  EXPECT_EQ(testing::read_file(priv / "t1.flac"), std::string(1001, 'b'));
  EXPECT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"5555","oldPin":"1234"})"), "null");
}

// Every door that hands out a library file follows the one rule: the page's audio command, the asset address the
// window's scheme and the bridge serve, the engine's play and crossfade, and the global search's hits. Unlocked, a
// sealed file reaches the page and the engine opened, never from a clear copy on disk.
TEST_F(VaultCommands, EveryDoorRefusesWhatTheLockedVaultHidesAndOpensSealedFiles) {
  install_audio_host(make_null_host());
  const fs::path priv = music_dir / "Priv";
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=1";
  const fs::path sealed = testing::make_audio(priv / "sealed.flac", tone);
  const fs::path open_file = testing::make_audio(music_dir / "open.flac", tone);
  const fs::path cover = data_dir / "covers" / "sealed.jpg";
  testing::write_file(cover, "jpg");
  const std::string clear = testing::read_file(sealed);
  add("sealed", sealed, cover.string());
  add("open", open_file);
  ASSERT_TRUE(set_secure_folders(*state->vault, {{priv.string(), ""}}));
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  ok("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})");
  ASSERT_EQ(ok("encrypt_vault_library_cmd"), R"({"encrypted":1,"pending":0,"totalPrivate":1})");
  ASSERT_TRUE(testing::read_file(sealed).starts_with("VRNX"));
  // A private file left plain: hidden by its folder alone.
  const fs::path plain = testing::make_audio(priv / "plain.flac", tone);
  add("plain", plain);

  const auto bytes_of = [](const std::string& json) {
    auto v = json::from_text<std::vector<std::uint8_t>>(json);
    return v ? std::string(v->begin(), v->end()) : std::string("(not bytes)");
  };
  // Unlocked: the sealed file comes opened at each door.
  auto asset = page_asset(*state, testing::asset_url_path(sealed));
  ASSERT_TRUE(asset.has_value());
  ASSERT_TRUE(asset->opened.has_value());
  EXPECT_EQ(std::string(asset->opened->begin(), asset->opened->end()), clear);
  EXPECT_EQ(bytes_of(ok("read_track_audio", R"({"trackId":"sealed"})")), clear);
  ASSERT_EQ(ok("oxe_play_track_cmd", R"({"trackId":"sealed"})"), "null");
  const OxeStatus playing = snapshot_engine_status();
  EXPECT_TRUE(playing.active);
  ASSERT_TRUE(playing.current_path.has_value());
  EXPECT_NE(*playing.current_path, sealed.string());
  EXPECT_FALSE(fs::exists(fs::path(*playing.current_path))); // the link to the memory went with the command
  EXPECT_TRUE(testing::read_file(sealed).starts_with("VRNX"));
  ok("oxe_crossfade_track_cmd", R"({"trackId":"sealed","fadeMs":100})");
  EXPECT_NE(ok("global_search_cmd", R"({"query":"sealed"})").find(R"("id":"sealed")"), std::string::npos);

  ASSERT_EQ(ok("lock_vault_cmd"), "null");
  struct Case {
    std::string id;
    fs::path file;
    bool hidden;
  };
  const Case cases[] = {{"sealed", sealed, true}, {"plain", plain, true}, {"open", open_file, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = R"({"trackId":")" + c.id + R"("})";
    EXPECT_EQ(page_asset(*state, testing::asset_url_path(c.file)).has_value(), !c.hidden);
    EXPECT_EQ(run("read_track_audio", id).ok, !c.hidden);
    const auto played = run("oxe_play_track_cmd", id);
    const auto faded = run("oxe_crossfade_track_cmd", R"({"trackId":")" + c.id + R"(","fadeMs":100})");
    if (c.hidden) {
      EXPECT_EQ(played.error(), kVaultLockedText);
      EXPECT_EQ(faded.error(), kVaultLockedText);
    } else {
      EXPECT_TRUE(played.ok) << played.json;
      EXPECT_TRUE(faded.ok) << faded.json;
    }
    const std::string hits = ok("global_search_cmd", R"({"query":")" + c.id + R"("})");
    EXPECT_EQ(hits.find(R"("id":")" + c.id + "\"") != std::string::npos, !c.hidden) << hits;
  }
  // The hidden track's cover stays behind the lock too.
  EXPECT_FALSE(page_asset(*state, testing::asset_url_path(cover)).has_value());
  EXPECT_EQ(ok("oxe_stop_cmd"), "null");
}

// With the vault locked, no command answers with a private track: not its row, its id, its title, its artist or
// its file, whether the page lists, searches, ranks, scans, resolves or asks for the track by id. Asked by id, a
// private track is one the library does not hold: the command refuses, or answers null or nothing. One visible and
// one private track share every source of answers: plays and listening, pins, a playlist, a crate, affinities,
// features, a fingerprint, an identification, lyrics, a duplicate group, quality flags, precomputed facts, the
// engine's last file, the saved session and the party's log.
TEST_F(VaultCommands, ALockedVaultHidesPrivateTracksFromEveryAnswer) {
  install_audio_host(make_null_host());
  const fs::path priv = music_dir / "Priv";
  // A tone without any sound above 17 kHz: the suspicious-audio scan flags both lossless files.
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=2,volume=0.5";
  const fs::path open_file = testing::make_audio(music_dir / "Abierto" / "abierta.flac", tone);
  const fs::path secret_file = testing::make_audio(priv / "secreto.flac", tone);
  const auto add_track = [&](const std::string& id, const std::string& title, const std::string& artist, const fs::path& file,
                             const std::string& fingerprint) {
    Track t;
    t.id = id;
    t.title = title;
    t.artist = artist;
    t.album = "Disco " + artist;
    t.genre = "Rock";
    t.duration_secs = 2;
    t.file_path = file.string();
    t.format = "flac";
    t.bitrate = 96;
    t.created_at = "2020-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
    ASSERT_TRUE(set_track_feature_vector(**db, id, {0.5F, 0.4F, 0.3F, 0.2F}));
    ASSERT_TRUE(set_track_acoustic_fingerprint(**db, id, fingerprint));
    ASSERT_TRUE((**db).writer.execute("UPDATE tracks SET audio_suspicious = 1, audio_corrupt = 1 WHERE id = ?1", id));
    ASSERT_TRUE(upsert_track_lyrics(**db, TrackLyrics{.track_id = id,
                                                      .plain_lyrics = "letra de " + title,
                                                      .synced_lyrics = "[00:00.50]letra de " + title + "\n[00:01.50]fin\n",
                                                      .source = "manual",
                                                      .synced = true,
                                                      .engine_version = "2"}));
    ASSERT_TRUE(upsert_composition((**db).writer, Composition{.id = "comp-" + id, .title = title, .artist_credit = artist}));
    ASSERT_TRUE(upsert_track_identity_map((**db).writer, TrackIdentity{.track_id = id,
                                                                       .composition_id = "comp-" + id,
                                                                       .confidence = 0.9,
                                                                       .confidence_tier = "confirmed",
                                                                       .composition_confidence = 0.9,
                                                                       .composition_tier = "confirmed"}));
    const std::string link = "https://www.youtube.com/watch?v=" + id;
    ASSERT_TRUE((**db).writer.execute("UPDATE tracks SET source_url = ?1 WHERE id = ?2", link, id));
    ASSERT_TRUE(insert_ingest_job(**db, IngestJob{.id = "job-" + id,
                                                  .url = link,
                                                  .status = IngestJobStatus::Complete,
                                                  .stage = IngestStage::Complete,
                                                  .progress = 100,
                                                  .title = title,
                                                  .artist = artist,
                                                  .track_id = id}));
  };
  add_track("abierta-1", "Cancion Abierta", "Ana Clara", open_file, "huella-a");
  add_track("oculta-1", "Cancion Secreta", "Artista Oculta", secret_file, "huella-b");
  {
    // A visible track without names whose sound is the private one's: a scan must not lend it the private names.
    Track unnamed;
    unnamed.id = "sin-nombre";
    unnamed.title = "Track 07";
    unnamed.artist = "Unknown";
    unnamed.file_path = (music_dir / "Abierto" / "track07.mp3").string();
    unnamed.format = "mp3";
    unnamed.created_at = "2020-01-02T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, unnamed));
    ASSERT_TRUE(set_track_acoustic_fingerprint(**db, unnamed.id, "huella-b"));
    ASSERT_TRUE(upsert_library_duplicate_group(**db, "cp:x", std::vector<std::string>{"abierta-1", "oculta-1"}, 0.97));
    SmartCrate crate{.id = "c1", .name = "Todo", .created_at = "x", .updated_at = "x"};
    crate.filter.format_tags = {"flac"};
    ASSERT_TRUE(upsert_smart_crate(**db, crate));
  }
  {
    auto brain = open_brain_db(data_dir);
    ASSERT_TRUE(brain);
    for (const std::string id : {"abierta-1", "oculta-1"})
      ASSERT_TRUE(upsert_crossfade_analysis(*brain, id, 0.25, 0.5, "2026-01-01T00:00:00Z"));
  }
  testing::write_file(data_dir / "party_audit.jsonl",
                      R"({"at":"2026-01-01T00:00:00Z","remoteAddr":"192.168.1.20","action":"request_track",)"
                      R"("trackTitle":"Cancion Secreta","trackArtist":"Artista Oculta","deviceHint":null})"
                      "\n"
                      R"({"at":"2026-01-01T00:00:01Z","remoteAddr":"192.168.1.20","action":"request_track",)"
                      R"("trackTitle":"Cancion Abierta","trackArtist":"Ana Clara","deviceHint":null})"
                      "\n");
  const std::string playlist =
      json::from_text<json::Value>(ok("create_playlist", R"({"input":{"name":"Mezcla"}})"))->find("id")->text;
  for (const std::string id : {"abierta-1", "oculta-1"}) {
    const std::string track = R"({"trackId":")" + id + R"("})";
    ok("record_play", track);
    const std::string session = ok("start_listen_session", track);
    ok("update_listen_session",
       R"({"sessionId":)" + session + R"(,"durationSecs":)" + (id == "oculta-1" ? "900" : "60") + R"(,"completed":true})");
    ok("toggle_pin", track);
    ok("bump_shuffle_affinity_cmd", R"({"trackId":")" + id + R"(","delta":3})");
    ok("add_track_to_playlist", R"({"playlistId":")" + playlist + R"(","trackId":")" + id + R"("})");
    ok("save_track_precompute_cmd",
       R"({"trackId":")" + id + R"(","coverPalette":["#000000"],"audioPeakDb":-1.0,"audioRms":0.5})");
    ok("ensure_track_audio_quality_cmd", track);
  }
  ok("toggle_pin_album", R"({"artist":"Artista Oculta","album":"Disco Artista Oculta"})");
  ok("set_track_lyrics_offset_cmd", R"({"trackId":"oculta-1","offsetMs":100})"); // the last calibration
  ok("save_session_snapshot_cmd", R"({"snapshot":{"track_id":"oculta-1","queue":["abierta-1","oculta-1"],)"
                                  R"("position_secs":1,"volume":1,"shuffle":false,"repeat":"off","saved_at":"x"}})");
  ASSERT_TRUE(set_secure_folders(*state->vault, {{priv.string(), ""}}));
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  // Unlocked, the private track is in the answers: the markers below would find it. It played last.
  EXPECT_NE(ok("get_similar_tracks_cmd", R"({"trackId":"abierta-1"})").find("oculta-1"), std::string::npos);
  ASSERT_EQ(ok("oxe_play_track_cmd", R"({"trackId":"oculta-1"})"), "null");
  EXPECT_NE(ok("get_oxe_status_cmd").find("secreto.flac"), std::string::npos);
  const auto groups = json::parse(ok("get_library_duplicates_cmd"));
  ASSERT_TRUE(groups && groups->is_array() && groups->items.size() == 1);
  const std::string group = json::to_text(*groups->items[0].find("id"));
  ASSERT_EQ(ok("lock_vault_cmd"), "null");
  testing::write_file(home.home() / "Descargas" / "letra.lrc", "[00:00.50]uno\n[00:01.00]dos\n");
  const std::string lrc = pick(home.home() / "Descargas" / "letra.lrc");
  const std::string crate_file = pick(home.home() / "Descargas" / "todo.vornixcrate", PickKind::Save);
  pick(crate_file, PickKind::Open); // and read back

  const std::string by_id = R"({"trackId":"oculta-1"})";
  // Listing: nothing of the private track, not even its id. ById: refused, or null or an empty list.
  enum class Expect { Listing, ById };
  using enum Expect;
  struct Case {
    std::string_view name;
    std::string args;
    Expect expect = Listing;
    std::string_view shows = {}; // what the answer must hold besides
  };
  const Case cases[] = {
      {"get_tracks", "{}"},
      {"get_tracks_page", R"({"offset":0,"limit":50})"},
      {"search_tracks", R"({"query":"Cancion"})"},
      {"search_tracks_page", R"({"query":"Cancion","offset":0,"limit":50})"},
      {"get_track", R"({"id":"oculta-1"})", ById},
      {"get_tracks_by_ids", R"({"ids":["abierta-1","oculta-1"]})"},
      {"get_tracks_by_artist", R"({"artist":"Artista Oculta"})"},
      {"get_tracks_by_album", R"({"artist":"Artista Oculta","album":"Disco Artista Oculta"})"},
      {"get_album_summaries", R"({"offset":0,"limit":50})"},
      {"get_artist_summaries", R"({"offset":0,"limit":50})"},
      {"get_recent_tracks", R"({"limit":50})"},
      {"get_recently_played_tracks", R"({"limit":50})"},
      {"global_search_cmd", R"({"query":"Cancion"})"},
      {"get_pinned_tracks", "{}"},
      {"get_pinned_albums", "{}"},
      {"get_playlist_tracks", R"({"playlistId":")" + playlist + R"("})"},
      {"get_playlists", "{}", Listing, "abierta-1"},
      {"add_track_to_playlist", R"({"playlistId":")" + playlist + R"(","trackId":"abierta-1"})", Listing, "abierta-1"},
      {"reorder_playlist_tracks", R"({"playlistId":")" + playlist + R"(","trackIds":["abierta-1"]})", Listing, "abierta-1"},
      {"read_track_audio", by_id, ById},
      {"get_track_audio_mime", by_id, ById},
      {"get_similar_tracks_cmd", R"({"trackId":"abierta-1"})"},
      {"get_similar_tracks_cmd", by_id, ById},
      {"get_shuffle_affinity_cmd", "{}"},
      {"get_listening_profile_cmd", "{}"},
      {"get_crossfade_dj_duration_cmd", R"({"fromTrackId":"oculta-1","toTrackId":"abierta-1","fallbackMs":4000})", Listing,
       R"("tail_rms":null,"attack_rms":0.5)"},
      {"load_smart_crate_into_player_cmd", R"({"id":"c1"})"},
      {"query_smart_crate_by_id_cmd", R"({"id":"c1"})"},
      {"query_smart_crate_filter_cmd", R"({"filter":{"formatTags":["flac"]}})"},
      {"list_smart_crates_library_cmd", "{}", Listing, R"("trackCount":1)"},
      {"curate_from_prompt_cmd", R"({"prompt":"rock"})"},
      {"get_decay_feed_cmd", "{}"},
      {"get_living_library_cmd", "{}"},
      {"get_artist_living_stats_cmd", R"({"artist":"Artista Oculta"})", ById},
      {"get_listen_stats", "{}"},
      {"get_listen_aggregates", "{}"},
      {"get_identity_stats", "{}"},
      {"get_vornix_health_cmd", "{}", Listing, R"("songsPlayed":1,)"},
      {"refresh_music_biography_cmd", "{}", Listing, "Ana Clara"},
      {"get_music_biography_cmd", "{}", Listing, "Ana Clara"},
      {"resolve_party_track_cmd", by_id, ById},
      {"resolve_party_track_cmd", R"({"trackFingerprint":"huella-b"})", ById},
      {"get_party_audit_log_cmd", "{}", Listing, "Cancion Abierta"},
      {"get_track_lyrics", by_id, ById},
      {"set_track_lyrics_offset_cmd", R"({"trackId":"oculta-1","offsetMs":250})", ById},
      {"auto_correct_lyrics_offset_cmd", by_id, ById},
      {"save_track_lyrics", R"({"trackId":"oculta-1","plainLyrics":"otra letra"})", ById},
      {"import_lrc_file", R"({"trackId":"oculta-1","filePath":")" + lrc + R"("})", ById},
      {"get_corrupt_tracks_cmd", R"({"limit":50})"},
      {"get_suspicious_tracks_cmd", R"({"limit":50})"},
      {"scan_suspicious_audio_cmd", "{}", Listing, "abierta-1"},
      {"analyze_library_intel_cmd", "{}"},
      {"get_library_duplicates_cmd", "{}"},
      {"resolve_library_duplicate_cmd", R"({"groupId":)" + group + "}", ById},
      {"optimize_library_duplicates_cmd", "{}", Listing, R"("resolvedGroups":0)"},
      {"scan_acoustic_metadata_cmd", "{}"},
      {"get_track_precompute_cmd", by_id, ById},
      {"ensure_track_audio_precompute_cmd", by_id, ById},
      {"get_track_audio_quality_cmd", by_id, ById},
      {"ensure_track_audio_quality_cmd", by_id, ById},
      {"get_track_identity_cmd", by_id, ById},
      {"identify_song_cmd", by_id, ById},
      {"probe_track_acoustic_fingerprint_cmd", by_id, ById},
      {"analyze_track_cmd", by_id, ById},
      {"verify_track_file_cmd", by_id, ById},
      {"track_requires_decrypted_read", by_id, ById},
      {"update_track_metadata", R"({"id":"oculta-1","fields":{"genre":"Pop"}})", ById},
      {"save_track_cover", R"({"trackId":"oculta-1","imageBytes":[255,216,255]})", ById},
      {"resolve_vornix_uri_cmd", R"({"uri":"vornix://track/oculta-1"})", ById},
      {"preview_organize_cmd", "{}"},
      {"get_playback_state", "{}"},
      {"get_crash_recovery_cmd", "{}"},
      {"get_oxe_status_cmd", "{}"},
      {"global_search_bin_cmd", R"({"query":"Cancion"})"},
      {"list_suggested_smart_crates_cmd", "{}"},
      {"get_ingest_jobs", "{}"},
      {"preview_library_audio_upgrade_cmd", "{}"},
      {"export_discoveries_cmd", "{}"},
      {"lookup_ingest_url_cmd", R"({"url":"https://www.youtube.com/watch?v=oculta-1"})"},
      {"get_music_pipeline_metrics_cmd", "{}"},
      {"get_sentinel_status_cmd", "{}"},
      {"export_crate_cmd", R"({"crateId":"c1","destPath":")" + crate_file + R"("})", Listing, R"("trackCount":1)"},
      {"delete_track_cmd", by_id, ById},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = run(std::string(c.name), c.args);
    ASSERT_TRUE(r.answered);
    for (std::string_view marker : {"Cancion Secreta", "Artista Oculta", "secreto.flac"})
      EXPECT_EQ(r.json.find(marker), std::string::npos) << marker << " in " << r.json.substr(0, 600);
    if (c.expect == Listing) {
      EXPECT_EQ(r.json.find("oculta-1"), std::string::npos) << r.json.substr(0, 600);
    } else {
      EXPECT_TRUE(!r.ok || r.json == "null" || r.json == "[]") << r.json.substr(0, 600);
    }
    if (!c.shows.empty()) {
      EXPECT_NE(r.json.find(c.shows), std::string::npos) << c.shows << " not in " << r.json.substr(0, 600);
    }
  }
  // The crate file leaves the machine without the private track's names.
  const std::string shared = testing::read_file(crate_file);
  EXPECT_NE(shared.find("Cancion Abierta"), std::string::npos) << shared.substr(0, 600);
  EXPECT_EQ(shared.find("Cancion Secreta"), std::string::npos) << shared.substr(0, 600);
  // Asked by id, nothing of the private track changed: its tags, lyrics, file and row are as they were.
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    const auto kept = get_track_by_id(**db, "oculta-1");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->genre, std::optional<SharedText>("Rock"));
    EXPECT_EQ((*read_track_lyrics_row(**db, "oculta-1"))->plain_lyrics, "letra de Cancion Secreta");
    EXPECT_FALSE(fs::exists(priv / "secreto.lrc"));
    const auto unnamed = get_track_by_id(**db, "sin-nombre");
    ASSERT_TRUE(unnamed && *unnamed);
    EXPECT_EQ((*unnamed)->title, "Track 07");
  }
  EXPECT_EQ(ok("oxe_stop_cmd"), "null");
}

// A private playlist is refused whole while the vault is locked, with the vault's own words; it is still
// listed, other playlists still open, and unlocking (or a vault without a PIN) opens it again.
TEST_F(VaultCommands, APrivatePlaylistsTracksAreRefusedWhileTheVaultIsLocked) {
  for (const std::string id : {"uno", "dos", "tres"}) {
    const fs::path file = music_dir / "Abierto" / (id + ".flac");
    testing::write_file(file, "audio " + id);
    add(id, file);
  }
  const auto make_list = [&](std::string_view name, std::vector<std::string> tracks) {
    const auto made = json::parse(ok("create_playlist", R"({"input":{"name":")" + std::string(name) + R"("}})"));
    EXPECT_TRUE(made && made->find("id"));
    const std::string id = made ? made->find("id")->text : std::string();
    for (const auto& track : tracks)
      ok("add_track_to_playlist", R"({"playlistId":")" + id + R"(","trackId":")" + track + R"("})");
    return R"({"playlistId":")" + id + R"("})";
  };
  const std::string secret = make_list("Secreta", {"uno", "dos"});
  const std::string open = make_list("Abierta", {"dos", "tres"});
  const std::string secret_id = json::parse(secret)->find("playlistId")->text;
  ok("set_vault_private_targets_cmd", R"({"playlistIds":[")" + secret_id + R"("]})");
  EXPECT_NE(ok("get_playlist_tracks", secret).find(R"("id":"uno")"), std::string::npos) << "no PIN: nothing is locked";

  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  ASSERT_EQ(ok("lock_vault_cmd"), "null");
  EXPECT_EQ(error("get_playlist_tracks", secret), kPrivatePlaylistLockedText);
  // Another list still opens, without what the private one holds.
  const std::string other = ok("get_playlist_tracks", open);
  EXPECT_NE(other.find(R"("id":"tres")"), std::string::npos) << other;
  EXPECT_EQ(other.find(R"("id":"dos")"), std::string::npos) << other;
  const std::string lists = ok("get_playlists");
  EXPECT_NE(lists.find(R"("name":"Secreta")"), std::string::npos) << lists;

  ASSERT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"1234"})"), "true");
  const std::string opened = ok("get_playlist_tracks", secret);
  EXPECT_NE(opened.find(R"("id":"uno")"), std::string::npos) << opened;
  EXPECT_NE(opened.find(R"("id":"dos")"), std::string::npos) << opened;
}

// Back at the identity gate the vault answers for the root folder's settings again, not the last profile's.
TEST_F(VaultCommands, ReturningToTheGateRepointsTheVaultAtTheRootSettings) {
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  const auto card = json::parse(ok("create_dual_profile_cmd", R"({"displayName":"Ana"})"));
  ASSERT_TRUE(card && card->find("id") && card->find("id")->is_string()) << ok("get_vault_status_cmd");
  ok("activate_dual_profile", R"({"profileId":")" + card->find("id")->text + R"("})");
  EXPECT_NE(ok("get_vault_status_cmd").find(R"("pin_enabled":false)"), std::string::npos); // the profile's own vault
  ok("return_to_identity_gate_cmd");
  EXPECT_NE(ok("get_vault_status_cmd").find(R"("pin_enabled":true)"), std::string::npos);
}

// The library is the active one: a profile's own file while it is active (its integrity checked there), the
// root's at the gate.
TEST_F(VaultCommands, TheLibraryFollowsTheActiveProfilesFile) {
  const auto library_file = [&] { return (*lock_db(state->db))->path; };
  EXPECT_EQ(library_file(), data_dir / "vornix.db");
  const auto card = json::parse(ok("create_dual_profile_cmd", R"({"displayName":"Ana"})"));
  ASSERT_TRUE(card && card->find("id") && card->find("id")->is_string());
  ok("activate_dual_profile", R"({"profileId":")" + card->find("id")->text + R"("})");
  const fs::path active = active_data_dir(*state);
  ASSERT_NE(active, data_dir);
  EXPECT_EQ(library_file(), active / "vornix.db");
  auto checked = integrity_status(**lock_db(state->db));
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(*checked, std::make_pair(std::string("ok"), true));
  ok("return_to_identity_gate_cmd");
  EXPECT_EQ(library_file(), data_dir / "vornix.db");
}

TEST_F(VaultCommands, WithoutAVaultTheCommandsSaySo) {
  state->vault.reset();
  EXPECT_EQ(error("get_vault_status_cmd"), "Vornix Vault no disponible");
  EXPECT_EQ(error("lock_vault_cmd"), "Vornix Vault no disponible");
  EXPECT_EQ(ok("get_secure_folders_summary_cmd"), "[]");
}

// A vault.json that cannot be read does not stop the run, and is never replaced by the defaults.
TEST_F(VaultCommands, UnreadableSettingsAreKeptAndNeverOverwritten) {
  testing::write_file(data_dir / "vault.json", "{\"pin_hash\":\"\xff\"}");
  state->vault = open_live_vault(data_dir, clock);
  EXPECT_FALSE(error("update_vault_settings_cmd", R"({"lockOnStartup":true})").empty());
  EXPECT_EQ(testing::read_file(data_dir / "vault.json"), "{\"pin_hash\":\"\xff\"}");
}

// Sealed files are opened only inside a private folder and only with the key of the PIN they were sealed under:
// no folder change may leave one outside every private folder, and no PIN change may pass while any file of the
// library is sealed, wherever it lies now.
TEST_F(VaultCommands, SealedFilesStayReachableThroughFolderChangesAndThePin) {
  const fs::path priv = music_dir / "Priv";
  const fs::path other = music_dir / "Otra";
  fs::create_directories(other);
  for (const auto* name : {"a", "sub/b"}) {
    const fs::path file = priv / (std::string(name) + ".flac");
    testing::write_file(file, std::string(500, name[0]));
    add(name[0] == 'a' ? "ta" : "tb", file);
  }
  const auto folders_json = [](std::vector<fs::path> paths) {
    json::Value list = json::Value::array();
    for (const auto& p : paths) list.items.push_back(json::Value::object({{"path", json::Value(p.string())}}));
    return json::to_text(json::Value::object({{"folders", list}}));
  };
  ok("set_secure_folders_cmd", folders_json({priv}));
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234"})"), "null");
  ok("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})");
  ASSERT_EQ(ok("encrypt_vault_library_cmd"), R"({"encrypted":2,"pending":0,"totalPrivate":2})");

  const std::string refusal = "La carpeta segura " + priv.string() + " tiene archivos cifrados: descífralos antes de quitarla";
  struct Case {
    const char* name;
    std::string command, args;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"drop every folder", "set_secure_folders_cmd", R"({"folders":[]})", false},
      {"swap for another folder", "set_vault_private_targets_cmd",
       json::to_text(json::Value::object({{"folderPaths", json::Value::array({json::Value(other.string())})}})), false},
      {"narrow to a sub-folder", "set_secure_folders_cmd", folders_json({priv / "sub"}), false},
      {"add a folder", "set_secure_folders_cmd", folders_json({priv, other}), true},
      {"widen to the parent", "set_secure_folders_cmd", folders_json({music_dir}), true},
      {"back to the folder itself", "set_secure_folders_cmd", folders_json({priv}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testing::read_file(data_dir / "vault.json");
    auto r = run(c.command, c.args);
    if (c.allowed) {
      EXPECT_TRUE(r.ok) << r.json;
      continue;
    }
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), refusal);
    EXPECT_EQ(testing::read_file(data_dir / "vault.json"), before);
  }
  EXPECT_EQ(state->vault->settings().private_folder_paths, std::vector<std::string>{priv.string()});

  // A sealed file the organiser moved out of the folder: the folder's own files are opened, yet the PIN stays.
  const fs::path moved = other / "a.flac";
  fs::rename(priv / "a.flac", moved);
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->writer.execute("UPDATE tracks SET file_path = ?1 WHERE id = 'ta'", moved.string()));
  }
  EXPECT_EQ(ok("decrypt_vault_library_cmd"), R"({"encrypted":0,"pending":1,"totalPrivate":1})");
  EXPECT_TRUE(testing::read_file(moved).starts_with("VRNX"));
  EXPECT_EQ(error("setup_vault_pin_cmd", R"({"pin":"5555","oldPin":"1234"})"), kSealedFilesBlockPinText);
  EXPECT_EQ(error("remove_vault_pin_cmd", R"({"pin":"1234"})"), kSealedFilesBlockPinText);
  // Once the folder takes it in again it opens, and the PIN may change.
  ok("set_secure_folders_cmd", folders_json({priv, other}));
  EXPECT_EQ(ok("decrypt_vault_library_cmd"), R"({"encrypted":0,"pending":2,"totalPrivate":2})");
  EXPECT_EQ(testing::read_file(moved), std::string(500, 'a'));
  EXPECT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"5555","oldPin":"1234"})"), "null");
}

// A backup made before the files were sealed (another PIN, no salt, no folder) restored over a vault with sealed
// files: the live key material and the folder that holds them stay, the replaced settings are kept beside, and
// after a lock every file opens with the PIN the user has now.
TEST_F(VaultCommands, ARestoreOfAnOlderBackupKeepsSealedFilesReadable) {
  const fs::path priv = music_dir / "Priv";
  for (int i = 0; i < 3; ++i) {
    const fs::path file = priv / ("t" + std::to_string(i) + ".flac");
    testing::write_file(file, std::string(700 + i, static_cast<char>('a' + i)));
    add("t" + std::to_string(i), file);
  }
  const fs::path backup = home.home() / "Respaldos" / "old.zip";
  fs::create_directories(backup.parent_path());
  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1111"})"), "null");
  ok("update_vault_settings_cmd", R"({"autoLockMinutes":7})");
  pick(backup, PickKind::Save);
  pick(backup, PickKind::Open);
  ASSERT_EQ(ok("export_v_backup_cmd", json::to_text(json::Value::object({{"destPath", backup.string()}}))), "null");

  ASSERT_EQ(ok("setup_vault_pin_cmd", R"({"pin":"1234","oldPin":"1111"})"), "null");
  ASSERT_TRUE(set_secure_folders(*state->vault, {{priv.string(), ""}}));
  ok("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})");
  ASSERT_EQ(ok("encrypt_vault_library_cmd"), R"({"encrypted":3,"pending":0,"totalPrivate":3})");
  const VaultConfig live = state->vault->settings();
  const std::string replaced = testing::read_file(data_dir / "vault.json");

  // The window's question before the restore is answered yes.
  dialogs::install_dialog_host(std::make_shared<dialogs::ScriptedDialogHost>());
  const std::string restored = ok("restore_v_backup_cmd", json::to_text(json::Value::object({{"zipPath", backup.string()}})));
  dialogs::install_dialog_host(nullptr);
  EXPECT_NE(restored.find("data/vault.json"), std::string::npos) << restored;
  const auto on_disk = load_vault_settings(data_dir);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->pin_hash, live.pin_hash);
  EXPECT_EQ(on_disk->kdf_salt, live.kdf_salt);
  EXPECT_TRUE(on_disk->encryption_enabled);
  EXPECT_EQ(on_disk->private_folder_paths, std::vector<std::string>{priv.string()});
  EXPECT_EQ(on_disk->auto_lock_minutes, 7); // the rest is the backup's
  // The vault.json it replaced is kept, with whatever else it replaced, in the restore's dated folder.
  std::vector<std::string> kept;
  for (const auto& item : fs::directory_iterator(data_dir))
    if (item.path().filename().string().starts_with(kRestoreKeptPrefix) && fs::exists(item.path() / "vault.json"))
      kept.push_back(testing::read_file(item.path() / "vault.json"));
  EXPECT_EQ(kept, std::vector<std::string>{replaced});

  // The running vault read the restored file (sealed); a fresh start reads the same.
  EXPECT_NE(ok("get_vault_status_cmd").find(R"("unlocked":false)"), std::string::npos);
  EXPECT_EQ(ok("verify_vault_pin_cmd", R"({"pin":"1234"})"), "true");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto audio = json::from_text<std::vector<std::uint8_t>>(
        ok("read_track_audio", R"({"trackId":"t)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(std::string(audio->begin(), audio->end()), std::string(700 + i, static_cast<char>('a' + i)));
  }
  auto restarted = Vault::open(data_dir, clock);
  ASSERT_TRUE(restarted.has_value());
  ASSERT_TRUE(*verify_vault_pin(**restarted, "1234"));
  auto opened = read_track_bytes_decrypted(**restarted, priv / "t1.flac");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), std::string(701, 'b'));
  EXPECT_EQ(ok("decrypt_vault_library_cmd"), R"({"encrypted":0,"pending":3,"totalPrivate":3})");
}

// A folder the page asks the vault to keep private is an absolute path to a folder that exists: a relative, a missing
// or an over-long path is refused in words, the refusal echoes nothing past the path's cap, and the vault keeps what
// it had. A folder already kept may be away (a drive not plugged in) and stays.
TEST_F(VaultCommands, PrivateFoldersAreAbsolutePathsToFoldersThatExist) {
  const fs::path kept = music_dir / "Privado";
  const fs::path away = music_dir / "Unidad";
  fs::create_directories(kept);
  fs::create_directories(away);
  const auto targets = [](std::vector<std::string> paths) {
    json::Value list = json::Value::array();
    for (auto& p : paths) list.items.push_back(json::Value(std::move(p)));
    return json::to_text(json::Value::object({{"folderPaths", list}}));
  };
  const auto secure = [](std::vector<std::string> paths) {
    json::Value list = json::Value::array();
    for (auto& p : paths) list.items.push_back(json::Value::object({{"path", json::Value(std::move(p))}}));
    return json::to_text(json::Value::object({{"folders", list}}));
  };
  ok("set_vault_private_targets_cmd", targets({kept.string(), away.string()}));
  fs::remove(away);
  const std::string huge = "/" + std::string(1 << 20, 'a');
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"relative", "Música/privado", "Carpeta segura no válida (no es una ruta absoluta): Música/privado"},
      {"missing", (music_dir / "nada").string(), "Carpeta segura no válida (no existe): " + (music_dir / "nada").string()},
      {"a file, not a folder", (data_dir / "vornix.db").string(),
       "Carpeta segura no válida (no existe): " + (data_dir / "vornix.db").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testing::read_file(data_dir / "vault.json");
    EXPECT_EQ(error("set_vault_private_targets_cmd", targets({kept.string(), c.path})), c.error);
    EXPECT_EQ(error("set_secure_folders_cmd", secure({kept.string(), c.path})), c.error);
    EXPECT_EQ(testing::read_file(data_dir / "vault.json"), before);
  }
  for (const auto& [command, args, key] : {std::tuple{"set_vault_private_targets_cmd", targets({huge}), "folderPaths"},
                                           std::tuple{"set_secure_folders_cmd", secure({huge}), "path"}}) {
    SCOPED_TRACE(command);
    const auto refused = error(command, args);
    EXPECT_EQ(refused, "IPC: " + std::string(key) + " demasiado largo: el máximo es 4096 bytes");
  }
  // The folder that is away was kept before, and stays.
  const auto status = ok("set_vault_private_targets_cmd", targets({kept.string(), away.string()}));
  EXPECT_LT(status.size(), 4096u);
  EXPECT_EQ(state->vault->settings().private_folder_paths, (std::vector<std::string>{kept.string(), away.string()}));
}

} // namespace
} // namespace vornix
