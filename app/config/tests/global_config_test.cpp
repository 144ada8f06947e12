/*
 * Exercises reading, saving and first-start creation of global.json, which lives in a core folder
 * under a given root. A fresh temporary root serves each test, which puts raw text there and
 * checks both the returned value and what is left on disk. Three readers are told apart:
 * load_global_config reports failures, load_global_config_or_default answers with defaults and
 * keeps a copy of a damaged file, and ensure_global_config also writes the defaults when the file
 * is missing or damaged. File system failures are injected through a FaultyFileOps passed in the
 * options, while the checks afterwards use the ordinary operations.
 */
#include "vornix/config/global_config.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the saved file, so key order, two-space indentation, explicit nulls
// and the absence of a final newline are all part of the expected format.
constexpr std::string_view kDefaultText = R"({
  "schema_version": 1,
  "audio": {
    "buffer_size_ms": 120,
    "device_id": null,
    "sample_rate": null
  },
  "gpu_acceleration": true,
  "ingest": {
    "max_concurrent_downloads": 1,
    "bandwidth_limit_kbps": null
  },
  "dual_onboarding_complete": false,
  "last_profile_maintenance_at": null
})";

class GlobalConfigFile : public ::testing::Test {
protected:
  testing::TempDir root_;
  fs::path core() const { return root_ / "core"; }
  fs::path file() const { return core() / "global.json"; }
  // Writes the text directly instead of through save_global_config, which lets a test store
  // duplicate keys, wrong types or bytes that are not UTF-8.
  void put(std::string_view text) {
    fs::create_directories(core());
    testing::write_file(file(), text);
  }
};

TEST_F(GlobalConfigFile, MissingFileGivesNewFileDefaultsAndCreatesNothing) {
  auto config = load_global_config(root_.path());
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(*config, GlobalConfig{});
  EXPECT_TRUE(config->gpu_acceleration);
  EXPECT_EQ(config->audio.buffer_size_ms, 120u);
  EXPECT_EQ(config->ingest.max_concurrent_downloads, 1u);
  // Loading has no side effect: not even the core folder appears.
  EXPECT_FALSE(fs::exists(core()));
}

TEST_F(GlobalConfigFile, SavedTextAndRoundTrip) {
  ASSERT_TRUE(save_global_config(root_.path(), GlobalConfig{}));
  EXPECT_EQ(testing::read_file(file()), kDefaultText);
  EXPECT_EQ(std::distance(fs::directory_iterator(core()), fs::directory_iterator()), 1) << "no temporary left";

  // Each member assigned below differs from its default, so one dropped by the writer or the
  // reader makes the round trip unequal.
  GlobalConfig changed;
  changed.audio = {.buffer_size_ms = 40, .device_id = "hw:1", .sample_rate = 48000};
  changed.gpu_acceleration = false;
  changed.ingest = {.max_concurrent_downloads = 0, .bandwidth_limit_kbps = 512};
  changed.dual_onboarding_complete = true;
  changed.last_profile_maintenance_at = "2024-05-01T10:00:00+00:00";
  ASSERT_TRUE(save_global_config(root_.path(), changed));
  EXPECT_EQ(load_global_config(root_.path()).value(), changed);

  changed.ingest.max_concurrent_downloads = 10; // stored as given; bounding it is the reader's business
  ASSERT_TRUE(save_global_config(root_.path(), changed));
  EXPECT_EQ(load_global_config(root_.path())->ingest.max_concurrent_downloads, 10u);
}

TEST_F(GlobalConfigFile, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error_part; // empty: reads
  };
  // schema_version is the one required key, and another number such as 7 still reads. A section
  // may be absent but not null, and a repeated key is refused even when both values agree.
  const Case cases[] = {
      {"schema only", R"({"schema_version": 1})", ""},
      {"no schema", R"({"gpu_acceleration": true})", "missing field `schema_version`"},
      {"duplicate", R"({"schema_version": 1, "schema_version": 1})", "duplicate field `schema_version`"},
      {"trailing text", R"({"schema_version": 1} x)", "parsear"},
      {"wrong type", R"({"schema_version": 1, "audio": {"buffer_size_ms": "120"}})", "invalid type: string \"120\""},
      {"audio null", R"({"schema_version": 1, "audio": null})", "expected struct GlobalAudioConfig"},
      {"unknown keys skipped at every level", R"({"schema_version": 7, "x": [1], "audio": {"y": {}}, "ingest": {"z": null}})", ""},
      {"root an array", "[1]", "invalid type: sequence, expected struct GlobalConfig"},
      {"string root", R"("x")", "expected struct GlobalConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto r = load_global_config(root_.path());
    if (c.error_part.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      const auto message = r.error().to_string();
      // rfind with position 0 can match only at the start, so this is a prefix test: the message
      // opens with the verb and the full path, and the detail comes after.
      EXPECT_EQ(message.rfind("parsear " + file().string() + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
    }
  }
}

// Absent keys take the member defaults except gpu_acceleration, which reads as false although
// GlobalConfig{} holds true. A missing file therefore means on, and a file without the key means
// off. The value nested under "core" is an unknown key and does not count.
TEST_F(GlobalConfigFile, MissingKeysDefaultButGpuReadsOff) {
  put(R"({"schema_version": 1, "core": {"gpu_acceleration": true}})");
  auto config = load_global_config(root_.path());
  ASSERT_TRUE(config);
  GlobalConfig expected;
  expected.gpu_acceleration = false;
  EXPECT_EQ(*config, expected);
}

TEST_F(GlobalConfigFile, UnreadableFileIsAReadError) {
  // The bytes 0xff 0xfe cannot occur in UTF-8. The failure counts as one of reading, so the
  // message starts with "leer" and not with "parsear".
  put("{\"schema_version\": 1, \"audio\": {\"device_id\": \"\xff\xfe\"}}");
  auto bad_utf8 = load_global_config(root_.path());
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().to_string().rfind("leer " + file().string() + ": ", 0), 0u) << bad_utf8.error().to_string();

  // The file has to go first, because a folder cannot be created under a name that a regular file
  // holds.
  fs::remove(file());
  fs::create_directories(file()); // a folder where the file should be
  auto folder = load_global_config(root_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message().rfind("leer ", 0), 0u);
}

TEST_F(GlobalConfigFile, FailedSaveLeavesTheFileAsItWas) {
  put(R"({"schema_version": 1, "dual_onboarding_complete": true})");
  FaultyFileOps faulty;
  GlobalConfig other;
  for (FileOp op : {FileOp::CreateNew, FileOp::Rename, FileOp::CreateDirs}) {
    SCOPED_TRACE(static_cast<int>(op));
    faulty.fail(op, EACCES, 1);
    auto s = save_global_config(root_.path(), other, {.ops = &faulty});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(std::errc::permission_denied));
    // The stored flag is true while `other` holds false, so a save that got through in spite of
    // the error would show here.
    EXPECT_TRUE(load_global_config(root_.path())->dual_onboarding_complete);
  }
  // One attempt each: a sharing-like error is not retried.
  EXPECT_EQ(faulty.calls(FileOp::Rename), 1);

  // A file that exists but cannot be read is not replaced by a save.
  for (int errnum : {EACCES, EIO}) {
    // Both errors mean that the current content is unknown, unlike a missing file, which a save
    // may simply create.
    SCOPED_TRACE(errnum);
    FaultyFileOps unreadable;
    unreadable.fail(FileOp::Read, errnum, -1);
    auto s = save_global_config(root_.path(), other, {.ops = &unreadable});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), std::error_code(errnum, std::generic_category()));
    // No new file was even started: the save looks at the existing file first and gives up there.
    EXPECT_EQ(unreadable.calls(FileOp::CreateNew), 0);
    EXPECT_TRUE(load_global_config(root_.path())->dual_onboarding_complete);
  }
}

TEST_F(GlobalConfigFile, FallbackReaderKeepsACopyOfAnUnreadableFile) {
  // Missing and valid files leave no copy behind.
  EXPECT_EQ(load_global_config_or_default(root_.path()), GlobalConfig{});
  put(R"({"schema_version": 1, "gpu_acceleration": true, "dual_onboarding_complete": true})");
  EXPECT_TRUE(load_global_config_or_default(root_.path()).dual_onboarding_complete);
  EXPECT_TRUE(damaged_file_copies(file()).empty());

  // Valid JSON with one value of the wrong type. The readable device_id is dropped as well: the
  // fallback is the complete set of defaults, not a mix of good members and defaults.
  const std::string bad = R"({"schema_version": 1, "dual_onboarding_complete": "yes", "audio": {"device_id": "hw:2"}})";
  put(bad);
  EXPECT_EQ(load_global_config_or_default(root_.path()), GlobalConfig{});
  ASSERT_EQ(damaged_file_copies(file()).size(), 1u);
  EXPECT_EQ(testing::read_file(damaged_file_copies(file()).back()), bad);
  EXPECT_EQ(testing::read_file(file()), bad); // the file itself is not touched

  // The caller's next save replaces global.json; the copy stays.
  ASSERT_TRUE(save_global_config(root_.path(), GlobalConfig{}));
  EXPECT_EQ(testing::read_file(damaged_file_copies(file()).back()), bad);

  // The strict reader still refuses an unreadable file and copies nothing.
  fs::remove(damaged_file_copies(file()).back());
  // The earlier copy has just been removed, so an empty list afterwards shows that
  // load_global_config made none.
  put(bad);
  EXPECT_FALSE(load_global_config(root_.path()));
  EXPECT_TRUE(damaged_file_copies(file()).empty());
}

TEST_F(GlobalConfigFile, EnsureWritesDefaultsOnlyWhenMissing) {
  auto created = ensure_global_config(root_.path());
  ASSERT_TRUE(created);
  EXPECT_EQ(testing::read_file(file()), kDefaultText);

  // Version 2 differs from the default 1, so getting 2 back proves that the existing file was read
  // and not replaced.
  put(R"({"schema_version": 2})");
  EXPECT_EQ(ensure_global_config(root_.path())->schema_version, 2u);
}

// The start must not stop on a damaged global.json: the file is kept aside and the defaults take
// its place; a file that cannot be read at all stays as it is.
TEST_F(GlobalConfigFile, EnsureKeepsADamagedFileAsideAndGoesOnWithDefaults) {
  struct Case {
    const char* name;
    // Owns its characters because the nesting case is built at run time; a view of that temporary
    // string would dangle.
    std::string text;
  };
  // The last text opens 400,000 arrays and closes none. It has to come back as an ordinary
  // failure, where a parser recursing without a limit could exhaust the stack.
  const Case cases[] = {
      {"torn", "{"},
      {"wrong type", R"({"schema_version": "one"})"},
      {"not utf-8", "{\"schema_version\": 1, \"audio\": {\"device_id\": \"\xff\"}}"},
      {"deep nesting", std::string(400000, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies outlive a round, so they are cleared first; otherwise the count of one below would
    // include those of earlier cases.
    for (const auto& p : damaged_file_copies(file())) fs::remove(p);
    put(c.text);
    auto ensured = ensure_global_config(root_.path());
    ASSERT_TRUE(ensured) << ensured.error().to_string();
    EXPECT_EQ(*ensured, GlobalConfig{});
    auto copies = damaged_file_copies(file());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testing::read_file(copies.front()), c.text);
    EXPECT_EQ(testing::read_file(file()), kDefaultText);
    EXPECT_TRUE(load_global_config(root_.path())) << "later readers see a sound file";
  }

  const std::string kept = R"({"schema_version": 1, "dual_onboarding_complete": true})";
  put(kept);
  for (int errnum : {EACCES, EIO}) {
    SCOPED_TRACE(errnum);
    FaultyFileOps unreadable;
    unreadable.fail(FileOp::Read, errnum, -1);
    auto ensured = ensure_global_config(root_.path(), {.ops = &unreadable});
    ASSERT_TRUE(ensured);
    // The caller gets defaults, with dual_onboarding_complete false, while the file still says
    // true. Unlike a damaged file, one that could not be read is neither replaced nor treated as
    // lost.
    EXPECT_EQ(*ensured, GlobalConfig{});
    EXPECT_EQ(testing::read_file(file()), kept);
  }
}

} // namespace
} // namespace vornix
