/*
 * Calls shell commands by name with JSON arguments, compares the JSON that comes back, and then
 * checks what the call did to the data folder, the shared state or the databases. Tests without a
 * fixture use testing::call with a null first argument, while fixture tests use run against the
 * fixture's own state and data_dir. The installed application, the exit requester, the held start
 * notices and the vault filter source are set through free functions rather than through the
 * state. A test that sets one of them therefore clears it again, or the next test would see it.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/discord_presence/presence.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/start_notices.hpp"
#include "vornix/testing/vault_stand_in.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::read_file;
using testing::write_file;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. A refused
// reply prints its JSON, and text that does not parse comes back as a default Value instead of
// dereferencing an empty result.
json::Value parse_ok(const testing::Reply& r) {
  EXPECT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  EXPECT_TRUE(v) << r.json;
  return v ? *v : json::Value{};
}

// ---- information, tray, launch mode, exit ------------------------------------------------------------------

TEST(ShellInfo, TrayTextFollowsTitleArtistAndState) {
  struct Case {
    std::string_view name;
    std::optional<std::string> title, artist;
    bool playing;
    std::string expected;
  };
  const Case cases[] = {
      {"no title, artist ignored", std::nullopt, "Artista", true, "Vornix"},
      {"title alone playing", "Canción", std::nullopt, true, "Canción \u25B6"},
      {"title and artist paused", "Canción", "Artista", false, "Canción \u2014 Artista \u23F8"},
      {"empty title counts as present", "", std::nullopt, false, " \u23F8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_now_playing_text(c.title, c.artist, c.playing), c.expected);
  }
}

// The keys are collected in the order the reply holds them and compared as a vector, so a renamed,
// added, missing or moved key fails here.
TEST(ShellInfo, BuildInfoHasTheSevenKeysInOrder) {
  auto r = testing::call(nullptr, "get_app_build_info_cmd");
  ASSERT_TRUE(r.ok);
  auto v = json::parse(r.json);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "channel", "commit", "database_schema", "config_schema",
                                            "settings_schema", "discord_bundled_available"}));
  EXPECT_EQ(v->find("version")->text, "0.1.86");
  EXPECT_EQ(v->find("channel")->text, "stable");
  // Just the length of the commit is held, so the test passes whichever commit was built.
  EXPECT_EQ(v->find("commit")->text.size(), 7u);
  // Compared as JSON text without quotes, which pins the schema to a number and not a string.
  // Raising the database schema means raising it here too.
  EXPECT_EQ(json::to_text(*v->find("database_schema")), "37");
  EXPECT_FALSE(v->find("discord_bundled_available")->boolean);
  // A blank id and the placeholder are both refused, while blanks around a real id do not spoil
  // it.
  EXPECT_FALSE(discord_client_id_usable("  "));
  EXPECT_FALSE(discord_client_id_usable(kDiscordPlaceholderClientId));
  EXPECT_TRUE(discord_client_id_usable(" 1234567890123456789 "));
}

// The switch is the exact text "1". The cases " 1" and "01" show that the variable is neither
// trimmed nor read as a number, and when it is off the reply holds no pin and no address at all.
TEST(ShellInfo, TestSettingsShowThePinOnlyInTestMode) {
  struct Case {
    std::string_view name;
    std::optional<std::string> e2e, pin;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, R"({"enabled":false})"},
      {"word", "yes", std::nullopt, R"({"enabled":false})"},
      {"leading blank", " 1", std::nullopt, R"({"enabled":false})"},
      {"leading zero", "01", std::nullopt, R"({"enabled":false})"},
      {"on, default pin", "1", std::nullopt,
       R"({"enabled":true,"pin":"7391","ingestUrl":"https://ingest.vornix.test/smoke-track"})"},
      {"on, configured pin", "1", "2468",
       R"({"enabled":true,"pin":"2468","ingestUrl":"https://ingest.vornix.test/smoke-track"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    // Both variables are set or removed in every case, so a value in the environment of whoever
    // runs the tests cannot decide the result.
    if (c.e2e) env.set("VORNIX_E2E", *c.e2e);
    else env.unset("VORNIX_E2E");
    if (c.pin) env.set("VORNIX_E2E_PIN", *c.pin);
    else env.unset("VORNIX_E2E_PIN");
    auto r = testing::call(nullptr, "get_e2e_config_cmd");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, c.expected);
  }
}

TEST(ShellInfo, LaunchModeAndExitGoThroughTheInstalledApplication) {
  // This call has to come before set_command_application, and it relies on earlier tests having
  // left no application installed. The error must name the command that could not be answered.
  auto missing = testing::call(nullptr, "get_app_launch_mode_cmd");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error().find("get_app_launch_mode_cmd"), std::string::npos);

  auto app = std::make_shared<Application>();
  app->set_launch_mode(true);
  set_command_application(app);
  // The reply is a JSON string, so the expected text includes its quotes. Launch mode true reads
  // as "duplicate_notice" and false as "primary".
  EXPECT_EQ(testing::call(nullptr, "get_app_launch_mode_cmd").json, "\"duplicate_notice\"");
  auto primary = std::make_shared<Application>();
  primary->set_launch_mode(false);
  set_command_application(primary);
  EXPECT_EQ(testing::call(nullptr, "get_app_launch_mode_cmd").json, "\"primary\"");
  set_command_application(nullptr);

  // An optional tells a requester that was never called from one called with code 0: an empty
  // optional does not compare equal to 0.
  std::optional<int> asked;
  set_exit_requester([&](int code) {
    asked = code;
    return true;
  });
  auto r = testing::call(nullptr, "exit_app_cmd");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(asked, 0);
  // The requester captures the local asked by reference, so it must be removed before the test
  // returns or a later exit would write to a dead variable.
  set_exit_requester(nullptr);
}

// A safe-mode start's state: it says so through the launch mode, and leaving removes every cause.
class SafeModeCommands : public CommandFixture {
protected:
  // Set in the constructor, which gtest runs before SetUp, so the flag already stands when the
  // fixture's set-up begins.
  SafeModeCommands() { safe_mode = true; }
};

TEST_F(SafeModeCommands, LaunchModeNamesSafeModeAndLeavingClearsItsCauses) {
  auto app = std::make_shared<Application>();
  app->set_launch_mode(false);
  set_command_application(app);
  // Before the state is registered the start is a plain primary one.
  EXPECT_EQ(testing::call(nullptr, "get_app_launch_mode_cmd").json, "\"primary\"");
  // The launch mode of the application is still false here. The answer changes only because the
  // state now registered with it carries safe_mode.
  app->manage(state);
  EXPECT_EQ(testing::call(nullptr, "get_app_launch_mode_cmd").json, "\"safe_mode\"");
  set_command_application(nullptr);

  // Every cause is planted by hand: the safe-mode flag, the failed-install flag, a counter at 3
  // and a leftover session heartbeat. Leaving one of them behind would fail the checks after the
  // command.
  const auto updates = data_dir / "vornix-updates";
  write_file(data_dir / "safe-mode.flag", "Vornix no pudo arrancar correctamente 3 veces seguidas. Modo seguro activo.");
  write_file(updates / "install-failed.flag", "x");
  write_file(updates / "boot_failure_count.json",
             "{\"consecutive_failures\": 3, \"last_failure_at\": \"2026-01-02T03:04:05.000000+00:00\"}");
  write_file(data_dir / "session_heartbeat.flag", "{}");
  auto r = run("clear_update_safe_mode_cmd");
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_FALSE(fs::exists(data_dir / "safe-mode.flag"));
  EXPECT_FALSE(fs::exists(updates / "install-failed.flag"));
  EXPECT_FALSE(fs::exists(data_dir / "session_heartbeat.flag"));
  // The counter file is rewritten, not deleted: 3 becomes 0 and the time of the last failure
  // becomes null. The whole text is compared, so the two-space indentation and the missing final
  // newline count too.
  EXPECT_EQ(read_file(updates / "boot_failure_count.json"), "{\n  \"consecutive_failures\": 0,\n  \"last_failure_at\": null\n}");

  // On a clean installation it succeeds too and leaves a zero counter.
  fs::remove_all(updates);
  // The whole updates folder has just been removed, so the command has to create it again before
  // it can save the counter.
  EXPECT_TRUE(run("clear_update_safe_mode_cmd").ok);
  EXPECT_EQ(read_file(updates / "boot_failure_count.json"), "{\n  \"consecutive_failures\": 0,\n  \"last_failure_at\": null\n}");
}

// Fixes the order of the work: both flags are removed before the counter is saved. A failure in
// the last step is therefore reported to the caller, but does not bring the flags back.
TEST_F(SafeModeCommands, ACounterThatCannotBeSavedIsReportedWithTheFlagsAlreadyGone) {
  const auto updates = data_dir / "vornix-updates";
  write_file(data_dir / "safe-mode.flag", "x");
  write_file(updates / "install-failed.flag", "x");
  // A folder where the counter belongs cannot be replaced by the new file.
  write_file(updates / "boot_failure_count.json" / "kept", "x");
  auto r = run("clear_update_safe_mode_cmd");
  EXPECT_FALSE(r.ok);
  // The reply names the step that failed, so this error can be told from one about the flags.
  EXPECT_NE(r.error().find("persistir boot_failure_count"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(data_dir / "safe-mode.flag"));
  EXPECT_FALSE(fs::exists(updates / "install-failed.flag"));
  EXPECT_TRUE(fs::exists(updates / "boot_failure_count.json" / "kept"));
}

// Keeps the last tooltip and visibility it was given. The starting values differ from what the
// test sends, so a command that never reached the icon would show.
class RecordingTray final : public TrayIcon {
public:
  Status set_tooltip(std::string_view text) override {
    tooltip = text;
    return {};
  }
  Status set_visible(bool v) override {
    // Recorded before the failure is returned, so the test can tell an icon that was never called
    // from one whose error was ignored.
    visible = v;
    return fail("sin bandeja");  // a tray failure is ignored by the commands
  }
  std::string tooltip = "Vornix";
  bool visible = true;
};

class ShellCommands : public CommandFixture {};

TEST_F(ShellCommands, TrayCommandsReachTheIconAndSucceedWithoutOne) {
  EXPECT_EQ(run("set_tray_enabled", R"({"enabled":false})").json, "null");  // no icon: nothing to do
  auto tray = std::make_shared<RecordingTray>();
  **state->tray_icon.lock() = tray;
  // The icon answers this call with a failure, and the command still succeeds. The next line
  // proves that the call did arrive.
  EXPECT_TRUE(run("set_tray_enabled", R"({"enabled":false})").ok);
  EXPECT_FALSE(tray->visible);
  EXPECT_TRUE(run("update_tray_now_playing", R"({"title":"Tema","artist":null,"isPlaying":true})").ok);
  EXPECT_EQ(tray->tooltip, "Tema \u25B6");
  // Leaves out artist and isPlaying. The arguments are refused before the icon is touched, so the
  // tooltip keeps the text of the call before.
  auto refused = run("update_tray_now_playing", R"({"title":"Otro"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(tray->tooltip, "Tema \u25B6");
}

// What the start held for the page answers every time the page asks, in the order it was held.
TEST_F(ShellCommands, StartNoticesAnswerWhatTheStartHeld) {
  // hold_start_notice takes no state, so the notices outlive the fixture. Clearing at the start
  // drops what another test held, and clearing at the end keeps these two from the tests that
  // follow.
  clear_start_notices();
  EXPECT_EQ(run("get_start_notices_cmd").json, "[]");
  hold_start_notice({.level = "warn", .message = "El servidor de comandos no está disponible", .source = "command_server"});
  hold_start_notice({.level = "info", .message = "Otra cosa", .source = "otra"});
  const std::string held =
      R"([{"level":"warn","message":"El servidor de comandos no está disponible","source":"command_server"},)"
      R"({"level":"info","message":"Otra cosa","source":"otra"}])";
  EXPECT_EQ(run("get_start_notices_cmd").json, held);
  EXPECT_EQ(run("get_start_notices_cmd").json, held); // a page loaded again is told again
  clear_start_notices();
}

// ---- preferences ------------------------------------------------------------------------------------------

TEST_F(ShellCommands, PreferencesRoundTripThroughTheActiveConfiguration) {
  // With nothing saved yet every preference is present with a null value, except the organize
  // template, which already answers with its default.
  auto fresh = parse_ok(run("get_app_preferences_cmd"));
  // The count makes a preference that is added or dropped show up here. It is an ASSERT because an
  // empty reply would make the loop below pass without checking anything.
  ASSERT_EQ(fresh.members.size(), 19u);
  for (const auto& m : fresh.members) {
    SCOPED_TRACE(m.key);
    if (m.key == "organize_template") EXPECT_EQ(m.value.text, "{artist}/{album}/{track}.{ext}");
    else EXPECT_TRUE(m.value.is_null());
  }

  // One save mixes values that are kept, corrected and dropped. The save as a whole succeeds, so a
  // value the program does not accept is seen only when the preferences are read back.
  auto saved = run("save_app_preferences_cmd",
                   R"({"input":{"volume":1.7,"language":"es","queue_default_action":"addtoend",
                       "home_layout":[],"organize_template":"  {artist}/{track}.{ext} ","party_password":"  clave "}})");
  EXPECT_EQ(saved.json, "null") << saved.json;
  auto prefs = parse_ok(run("get_app_preferences_cmd"));
  // 1.7 was sent and 1.0 comes back: a volume above the top is lowered to it, not refused.
  EXPECT_EQ(json::to_text(*prefs.find("volume")), "1.0");
  EXPECT_EQ(prefs.find("language")->text, "es");
  // The unaccepted action "addtoend" reads back as null, as if it had never been set, and the
  // other fields of the same save are still stored.
  EXPECT_TRUE(prefs.find("queue_default_action")->is_null());
  // An empty layout is a value of its own and must not turn into null, which is what a layout that
  // was never saved gives.
  EXPECT_TRUE(prefs.find("home_layout")->is_array());
  EXPECT_EQ(prefs.find("organize_template")->text, "{artist}/{track}.{ext}");
  // The password is not shown to the page. It lives in the state alone, blanks included, unlike
  // the template, whose outer blanks are cut.
  EXPECT_TRUE(prefs.find("party_password")->is_null());
  EXPECT_EQ(**state->party_password->lock(), std::optional<std::string>("  clave "));
  // Searches for the word without its blanks, so a trimmed copy in the configuration file would be
  // found as well.
  EXPECT_EQ(read_file(data_dir / "vornix_config.json").find("clave"), std::string::npos);
}

// Covers a number that is too large, a fraction, a text in place of a number, a layout entry
// holding just an id, a repeated key and a missing input. The repeated key is an error, so the
// last value does not silently win.
TEST_F(ShellCommands, PreferencesArgumentErrorsWriteNothing) {
  for (std::string_view input : {R"({"input":{"glass_intensity":256}})", R"({"input":{"glass_intensity":0.5}})",
                                 R"({"input":{"volume":"alto"}})", R"({"input":{"home_layout":[{"id":"a"}]}})",
                                 R"({"input":{"mode":"a","mode":"b"}})", R"({})"}) {
    SCOPED_TRACE(input);
    auto r = run("save_app_preferences_cmd", std::string(input));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("invalid args `input` for command `save_app_preferences_cmd`: ")) << r.error();
    // The fixture starts without this file, so its absence shows that a refused argument stops the
    // command before anything is saved.
    EXPECT_FALSE(fs::exists(data_dir / "vornix_config.json"));
  }
}

// ---- data-folder text files -------------------------------------------------------------------------------

TEST_F(ShellCommands, TextFilesOfTheDataFolderAreReadWrittenAndResolved) {
  write_file(data_dir / "themes" / "a" / "a.css", "uno");
  // Blanks around the link are cut before it is resolved. The reply is the file's text as a JSON
  // string, hence the inner quotes.
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":" vornix://data/themes/a/a.css "})").json, "\"uno\"");
  EXPECT_EQ(run("write_text_file_cmd", R"({"path":"vornix://data/themes/a/a.css","contents":"dos"})").json, "null");
  // Empty contents are a valid write that empties the file. They must not be taken for a missing
  // argument.
  EXPECT_EQ(run("write_text_file_cmd", R"({"path":"vornix://data/themes/a/a.css","contents":""})").json, "null");
  EXPECT_EQ(read_file(data_dir / "themes" / "a" / "a.css"), "");
  // Inside the raw string the two backslashes are one JSON-escaped backslash. The doubled slash
  // and the backslash both have to resolve as ordinary separators, to themes/a/a.css.
  auto resolved = run("resolve_vornix_uri_cmd", R"({"uri":"vornix://data//themes/a\\a.css"})");
  // The expected path is made canonical because the reply is, which matters where the test folder
  // is reached through a symbolic link.
  EXPECT_EQ(resolved.json, json::quote(fs::canonical(data_dir / "themes" / "a" / "a.css").string()));

  // The literal is split because "a" is a hex digit and would be read as part of the \xfe escape.
  // The length 4 is given because the text ends in a zero byte, at which the plain constructor
  // would stop after three.
  write_file(data_dir / "themes" / "utf16.css", std::string("\xff\xfe"
                                                            "a\0",
                                                            4));
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":"vornix://data/themes/utf16.css"})").error(),
            "stream did not contain valid UTF-8");
}

TEST_F(ShellCommands, TextFileRefusals) {
  // The protected files are put in place first, so that their refusals cannot be mistaken for the
  // answer about a missing file.
  write_file(data_dir / "vornix_config.json", "{}");
  write_file(data_dir / "profiles.json", "{}");
  write_file(data_dir / "profiles" / "p1" / "vault.json", "{\"pin_hash\":\"x\"}");
  write_file(data_dir / "core" / "global.json", "{}");
  struct Case {
    std::string_view name;
    std::string command;
    std::string args;
    std::string expected;
  };
  // The arguments are raw strings, so their doubled backslashes are JSON escapes: " C:\\x.txt "
  // reaches the command as C:\x.txt with a blank on each side, and the error shows it trimmed. The
  // expected column is ordinary C++ text, where the same doubling is the compiler's escape.
  const Case cases[] = {
      {"blank read", "read_text_file_cmd", R"({"path":"   "})", "Referencia vacia"},
      {"blank resolve", "resolve_vornix_uri_cmd", R"({"uri":"  "})", "Referencia vacia"},
      {"blank write", "write_text_file_cmd", R"({"path":"  ","contents":"x"})", "ruta no valida: Ruta vacia"},
      {"absolute read", "read_text_file_cmd", R"({"path":"/etc/passwd"})", "UnauthorizedPathAccess: /etc/passwd"},
      {"drive write", "write_text_file_cmd", R"({"path":" C:\\x.txt ","contents":"x"})", "UnauthorizedPathAccess: C:\\x.txt"},
      {"network read", "read_text_file_cmd", R"({"path":"\\\\srv\\s\\a.txt"})", "UnauthorizedPathAccess: \\\\srv\\s\\a.txt"},
      {"dot dot", "read_text_file_cmd", R"({"path":"vornix://data/../x"})", "Ruta relativa no valida"},
      {"missing data file", "read_text_file_cmd", R"({"path":"vornix://data/nada.txt"})",
       "No existe: " + (active_data_dir(*state) / "nada.txt").string()},
      {"unknown handle", "read_text_file_cmd", R"({"path":"fh_desconocido"})", "handle desconocido: fh_desconocido"},
      {"playlist link", "read_text_file_cmd", R"({"path":"vornix://playlist/1"})",
       "URI no soportada para archivos: vornix://playlist/1"},
      {"library link", "resolve_vornix_uri_cmd", R"({"uri":"vornix://library"})", "URI no resoluble: vornix://library"},
      {"unknown track", "read_text_file_cmd", R"({"path":"vornix://track/t1"})", "Pista no encontrada: t1"},
      // The application's own state and secret files stay out of reach.
      {"config read", "read_text_file_cmd", R"({"path":"vornix://data/vornix_config.json"})", std::string(kProtectedReadText)},
      {"registry write", "write_text_file_cmd", R"({"path":"vornix://data/profiles.json","contents":"{}"})",
       std::string(kProtectedWriteText)},
      {"vault read", "read_text_file_cmd", R"({"path":"vornix://data/profiles/p1/vault.json"})", std::string(kProtectedReadText)},
      {"global resolve", "resolve_vornix_uri_cmd", R"({"uri":"vornix://data/core/global.json"})", std::string(kProtectedReadText)},
      {"database read", "read_text_file_cmd", R"({"path":"vornix://data/vornix.db"})", std::string(kProtectedReadText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_EQ(read_file(data_dir / "profiles.json"), "{}");
}

// A file picked in a save dialog (the support bundle) is written where the user picked it; a physical path the user
// did not pick, or a picked one the page-file rules keep out, is refused and left as it was.
TEST_F(ShellCommands, TextFileIsWrittenWhereTheUserPickedIt) {
  const fs::path out = home.home() / "Documentos";
  fs::create_directories(out);
  write_file(out / "viejo.txt", "antes");
  write_file(out / "abierto.txt", "del usuario");
  write_file(data_dir / "profiles.json", "{}");
  struct Case {
    std::string_view name;
    fs::path path;
    // Empty means that no dialog was involved and the page sends a bare path. Save and Open are
    // kept apart because a file picked to be opened may not be written.
    std::optional<PickKind> picked;
    std::optional<std::string> refusal; // nothing: written
  };
  const Case cases[] = {
      {"a new file picked", out / "vornix-soporte.txt", PickKind::Save, std::nullopt},
      {"an existing file picked", out / "viejo.txt", PickKind::Save, std::nullopt},
      {"an existing file picked to open", out / "abierto.txt", PickKind::Open,
       "UnauthorizedPathAccess: " + (out / "abierto.txt").string()},
      {"a new file not picked", out / "otro.txt", std::nullopt, "UnauthorizedPathAccess: " + (out / "otro.txt").string()},
      {"a state file picked", data_dir / "profiles.json", PickKind::Save,
       "UnauthorizedPathAccess: " + (data_dir / "profiles.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file that does not exist counts as empty text here and again after the command, so one
    // comparison covers both the new and the existing files.
    const std::string before = fs::exists(c.path) ? read_file(c.path) : "";
    // pick registers the file as the user's choice and returns the string the command is to be
    // given. A case without a pick sends the physical path itself.
    const std::string path = c.picked ? pick(c.path, *c.picked) : c.path.string();
    auto r = run("write_text_file_cmd", R"({"path":)" + json::quote(path) + R"(,"contents":"paquete"})");
    if (!c.refusal) {
      EXPECT_TRUE(r.ok) << r.json;
      EXPECT_EQ(read_file(c.path), "paquete");
    } else {
      // The refusal shows the physical path in every refused case, whether or not a pick came
      // first.
      EXPECT_EQ(r.error(), *c.refusal);
      EXPECT_EQ(fs::exists(c.path) ? read_file(c.path) : "", before);
    }
  }
}

TEST(ShellFiles, ProtectedStateFilesByNameAndCompanion) {
  struct Case {
    std::string_view path;
    bool protected_file;
  };
  // Letter case does not matter, and companions count with their file: ".tmp", "-wal", "-shm",
  // ".corrupt.bak" and whatever lies in ".locks". The false cases are near misses: "debate.txt"
  // and "dbx.txt" merely contain the letters "db", and "vaults.json" is one letter away from a
  // protected name. The paths are text alone, no file is created.
  const Case cases[] = {
      {"/d/vault.json", true},           {"/d/VAULT.JSON", true},          {"/d/profiles.json.tmp", true},
      {"/d/vornix.db", true},            {"/d/vornix.db-wal", true},       {"/d/vornix.db-shm", true},
      {"/d/vornix.db.restore-wal", true}, {"/d/vornix-brain.db", true},    {"/d/x/.locks/p.lock", true},
      {"/d/vornix_config.json.corrupt.bak", true}, {"/d/vornix-identity.json", true}, {"/d/profiles/a/manifest.vornix", true},
      {"/d/notas.txt", false},           {"/d/theme.json", false},         {"/d/debate.txt", false},
      {"/d/dbx.txt", false},             {"/d/vaults.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_protected_state_file(c.path), c.protected_file);
  }
}

// ---- bodies inside the dispatcher and other subsystems' commands ----------------------------------------------

TEST_F(ShellCommands, MusicRootProfileAndOnboarding) {
  EXPECT_EQ(run("get_profile").json, "null");
  const fs::path other = home.home() / "Otra";
  fs::create_directories(other);
  // Only a folder chosen in the folder dialog becomes the music folder.
  auto unpicked = run("set_music_root", json::to_text(json::Value::object({{"newRoot", json::Value(other.string())}})));
  EXPECT_EQ(unpicked.error(), kProtectedWriteText);
  EXPECT_EQ(**state->music_root.lock(), music_dir);
  // The pick is what changes the answer: the same folder was refused a moment ago. The path sent
  // next has blanks and a tab around it, which are cut before it is stored.
  pick(other, PickKind::Folder);
  auto r = run("set_music_root", json::to_text(json::Value::object({{"newRoot", json::Value("  " + other.string() + "\t")}})));
  EXPECT_EQ(r.json, json::quote(other.string()));
  EXPECT_EQ(**state->music_root.lock(), other);
  // Checks the saved configuration as well as the state, since the choice has to hold for the next
  // start and not just for this run.
  EXPECT_EQ(load_config(data_dir).music_root, other.string());
  write_file(home.home() / "f.txt", "x");
  auto file = run("set_music_root", json::to_text(json::Value::object({{"newRoot", json::Value((home.home() / "f.txt").string())}})));
  // This path was not picked either, yet the answer is about the folder and not
  // kProtectedWriteText, so the check for an existing folder comes first. A plain file does not
  // pass as a folder.
  EXPECT_EQ(file.error(), "La carpeta no existe");
  EXPECT_EQ(**state->music_root.lock(), other);

  // Onboarding is marked complete even when the answer to it is no.
  EXPECT_EQ(run("complete_dual_onboarding_cmd", R"({"enableDual":false})").json, "null");
  EXPECT_NE(read_file(data_dir / "core" / "global.json").find("\"dual_onboarding_complete\": true"), std::string::npos);
}

TEST_F(ShellCommands, RuntimeAndConfigurationCommandsWorkOnTheDataFolder) {
  EXPECT_EQ(run("init_runtime_cmd").json, "null");
  EXPECT_TRUE(fs::exists(data_dir / "vornix-runtime.json"));
  // The whole message is compared, because the page receives this text as it is: first the
  // argument and the command, then the missing key.
  auto missing = run("save_session_snapshot_cmd");
  EXPECT_EQ(missing.error(), "invalid args `snapshot` for command `save_session_snapshot_cmd`: command "
                             "save_session_snapshot_cmd missing required key snapshot");
  // The reply is the count after the increment, so the first scan of a new data folder answers 1.
  EXPECT_EQ(run("increment_library_scan_cmd").json, "1");
  auto health = parse_ok(run("get_vornix_health_cmd"));
  EXPECT_EQ(json::to_text(*health.find("songsPlayed")), "0");

  EXPECT_EQ(run("set_playlist_watch_scheduler_cmd", R"({"enabled":true,"intervalMin":2})").json, "null");
  auto scheduler = parse_ok(run("get_playlist_watch_scheduler_cmd"));
  // An interval of 2 minutes was sent and 5 comes back: a value that is too short is raised, and
  // the save still succeeds.
  EXPECT_EQ(json::to_text(*scheduler.find("intervalMin")), "5");
  EXPECT_EQ(run("set_ingest_rules_cmd", R"({"rules":[]})").json, "null");
  EXPECT_EQ(run("get_ingest_rules_cmd").json, "[]");
  EXPECT_EQ(run("get_watched_playlists_cmd").json, "[]");

  auto exported = run("export_flight_recorder_cmd");
  EXPECT_TRUE(exported.ok);
  EXPECT_NE(exported.json.find("0.1.86"), std::string::npos);
}

// There is one local profile at most. The first create_profile trims the name and becomes what
// get_profile returns, and a second one is refused by name even though its input is valid.
TEST_F(ShellCommands, ProfileCommandsRunAgainstTheRegistry) {
  auto dual = parse_ok(run("get_dual_state"));
  EXPECT_TRUE(dual.find("profiles")->is_array());
  auto created = run("create_profile", R"({"input":{"display_name":"  Ana  "}})");
  auto row = parse_ok(created);
  EXPECT_EQ(row.find("display_name")->text, "Ana");
  auto again = run("get_profile");
  EXPECT_EQ(parse_ok(again).find("id")->text, row.find("id")->text);
  auto duplicate = run("create_profile", R"({"input":{"display_name":"Otra"}})");
  EXPECT_EQ(duplicate.error(), "ya existe un perfil local");
  auto bad = run("create_profile", R"({"input":{"accent_color":"#fff"}})");
  // Compares just the start, since the message may go on after the name of the missing field.
  EXPECT_TRUE(bad.error().starts_with("invalid args `input` for command `create_profile`: missing field `display_name`"))
      << bad.error();
}

}  // namespace
}  // namespace vornix

namespace vornix {
namespace {

class SmartCrateCommand : public testing::CommandFixture {};

// A null limit behaves like one left out. A negative one is refused as an argument before the
// crate is looked up, otherwise this unknown id would give the not-found text again.
TEST_F(SmartCrateCommand, UnknownCrateAndArgumentTypes) {
  EXPECT_EQ(run("load_smart_crate_into_player_cmd", R"({"id":"nada"})").error(), "Smart Crate no encontrado");
  EXPECT_EQ(run("load_smart_crate_into_player_cmd", R"({"id":"nada","limit":null})").error(), "Smart Crate no encontrado");
  EXPECT_TRUE(run("load_smart_crate_into_player_cmd", R"({"id":"nada","limit":-3})")
                  .error()
                  .starts_with("invalid args `limit` for command `load_smart_crate_into_player_cmd`: invalid value"));
}

TEST_F(SmartCrateCommand, OrdersByTheBrainAndLeavesOutOftenSkippedTracks) {
  {
    // The inner block ends the database lock before run is called, since the command has to read
    // the same database.
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    for (std::string id : {"a", "b", "c", "d"}) {
      Track t;
      t.id = id;
      t.title = "Pista " + id;
      t.artist = "Ana";
      t.album = "Uno";
      t.file_path = "/music/" + id + ".flac";
      t.created_at = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(upsert_track(**db, t));
    }
    SmartCrate crate{.id = "c1", .name = "Todo", .created_at = "2024-01-01T00:00:00Z", .updated_at = "2024-01-01T00:00:00Z"};
    // Without this switch the skipped track "c" would stay in the list. The crate has no other
    // condition, so all four tracks match it otherwise.
    crate.filter.exclude_high_skip = true;
    ASSERT_TRUE(upsert_smart_crate(**db, crate));
  }
  {
    auto brain = open_brain_db(active_data_dir(*state));
    ASSERT_TRUE(brain);
    // Four early skips and nothing else recorded make "c" a track that is often skipped.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(record_early_skip(*brain, "c", "Ana::Uno", "Ana", "Uno", 3.0));
    // Both affinities carry the same time, so the scores alone decide: "d" with 9.0 comes before
    // "b" with 4.0, and "a", which has no affinity, comes last.
    const std::string now = rfc3339(std::chrono::system_clock::now());
    ASSERT_TRUE(upsert_track_affinity(*brain, "d", "Ana", 9.0, 1, 0, now));
    ASSERT_TRUE(upsert_track_affinity(*brain, "b", "Ana", 4.0, 1, 0, now));
  }
  auto answer = json::parse(run("load_smart_crate_into_player_cmd", R"({"id":"c1"})").json);
  ASSERT_TRUE(answer);
  std::vector<std::string> ids;
  for (const auto& t : answer->find("tracks")->items) ids.push_back(t.find("id")->text);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "a"})) << "the brain's favourites first; the often skipped one left out";
  EXPECT_EQ(json::to_text(*answer->find("total")), "3");
}

// The locked vault's tracks are left out before the player's limit is taken: the first tracks the crate lists are
// private here, and the player still gets the visible ones.
TEST_F(SmartCrateCommand, TheLimitIsOfTheTracksTheLockedVaultLeaves) {
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    for (std::string id : {"h1", "h2", "h3", "v1", "v2"}) {
      Track t;
      t.id = id;
      t.title = "Pista " + id;
      t.artist = id[0] == 'h' ? "Alba" : "Zoe"; // the hidden artist sorts first
      t.album = "Uno";
      t.file_path = "/music/" + id + ".flac";
      t.created_at = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(upsert_track(**db, t));
    }
    SmartCrate crate{.id = "c2", .name = "Todo", .created_at = "2024-01-01T00:00:00Z", .updated_at = "2024-01-01T00:00:00Z"};
    ASSERT_TRUE(upsert_smart_crate(**db, crate));
  }
  testing::hide_artist_in_vault("Alba");
  // Sorted by artist the crate lists h1, h2, h3, v1, v2. Cutting to two first would leave h1 and
  // h2, both hidden, and the player would get nothing.
  const auto reply = run("load_smart_crate_into_player_cmd", R"({"id":"c2","limit":2})");
  // Put back before the first ASSERT, which returns from the test when it fails and would leave
  // the filter in place for the tests after it.
  set_vault_filter_source({});
  ASSERT_TRUE(reply.ok) << reply.json;
  auto answer = json::parse(reply.json);
  ASSERT_TRUE(answer);
  std::vector<std::string> ids;
  for (const auto& t : answer->find("tracks")->items) ids.push_back(t.find("id")->text);
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(json::to_text(*answer->find("total")), "2") << "the total counts only what is in sight";
}

}  // namespace
}  // namespace vornix
