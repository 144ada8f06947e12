#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/protected_files.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class PageAccess : public testing::CommandFixture {
protected:
  void add_track(const fs::path& file, const fs::path& cover) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, cover_path, created_at) VALUES (?1,'t','a','b',?2,?3,'now')",
        file.filename().string(), file.string(), cover.string()));
  }
};

// One table of state and secret files against every door: the asset scheme's decision (which the bridge's file
// route shares), the text-file commands by vornix:// reference and by plain relative path, and vornix:// resolution.
TEST_F(PageAccess, NoDoorOpensAStateOrSecretFile) {
  testing::write_protected_data_files(data_dir);
  for (std::string_view name : testing::kProtectedDataFiles) {
    SCOPED_TRACE(name);
    const fs::path file = data_dir / name;
    const std::string before = read_file(file);
    const std::string link = "vornix://data/" + std::string(name);
    EXPECT_FALSE(page_asset_file(*state, testing::asset_url_path(file)).has_value());
    for (const std::string& ref : {link, std::string(name)}) {
      const std::string path = json::quote(ref);
      EXPECT_EQ(run("read_text_file_cmd", R"({"path":)" + path + "}").error(), kProtectedReadText);
      EXPECT_EQ(run("write_text_file_cmd", R"({"path":)" + path + R"(,"contents":""})").error(), kProtectedWriteText);
    }
    EXPECT_EQ(run("resolve_vornix_uri_cmd", R"({"uri":)" + json::quote(link) + "}").error(), kProtectedReadText);
    EXPECT_EQ(read_file(file), before);
  }
}

// Every command that takes a file, a folder or a reference from the page goes through the one door: no state or
// secret file, no data folder and no library audio file reaches a command that would read it in, write over it, move
// files into it or make it the music folder — named by vornix:// reference, by absolute path, by relative path, and
// even when the user had picked it in a dialog. The file stays as it was and nothing else changes.
TEST_F(PageAccess, EveryCommandThatTakesAPathGoesThroughTheOneDoor) {
  using assets::PageUse;
  testing::write_protected_data_files(data_dir);
  write_file(music_dir / "a.flac", "flac");
  add_track(music_dir / "a.flac", data_dir / "covers" / "none.jpg");
  struct Command {
    std::string_view name;
    PageUse use;
    std::string (*args)(const std::string& quoted);
    std::string_view prefix = "";
    std::string_view not_a_folder = ""; // the command's own answer for a file where a folder belongs
  };
  const Command commands[] = {
      {"read_text_file_cmd", PageUse::ReadText, [](const std::string& q) { return R"({"path":)" + q + "}"; }},
      {"write_text_file_cmd", PageUse::WriteText, [](const std::string& q) { return R"({"path":)" + q + R"(,"contents":"x"})"; }},
      {"import_lrc_file", PageUse::ReadText, [](const std::string& q) { return R"({"trackId":"a.flac","filePath":)" + q + "}"; },
       "no se pudo leer el archivo: "},
      {"restore_v_backup_cmd", PageUse::Open, [](const std::string& q) { return R"({"zipPath":)" + q + "}"; }},
      {"preview_import_crate_cmd", PageUse::Open, [](const std::string& q) { return R"({"filePath":)" + q + "}"; }},
      {"import_crate_cmd", PageUse::Open, [](const std::string& q) { return R"({"filePath":)" + q + "}"; }},
      {"import_vornix_account_cmd", PageUse::Open,
       [](const std::string& q) { return R"({"sourcePath":)" + q + R"(,"mergeSettings":false})"; }},
      {"export_v_backup_cmd", PageUse::Save, [](const std::string& q) { return R"({"destPath":)" + q + "}"; }},
      {"export_crate_cmd", PageUse::Save, [](const std::string& q) { return R"({"crateId":"c1","destPath":)" + q + "}"; }},
      {"export_vornix_account_cmd", PageUse::Save, [](const std::string& q) { return R"({"destPath":)" + q + "}"; }},
      {"export_diagnostic_zip_cmd", PageUse::Save, [](const std::string& q) { return R"({"destPath":)" + q + "}"; }},
      {"set_post_ingest_script_cmd", PageUse::Open, [](const std::string& q) { return R"({"script":)" + q + "}"; }},
      {"import_folder_cmd", PageUse::Source, [](const std::string& q) { return R"({"folderPath":)" + q + "}"; }},
      {"import_audio_files_cmd", PageUse::Source, [](const std::string& q) { return R"({"paths":[)" + q + "]}"; }},
      {"sentinel_set_watch_roots_cmd", PageUse::Source, [](const std::string& q) { return R"({"roots":[)" + q + "]}"; }},
      {"relink_library_root", PageUse::Folder, [](const std::string& q) { return R"({"newRoot":)" + q + "}"; }},
      {"set_music_root", PageUse::Folder, [](const std::string& q) { return R"({"newRoot":)" + q + "}"; }, "",
       "La carpeta no existe"},
      {"archive_stale_tracks_cmd", PageUse::Folder, [](const std::string& q) { return R"({"coldPath":)" + q + "}"; }},
      {"set_identity_sync_config_cmd", PageUse::Folder,
       [](const std::string& q) {
         return R"({"mode":"shared_folder","syncFolder":)" + q + R"(,"autoSync":false,"autoBackup":false})";
       }},
      {"resolve_vornix_uri_cmd", PageUse::View, [](const std::string& q) { return R"({"uri":)" + q + "}"; }},
      {"activate_wallpaper_cmd", PageUse::View, [](const std::string& q) { return R"({"path":)" + q + "}"; }},
      {"save_theme_config_cmd", PageUse::View, [](const std::string& q) { return R"({"input":{"wallpaper_path":)" + q + "}}"; }},
      {"save_app_preferences_cmd", PageUse::View,
       [](const std::string& q) { return R"({"input":{"wallpaper_path":)" + q + "}}"; }},
      {"update_profile", PageUse::View, [](const std::string& q) { return R"({"input":{"avatar_path":)" + q + "}}"; }},
      {"toggle_pin_album", PageUse::View,
       [](const std::string& q) { return R"({"artist":"a","album":"b","coverPath":)" + q + "}"; }},
      {"party_publish_state", PageUse::View,
       [](const std::string& q) {
         return R"({"snapshot":{"is_playing":true,"position_secs":1,"duration_secs":2,"volume":1,"cover_path":)" + q + "}}";
       }},
      {"publish_discord_presence_cmd", PageUse::View,
       [](const std::string& q) {
         return R"({"presence":{"title":"t","artist":"a","positionSecs":1,"durationSecs":2,"isPlaying":true,"coverPath":)" + q +
                "}}";
       }},
  };
  struct Target {
    std::string reference;
    std::optional<fs::path> file; // a protected file whose refusal is the rule's own text
  };
  std::vector<Target> targets;
  for (std::string_view name : testing::kProtectedDataFiles) {
    const fs::path file = data_dir / name;
    targets.push_back({"vornix://data/" + std::string(name), file});
    targets.push_back({file.string(), file});
    targets.push_back({std::string(name), file});
  }
  // The data folders themselves, which no command may read from, write into or make the music folder.
  for (const fs::path& folder : {data_dir, data_dir / "core", data_dir / "profiles" / "p1"})
    targets.push_back({folder.string(), std::nullopt});
  targets.push_back({"core", std::nullopt});
  targets.push_back({"vornix://track/a.flac", std::nullopt}); // the library's audio file: only to view or import

  std::map<fs::path, std::string> before;
  for (std::string_view name : testing::kProtectedDataFiles)
    if (!std::string_view(name).starts_with("vornix.db")) before[data_dir / name] = read_file(data_dir / name);
  const auto unchanged = [&] {
    for (const auto& [file, text] : before) EXPECT_EQ(read_file(file), text) << file;
    EXPECT_EQ(**state->music_root.lock(), music_dir);
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    EXPECT_EQ(count_tracks(**db).value_or(0), 1u);
  };
  // The user's pick of a protected file in a dialog changes nothing.
  for (const bool picked : {false, true}) {
    if (picked) {
      for (const auto& t : targets) {
        auto guard = state->path_guard.lock();
        // Whatever dialog it was picked in.
        if (t.file)
          for (const PickKind kind : {PickKind::Open, PickKind::Save, PickKind::Folder})
            (void)(**guard).register_picked_path(*t.file, kind);
      }
      for (const fs::path& folder : {data_dir, data_dir / "core"}) (void)pick(folder);
    }
    for (const Command& c : commands) {
      for (const Target& t : targets) {
        SCOPED_TRACE(std::string(c.name) + " " + t.reference + (picked ? " (picked)" : ""));
        // The page may view the library's audio file and import it again.
        if ((c.use == PageUse::View || c.use == PageUse::Source) && t.reference.starts_with("vornix://track/")) continue;
        auto r = run(std::string(c.name), c.args(json::quote(t.reference)));
        ASSERT_TRUE(r.answered);
        // The folder and import commands never took a relative path: they answer their own "not there", or skip
        // such a pick, as before.
        const bool relative = !fs::path(t.reference).is_absolute() && !t.reference.starts_with("vornix://");
        const bool own_answer = relative && (c.use == PageUse::Folder || c.use == PageUse::Source);
        if (!own_answer) {
          EXPECT_FALSE(r.ok) << r.json;
        }
        // The three text-file commands take no physical path at all.
        const bool text_file_command = c.name.ends_with("_text_file_cmd") || c.name == "resolve_vornix_uri_cmd";
        if (text_file_command && fs::path(t.reference).is_absolute()) {
          EXPECT_EQ(r.error(), "UnauthorizedPathAccess: " + t.reference);
        } else if (t.file && !own_answer && r.error() != c.not_a_folder) {
          EXPECT_EQ(r.error(), std::string(c.prefix) + std::string(page_refusal_text(c.use)));
        }
        unchanged();
      }
    }
  }
}

// A pick keeps its kind, and where a file lies decides before any pick: a file picked to open is never written, and
// nothing of the data or state folders is ever written, picked to save or not, named directly or through a link;
// no reference resolves to a file of theirs.
TEST_F(PageAccess, APickKeepsItsKindAndTheProgramsFoldersAreNeverWritten) {
  const fs::path state_dir = home.home() / ".local" / "state" / "com.lumdo.vornix";
  const fs::path photos = home.home() / "Documentos" / "copia-fotos.zip";
  write_file(photos, "las fotos del usuario");
  write_file(data_dir / "telemetry-device-secret", "secreto del dispositivo");
  write_file(data_dir / "sin-nombre-conocido.txt", "nada que la página lea");
  write_file(state_dir / "cli-token", "ficha");
  write_file(state_dir / "cli-port", "19789");
  fs::create_symlink(state_dir / "cli-token", music_dir / "letra.lrc");
  struct Case {
    std::string name;
    fs::path file;
    std::vector<PickKind> picked;
    bool written; // a save of the diagnostic archive and of a backup reaches it
  };
  const Case cases[] = {
      {"picked to open", photos, {PickKind::Open}, false},
      {"picked as a folder", photos, {PickKind::Folder}, false},
      {"picked to save", photos, {PickKind::Save}, true},
      {"a secret of the data folder", data_dir / "telemetry-device-secret", {PickKind::Save, PickKind::Open}, false},
      {"a file of the data folder no list names", data_dir / "sin-nombre-conocido.txt", {PickKind::Save}, false},
      {"the command server's token", state_dir / "cli-token", {PickKind::Save, PickKind::Open}, false},
      {"the command server's port", state_dir / "cli-port", {PickKind::Save}, false},
      {"a lyrics link to the token", music_dir / "letra.lrc", {PickKind::Save, PickKind::Open}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = read_file(c.file);
    for (const PickKind kind : c.picked) {
      auto guard = state->path_guard.lock();
      ASSERT_TRUE(guard);
      (void)(**guard).register_picked_path(c.file, kind);
    }
    const std::string dest = json::to_text(json::Value::object({{"destPath", c.file.string()}}));
    for (const std::string_view command : {"export_diagnostic_zip_cmd", "export_v_backup_cmd"}) {
      SCOPED_TRACE(command);
      auto r = run(std::string(command), dest);
      ASSERT_TRUE(r.answered);
      EXPECT_EQ(r.ok, c.written) << r.json;
      if (c.written) {
        EXPECT_NE(read_file(c.file), before);
        write_file(c.file, before);
      } else {
        EXPECT_EQ(read_file(c.file), before);
      }
    }
    EXPECT_EQ(run("write_text_file_cmd", json::to_text(json::Value::object({{"path", c.file.string()}, {"contents", "x"}}))).ok,
              false);
    EXPECT_EQ(read_file(c.file), before);
    // Never its absolute path, never its bytes.
    for (const std::string& ref : {c.file.string(), "vornix://data/" + c.file.filename().string()}) {
      const auto resolved = run("resolve_vornix_uri_cmd", json::to_text(json::Value::object({{"uri", ref}})));
      if (!c.file.string().starts_with(home.home().string() + "/Documentos")) {
        EXPECT_FALSE(resolved.ok) << resolved.json;
      }
    }
    EXPECT_FALSE(page_asset_file(*state, testing::asset_url_path(c.file)).has_value() && !c.file.string().contains("Documentos"));
  }
}

TEST_F(PageAccess, TheDoorsOpenWhatThePageNeedsAndNothingBeside) {
  write_file(data_dir / "profile" / "avatar.png", "png");
  write_file(data_dir / "wallpaper" / "w.jpg", "jpg");
  write_file(data_dir / "playlists" / "p1.jpg", "jpg");
  write_file(data_dir / "themes" / "neon" / "style.css", "a{}");
  write_file(data_dir / "notas" / "a.txt", "uno");
  write_file(music_dir / "a.flac", "flac");
  write_file(music_dir / "b.flac", "flac");
  write_file(data_dir / "covers" / "a.jpg", "jpg");
  write_file(music_dir / "picked.m3u", "#EXTM3U");
  add_track(music_dir / "a.flac", data_dir / "covers" / "a.jpg");
  {
    auto guard = state->path_guard.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((**guard).register_picked_path(music_dir / "picked.m3u", PickKind::Open).has_value());
  }
  struct Case {
    fs::path file;
    bool viewed;
  };
  const Case cases[] = {
      {data_dir / "profile" / "avatar.png", true},
      {data_dir / "wallpaper" / "w.jpg", true},
      {data_dir / "playlists" / "p1.jpg", true},
      {data_dir / "themes" / "neon" / "style.css", true},
      {music_dir / "a.flac", true},
      {data_dir / "covers" / "a.jpg", true},
      {music_dir / "picked.m3u", true},
      {music_dir / "b.flac", false},
      {data_dir / "notas" / "a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(page_asset_file(*state, testing::asset_url_path(c.file)).has_value(), c.viewed);
  }
  // The pictures the profile views resolve, as before.
  EXPECT_EQ(run("resolve_vornix_uri_cmd", R"({"uri":"vornix://data/profile/avatar.png"})").json,
            json::quote(fs::canonical(data_dir / "profile" / "avatar.png").string()));
  // Text: a theme's style sheet and a picked list; not any file of the data folder.
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":"vornix://data/themes/neon/style.css"})").json, "\"a{}\"");
  EXPECT_EQ(run("write_text_file_cmd", R"({"path":"themes/neon/nuevo.css","contents":"b{}"})").json, "null");
  EXPECT_EQ(read_file(data_dir / "themes" / "neon" / "nuevo.css"), "b{}");
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":"vornix://data/notas/a.txt"})").error(), kProtectedReadText);
  EXPECT_EQ(run("write_text_file_cmd", R"({"path":"notas/a.txt","contents":"x"})").error(), kProtectedWriteText);
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":"vornix://track/a.flac"})").error(), kProtectedReadText);
  EXPECT_EQ(read_file(data_dir / "notas" / "a.txt"), "uno");
}

// The page cannot know the process's working folder: a relative path names a file of the data folder.
TEST_F(PageAccess, RelativePathsAreTakenFromTheDataFolder) {
  write_file(data_dir / "themes" / "neon" / "style.css", "datos");
  write_file(music_dir / "themes" / "neon" / "style.css", "carpeta de trabajo");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(music_dir);
  const auto read = run("read_text_file_cmd", R"({"path":"themes/neon/style.css"})");
  const auto written = run("write_text_file_cmd", R"({"path":"themes/neon/otro.css","contents":"x"})");
  fs::current_path(old_cwd);
  EXPECT_EQ(read.json, "\"datos\"");
  EXPECT_EQ(written.json, "null");
  EXPECT_TRUE(fs::exists(data_dir / "themes" / "neon" / "otro.css"));
  EXPECT_FALSE(fs::exists(music_dir / "themes" / "neon" / "otro.css"));
}

} // namespace
} // namespace vornix
