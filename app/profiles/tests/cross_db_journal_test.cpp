/*
 * Checks the journal that records unfinished work spanning several databases, and the replay that
 * settles it. Each test gets its own temporary data directory, writes records through the append
 * and journal helpers or straight to cross-db-journal.json, then reads back the records or looks
 * at whether the file still exists. In the replay tests a Recorder stands in for the curator
 * cursor and insight stores, while crate deletion runs against a real vornix.db in the same
 * directory. The file's presence is the main signal: settled work removes it, and a failed store
 * or unreadable text leaves it for later.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "vornix/db/database.hpp"
#include "vornix/profiles/cross_db_journal.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using K = CrossDbJournalKind;

CrossDbJournal affinity(std::int64_t id, bool applied) { return {K::Affinity, id, std::nullopt, applied}; }
CrossDbJournal insights(std::string fp, bool applied) { return {K::InsightRecompute, std::nullopt, std::move(fp), applied}; }
CrossDbJournal hygiene(bool applied) { return {K::HygieneCrate, std::nullopt, std::nullopt, applied}; }

// What the replay asked of the databases.
struct Recorder {
  // Cursors are kept as text in call order, so a test can check both how many were stored and what
  // each one held.
  std::vector<std::string> cursors;
  int insight_clears = 0;
  // The callbacks capture this, so the Recorder must outlive the returned stores. The crate
  // callback stays empty, which makes the replay delete suggested crates from the vornix.db it
  // finds in the directory.
  CrossDbReplayStores stores() {
    return {.store_curator_cursor = [this](const fs::path&, std::string_view c) -> Status {
              cursors.emplace_back(c);
              return {};
            },
            .clear_insights = [this](const fs::path&) -> Status {
              ++insight_clears;
              return {};
            },
            .delete_suggested_crates = {}};
  }
};

TEST(CrossDbJournal, SingleRecordKeepsTheOneObjectForm) {
  TempDir dir;
  append_cross_db_journal_entry(dir.path(), affinity(41, false));
  EXPECT_EQ(read_file(dir / "cross-db-journal.json"), R"({"kind":"affinity","session_id":41,"fingerprint":null,"applied":false})");
  // A second record of the same kind replaces the first: after 41 and then 42 only 42 is read
  // back, and the file stays a single object.
  append_cross_db_journal_entry(dir.path(), affinity(42, true));
  EXPECT_EQ(read_cross_db_journal(dir.path()), std::vector{affinity(42, true)});
}

TEST(CrossDbJournal, KindsNeverOverwriteOrRemoveEachOther) {
  TempDir dir;
  journal_insight_recompute_pending(dir.path(), "fp1");
  append_cross_db_journal_entry(dir.path(), affinity(7, false));
  append_cross_db_journal_entry(dir.path(), hygiene(false));
  // Records of different kinds come back in the order they were appended.
  EXPECT_EQ(read_cross_db_journal(dir.path()), (std::vector{insights("fp1", false), affinity(7, false), hygiene(false)}));

  // The brain worker finishing its session removes only its own record.
  ASSERT_TRUE(save_curator_session_cursor(dir.path(), [](std::string_view) -> Status { return {}; }, 7));
  // The successful cursor save for session 7 has already dropped the affinity record, so taking
  // out the hygiene record leaves just the insights one.
  remove_cross_db_journal(dir.path(), K::HygieneCrate);
  EXPECT_EQ(read_cross_db_journal(dir.path()), std::vector{insights("fp1", false)});
  journal_insight_recompute_done(dir.path(), "fp1");
  // Removing the last remaining kind deletes the file instead of leaving an empty list behind.
  remove_cross_db_journal(dir.path(), K::InsightRecompute);
  EXPECT_FALSE(fs::exists(dir / "cross-db-journal.json"));
}

TEST(CrossDbJournal, CursorStoreFailureKeepsTheRecord) {
  TempDir dir;
  append_cross_db_journal_entry(dir.path(), affinity(-3, false));
  std::string stored;
  auto st = save_curator_session_cursor(dir.path(), [&](std::string_view c) -> Status {
    stored = c;
    return fail("database is locked");
  }, -3);
  // The callback did receive the id, as signed decimal text, before it failed. The error reaches
  // the caller and the record stays, so a later replay can store the cursor again.
  ASSERT_FALSE(st);
  EXPECT_EQ(stored, "-3");
  EXPECT_EQ(read_cross_db_journal(dir.path()), std::vector{affinity(-3, false)});
}

TEST(CrossDbJournal, ReplaySettlesEachKind) {
  struct Case {
    std::string_view name;
    std::vector<CrossDbJournal> records;
    std::vector<std::string> cursors;
    int insight_clears;
    bool crates;
  };
  // The applied flag matters for insights but not for affinity: a cursor is stored either way,
  // while an applied insights record clears nothing. An affinity record without a session id has
  // no cursor to store.
  const Case cases[] = {
      {"affinity pending", {affinity(41, false)}, {"41"}, 0, false},
      {"affinity applied", {affinity(41, true)}, {"41"}, 0, false},
      {"affinity without session", {{K::Affinity, std::nullopt, std::nullopt, false}}, {}, 0, false},
      {"insights pending", {insights("f", false)}, {}, 1, false},
      {"insights applied", {insights("f", true)}, {}, 0, false},
      {"hygiene pending", {hygiene(false)}, {}, 0, true},
      {"all three", {affinity(5, false), insights("f", false), hygiene(false)}, {"5"}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // The inner scope closes this handle before the replay opens the database itself.
      auto db = open_database(dir / "vornix.db");
      ASSERT_TRUE(db) << db.error().to_string();
      // Crate a is the one row that is both suggested and made from hygiene_skips. A hygiene
      // replay therefore leaves 2 of the 3 rows: b was not suggested and c has another template.
      ASSERT_TRUE(db->writer.execute_batch(
          "INSERT INTO smart_crates (id, name, filter_json, created_at, updated_at, suggested, template_id) VALUES "
          "('a', 'a', '{}', 't', 't', 1, 'hygiene_skips'), ('b', 'b', '{}', 't', 't', 0, 'hygiene_skips'), "
          "('c', 'c', '{}', 't', 't', 1, 'other');"));
    }
    write_file(dir / "cross-db-journal.json", cross_db_journal_text(c.records));
    Recorder rec;
    replay_cross_db_journal(dir.path(), rec.stores());
    EXPECT_EQ(rec.cursors, c.cursors);
    EXPECT_EQ(rec.insight_clears, c.insight_clears);
    // Settled means gone in every case, even where the replay had nothing to do.
    EXPECT_FALSE(fs::exists(dir / "cross-db-journal.json"));
    auto db = open_database(dir / "vornix.db");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->reader.query_int64("SELECT COUNT(*) FROM smart_crates").value(), c.crates ? 2 : 3);
  }
}

TEST(CrossDbJournal, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool readable;
  };
  // Unknown keys and a missing applied are tolerated. The kind must match byte for byte, and a
  // repeated key fails even when both values agree.
  const Case cases[] = {
      {"extra keys, any order", R"({"applied":true,"x":[1],"kind":"hygiene_crate"})", true},
      {"applied missing", R"({"kind":"affinity","session_id":3})", true},
      {"empty object", "{}", false},
      {"kind case", R"({"kind":"Affinity"})", false},
      {"kind with blank", R"({"kind":"affinity "})", false},
      {"duplicate key", R"({"kind":"affinity","kind":"affinity"})", false},
      {"text after", R"({"kind":"affinity"} 1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cross_db_journal(c.text).has_value(), c.readable);
    TempDir dir;
    write_file(dir / "cross-db-journal.json", c.text);
    Recorder rec;
    replay_cross_db_journal(dir.path(), rec.stores());
    // The replay removes a readable journal and leaves an unreadable one where it is.
    EXPECT_EQ(fs::exists(dir / "cross-db-journal.json"), !c.readable);
  }
  auto missing = parse_cross_db_journal(R"({"applied":true})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `kind`"));
  TempDir none;
  Recorder rec;
  replay_cross_db_journal(none.path(), rec.stores());
  // With no journal the replay must not create anything, not even a database file.
  EXPECT_TRUE(fs::is_empty(none.path()));
}

TEST(CrossDbJournal, WriterReplacesAnUnreadableFile) {
  TempDir dir;
  write_file(dir / "cross-db-journal.json", "{}");
  // Appending cannot merge with text it cannot parse, so the new record takes the place of the
  // whole file.
  append_cross_db_journal_entry(dir.path(), hygiene(false));
  EXPECT_EQ(read_cross_db_journal(dir.path()), std::vector{hygiene(false)});
}

} // namespace
} // namespace vornix
