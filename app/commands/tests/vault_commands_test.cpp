#include <gtest/gtest.h>

#include <string>

#include "command_fixture.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/shell/references.hpp"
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
  void add(const std::string& id, const fs::path& file) {
    Track t;
    t.id = id;
    t.title = id;
    t.artist = "Ana";
    t.file_path = file.string();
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
            R"("encryption_enabled":false,"unlocked":true})");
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

} // namespace
} // namespace vornix
