/*
 * Runs the smart crate storage calls against a database from the StoreTest fixture, and the
 * crate's JSON form without one. Crates are built in memory by two small builders, stored through
 * the upsert call and read back through the lists and look-ups; raw SQL steps in where a test
 * needs a row the crate type cannot express, or wants to see the stored text. Kept crates and
 * suggestions live in one table, told apart by the suggested flag, so several tests store both
 * kinds and check that a call leaves the other kind alone. Expiry times are written relative to
 * the present, since the calls that judge them are given no clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "history_fixture.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/sql.hpp"

namespace vornix::stores_test {
namespace {

using Names = std::vector<std::string>;

// The two fixed times differ from each other, so a test can tell a rewritten updated_at from a
// kept created_at. Fields not set here keep their defaults, which makes the crate a kept one.
SmartCrate kept(std::string id, std::string name, std::int32_t position = 0) {
  SmartCrate c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.position = position;
  c.created_at = "2024-01-01T00:00:00+00:00";
  c.updated_at = "2024-01-02T00:00:00+00:00";
  return c;
}

// An empty expires_at means the suggestion has no end. The shared name and times mean that tests
// which depend on order must set updated_at themselves.
SmartCrate suggestion(std::string id, std::string template_id, std::optional<std::string> expires_at) {
  SmartCrate c = kept(std::move(id), "Sugerencia");
  c.suggested = true;
  c.template_id = std::move(template_id);
  c.reason = "Porque sí";
  c.expires_at = std::move(expires_at);
  return c;
}

class CrateStore : public StoreTest {
protected:
  // A failed ASSERT in here leaves this helper and not the calling test, which goes on and then
  // fails at whatever it expected to find stored.
  void put(const SmartCrate& c) {
    auto st = upsert_smart_crate(db(), c);
    ASSERT_TRUE(st) << st.error().to_string();
  }

  // Keeps the order of the list, so callers can check sorting as well as membership. A failed list
  // is reported and gives no names, instead of reading a value that is not there.
  Names ids_of(const Result<std::vector<SmartCrate>>& list) {
    EXPECT_TRUE(list) << list.error().to_string();
    Names out;
    if (list)
      for (const auto& c : *list) out.push_back(c.id);
    return out;
  }

  // Columns of smart_crates, and every index and table SQL of the file.
  std::string shape() {
    std::string out;
    // Automatic indexes have a NULL sql in sqlite_master. Without COALESCE the whole joined text
    // would be NULL and group_concat would skip that index, so its loss would go unseen. The inner
    // ORDER BY keeps two snapshots comparable.
    for (auto sql : {"SELECT group_concat(name, ',') FROM pragma_table_info('smart_crates')",
                     "SELECT group_concat(name || ':' || COALESCE(sql, ''), '|') FROM (SELECT name, sql FROM sqlite_master "
                     "ORDER BY name)"})
      out += text(sql) + "\n";
    return out;
  }
};

TEST_F(CrateStore, SchemaStepsBuildTheTableAndIndexesAndRepeatHarmlessly) {
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM pragma_table_info('smart_crates')"),
            "id,name,filter_json,position,created_at,updated_at,suggested,expires_at,template_id,reason,original_author,share_hash");
  for (auto index : {"idx_smart_crates_share_hash", "idx_smart_crates_suggested", "idx_smart_crates_template_suggested",
                     "idx_tracks_bpm_active", "idx_tracks_musical_key_active", "idx_tracks_replaygain_lufs_active"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + index + "'"), 1)
        << index;
  const auto before = shape();
  // The fixture has already built the schema, so this is a second run of the steps on a finished
  // file: each must succeed and leave the same SQL text behind.
  for (auto step : {&create_smart_crates_table, &migrate_smart_crates_suggestion_columns, &migrate_smart_crates_share_columns,
                    &migrate_lufs_index})
    ASSERT_TRUE(step(db().writer));
  EXPECT_EQ(shape(), before);

  // A failing batch carries its label; the reader refuses every write.
  struct Case {
    std::string_view name;
    Status (*step)(sql::Connection&);
    std::string_view label;
  };
  const Case cases[] = {
      {"base table", &create_smart_crates_table, "migrate smart_crates"},
      {"suggestions", &migrate_smart_crates_suggestion_columns, "migrate suggested smart_crates"},
      {"loudness index", &migrate_lufs_index, "migrate lufs index"},
  };
  // Gives the steps something to create again. On a complete schema they could succeed on the
  // reader without a single write, and the refusal would not show.
  exec("DROP INDEX idx_tracks_bpm_active; DROP INDEX idx_smart_crates_suggested; DROP INDEX idx_tracks_replaygain_lufs_active;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.step(db().reader);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.label);
  }
}

TEST_F(CrateStore, OldTableGainsTheLaterColumns) {
  // The row's filter names bpmMin alone, and its times are not dates: both must survive the
  // upgrade, the times as plain text and the absent filter fields as defaults.
  exec("DROP TABLE smart_crates;"
       "CREATE TABLE smart_crates (id TEXT PRIMARY KEY, name TEXT NOT NULL, filter_json TEXT NOT NULL, "
       "position INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
       "INSERT INTO smart_crates VALUES ('old', 'Vieja', '{\"bpmMin\":100}', 2, 'c', 'u');");
  ASSERT_TRUE(migrate_smart_crates_suggestion_columns(db().writer));
  ASSERT_TRUE(migrate_smart_crates_share_columns(db().writer));
  auto old = get_smart_crate(db(), "old");
  ASSERT_TRUE(old && *old) << (old ? "none" : old.error().to_string());
  // A row from before the flag existed counts as kept, which is why it also shows up in the kept
  // list below.
  EXPECT_FALSE((*old)->suggested);
  EXPECT_EQ((*old)->filter.bpm_min, 100.0);
  EXPECT_EQ((*old)->position, 2);
  EXPECT_EQ(ids_of(list_smart_crates(db())), Names{"old"});
}

TEST_F(CrateStore, UpsertKeepsTheFirstCreationAndReplacesTheRest) {
  SmartCrate first = kept("c1", "Uno", 3);
  first.filter.keys = {"Am"};
  first.share_hash = "h1";
  first.original_author = "Ana";
  put(first);
  SmartCrate second = kept("c1", "Uno bis", 1);
  // A later creation time is offered on purpose: the upsert must ignore it for an id that already
  // exists.
  second.created_at = "2030-01-01T00:00:00+00:00";
  second.updated_at = "2030-01-02T00:00:00+00:00";
  second.filter.bpm_min = 128;
  put(second);

  auto got = get_smart_crate(db(), "c1");
  ASSERT_TRUE(got && *got);
  SmartCrate want = second;
  // Comparing the whole crate catches anything left over from the first write: position goes from
  // 3 to 1, the key list from Am to empty, and the creation time alone stays.
  want.created_at = first.created_at;
  EXPECT_EQ(**got, want); // share hash and author cleared, filter replaced
  EXPECT_EQ(text("SELECT filter_json FROM smart_crates WHERE id = 'c1'"), serialize_smart_crate_filter(second.filter));

  // A look-up has three outcomes: an error, a success holding a crate, and a success holding
  // nothing. An unknown id is the last of these.
  auto none = get_smart_crate(db(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(CrateStore, OneSuggestionPerTemplate) {
  put(suggestion("s1", "tpl", utc_offset_text(-3600))); // expired, not yet purged
  put(kept("k1", "Guardada"));
  SmartCrate same_template = kept("k2", "Otra");
  same_template.template_id = "tpl";
  put(same_template); // kept crates may share a template

  // The expired s1 still occupies the template, so the insert breaks a unique index. The SQLite
  // text reaches the caller and no row for s2 is left.
  auto again = upsert_smart_crate(db(), suggestion("s2", "tpl", std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("UNIQUE"), std::string::npos) << again.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_crates WHERE id = 's2'"), 0);

  // The answer tells whether a suggestion was removed. The kept crate k2 carries the same template
  // and must survive.
  auto deleted = delete_suggested_crates_by_template(db(), "tpl");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(ids_of(list_smart_crates(db())), (Names{"k1", "k2"}));
  EXPECT_FALSE(*delete_suggested_crates_by_template(db(), "tpl"));
  // With the suggestion gone the template is free, so the insert refused above now succeeds.
  put(suggestion("s2", "tpl", std::nullopt));
}

TEST_F(CrateStore, AcceptingTurnsASuggestionIntoAKeptCrate) {
  put(suggestion("s1", "tpl", utc_offset_text(3600)));
  put(kept("k1", "Guardada"));
  // The quarter second is there to show that milliseconds reach the stored text, as .250 in
  // updated_at below.
  const ManualClock clock(std::chrono::sys_days{std::chrono::year{2031} / 5 / 6} + std::chrono::hours{7} +
                          std::chrono::milliseconds{250});

  // A crate that is already kept and an id that does not exist get the same answer, a success
  // holding nothing, and the kept row's updated_at is not touched.
  for (auto id : {"k1", "missing"}) {
    SCOPED_TRACE(id);
    auto r = accept_suggested_smart_crate(db(), id, clock);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(text("SELECT updated_at FROM smart_crates WHERE id = 'k1'"), "2024-01-02T00:00:00+00:00");

  // Accepting clears the expiry and the template but keeps the reason.
  auto accepted = accept_suggested_smart_crate(db(), "s1", clock);
  ASSERT_TRUE(accepted && *accepted);
  const auto& c = **accepted;
  EXPECT_FALSE(c.suggested);
  EXPECT_FALSE(c.expires_at);
  EXPECT_FALSE(c.template_id);
  EXPECT_EQ(c.reason, "Porque sí");
  EXPECT_EQ(c.updated_at, "2031-05-06T07:00:00.250+00:00");
  // Both crates are at position 0, so the name decides: Guardada comes before Sugerencia.
  EXPECT_EQ(ids_of(list_smart_crates(db())), (Names{"k1", "s1"}));
  EXPECT_FALSE(*accept_suggested_smart_crate(db(), "s1", clock));
}

TEST_F(CrateStore, SuggestionsLiveUntilTheirExpiry) {
  put(suggestion("never", "t0", std::nullopt));
  // An expiry equal to the present moment already counts as past, for the list and for the purge.
  put(suggestion("now", "t1", utc_offset_text(0)));
  put(suggestion("past", "t2", utc_offset_text(-60)));
  put(suggestion("future", "t3", utc_offset_text(3600)));
  // Only the first 19 characters count: this offset is read as UTC, a day ahead of now.
  const auto ahead = utc_offset_text(86400).substr(0, 19) + "+05:00";
  put(suggestion("offset", "t4", ahead));
  put(kept("kept", "Guardada"));

  // The three share one updated_at, so their order is left open and the names are sorted before
  // comparing.
  Names live = ids_of(list_suggested_smart_crates(db(), 10));
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (Names{"future", "never", "offset"}));
  // A limit of 0 is raised to 1, just as the limit of 50 further down is lowered to 10.
  EXPECT_EQ(ids_of(list_suggested_smart_crates(db(), 0)).size(), 1u);

  auto purged = delete_expired_suggested_crates(db());
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_crates WHERE id IN ('now', 'past')"), 0);

  // The update days run from 01 to 12, with i = 8 giving 09 and i = 9 giving 10, so x11 is the
  // newest. Each needs its own template, because a template holds one suggestion.
  for (int i = 0; i < 12; ++i) {
    SmartCrate s = suggestion("x" + std::to_string(i), "many" + std::to_string(i), std::nullopt);
    s.updated_at = "2024-02-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T00:00:00+00:00";
    put(s);
  }
  const auto newest = ids_of(list_suggested_smart_crates(db(), 50));
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front(), "x11");
}

TEST_F(CrateStore, ListsAndShareHashLookups) {
  // Stored out of order on purpose. Position comes first, which puts zeta at the top, and the tie
  // at position 1 is settled by name, Alfa before beta.
  put(kept("b", "beta", 1));
  put(kept("a", "Alfa", 1));
  put(kept("z", "zeta", 0));
  SmartCrate shared = kept("sh", "Compartida", 5);
  shared.share_hash = "hash";
  SmartCrate suggested_shared = suggestion("sg", "tpl", std::nullopt);
  suggested_shared.share_hash = "hash2";
  put(suggested_shared);
  EXPECT_FALSE(*find_crate_by_share_hash(db(), "hash"));
  put(shared);
  EXPECT_EQ(ids_of(list_smart_crates(db())), (Names{"z", "a", "b", "sh"}));
  auto found = find_crate_by_share_hash(db(), "hash");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "sh");
  EXPECT_FALSE(*find_crate_by_share_hash(db(), "hash2")); // suggestions never match
}

TEST_F(CrateStore, RowsWithDamagedFieldsReadOrFailAsAWhole) {
  // Written as raw SQL because the crate type has no way to hold broken JSON or a text in place of
  // the flag.
  exec("INSERT INTO smart_crates (id, name, filter_json, position, created_at, updated_at, suggested) VALUES "
       "('empty', 'E', '{}', 0, 'c', 'u', 0), ('junk', 'J', 'not json', 0, 'c', 'u', 0), "
       "('arr', 'A', ' [1, 2] ', 0, 'c', 'u', 0), ('flag', 'F', '{}', 0, 'c', 'u', 'yes');");
  for (auto id : {"empty", "junk"}) {
    SCOPED_TRACE(id);
    auto c = get_smart_crate(db(), id);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->filter, SmartCrateFilter{});
  }
  // A JSON array fills the filter by field order, so the second number lands in bpm_max.
  EXPECT_EQ((*get_smart_crate(db(), "arr"))->filter.bpm_max, 2.0);
  EXPECT_FALSE((*get_smart_crate(db(), "flag"))->suggested); // unreadable flag reads as false

  // 4294967296 is 2 to the power 32. Cut to 32 bits it would pass for position 0, so the read must
  // fail instead.
  exec("INSERT INTO smart_crates (id, name, filter_json, position, created_at, updated_at) VALUES "
       "('big', 'B', '{}', 4294967296, 'c', 'u');");
  EXPECT_FALSE(get_smart_crate(db(), "big"));
  EXPECT_FALSE(list_smart_crates(db())); // one bad row fails the whole list
  // Position is made readable first, so the failure that follows can come from the blob in
  // created_at alone.
  exec("UPDATE smart_crates SET position = 0, created_at = X'01' WHERE id = 'big';");
  EXPECT_FALSE(get_smart_crate(db(), "big"));
}

TEST(CrateJson, WritesAndReadsTheCamelCaseForm) {
  SmartCrate c = kept("c1", "Uno", 2);
  c.filter.bpm_min = 120;
  // An unset bpmMax is written as null, while unset optional fields of the crate itself, such as
  // expiresAt, are left out. Whole tempos keep their decimal, 120.0.
  EXPECT_EQ(serialize_smart_crate(c),
            R"({"id":"c1","name":"Uno","filter":{"bpmMin":120.0,"bpmMax":null,"keys":[],"harmonicMatch":false,)"
            R"("semanticTags":[],"matchAllTags":false},"createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("updatedAt":"2024-01-02T00:00:00+00:00","position":2,"suggested":false})");
  c.suggested = true;
  c.expires_at = "2030-01-01T00:00:00+00:00";
  c.template_id = "t";
  c.reason = "r";
  c.original_author = "a";
  c.share_hash = "h";
  auto back = json::from_text<SmartCrate>(serialize_smart_crate(c));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);

  // Position and suggested may be absent and take defaults. Without updatedAt the text is refused,
  // and the error names the field.
  auto minimal = json::from_text<SmartCrate>(R"({"id":"x","name":"n","filter":{},"createdAt":"c","updatedAt":"u"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->position, 0);
  EXPECT_FALSE(minimal->suggested);
  auto missing = json::from_text<SmartCrate>(R"({"id":"x","name":"n","filter":{},"createdAt":"c"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("updatedAt"), std::string::npos);
}

} // namespace
} // namespace vornix::stores_test
