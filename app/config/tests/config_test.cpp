/*
 * Exercises the configuration file from reading to saving against a temporary home: defaults for
 * absent fields, refusal of damaged text, gaps filled from an older file, and replacement that
 * does not lose the user's data. Most tests write raw JSON, load it through the public functions,
 * then compare both the result and the bytes left on disk. Faulty file operations stand in for
 * disk errors, so that failed reads, copies and renames can be told apart. Later tests cover the
 * setters, which load, change and save in one call.
 */
#include "vornix/config/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The paths are built from home, so home must stay the first member: members are initialised in
// the order of declaration.
class ConfigFile : public ::testing::Test {
protected:
  testing::TempHome home;
  fs::path data = home.home() / ".local/share/com.lumdo.vornix";
  fs::path file = data / "vornix_config.json";
  fs::path legacy = data / "vornix-config.json";
  std::string default_root = (home.home() / "Vornix").string();

  void SetUp() override { fs::create_directories(data); }
  // The newest kept copy of a damaged file, or nothing.
  fs::path backup() const {
    // An empty path does not exist, so fs::exists(backup()) is false when there is no copy.
    auto copies = damaged_file_copies(file);
    return copies.empty() ? fs::path() : copies.back();
  }
  void remove_backups() const {
    for (const auto& p : damaged_file_copies(file)) fs::remove(p);
  }
};

// Keeps document order. Text that does not parse gives an empty list, which fails the comparison
// in the caller.
std::vector<std::string> top_level_keys(const std::string &text) {
  auto v = json::parse(text);
  std::vector<std::string> keys;
  if (v)
    for (const auto &m : v->members)
      keys.push_back(m.key);
  return keys;
}

TEST_F(ConfigFile, FileWithOnlyMusicRootReadsDefaultsForTheRest) {
  write_file(file, R"({"music_root": "/srv/music"})");
  const auto c = load_config(data);
  EXPECT_EQ(c.music_root, "/srv/music");
  EXPECT_EQ(c.organize_template, "{artist}/{album}/{track}.{ext}");
  EXPECT_TRUE(c.telemetry_enabled);
  EXPECT_TRUE(c.party.lan_enabled);
  EXPECT_FALSE(c.party.password_hash);
  EXPECT_TRUE(c.playlist_watch_scheduler.enabled);
  EXPECT_EQ(c.playlist_watch_scheduler.interval_min, 15U);
  EXPECT_FALSE(c.playlist_watch_scheduler.last_run_at);
  EXPECT_TRUE(c.ingest_rules.empty());
  EXPECT_TRUE(c.watched_playlists.empty());
  EXPECT_FALSE(c.post_ingest_script);
  EXPECT_EQ(c.theme, VornixThemeConfig{});
  EXPECT_EQ(c.ui, VornixUiConfig{});
  EXPECT_FALSE(c.profile.name || c.profile.avatar_path || c.profile.status);
  // Absent fields are not damage, so no copy is made.
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ConfigFile, RejectedFileGivesDefaultsAndKeepsACopy) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // All but the array case carry a valid dark theme, or a music root, that a lenient reader could
  // salvage; the checks below show that nothing of it is used. In the first case musicRoot is just
  // an unknown key, so the required music_root is missing. A 32-bit float ends near 3.4e38, below
  // 1e39, and 400000 open brackets must give an error instead of exhausting the stack.
  const std::vector<Case> cases = {
      {"music root in camelCase", R"({"musicRoot": "/m", "theme": {"mode": "dark"}})"},
      {"duplicate key", R"({"music_root": "/m", "theme": {"mode": "dark"}, "music_root": "/n"})"},
      {"text after the object", R"({"music_root": "/m", "theme": {"mode": "dark"}} x)"},
      {"wrong type", R"({"music_root": "/m", "theme": {"mode": "dark"}, "telemetry_enabled": "no"})"},
      {"null section", R"({"music_root": "/m", "theme": {"mode": "dark"}, "party": null})"},
      {"array root", R"(["/m", "{artist}"])"},
      {"not UTF-8", "{\"music_root\": \"/m\xff\", \"theme\": {\"mode\": \"dark\"}}"},
      {"volume past f32", R"({"music_root": "/m", "theme": {"mode": "dark"}, "ui": {"volume": 1e39}})"},
      {"nested too deep", R"({"music_root": "/m", "theme": {"mode": "dark"}, "future": )" + std::string(400000, '[')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Copies from the previous case would otherwise satisfy the check for this one.
    remove_backups();
    write_file(file, c.text);
    EXPECT_FALSE(read_config_file(file));
    const auto cfg = load_config(data);
    EXPECT_EQ(cfg.music_root, default_root);
    EXPECT_FALSE(cfg.theme.mode);
    ASSERT_TRUE(fs::exists(backup()));
    EXPECT_EQ(read_file(backup()), c.text);
    EXPECT_EQ(read_file(file), c.text); // loading never writes the file itself
  }
}

TEST_F(ConfigFile, UnknownKeysAreSkippedAndAMissingFileMakesNoCopy) {
  // Unknown keys are accepted at the top level and inside a section, unlike a wrong type in a
  // known key.
  write_file(file, R"({"music_root": "/m", "future": {"x": [1, 2]}, "theme": {"modeX": 1}})");
  EXPECT_EQ(load_config(data).music_root, "/m");
  // A missing file is a first start, not damage: defaults apply, their folder is created and there
  // is nothing to copy.
  fs::remove(file);
  EXPECT_EQ(load_config(data).music_root, default_root);
  EXPECT_TRUE(fs::is_directory(default_root));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ConfigFile, OlderFileFillsOnlyTheListedGaps) {
  write_file(legacy, R"({
    "music_root": "/old/music", "organize_template": "{artist}/{track}.{ext}",
    "theme": {"mode": "dark", "glass_intensity": 40},
    "ui": {"language": "es", "wallpaper_history": [{"id": "w", "path": "/w.png", "width": 1, "height": 2, "added_at": "t"}],
           "oxe_output_device_id": "hw:1", "queue_default_action": "playNext"},
    "party": {"password": "old", "lan_enabled": false},
    "telemetry_enabled": false, "post_ingest_script": "run.sh"})");
  // Only the older file exists, so its values are laid over the defaults. Template, theme,
  // language and history come across; the output device, queue action, party settings, telemetry
  // and script do not, although the older file sets them.
  const auto c = load_config(data);
  EXPECT_EQ(c.music_root, default_root); // the default record's root is not blank
  EXPECT_EQ(c.organize_template, "{artist}/{track}.{ext}");
  EXPECT_EQ(c.theme.mode, "dark");
  EXPECT_EQ(c.theme.glass_intensity, 40);
  EXPECT_EQ(c.ui.language, "es");
  ASSERT_TRUE(c.ui.wallpaper_history);
  // The older entry has no media type, and such an entry reads as an image.
  EXPECT_EQ(c.ui.wallpaper_history->at(0).media_type, "image");
  EXPECT_FALSE(c.ui.oxe_output_device_id);
  EXPECT_FALSE(c.ui.queue_default_action);
  EXPECT_FALSE(c.party.password_hash);
  EXPECT_TRUE(c.party.lan_enabled);
  EXPECT_TRUE(c.telemetry_enabled);
  EXPECT_FALSE(c.post_ingest_script);

  // An empty history is a gap; an empty template differs from the default and is not.
  write_file(file,
             R"({"music_root": "  ", "organize_template": "", "theme": {"mode": "light"}, "ui": {"wallpaper_history": []}})");
  const auto d = load_config(data);
  // A blank root in the current file is a gap, so here the older root is used, unlike above.
  EXPECT_EQ(d.music_root, "/old/music");
  EXPECT_EQ(d.organize_template, "");
  EXPECT_EQ(d.theme.mode, "light");
  ASSERT_TRUE(d.ui.wallpaper_history);
  EXPECT_EQ(d.ui.wallpaper_history->size(), 1U);
  // The configuration keeps the empty template as written, while this accessor replaces it with
  // the default.
  EXPECT_EQ(load_organize_template(data), "{artist}/{album}/{track}.{ext}");
}

// With no older file to fill the gap, a root of only white space ends at the default folder, which
// loading also creates.
TEST_F(ConfigFile, BlankMusicRootBecomesTheCreatedDefaultFolder) {
  write_file(file, R"({"music_root": " \t "})");
  EXPECT_EQ(load_config(data).music_root, default_root);
  EXPECT_TRUE(fs::is_directory(default_root));
}

TEST_F(ConfigFile, PlainPartyPasswordIsHashedOnLoadAndDroppedAtSave) {
  const std::string text = R"({"music_root": "/m", "party": {"password": "  sesame ", "lan_enabled": false}})";
  write_file(file, text);
  auto c = load_config(data);
  EXPECT_FALSE(c.party.password);
  ASSERT_TRUE(c.party.password_hash);
  // A password found in the file is trimmed before hashing, so "  sesame " verifies as "sesame".
  // set_config_party_password does not trim.
  EXPECT_TRUE(verify_party_password(*c.party.password_hash, "sesame"));
  // The hash exists only in memory so far; the plain text stays on disk until a save.
  EXPECT_EQ(read_file(file), text);

  ASSERT_TRUE(save_config(data, c));
  const auto saved = read_file(file);
  EXPECT_EQ(saved.find("sesame"), std::string::npos);
  // The key remains with a null value, because a saved file lists every field.
  EXPECT_NE(saved.find("\"password\": null"), std::string::npos);
  // Comparing hashes shows that the saved one is read back and not computed anew.
  EXPECT_EQ(load_config(data).party.password_hash, c.party.password_hash);
}

TEST_F(ConfigFile, SavedFileHoldsAllKeysInOrderWithoutFinalLineBreak) {
  VornixConfig c;
  c.music_root = "/m";
  // Neither folder exists yet, so the save has to create both levels.
  ASSERT_TRUE(save_config(data / "new" / "deeper", c));
  const auto text = read_file(data / "new" / "deeper" / "vornix_config.json");
  EXPECT_EQ(top_level_keys(text),
            (std::vector<std::string>{"music_root", "organize_template", "profile", "theme", "party", "ui", "post_ingest_script",
                                      "ingest_rules", "watched_playlists", "telemetry_enabled", "playlist_watch_scheduler"}));
  EXPECT_TRUE(text.starts_with("{\n  \"music_root\": \"/m\",\n  \"organize_template\""));
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_NE(text.find("\"post_ingest_script\": null"), std::string::npos);
  EXPECT_NE(text.find("\"ingest_rules\": []"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "new" / "deeper" / "vornix_config.json.tmp"));

  auto back = parse_config_text(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Parsing the text and writing it again must give identical bytes, so no field is lost or
  // reformatted on the way.
  EXPECT_EQ(config_to_text(*back), text);
}

// Two writers replace the file while a reader parses it without pause. Every read must find a
// complete file, whichever writer came last.
TEST_F(ConfigFile, OverlappingSavesNeverExposeAPartialFile) {
  VornixConfig c;
  c.music_root = "/m";
  // The file must exist before the reader starts, since a read of a missing file would be counted
  // as a failure.
  ASSERT_TRUE(save_config(data, c));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  auto writer = [&](std::string root) {
    VornixConfig mine;
    mine.music_root = std::move(root);
    mine.organize_template.assign(4000, 'x'); // long enough that a torn write would show
    for (int i = 0; i < 60; ++i)
      if (!save_config(data, mine)) ++failures;
  };
  std::thread reader([&] {
    while (!done)
      if (!read_config_file(file)) ++failures;
  });
  {
    // Both threads join at the end of this block, so done is set only after the last save. Setting
    // it earlier would let the reader stop while writes are still going on.
    std::jthread a(writer, "/a"), b(writer, "/b");
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(ConfigFile, SaveFailureIsReturnedAndLeavesTheOldFile) {
  // A plain file where a folder is needed makes the save fail before any configuration is written.
  write_file(data / "blocked", "x");
  VornixConfig c;
  c.music_root = "/m";
  EXPECT_FALSE(save_config(data / "blocked", c));

  write_file(file, R"({"music_root": "/old"})");
  FaultyFileOps faulty;
  // The rename puts the new content in place, so a failure there must leave the old file whole.
  faulty.fail(FileOp::Rename, ENOSPC, -1);
  EXPECT_FALSE(save_config(data, c, {.ops = &faulty}));
  EXPECT_EQ(load_config(data).music_root, "/old");

  // A stale temporary of the old fixed name no longer blocks saving.
  fs::create_directories(data / "vornix_config.json.tmp" / "occupied");
  EXPECT_TRUE(save_config(data, c));
  EXPECT_EQ(load_config(data).music_root, "/m");
}

// A file that exists but cannot be read may hold settings the user wants back: the defaults are
// used, but no save replaces it.
TEST_F(ConfigFile, UnreadableFileIsNeverReplacedByASave) {
  const std::string kept = R"({"music_root": "/precious", "theme": {"mode": "dark"}})";
  for (int errnum : {EACCES, EIO}) {
    SCOPED_TRACE(errnum);
    write_file(file, kept);
    FaultyFileOps unreadable;
    unreadable.fail(FileOp::Read, errnum, -1);
    const FileEnv env{.ops = &unreadable};
    auto loaded = load_config(data, env);
    EXPECT_EQ(loaded.music_root, default_root);
    // Changing a setting on loaded defaults and saving is the dangerous sequence: it would replace
    // the user's settings with defaults plus one change.
    loaded.theme.mode = "light";
    auto saved = save_config(data, loaded, env);
    ASSERT_FALSE(saved);
    // The error keeps the code of the failed read, so the caller can tell denied access from a
    // disk fault.
    EXPECT_EQ(saved.error().code(), std::error_code(errnum, std::generic_category()));
    EXPECT_TRUE(saved.error().to_string().starts_with(kConfigUnreadableNotReplaced)) << saved.error().to_string();
    EXPECT_EQ(read_file(file), kept);
    // The content was never seen, so it is not judged damaged and no copy is made.
    EXPECT_FALSE(fs::exists(backup()));
  }
}

// Every damaged version is kept: a second damage does not overwrite the first copy, even when the
// defaults were saved in between.
TEST_F(ConfigFile, EachDamageKeepsItsOwnCopy) {
  // The closing brace of the outer object is missing. The second text below has a stray bracket,
  // so both fail to parse but differ in content.
  const std::string first = R"({"music_root": "/first", "theme": {"mode": "dark"})";
  write_file(file, first);
  (void)load_config(data);
  VornixConfig c;
  c.music_root = "/m";
  ASSERT_TRUE(save_config(data, c));
  const std::string second = R"({"music_root": "/second" ]})";
  write_file(file, second);
  ASSERT_TRUE(save_config(data, c)); // a save over a damaged file keeps it aside first
  auto copies = damaged_file_copies(file);
  ASSERT_EQ(copies.size(), 2u);
  // Copies are listed from oldest to newest, which backup() also relies on.
  EXPECT_EQ(read_file(copies[0]), first);
  EXPECT_EQ(read_file(copies[1]), second);
  EXPECT_EQ(load_config(data).music_root, "/m");

  // A damaged file that cannot be kept aside is not replaced either.
  write_file(file, first + "x");
  FaultyFileOps full;
  // The copy needs a new file, so this failure hits the step of keeping the damaged file aside,
  // and the save must stop there.
  full.fail(FileOp::CreateNew, ENOSPC, -1);
  ASSERT_FALSE(save_config(data, c, {.ops = &full}));
  EXPECT_EQ(read_file(file), first + "x");
}

TEST_F(ConfigFile, SaveRemovesAPlainPasswordFromTheOlderFileOnly) {
  write_file(legacy,
             R"({"music_root": "/old", "theme": {"mode": "dark"}, "party": {"password": "hunter2", "lan_enabled": false}})");
  // No theme is set here, so the dark mode checked at the end can only come from the older file.
  VornixConfig c;
  c.music_root = "/m";
  ASSERT_TRUE(save_config(data, c));
  const auto old = read_file(legacy);
  EXPECT_EQ(old.find("hunter2"), std::string::npos);
  auto v = json::parse(old);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->find("party"));
  // The password key itself is gone, not just emptied, while its section and the neighbouring
  // value stay.
  EXPECT_FALSE(v->find("party")->find("password"));
  EXPECT_EQ(*v->find("party")->find("lan_enabled"), json::Value(false));
  EXPECT_EQ(load_config(data).theme.mode, "dark"); // the rest still fills gaps

  const std::string clean = R"({"music_root": "/old", "party": {"password": null}})";
  write_file(legacy, clean);
  ASSERT_TRUE(save_config(data, c));
  // With no plain password to remove, the older file keeps its exact bytes and spacing.
  EXPECT_EQ(read_file(legacy), clean);
}

TEST_F(ConfigFile, MusicRootRefusesSystemFoldersAndTheDataFolderAroundOrInside) {
  struct Case {
    std::string_view name;
    fs::path root;
    bool accepted;
  };
  // A root is refused when it is a system folder or below one, equals the data folder, contains it
  // or lies inside it. The home folder fails because the data folder is beneath it, while
  // Music/lib shares only the home and passes. The last name holds a byte that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"root", "/", false},
      {"etc", "/etc", false},
      {"below usr", "/usr/share/music", false},
      {"the data folder", data, false},
      {"a parent of the data folder", home.home() / ".local", false},
      {"the home folder", home.home(), false},
      {"a sibling folder", home.home() / "Music" / "lib", true},
      {"inside the data folder", data / "music", false},
      {"a name that is not UTF-8", home.home() / "M\xfasica", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a file lets the check below prove that a refusal wrote nothing.
    fs::remove(file);
    auto s = set_config_music_root(data, c.root);
    EXPECT_EQ(s.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(load_config(data).music_root, c.root.string());
    } else {
      EXPECT_TRUE(s.error().message().starts_with("carpeta de música no permitida: ")) << s.error().to_string();
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

TEST_F(ConfigFile, EnsureMusicRootCreatesAMissingFolderAndLeavesAFile) {
  const auto wanted = home.home() / "a" / "b";
  // Setting a root does not require the folder to exist; ensure_music_root creates it with its
  // parents.
  ASSERT_TRUE(set_config_music_root(data, wanted));
  EXPECT_EQ(ensure_music_root(data), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));

  const auto plain = home.home() / "plain";
  write_file(plain, "x");
  ASSERT_TRUE(set_config_music_root(data, plain));
  // The configured path is returned even when a plain file occupies it, so the result alone does
  // not prove that a folder is there.
  EXPECT_EQ(ensure_music_root(data), plain);
  EXPECT_EQ(read_file(plain), "x");
}

TEST_F(ConfigFile, AccessorsTrimAndClear) {
  ASSERT_TRUE(set_config_output_device(data, "  hw:0,1 "));
  EXPECT_EQ(load_config(data).ui.oxe_output_device_id, "hw:0,1");
  // Blank text and nullopt both clear the device; each clear follows a stored value, so it has
  // something to remove.
  ASSERT_TRUE(set_config_output_device(data, "   "));
  EXPECT_FALSE(load_config(data).ui.oxe_output_device_id);
  ASSERT_TRUE(set_config_output_device(data, "x"));
  ASSERT_TRUE(set_config_output_device(data, std::nullopt));
  EXPECT_FALSE(load_config(data).ui.oxe_output_device_id);

  // Written by hand because these values must be trimmed when read, whatever the file holds. A
  // blank script counts as none.
  write_file(file, R"({"music_root": "/m", "post_ingest_script": "  ", "organize_template": "  {artist}/{track}  "})");
  EXPECT_FALSE(get_post_ingest_script(data));
  EXPECT_EQ(load_organize_template(data), "{artist}/{track}");
  // In the raw string \n is a JSON escape, so the parsed path ends in a real line break that has
  // to be trimmed.
  write_file(file, R"({"music_root": "/m", "post_ingest_script": " /opt/after.sh\n"})");
  EXPECT_EQ(get_post_ingest_script(data), "/opt/after.sh");
}

TEST_F(ConfigFile, PartyPasswordIsHashedAsGivenAndBlankClears) {
  ASSERT_TRUE(set_config_party_password(data, " open sesame "));
  auto c = load_config(data);
  ASSERT_TRUE(c.party.password_hash);
  EXPECT_TRUE(verify_party_password(*c.party.password_hash, " open sesame "));
  // Without its outer spaces the password is a different one.
  EXPECT_FALSE(verify_party_password(*c.party.password_hash, "open sesame"));
  EXPECT_EQ(read_file(file).find("sesame"), std::string::npos);

  for (std::optional<std::string_view> blank : {std::optional<std::string_view>{" \t"}, std::optional<std::string_view>{}}) {
    // A password is set before each clear, otherwise the second round would pass without doing
    // anything.
    ASSERT_TRUE(set_config_party_password(data, "x"));
    ASSERT_TRUE(set_config_party_password(data, blank));
    EXPECT_FALSE(load_config(data).party.password_hash);
  }
}

} // namespace
} // namespace vornix
