// The identity commands through the dispatcher, on a real library database and identity file.

#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.hpp"
#include "vornix/identity/store.hpp"

namespace vornix::testing {
namespace {

class IdentityCommands : public CommandFixture {
protected:
  // A file picked in a dialog of that kind, as the dialog registers it.
  std::string picked(const fs::path& p, PickKind kind) {
    // The account commands accept a physical path only once it is registered here. The path is
    // returned as text so that a call can register it and use it as an argument in one expression.
    auto guard = state->path_guard.lock();
    EXPECT_TRUE(guard && (**guard).register_picked_path(p, kind));
    return p.string();
  }
  // Reads the counter from the identity file, so the tests see what was stored and not what a
  // command answered. A missing or unreadable identity also gives 0.
  std::uint64_t counter() {
    auto doc = load_identity(data_dir);
    return doc && *doc ? (**doc).change_counter : 0;
  }
};

TEST_F(IdentityCommands, ViewNeedsAProfileAndNeverShowsThePrivateKey) {
  auto none = run("get_vornix_identity_cmd");
  ASSERT_TRUE(none.ok);
  // Without a profile the view succeeds with null, while ensure, which would have to create
  // something, is refused.
  EXPECT_EQ(none.json, "null");
  auto refused = run("ensure_vornix_identity_cmd");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), "crea un perfil Vornix primero");
  // The refusal must come before anything is written.
  EXPECT_FALSE(fs::exists(identity_file_path(data_dir)));

  // Creating the local profile makes the identity, with the profile's trimmed name.
  ASSERT_TRUE(run("create_profile", R"({"input":{"display_name":"  Ana  "}})").ok);
  auto view = run("get_vornix_identity_cmd");
  ASSERT_TRUE(view.ok) << view.json;
  auto v = json::parse(view.json);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->find("name")->text, "Ana");
  EXPECT_EQ(v->find("has_recovery_key")->boolean, false);
  // These keys have to be left out of the view altogether, since find gives a null pointer only
  // for a key that is not there.
  for (std::string_view absent : {"private_key", "previous_public_keys", "sync_folder", "last_exported_at", "recovery_key_hint"})
    EXPECT_EQ(v->find(absent), nullptr) << absent;
  auto ensured = run("ensure_vornix_identity_cmd");
  ASSERT_TRUE(ensured.ok);
  // Ensuring an identity that exists changes nothing: the answer equals the earlier view byte for
  // byte.
  EXPECT_EQ(ensured.json, view.json);
}

TEST_F(IdentityCommands, ChangeMarksFromOtherCommandsAndTheBump) {
  ASSERT_TRUE(run("create_profile", R"({"input":{"display_name":"Ana"}})").ok);
  // Taken after the profile is created, so whatever that step counted does not disturb the sums
  // below.
  const auto before = counter();
  ASSERT_TRUE(run("create_playlist", R"({"input":{"name":"Rock"}})").ok);
  EXPECT_EQ(counter(), before + 1);
  EXPECT_EQ((**load_identity(data_dir)).last_change_reason, "playlist_modified");
  ASSERT_TRUE(run("bump_identity_change_counter_cmd", R"({"delta":5})").ok);
  // One for the playlist and five for the bump make before + 6.
  EXPECT_EQ(counter(), before + 6);
  auto negative = run("bump_identity_change_counter_cmd", R"({"delta":-1})");
  EXPECT_FALSE(negative.ok);
  EXPECT_NE(negative.error().find("delta"), std::string::npos);
  // A negative delta is refused as an argument, so the counter cannot be moved backwards this way.
  EXPECT_EQ(counter(), before + 6);
}

TEST_F(IdentityCommands, ProtectExportAndImportThroughPickedPaths) {
  ASSERT_TRUE(run("create_profile", R"({"input":{"display_name":"Ana"}})").ok);
  auto key = run("setup_identity_export_encryption_cmd", R"({"exportPassword":"secreto"})");
  ASSERT_TRUE(key.ok) << key.json;
  // The answer is a JSON string, so it is parsed to get the bare key for the later calls.
  const std::string rk = json::parse(key.json)->text;
  EXPECT_EQ(run("verify_identity_recovery_key_cmd", json::to_text(json::Value::object({{"recoveryKey", rk}}))).json, "true");

  TempDir out;
  const fs::path dest = out / "cuenta.vornix-account";
  // A physical path the user did not pick is refused before anything is written.
  auto unpicked = run("export_vornix_account_cmd", json::to_text(json::Value::object({{"destPath", dest.string()}})));
  // This attempt has to come first: picked registers the same path below, and from then on it is
  // accepted for the rest of the test.
  EXPECT_FALSE(unpicked.ok);
  EXPECT_FALSE(fs::exists(dest));
  auto exported = run("export_vornix_account_cmd",
                      json::to_text(json::Value::object({{"destPath", picked(dest, PickKind::Save)}, {"password", "secreto"}})));
  ASSERT_TRUE(exported.ok) << exported.json;
  EXPECT_EQ(exported.json, "null");
  // A successful export sets the change counter back to zero.
  EXPECT_EQ(counter(), 0u);

  // The path was registered for saving; reading it back needs its own registration as an opened
  // file. The second import relies on this one and passes the plain path.
  auto wrong = run("import_vornix_account_cmd",
                   json::to_text(json::Value::object(
                       {{"sourcePath", picked(dest, PickKind::Open)}, {"password", "mala"}, {"mergeSettings", false}})));
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.error().starts_with("descifrado: ")) << wrong.error();
  // The recovery key stands in for the password here, so the file can be opened with either of
  // them.
  auto imported = run("import_vornix_account_cmd",
                      json::to_text(
                          json::Value::object({{"sourcePath", dest.string()}, {"recoveryKey", rk}, {"mergeSettings", true}})));
  ASSERT_TRUE(imported.ok) << imported.json;
  EXPECT_NE(imported.json.find("\"signature_status\":\"trusted\""), std::string::npos) << imported.json;

  auto missing = run("import_vornix_account_cmd", R"({"sourcePath":"x"})");
  EXPECT_FALSE(missing.ok);
  // Only the missing key is wrong with this call as far as its message goes: the unpicked path "x"
  // is not what is reported.
  EXPECT_NE(missing.error().find("mergeSettings"), std::string::npos);
}

TEST_F(IdentityCommands, AutoBackupAnswersPathOrNull) {
  ASSERT_TRUE(run("create_profile", R"({"input":{"display_name":"Ana"}})").ok);
  // With automatic backup off the command succeeds and answers null, which is not an error.
  EXPECT_EQ(run("run_identity_auto_backup_cmd").json, "null");
  // Switches the option on directly in the identity file, so the test depends on no settings
  // command.
  ASSERT_TRUE(update_identity(data_dir, [](VornixIdentityDocument& d) -> Status {
    d.auto_backup = true;
    return {};
  }));
  // With the option on and a threshold of 0 a backup is made at once, although no further change
  // was marked.
  auto made = run("run_identity_auto_backup_cmd", R"({"changeThreshold":0,"daily":null})");
  ASSERT_TRUE(made.ok) << made.json;
  const std::string path = json::parse(made.json)->text;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::path(path).parent_path(), data_dir / "identity-backups");
}

// The commands that wait on the network or walk the whole library leave the command thread free, so the
// pages' own commands are answered meanwhile.
TEST(IdentityCommandKinds, LongRunningOnesAreAsync) {
  // Adding a slow command here guards its kind. If one became synchronous, it would hold up the
  // other commands for as long as it runs.
  for (std::string_view name : {"export_vornix_account_cmd", "import_vornix_account_cmd", "run_identity_auto_backup_cmd",
                                "poll_identity_sync_folder_cmd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_kind(name), CommandKind::Async);
  }
  for (std::string_view name : {"accept_identity_pairing_cmd", "discover_identity_peers_cmd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_kind(name), CommandKind::Network);
  }
}

} // namespace
} // namespace vornix::testing
