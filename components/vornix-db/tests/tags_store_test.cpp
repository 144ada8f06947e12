/*
 * Checks the keyword dictionary that opening a database fills, and the tags stored on each track
 * as JSON text. The dictionary tests change or empty the table and reopen the same file to see
 * when seeding happens. The track tests follow a track from untagged to tagged, where NULL and
 * empty text mean untagged but an empty JSON list means done. Reads go through the reader
 * connection and changes through the writer, and the reader is also used to provoke failures.
 */
#include <gtest/gtest.h>

#include <set>

#include "history_fixture.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/tags_store.hpp"

namespace vornix::stores_test {
namespace {

using Tags = std::vector<std::string>;

class TagDictionary : public StoreTest {
protected:
  // The old database is released before the same file is opened again, so the second opening sees
  // what is stored on disk. A failed assertion here leaves this helper only, not the calling test.
  void reopen() {
    db_.reset();
    auto opened = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }

  std::vector<std::string> untagged_ids(std::int64_t limit) {
    auto rows = list_untagged_tracks(db().reader, limit);
    // ASSERT macros need a function returning void, so this only records the failure; the check
    // below keeps the rows from being read after an error.
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<std::string> ids;
    if (rows)
      for (const auto& r : *rows) ids.push_back(r.id);
    return ids;
  }
};

// Seeding depends on the table being empty, not on its number of rows: one remaining keyword stops
// it, and none brings all 60 back.
TEST_F(TagDictionary, SeededOnceAndOnlyWhenEmpty) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag_dictionary"), 60);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT semantic_category) FROM tag_dictionary"), 7);
  EXPECT_EQ(text("SELECT semantic_category FROM tag_dictionary WHERE keyword = 'lo-fi'"), "lofi");
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag_dictionary"), 60);

  exec("DELETE FROM tag_dictionary WHERE keyword != 'gym'");
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag_dictionary"), 1); // never completed

  exec("DELETE FROM tag_dictionary");
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag_dictionary"), 60);
}

TEST_F(TagDictionary, LoadsLongestKeywordsFirst) {
  auto dict = load_tag_dictionary(db().reader);
  ASSERT_TRUE(dict) << dict.error().to_string();
  ASSERT_EQ(dict->size(), 60u);
  std::set<std::string> first_two = {(*dict)[0].first, (*dict)[1].first};
  // Both keywords have 14 characters, so their order between themselves is left open and they are
  // compared as a set.
  EXPECT_EQ(first_two, (std::set<std::string>{"easy listening", "beats to relax"}));
  EXPECT_EQ(dict->back(), (std::pair<std::string, std::string>{"gym", "gym"}));
  // Checks neighbours all the way down, so that a longer phrase is met before a shorter keyword it
  // might contain.
  for (std::size_t i = 1; i < dict->size(); ++i) EXPECT_GE((*dict)[i - 1].first.size(), (*dict)[i].first.size());
}

TEST_F(TagDictionary, AddsTheColumnOnlyWhenMissingAndLabelsTableFailures) {
  auto path = folder() / "bare.db";
  auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(c);
  // A tracks table without the tags column and with one row, to show that adding the column keeps
  // existing rows and leaves their tags NULL.
  ASSERT_TRUE(c->execute_batch("CREATE TABLE tracks (id TEXT PRIMARY KEY, created_at TEXT); INSERT INTO tracks VALUES ('t', 'c');"));
  ASSERT_TRUE(create_tag_dictionary(*c));
  EXPECT_EQ(*c->query_int64("SELECT COUNT(*) FROM tracks WHERE semantic_tags IS NULL"), 1);
  EXPECT_EQ(*c->query_int64("SELECT COUNT(*) FROM tag_dictionary"), 60);
  ASSERT_TRUE(create_tag_dictionary(*c)); // second run: nothing to add
  EXPECT_EQ(*c->query_text("SELECT group_concat(name, ',') FROM pragma_table_info('tracks')"), "id,created_at,semantic_tags");

  // The column already exists in the fixture's database, so the refused write belongs to the
  // dictionary table and carries its label.
  auto refused = create_tag_dictionary(db().reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "migrate tag_dictionary");
}

TEST_F(TagDictionary, StoresAndCountsTrackTags) {
  add_track({.id = "old", .created_at = "2024-01-01T00:00:00+00:00", .genre = "pop"});
  add_track({.id = "mid", .created_at = "2024-01-02T00:00:00+00:00"});
  add_track({.id = "new", .created_at = "2024-01-03T00:00:00+00:00"});
  add_track({.id = "gone", .created_at = "2023-01-01T00:00:00+00:00", .file_missing = 1});
  exec("UPDATE tracks SET semantic_tags = '' WHERE id = 'mid'"); // the empty text counts as untagged

  // Oldest first. "gone" would lead by date but its file is missing, so neither the list nor the
  // count includes it.
  EXPECT_EQ(untagged_ids(100), (std::vector<std::string>{"old", "mid", "new"}));
  EXPECT_EQ(untagged_ids(0), std::vector<std::string>{});
  EXPECT_EQ(*count_untagged_tracks(db().reader), 3u);
  auto rows = list_untagged_tracks(db().reader, 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].genre, "pop");
  EXPECT_EQ((*rows)[0].title, "Tema");

  ASSERT_TRUE(set_track_semantic_tags(db().writer, "old", Tags{"focus"}));
  EXPECT_EQ(text("SELECT semantic_tags FROM tracks WHERE id = 'old'"), R"(["focus"])");
  // An empty list is stored as "[]", which marks the track as handled and keeps it from returning
  // as untagged.
  ASSERT_TRUE(set_track_semantic_tags(db().writer, "mid", Tags{}));
  EXPECT_EQ(text("SELECT semantic_tags FROM tracks WHERE id = 'mid'"), "[]");
  // An unknown id changes no row and is still a success.
  ASSERT_TRUE(set_track_semantic_tags(db().writer, "nobody", Tags{"chill"}));
  // Repeated tags are stored as given, and the quote inside a tag is escaped.
  ASSERT_TRUE(set_track_semantic_tags(db().writer, "new", Tags{"chill", "chill", "a\"b"}));
  EXPECT_EQ(text("SELECT semantic_tags FROM tracks WHERE id = 'new'"), R"(["chill","chill","a\"b"])");
  EXPECT_EQ(untagged_ids(100), std::vector<std::string>{});
  EXPECT_EQ(*count_untagged_tracks(db().reader), 0u);

  EXPECT_FALSE(set_track_semantic_tags(db().reader, "old", Tags{"x"})); // the reader refuses writes
}

TEST(SemanticTagsText, ParsesAndWritesTheStoredForm) {
  struct Case {
    std::optional<std::string> column;
    Tags tags;
  };
  // Anything but a list of texts gives no tags and no error: NULL, blank text (the wide space
  // U+3000 included), broken JSON, numbers or an object.
  const Case cases[] = {
      {std::nullopt, {}},      {"", {}},           {"   ", {}},         {"\u3000", {}},
      {"not json", {}},        {"[1, 2]", {}},     {R"({"a":"b"})", {}}, {R"(["chill"])", {"chill"}},
      {R"( ["a","b"] )", {"a", "b"}}, {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column.value_or("<null>"));
    EXPECT_EQ(parse_semantic_tags_column(c.column), c.tags);
  }
  // No tags gives no text here, unlike the stored "[]" that set_track_semantic_tags writes.
  EXPECT_EQ(semantic_tags_to_json(Tags{}), std::nullopt);
  EXPECT_EQ(semantic_tags_to_json(Tags{"lofi", "work"}), R"(["lofi","work"])");
  // Two brackets, one comma and two quoted words of 7 characters make 17, so the text has no
  // spaces.
  EXPECT_EQ(semantic_tags_to_json(Tags{"chill", "focus"})->size(), 17u);
}

} // namespace
} // namespace vornix::stores_test
