#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "command_fixture.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/dialogs/dialogs.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/vault/vault.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::read_file;
using testing::write_file;

// The window's message boxes: what each asked, and the user's answer.
class AskingHost final : public dialogs::DialogHost {
public:
  Result<bool> message(const dialogs::MessageRequest& request) override {
    std::lock_guard lock(mutex);
    asked.push_back(request.message);
    return answer;
  }
  Result<std::vector<fs::path>> pick(const dialogs::PickRequest&) override { return fail("sin selección en esta prueba"); }
  std::mutex mutex;
  std::vector<std::string> asked;
  bool answer = true;
};

// Backups and crates are saved where the user keeps them, outside the data folder, and read back from there.
class BackupCommands : public CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    fs::create_directories(saved);
    dialogs::install_dialog_host(host);
  }
  void TearDown() override {
    dialogs::install_dialog_host(nullptr);
    CommandFixture::TearDown();
  }
  std::shared_ptr<AskingHost> host = std::make_shared<AskingHost>();
  // The arguments with "backups/…" and "crates/…" naming the user's folder.
  [[nodiscard]] std::string in_saved(std::string args) const {
    for (const std::string_view from : {"\"backups/", "\"crates/"})
      for (auto at = args.find(from); at != std::string::npos; at = args.find(from))
        args.replace(at, from.size(), "\"" + saved.string() + "/");
    return args;
  }
  // Picked in the save dialog, and again in the open dialog to be read back.
  void pick_both(const fs::path& file) {
    pick(file, PickKind::Save);
    pick(file, PickKind::Open);
  }
  fs::path saved = home.home() / "Respaldos";
};

TEST_F(BackupCommands, ExportAndRestoreThroughTheGuardAndTheVault) {
  write_file(data_dir / "profile/covers/a.png", "png");
  fs::create_directories(saved);

  auto refused = run("export_v_backup_cmd", R"({"destPath":"/etc/vornix-backup.zip"})");
  ASSERT_TRUE(refused.answered);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(fs::exists("/etc/vornix-backup.zip"));

  // A file of the user's folder only when the user chose it in the save dialog.
  auto unchosen = run("export_v_backup_cmd", in_saved(R"({"destPath":"backups/b.zip"})"));
  EXPECT_EQ(unchosen.error(), kProtectedWriteText);
  EXPECT_FALSE(fs::exists(saved / "b.zip"));
  pick_both(saved / "b.zip");
  auto exported = run("export_v_backup_cmd", in_saved(R"({"destPath":"backups/b.zip","settingsJson":"{\"ui\":1}"})"));
  ASSERT_TRUE(exported.ok) << exported.error();
  EXPECT_EQ(exported.json, "null");
  ASSERT_TRUE(fs::exists(saved / "b.zip"));
  // The command's checkpoint left an empty log behind the library.
  EXPECT_EQ(fs::file_size(data_dir / "vornix.db-wal"), 0u);

  // A file picked in the save dialog may lie outside the data folder; one not picked may not.
  const fs::path outside = home.home() / "Documentos";
  fs::create_directories(outside);
  auto unpicked = run("export_v_backup_cmd", json::to_text(json::Value::object({{"destPath", (outside / "b.zip").string()}})));
  EXPECT_FALSE(unpicked.ok);
  {
    auto guard = state->path_guard.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((**guard).register_picked_path(outside / "b.zip", PickKind::Save));
  }
  auto picked = run("export_v_backup_cmd", json::to_text(json::Value::object({{"destPath", (outside / "b.zip").string()}})));
  ASSERT_TRUE(picked.ok) << picked.error();
  EXPECT_TRUE(fs::exists(outside / "b.zip"));

  fs::remove(data_dir / "profile/covers/a.png");
  auto restored = run("restore_v_backup_cmd", in_saved(R"({"zipPath":"backups/b.zip"})"));
  ASSERT_TRUE(restored.ok) << restored.error();
  EXPECT_EQ(restored.json, R"({"settings_json":"{\"ui\":1}","requires_restart":true,"restored_files":)"
                           R"x(["data/profile/covers/a.png","vornix-settings.json","data/vornix.db (pendiente)"],)x"
                           R"("replaced_kept_in":null})"); // nothing stood where it wrote
  EXPECT_EQ(read_file(data_dir / "profile/covers/a.png"), "png");
  EXPECT_TRUE(fs::exists(data_dir / "vornix.db.restore"));

  // With a PIN set and the vault locked, neither runs.
  auto vault = Vault::open(data_dir);
  ASSERT_TRUE(vault) << vault.error().to_string();
  state->vault = *vault;
  ASSERT_TRUE(set_vault_pin(*state->vault, "2468", std::nullopt));
  ASSERT_TRUE(seal_vault(*state->vault));
  pick_both(saved / "c.zip");
  for (const auto& [name, args] : {std::pair{"export_v_backup_cmd", in_saved(R"({"destPath":"backups/c.zip"})")},
                                   std::pair{"restore_v_backup_cmd", in_saved(R"({"zipPath":"backups/b.zip"})")}}) {
    SCOPED_TRACE(name);
    auto locked = run(name, args);
    ASSERT_FALSE(locked.ok);
    EXPECT_EQ(locked.error(), "VAULT_LOCKED: Vornix Vault bloqueado — introduce tu PIN");
  }
  EXPECT_FALSE(fs::exists(saved / "c.zip"));
}

// A restore asks first, in the window, showing the archive's date and what it brings; declined, nothing changes.
// Accepted, what it replaces is kept together in one dated folder of the data folder, the old library (with its log)
// joining it when the restored one is applied at the next start.
TEST_F(BackupCommands, ARestoreAsksFirstAndKeepsWhatItReplaces) {
  write_file(data_dir / "profile/avatar.png", "the backup's avatar");
  ASSERT_TRUE(save_config(data_dir, load_config(data_dir)));
  pick_both(saved / "b.zip");
  ASSERT_TRUE(run("export_v_backup_cmd", in_saved(R"({"destPath":"backups/b.zip"})")).ok);
  // What the user has now, which the restore would replace.
  write_file(data_dir / "profile/avatar.png", "today's avatar");
  auto config = load_config(data_dir);
  config.organize_template = "{title}";
  ASSERT_TRUE(save_config(data_dir, config));
  const std::string config_now = read_file(data_dir / "vornix_config.json");

  host->answer = false;
  auto declined = run("restore_v_backup_cmd", in_saved(R"({"zipPath":"backups/b.zip"})"));
  ASSERT_FALSE(declined.ok);
  EXPECT_TRUE(declined.error().starts_with("RESTORE_CANCELLED")) << declined.error();
  ASSERT_EQ(host->asked.size(), 1u);
  const std::string& question = host->asked.front();
  const std::string today = rfc3339(std::chrono::system_clock::now()).substr(0, 10);
  EXPECT_NE(question.find("¿Restaurar el respaldo del " + today), std::string::npos) << question;
  for (const char* part : {"la biblioteca", "la configuración", "1 archivo del perfil"})
    EXPECT_NE(question.find(part), std::string::npos) << question;
  EXPECT_EQ(read_file(data_dir / "profile/avatar.png"), "today's avatar");
  EXPECT_EQ(read_file(data_dir / "vornix_config.json"), config_now);
  EXPECT_FALSE(fs::exists(data_dir / "vornix.db.restore"));

  host->answer = true;
  auto restored = run("restore_v_backup_cmd", in_saved(R"({"zipPath":"backups/b.zip"})"));
  ASSERT_TRUE(restored.ok) << restored.error();
  EXPECT_EQ(host->asked.size(), 2u);
  EXPECT_EQ(read_file(data_dir / "profile/avatar.png"), "the backup's avatar");
  const auto answer = json::parse(restored.json);
  ASSERT_TRUE(answer);
  const auto* kept_in = answer->find("replaced_kept_in");
  ASSERT_TRUE(kept_in != nullptr && kept_in->is_string()) << restored.json;
  const fs::path kept = data_dir / kept_in->text;
  EXPECT_TRUE(kept_in->text.starts_with(kRestoreKeptPrefix));
  EXPECT_EQ(read_file(kept / "profile/avatar.png"), "today's avatar");
  EXPECT_EQ(read_file(kept / "vornix_config.json"), config_now);

  // The next start applies the library: the one it replaces joins the same folder.
  ASSERT_TRUE(apply_pending_database_restore(data_dir));
  EXPECT_TRUE(fs::exists(kept / "vornix.db"));
  EXPECT_FALSE(fs::exists(data_dir / "vornix.db.restore"));
}

TEST_F(BackupCommands, EachStepReachesThePageAsAProgressEvent) {
  auto app = std::make_shared<Application>();
  set_command_application(app);
  struct Unset {
    ~Unset() { set_command_application(nullptr); }
  } unset;
  std::vector<std::string> events;
  app->listeners().listen("vornix-backup-progress", [&](std::string_view payload) { events.emplace_back(payload); });
  write_file(saved / "junk.zip", "not a zip");
  for (const char* name : {"b.zip", "junk.zip"}) pick_both(saved / name);

  struct Case {
    std::string name, cmd, args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"refused destination", "export_v_backup_cmd", R"({"destPath":"/etc/vornix-backup.zip"})", {}},
      {"export",
       "export_v_backup_cmd",
       in_saved(R"({"destPath":"backups/b.zip"})"),
       {R"({"operation":"export","phase":"checkpoint","message":null})",
        R"({"operation":"export","phase":"writing","message":null})", R"({"operation":"export","phase":"done","message":null})"}},
      {"restore",
       "restore_v_backup_cmd",
       in_saved(R"({"zipPath":"backups/b.zip"})"),
       {R"({"operation":"restore","phase":"reading","message":null})",
        R"({"operation":"restore","phase":"done","message":null})"}},
      {"not an archive", "restore_v_backup_cmd", in_saved(R"({"zipPath":"backups/junk.zip"})"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto r = run(c.cmd, c.args);
    ASSERT_TRUE(r.answered);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.ok) << r.error();
      EXPECT_EQ(events, c.want);
      continue;
    }
    // A refusal ends with one "failed" step carrying the text the command answered.
    ASSERT_FALSE(r.ok);
    ASSERT_FALSE(events.empty());
    auto last = json::parse(events.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->find("phase")->text, "failed");
    EXPECT_EQ(last->find("message")->text, r.error());
  }
}

TEST_F(BackupCommands, ACrateTravelsThroughItsFileAndShareAnswersNeedAPendingRequest) {
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    SmartCrate crate{.id = "c1", .name = "Noche", .created_at = "x", .updated_at = "x"};
    crate.filter.keys = {"8A"};
    crate.share_hash = sha256_hex(serialize_smart_crate_filter(crate.filter));
    ASSERT_TRUE(upsert_smart_crate(**db, crate));
  }
  fs::create_directories(saved);
  for (const char* name : {"x.vcrate", "n.vcrate"}) pick_both(saved / name);
  auto missing = run("export_crate_cmd", in_saved(R"({"crateId":"nope","destPath":"crates/x.vcrate"})"));
  EXPECT_EQ(missing.error(), "Smart Crate no encontrado");

  auto exported = run("export_crate_cmd", in_saved(R"({"crateId":"c1","destPath":"crates/n.vcrate","passphrase":"clave"})"));
  ASSERT_TRUE(exported.ok) << exported.error();
  auto answer = json::parse(exported.json);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("path")->text, (saved / "n.vcrate").string());
  EXPECT_EQ(answer->find("trackCount")->uinteger + answer->find("trackCount")->integer, 0u);

  auto locked = run("preview_import_crate_cmd", in_saved(R"({"filePath":"crates/n.vcrate"})"));
  EXPECT_EQ(locked.error(), "Esta bóveda criptográfica requiere la contraseña maestra");
  auto preview = run("preview_import_crate_cmd", in_saved(R"({"filePath":"crates/n.vcrate","passphrase":"clave"})"));
  ASSERT_TRUE(preview.ok) << preview.error();
  EXPECT_NE(preview.json.find(R"("signatureStatus":"trusted")"), std::string::npos) << preview.json;
  EXPECT_NE(preview.json.find(R"("duplicate":true)"), std::string::npos);

  auto duplicate = run("import_crate_cmd",
                       in_saved(R"({"filePath":"crates/n.vcrate","passphrase":"clave","allowDuplicate":null})"));
  EXPECT_EQ(duplicate.error(), "Ya tienes un crate con este filtro");
  auto imported = run("import_crate_cmd",
                      in_saved(R"({"filePath":"crates/n.vcrate","passphrase":"clave","allowDuplicate":true})"));
  ASSERT_TRUE(imported.ok) << imported.error();
  EXPECT_NE(imported.json.find(R"("crateDef":{"id":")"), std::string::npos) << imported.json;
  EXPECT_NE(imported.json.find(R"("originalAuthor":"Vornix")"), std::string::npos);

  auto approve = run("approve_share_request_cmd", R"({"requestId":"nada"})");
  EXPECT_EQ(approve.error(), "Solicitud expirada o inexistente");
  auto decline = run("decline_share_request_cmd", R"({"requestId":"nada"})");
  ASSERT_TRUE(decline.ok);
  EXPECT_EQ(decline.json, "null");
}

// A restore is all or nothing for the running program too: refused, nothing it holds changes and the live vault
// saves nothing old over the file; done, what it holds of the data folder is read again (the vault, sealed, and
// the music root), so no later save writes the old settings back.
TEST_F(BackupCommands, AfterARestoreTheRunningProgramHoldsWhatIsOnDisk) {
  auto vault = Vault::open(data_dir);
  ASSERT_TRUE(vault) << vault.error().to_string();
  state->vault = *vault;
  fs::create_directories(saved);
  const fs::path other_music = home.home() / "OtraMusica";
  {
    auto config = load_config(data_dir);
    config.music_root = other_music.string();
    ASSERT_TRUE(save_config(data_dir, config));
  }
  ASSERT_TRUE(save_vault_settings(*state->vault, true, std::nullopt, 9u, std::nullopt));
  pick_both(saved / "b.zip");
  ASSERT_EQ(run("export_v_backup_cmd", in_saved(R"({"destPath":"backups/b.zip"})")).json, "null");
  {
    auto config = load_config(data_dir);
    config.music_root = music_dir.string();
    ASSERT_TRUE(save_config(data_dir, config));
  }
  ASSERT_TRUE(save_vault_settings(*state->vault, false, std::nullopt, 0u, std::nullopt));

  // Refused halfway through the names: the settings file and the vault stay as they were, in memory and on disk.
  testing::write_file(data_dir / "profile/a", "a file where the archive needs a folder");
  {
    auto zip = ZipWriter::to_file(saved / "clash.zip");
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip_add_file(*zip, "data/vault.json", std::string_view(R"({"auto_lock_minutes":55})")));
    ASSERT_TRUE(zip_add_file(*zip, "data/profile/a/b", std::string_view("x")));
    ASSERT_TRUE(zip->finish());
  }
  const std::string vault_file = read_file(data_dir / "vault.json");
  pick_both(saved / "clash.zip");
  auto refused = run("restore_v_backup_cmd", in_saved(R"({"zipPath":"backups/clash.zip"})"));
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("necesita una carpeta"), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(data_dir / "vault.json"), vault_file);
  EXPECT_EQ(state->vault->settings().auto_lock_minutes, 0);

  auto restored = run("restore_v_backup_cmd", in_saved(R"({"zipPath":"backups/b.zip"})"));
  ASSERT_TRUE(restored.ok) << restored.error();
  EXPECT_EQ(*music_root(*state), other_music);
  EXPECT_EQ(state->vault->settings().auto_lock_minutes, 9);
  EXPECT_TRUE(state->vault->settings().lock_on_startup);
  // A later change saves the restored settings with it, not the ones held before.
  ASSERT_TRUE(save_vault_settings(*state->vault, std::nullopt, true, std::nullopt, std::nullopt));
  const auto on_disk = load_vault_settings(data_dir);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->auto_lock_minutes, 9);
  EXPECT_TRUE(on_disk->lock_on_startup);
  EXPECT_TRUE(on_disk->lock_on_minimize);
}

// A setting saved while a restore moves its files in never lands between the new vault.json and the vault reading
// it: the vault would read back the old settings it had just written and keep them. Two archives in turn, each
// with its own auto-lock minutes, while another thread keeps saving another setting.
TEST_F(BackupCommands, ASaveDuringARestoreNeverBringsTheOldSettingsBack) {
  auto vault = Vault::open(data_dir);
  ASSERT_TRUE(vault) << vault.error().to_string();
  state->vault = *vault;
  fs::create_directories(saved);
  for (const auto& [minutes, name] : {std::pair{9u, "nine"}, std::pair{17u, "seventeen"}}) {
    ASSERT_TRUE(save_vault_settings(*state->vault, std::nullopt, std::nullopt, minutes, std::nullopt));
    pick_both(saved / (std::string(name) + ".zip"));
    ASSERT_TRUE(run("export_v_backup_cmd", in_saved(in_saved(R"({"destPath":"backups/)" + std::string(name) + R"(.zip"})"))).ok);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::jthread saver([&] {
    bool incognito = false;
    while (!stop) {
      if (save_vault_settings(*state->vault, std::nullopt, std::nullopt, std::nullopt, incognito = !incognito)) ++saves;
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }
  } stop_saver{stop};
  for (int round = 0; round < 16; ++round) {
    const bool nine = round % 2 == 0;
    SCOPED_TRACE(round);
    auto restored = run("restore_v_backup_cmd",
                        in_saved(nine ? R"({"zipPath":"backups/nine.zip"})" : R"({"zipPath":"backups/seventeen.zip"})"));
    ASSERT_TRUE(restored.ok) << restored.error();
    EXPECT_EQ(state->vault->settings().auto_lock_minutes, nine ? 9 : 17);
  }
  stop = true;
  saver.join();
  EXPECT_GT(saves.load(), 0);
  const auto on_disk = load_vault_settings(data_dir);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->auto_lock_minutes, 17);
}

} // namespace
} // namespace vornix
