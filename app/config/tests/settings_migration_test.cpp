/*
 * Tests the step that adds schema_version to vornix_config.json and vault.json and records the
 * reached versions in the update state, together with the record of which program version ran. The
 * state is passed in as load and save callables, so FakeStore keeps it in memory and counts the
 * saves. A file is rewritten, with sorted keys, only if it reads cleanly, is not marked yet and
 * passes any check registered for it. When a file fails to read cleanly, its bytes stay as they
 * are and the state is not saved, so a later run tries again.
 */
#include "vornix/config/settings_migration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The members of the update state that these steps touch, kept in memory.
struct FakeState {
  // The defaults equal the versions that a complete migration records. A test lowers one of them
  // to make the matching step due.
  struct Versions {
    std::uint32_t database = 37;
    std::uint32_t config = 1;
    std::uint32_t settings = 3;
    friend bool operator==(const Versions &, const Versions &) = default;
  } schema_versions;
  std::uint8_t integrity_score = 0;
  std::string last_run_version = "0.1.0";
  std::optional<std::string> last_successful_update_at;
};

struct FakeStore {
  FakeState state;
  int saves = 0;
  bool fail_load = false;
  // The returned callable holds a pointer to this store, which must outlive it. It ignores the
  // path and hands out a copy of the state, so changes come back only through save().
  auto load() {
    return [this](const fs::path &) -> Result<FakeState> {
      if (fail_load) return fail("leer vornix-update-state.json");
      return state;
    };
  }
  auto save() {
    return [this](const fs::path &, const FakeState &s) -> Status {
      // The state is replaced only here, so a count of zero saves also means that the steps left
      // the stored state untouched.
      state = s;
      ++saves;
      return {};
    };
  }
};

TEST(SettingsMigration, ParseWithRepair) {
  auto ok = parse_json_with_repair("  {\"a\": 1}  ", "x.json");
  ASSERT_TRUE(ok);
  // The repair cuts the text after its last closing brace. Here that removes "garbage" but leaves
  // one brace too many, so the second parse fails as well and the error names the repair.
  auto cut = parse_json_with_repair("{\"a\": {\"b\": 2}}}garbage", "x.json");
  EXPECT_FALSE(cut); // "{…}}}" still does not parse after the cut
  EXPECT_TRUE(cut.error().to_string().starts_with("reparar x.json tras error: ")) << cut.error().to_string();
  // The same cut leaves {"a": 1}, which parses.
  auto stray = parse_json_with_repair("{\"a\": 1}\n\x01\x02 tail", "x.json");
  ASSERT_TRUE(stray);
  EXPECT_EQ(*stray->find("a"), json::Value(1));
  auto none = parse_json_with_repair("not json", "vault.json");
  ASSERT_FALSE(none);
  // Without a closing brace there is nothing to cut, so no repair is attempted and the message
  // does not mention one.
  EXPECT_EQ(none.error().to_string().find("reparar"), std::string::npos);
}

TEST(SettingsMigration, NormalisedFormSortsKeysAtEveryLevel) {
  auto v = json::parse(R"({"b": [{"z": 1, "a": 2}], "a": {"y": null, "x": true}, "b2": 1.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(normalized_json_text(*v), "{\n  \"a\": {\n    \"x\": true,\n    \"y\": null\n  },\n  \"b\": [\n    {\n"
                                      "      \"a\": 2,\n      \"z\": 1\n    }\n  ],\n  \"b2\": 1.5\n}");
}

// A repeated key keeps its last value at every level, however many keys the object has.
TEST(SettingsMigration, NormalisedFormKeepsTheLastOfARepeatedKey) {
  // The later "b" replaces the earlier one as a whole; the two are not merged, so "j" disappears.
  // Inside the later one the last "k" wins, giving 5.
  auto v = json::parse(R"({"b": {"k": 1, "j": 0, "k": {"y": 1, "y": 2}}, "a": [{"x": 1, "x": 3}], "b": {"k": 2, "k": 5}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(normalized_json_text(*v), "{\n  \"a\": [\n    {\n      \"x\": 3\n    }\n  ],\n  \"b\": {\n    \"k\": 5\n  }\n}");

  std::string text = "{";
  // Twice round 10,000 names: "k0" first gets 0 and then 10,000, and "k9999" ends with 19,999.
  // With this many members, searching all earlier keys for each new one would be markedly slow.
  for (int i = 0; i < 20'000; ++i) text += "\"k" + std::to_string(i % 10'000) + "\": " + std::to_string(i) + ",";
  // Turns the comma after the last member into the closing brace.
  text.back() = '}';
  auto big = json::parse(text);
  ASSERT_TRUE(big);
  auto normal = json::parse(normalized_json_text(*big));
  ASSERT_TRUE(normal);
  ASSERT_EQ(normal->members.size(), 10'000u);
  EXPECT_EQ(normal->members.front().key, "k0");
  EXPECT_EQ(normal->members.front().value, json::Value(10'000));
  EXPECT_EQ(*normal->find("k9999"), json::Value(19'999));
}

TEST(SettingsMigration, OnlyRecordsVersionsWhenNoFilesExist) {
  testing::TempDir root;
  FakeStore store;
  // With all versions at zero and no files present, the run still brings the record up to the
  // current numbers with a single save and creates nothing in the folder.
  store.state.schema_versions = {0, 0, 0};
  auto r = migrate_settings_files(root.path(), store.load(), store.save());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (FakeState::Versions{37, 1, 3}));
  EXPECT_EQ(store.saves, 1);
  EXPECT_EQ(store.state.integrity_score, 100);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(SettingsMigration, MarksFilesAndKeepsAnExistingVersion) {
  testing::TempDir root;
  FakeStore store;
  // Makes the configuration step due. vault.json is examined as well, although the settings
  // version is already 3.
  store.state.schema_versions.config = 0;
  write_file(root / "vornix_config.json", R"({"music_root": "/m", "b": 1})");
  write_file(root / "vault.json", "{\"pin\": null}\r\n");
  ASSERT_TRUE(migrate_settings_files(root.path(), store.load(), store.save()));
  EXPECT_EQ(read_file(root / "vornix_config.json"), "{\n  \"b\": 1,\n  \"music_root\": \"/m\",\n  \"schema_version\": 1\n}");
  EXPECT_EQ(read_file(root / "vault.json"), "{\n  \"pin\": null,\n  \"schema_version\": 1\n}");

  // With config version 1 recorded, the configuration is no longer read; a file marked already is never rewritten.
  write_file(root / "vornix_config.json", "{ \"z\": 1, \"a\": 2 }");
  // This one already has a schema_version, so neither its number 5 nor its spacing may change.
  write_file(root / "vault.json", R"({ "schema_version": 5, "z": [1, 2] })");
  ASSERT_TRUE(migrate_settings_files(root.path(), store.load(), store.save()));
  EXPECT_EQ(read_file(root / "vornix_config.json"), "{ \"z\": 1, \"a\": 2 }");
  EXPECT_EQ(read_file(root / "vault.json"), R"({ "schema_version": 5, "z": [1, 2] })");
}

// The marking never settles what a file's own reader must judge: a file that does not read cleanly keeps the user's
// bytes for that reader (which keeps them aside and says so), and one past the size of any settings file is not read.
TEST(SettingsMigration, AFileThatDoesNotReadCleanlyIsLeftAsItIs) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string text;
    std::string why;
  };
  // The wrapping adds nine characters to the filler, so the file is nine bytes over the limit
  // while being valid JSON: only its size can be the reason for refusal.
  std::string huge = "{\"a\": \"" + std::string(kSettingsFileMaxBytes, 'x') + "\"}";
  // The first text is one that parse_json_with_repair could save by cutting its tail. Marking does
  // not use that way out, because rewriting the file would discard the bytes after the object.
  const Case cases[] = {
      {"text after the object", "vault.json", "{\"pin\": null}\r\n\x1a\x1a", "parse error"},
      {"a key given twice", "vault.json", R"({"lock_on_startup": true, "pin_hash": null, "lock_on_startup": false})",
       "la clave \"lock_on_startup\" aparece dos veces"},
      {"a key given twice inside", "vornix_config.json", R"({"theme": {"mode": "dark", "mode": "light"}})",
       "la clave \"mode\" aparece dos veces"},
      {"not an object", "vault.json", "[1, 2]", "no es un objeto JSON"},
      {"far too large", "vornix_config.json", huge, fmt::format("mide {} bytes", huge.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    FakeStore store;
    // A config version of 0 makes vornix_config.json due for reading; with 1 recorded its cases
    // would be skipped and no error would arise.
    store.state.schema_versions = {37, 0, 2};
    write_file(root / std::string(c.file), c.text);
    auto r = migrate_settings_files(root.path(), store.load(), store.save());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(std::string(c.file) + " no se marca (")) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.why), std::string::npos) << r.error().to_string();
    EXPECT_EQ(store.saves, 0); // the next start tries again
    EXPECT_EQ(read_file(root / std::string(c.file)), c.text);
    EXPECT_TRUE(damaged_file_copies(root / std::string(c.file)).empty()); // its reader's to keep aside, not ours
  }
}

// A file its owner would not take whole (vault.json without the vault's members) is not marked: the copy its reader
// keeps aside is the user's file, not ours.
TEST(SettingsMigration, AFileItsOwnerWouldNotTakeIsNotMarked) {
  // The check is registered by file name and not tied to this test's folder, so it is taken away
  // again at the end; otherwise other tests in the same process would find their vault.json
  // refused.
  set_settings_file_check("vault.json", [](const json::Value& v) { return v.find("pin_hash") != nullptr; });
  testing::TempDir root;
  FakeStore store;
  write_file(root / "vault.json", "{}");
  auto r = migrate_settings_files(root.path(), store.load(), store.save());
  // A file refused by the check is passed over and the run still succeeds, unlike one that cannot
  // be parsed, which ends in an error.
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(root / "vault.json"), "{}");
  write_file(root / "vault.json", R"({"pin_hash": null})");
  EXPECT_TRUE(migrate_settings_files(root.path(), store.load(), store.save()));
  EXPECT_EQ(read_file(root / "vault.json"), "{\n  \"pin_hash\": null,\n  \"schema_version\": 1\n}");
  set_settings_file_check("vault.json", {});
}

TEST(SettingsMigration, FailuresLeaveTheStateUnsaved) {
  struct Case {
    std::string_view name;
    std::string vault;
    std::string_view error_start;
  };
  // The first case expects no particular text: any message starts with the empty string, so only
  // the failure itself, the saves and the file are checked there.
  const std::vector<Case> cases = {
      {"no brace", "plain text", ""},
      {"brace that does not help", "{\"a\": }", "vault.json no se marca ("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    FakeStore store;
    store.state.schema_versions = {37, 0, 2};
    write_file(root / "vault.json", c.vault);
    auto r = migrate_settings_files(root.path(), store.load(), store.save());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
    EXPECT_EQ(store.saves, 0);
    EXPECT_EQ(read_file(root / "vault.json"), c.vault);
  }

  testing::TempDir root;
  fs::create_directories(root / "vault.json"); // a folder is skipped
  FakeStore store;
  EXPECT_TRUE(migrate_settings_files(root.path(), store.load(), store.save()));
  // A state that cannot be loaded fails the run, even though there is no file to mark.
  store.fail_load = true;
  EXPECT_FALSE(migrate_settings_files(root.path(), store.load(), store.save()));

  write_file(root / "cfg" / "vault.json", "{\"a\": \"\xff\"}"); // not UTF-8: a read error
  FakeStore s2;
  auto r = migrate_settings_files(root / "cfg", s2.load(), s2.save());
  ASSERT_FALSE(r);
  // Bytes that are not UTF-8 count as a failed read, so the message starts with "leer" instead of
  // saying that the file is not marked.
  EXPECT_TRUE(r.error().to_string().starts_with("leer vault.json: ")) << r.error().to_string();
}

TEST(SettingsMigration, VersionRunStampsOnlyANewVersion) {
  testing::TempDir root;
  FakeStore store;
  ManualClock clock;
  // The fake state already holds "0.1.0", so this run is not a new version: the result is false
  // and no time is stamped, yet the state is saved once.
  auto same = record_version_run(root.path(), "0.1.0", store.load(), store.save(), clock);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_FALSE(store.state.last_successful_update_at);
  EXPECT_EQ(store.saves, 1);

  auto changed = record_version_run(root.path(), "0.1.86", store.load(), store.save(), clock);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(store.state.last_run_version, "0.1.86");
  // The expected text equals 1,700,000,000 seconds after the Unix epoch, the time given by a
  // ManualClock that nobody has moved.
  EXPECT_EQ(store.state.last_successful_update_at, "2023-11-14T22:13:20+00:00");
}

} // namespace
} // namespace vornix
