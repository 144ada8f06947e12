/*
 * Checks how the update state file is loaded, repaired, saved and changed, with a fresh temporary
 * folder per test or case. Loading has three outcomes: a state read from the file, a state after
 * damage (repaired or default, with the old text kept in a .corrupt.bak copy), or an error.
 * Breadcrumbs tell these apart, so the loading tests install a Crumbs recorder before the first
 * load and compare what it saw. Saving is checked by the exact text and by loading it again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"

using namespace vornix;
using namespace vornix::update;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Records breadcrumbs for as long as it lives. The sink is shared and holds a pointer to this
// object, so keep one at a time and do not copy or move it.
struct Crumbs {
  std::vector<std::pair<std::string, std::string>> seen;
  Crumbs() {
    // The views are turned into strings here, since the text they point to may be gone after the
    // call.
    set_update_breadcrumb_sink([this](std::string_view n, std::string_view d) { seen.emplace_back(n, d); });
  }
  // Runs before `seen` is destroyed, so no later breadcrumb can reach a dead vector.
  ~Crumbs() { set_update_breadcrumb_sink(nullptr); }
};

// A complete record without the optional keys. It ends in "}" with nothing after it, so tests can
// drop the last character and append more members.
const std::string kValid = R"({
  "last_run_version": "0.1.85",
  "channel": "beta",
  "schema_versions": {"database": 37, "config": 1, "settings": 3},
  "backups": [],
  "changelog_dismissed": ["0.1.80"],
  "integrity_score": 90
})";

} // namespace

TEST(UpdateState, MissingFileGivesTheDefaultsAndWritesNothing) {
  TempDir dir;
  Crumbs crumbs;
  auto s = load_update_state(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, default_update_state());
  EXPECT_EQ(s->last_run_version, "0.1.86");
  // A load that finds nothing must not create the file, nor a .corrupt.bak copy.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(crumbs.seen.empty());
  fs::create_directory(dir / "vornix-update-state.json");
  // A folder under the file's name counts as a missing file, not as damage or an error.
  EXPECT_EQ(*load_update_state(dir.path()), default_update_state());
}

TEST(UpdateState, DamagedFilesAreKeptAsideThenRepairedOrReset) {
  struct Case {
    const char* name;
    std::string text;
    const char* crumb;
    bool repaired;
  };
  std::string wrong_case = kValid;
  // The 6 characters are beta with its two quotes.
  wrong_case.replace(wrong_case.find("\"beta\""), 6, "\"Beta\"");
  // Repair means cutting the text after its last "}" and parsing again. That helps only when the
  // damage follows the record, as with the stray text. A lone "{" has no closing brace to cut at,
  // and the repeated key sits inside the record, so cutting changes nothing. 4294967296 is 2^32,
  // one more than a 32-bit counter can hold.
  const Case cases[] = {
      {"only a brace", "{", "update_state_reset", false},
      {"empty", "", "update_state_reset", false},
      {"stray text after the record", kValid + "\ngarbage, no brace", "update_state_recover", true},
      {"letter case of a channel", wrong_case, "update_state_reset", false},
      {"repeated key", R"({"channel":"beta",)" + kValid.substr(1), "update_state_reset", false},
      {"integrity 256", kValid.substr(0, kValid.size() - 1) + R"(,"integrity_score":256})", "update_state_reset", false},
      {"counter past u32", kValid.substr(0, kValid.size() - 1) + R"(,"pending_install_boot_skips":4294967296})",
       "update_state_reset", false},
      {"backups missing",
       R"({"last_run_version":"1","channel":"stable","schema_versions":{"database":1,"config":1,"settings":1},"changelog_dismissed":[],"integrity_score":1})",
       "update_state_reset", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Crumbs crumbs;
    write_file(dir / "vornix-update-state.json", c.text);
    auto s = load_update_state(dir.path());
    ASSERT_TRUE(s);
    // Holds for both outcomes: the damaged text is kept byte for byte, even when the main file is
    // then rewritten.
    EXPECT_EQ(read_file(dir / "vornix-update-state.json.corrupt.bak"), c.text);
    ASSERT_EQ(crumbs.seen.size(), 1u);
    EXPECT_EQ(crumbs.seen[0].first, c.crumb);
    if (c.repaired) {
      EXPECT_EQ(s->channel, UpdateChannel::Beta);
      EXPECT_TRUE(crumbs.seen[0].second.starts_with("vornix-update-state.json reparado tras error de parseo: "));
      // A repaired state is saved at once, so the next load finds a clean file.
      EXPECT_EQ(read_file(dir / "vornix-update-state.json"), serialize_update_state(*s));
    } else {
      EXPECT_EQ(*s, default_update_state());
      EXPECT_TRUE(crumbs.seen[0].second.starts_with("vornix-update-state.json inválido, usando estado por defecto: "));
      EXPECT_EQ(read_file(dir / "vornix-update-state.json"), c.text); // left for the next save
    }
  }
}

TEST(UpdateState, UnreadableFileIsAnErrorWithoutRepair) {
  TempDir dir;
  Crumbs crumbs;
  // The bytes FF and FE never occur in UTF-8, so the file cannot be read as text. That is an error
  // for the caller, who gets no default state, and no copy is made.
  write_file(dir / "vornix-update-state.json", "{\"a\":\"\xff\xfe\"}");
  auto s = load_update_state(dir.path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().to_string().starts_with("leer vornix-update-state.json: "));
  EXPECT_FALSE(fs::exists(dir / "vornix-update-state.json.corrupt.bak"));
  EXPECT_TRUE(crumbs.seen.empty());
}

TEST(UpdateState, ReadingRulesAndTheWrittenForm) {
  TempDir dir;
  Crumbs crumbs;
  std::string text = kValid.substr(0, kValid.size() - 1) + R"(,"unknown":{"x":[1]},"schema_versions_extra":1})";
  // Swaps the 14 characters of the database entry for one with version 0, which the load below
  // must turn into 37.
  text.replace(text.find("\"database\": 37"), 14, "\"database\": 0");
  write_file(dir / "vornix-update-state.json", text + "  \n");
  auto s = load_update_state(dir.path());
  ASSERT_TRUE(s) << s.error().to_string();
  // Unknown members and trailing blanks do not count as damage.
  EXPECT_TRUE(crumbs.seen.empty());
  EXPECT_EQ(s->schema_versions.database, 37u);
  // From here to pending_version: keys absent from the file take their idle, false, zero or empty
  // values.
  EXPECT_EQ(s->phase, UpdatePhase::Idle);
  EXPECT_FALSE(s->pending_native_install);
  EXPECT_EQ(s->consecutive_download_failures, 0u);
  EXPECT_FALSE(s->pending_version);
  ASSERT_TRUE(save_update_state(dir.path(), *s));
  const std::string written = read_file(dir / "vornix-update-state.json");
  // Unknown members are dropped on save, not carried along.
  EXPECT_EQ(written.find("unknown"), std::string::npos);
  EXPECT_NE(written.find("\"database\": 37"), std::string::npos);
  EXPECT_EQ(*load_update_state(dir.path()), *s);

  TempDir fresh;
  const auto nested = fresh / "a" / "b";
  // Neither "a" nor "b" exists yet: saving creates the missing folders.
  ASSERT_TRUE(save_update_state(nested, default_update_state()));
  const std::string def = read_file(nested / "vornix-update-state.json");
  EXPECT_TRUE(def.starts_with("{\n  \"last_check_at\": null,\n  \"last_run_version\": \"0.1.86\",\n"));
  // Empty optional values are written as null, and the text ends at the brace without a newline.
  EXPECT_TRUE(def.ends_with("\n  \"pending_sha256\": null\n}"));
  EXPECT_NE(def.find("\"backups\": [],"), std::string::npos);
  EXPECT_EQ(*load_update_state(nested), default_update_state());
  // A single backup entry is written on one line without spaces, unlike the indented state file.
  UpdateBackupEntry e{"id1", "/p", "t", "0.1.86", 42};
  EXPECT_EQ(serialize_update_backup_entry(e),
            R"({"id":"id1","path":"/p","created_at":"t","app_version":"0.1.86","size_bytes":42})");
}

// Changes from many threads at once all land: the load-change-save cycle runs one at a time.
TEST(UpdateState, ConcurrentChangesAreSerialized) {
  TempDir dir;
  // 6 threads times 25 changes must give 150. If two threads both loaded 10 and both saved 11, one
  // change would be lost and the sum too low.
  constexpr int kThreads = 6, kEach = 25;
  {
    // jthread joins in its destructor, so the end of this block waits for all changes before the
    // count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(update_update_state(dir.path(), [](VornixUpdateState& s) { ++s.consecutive_download_failures; }));
      });
  }
  EXPECT_EQ(load_update_state(dir.path())->consecutive_download_failures, static_cast<unsigned>(kThreads * kEach));
}

TEST(UpdateState, CutAfterLastBrace) {
  // Leading blanks go as well. The cut is at the last brace of the text, not at the one that
  // closes the object, so the result can still be invalid JSON.
  EXPECT_EQ(cut_json_after_last_brace("  {\"a\":1} x } tail"), "{\"a\":1} x }");
  EXPECT_FALSE(cut_json_after_last_brace("no brace"));
  EXPECT_EQ(cut_json_after_last_brace("}"), "}");
}
