/*
 * Checks how a crate filter becomes SQL and which tracks it selects. One test compares the
 * condition text and its bound values with no database; the others fill a test database and run
 * the page, count and candidate queries, which must agree on the same filter. Skipped ids are
 * handed in from outside, separate from the filter that says how to use them. The last test asks
 * SQLite for its query plans, so rewording a condition can fail there even when the results stay
 * right.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "history_fixture.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/tags_store.hpp"

namespace vornix::stores_test {
namespace {

using Ids = std::vector<std::string>;

class CrateQuery : public StoreTest {
protected:
  // Tags go through the store's own writer, so the column holds the form that the search patterns
  // are built for.
  void tag(std::string_view id, std::vector<std::string> tags) {
    ASSERT_TRUE(set_track_semantic_tags(db().writer, id, tags));
  }

  // Runs one filter through all three queries and returns the sorted ids from the page. Totals are
  // compared with row counts, so a test must keep its matches within the 2000-row page. An absent
  // skip list and an empty one are different inputs.
  Ids matching(const SmartCrateFilter& f, const SkipIds& skip = std::nullopt) {
    auto page = query_smart_crate_tracks(db(), f, 0, 2000, skip);
    EXPECT_TRUE(page) << page.error().to_string();
    Ids ids;
    // The failure is already recorded; returning here avoids reading a page that does not exist.
    if (!page) return ids;
    for (const auto& t : page->tracks) ids.push_back(t.id);
    // Order is left out of the comparison here; the paging test checks it.
    std::sort(ids.begin(), ids.end());
    // The three queries agree on what matches.
    auto n = count_smart_crate_tracks(db(), f, skip);
    EXPECT_TRUE(n);
    EXPECT_EQ(n.value_or(0), ids.size());
    EXPECT_EQ(page->total, ids.size());
    auto cand = query_tracks_by_crate_filter(db(), f, skip, 4000);
    EXPECT_TRUE(cand);
    if (cand) {
      Ids cids;
      for (const auto& r : cand->rows) cids.push_back(r.id);
      std::sort(cids.begin(), cids.end());
      EXPECT_EQ(cids, ids);
      EXPECT_EQ(cand->total, ids.size());
      EXPECT_EQ(cand->expanded_keys, page->expanded_keys);
    }
    return ids;
  }

  // Returns the plan lines for a statement. On failure it records the error and returns no lines,
  // so a later search for an index name fails too.
  std::vector<std::string> plan(std::string_view sql, const std::vector<sql::Value>& values) {
    auto p = explain_query_plan(db().reader, sql, values);
    EXPECT_TRUE(p) << p.error().to_string();
    return p.value_or(std::vector<std::string>{});
  }
};

bool mentions(const std::vector<std::string>& plan, std::string_view index) {
  return std::any_of(plan.begin(), plan.end(), [&](const std::string& line) { return line.find(index) != std::string::npos; });
}

// Placeholders are positional, so the values must come in the order in which the fragments appear.
// User text shows up only among the values, never in the SQL.
TEST(CrateWhere, BuildsFixedFragmentsAndBindsEveryValue) {
  SmartCrateFilter f;
  f.bpm_min = 120;
  f.bpm_max = 128;
  // One key becomes four values, its code and aliases, all in upper case because the SQL
  // upper-cases the column before comparing.
  f.keys = {"8A"};
  // All tags travel in one JSON array bound to a single placeholder. Each is trimmed, put in
  // quotes and wrapped in percent signs, and its own wildcards are escaped: 50%_off becomes
  // %"50\%\_off"%. The backslashes appear doubled in the expected value because JSON escapes them
  // once more.
  f.semantic_tags = {" chill ", "50%_off"};
  f.lufs_min = -14;
  // Together with the loudness bound this asks for a value that is both present and absent. The
  // builder keeps both terms, and such a filter simply matches nothing.
  f.missing_replaygain = true;
  f.format_tags = {" FLAC "};
  auto c = build_smart_crate_where(f);
  EXPECT_EQ(c.sql,
            "COALESCE(t.file_missing, 0) = 0 AND t.bpm IS NOT NULL AND t.bpm >= ? AND t.bpm IS NOT NULL AND t.bpm <= ? AND "
            "t.musical_key IS NOT NULL AND TRIM(t.musical_key) != '' AND UPPER(TRIM(t.musical_key)) IN (?, ?, ?, ?) AND "
            "EXISTS (SELECT 1 FROM json_each(?) p WHERE t.semantic_tags LIKE p.value ESCAPE '\\') AND "
            "t.replaygain_lufs IS NOT NULL AND t.replaygain_lufs >= ? AND t.replaygain_lufs IS NULL AND "
            "COALESCE(t.loudness_absent, 0) = 0 AND "
            "LOWER(TRIM(COALESCE(t.format, ''))) IN (?)");
  const std::vector<sql::Value> want = {120.0,
                                        128.0,
                                        std::string("8A"),
                                        std::string("A MIN"),
                                        std::string("A MINOR"),
                                        std::string("AM"),
                                        std::string(R"(["%\"chill\"%","%\"50\\%\\_off\"%"])"),
                                        -14.0,
                                        std::string("flac")};
  EXPECT_EQ(c.params, want);

  f = {};
  f.semantic_tags = {"a", "b"};
  // Matching every tag is written as "no tag is without a match". LIKE on a null column gives
  // null, so COALESCE turns that into 0 and an untagged track counts as lacking the tag.
  f.match_all_tags = true;
  EXPECT_EQ(build_smart_crate_where(f).sql, "COALESCE(t.file_missing, 0) = 0 AND NOT EXISTS (SELECT 1 FROM json_each(?) p WHERE "
                                            "COALESCE(t.semantic_tags LIKE p.value ESCAPE '\\', 0) = 0)");
  EXPECT_EQ(build_smart_crate_where({}).sql, "COALESCE(t.file_missing, 0) = 0");
}

// The k tracks differ in key, tempo, tags and loudness and all have a genre; each m track has one
// gap in its metadata. Every case lists the complete set of ids, so a track that slips in fails as
// clearly as one that drops out.
TEST_F(CrateQuery, FilterFieldsSelectTheRightTracks) {
  add_track({.id = "k1", .genre = "pop", .format = "flac", .bpm = 120, .musical_key = "8A", .replaygain_lufs = -10});
  add_track({.id = "k2", .genre = "pop", .format = " FLAC ", .bpm = 125, .musical_key = "a min", .replaygain_lufs = -14});
  add_track({.id = "k3", .genre = "pop", .format = "mp3", .bpm = 130, .musical_key = " A MINOR "});
  // The two inner blanks keep this track out of the "Am" results: SQL trims the ends of the column
  // but does not collapse blanks inside it.
  add_track({.id = "k4", .genre = "pop", .bpm = 90, .musical_key = "A  minor"});
  add_track({.id = "k5", .genre = "pop", .musical_key = "C major"});
  add_track({.id = "k6", .genre = "pop", .musical_key = "Dm"});
  add_track({.id = "k7", .genre = "pop", .musical_key = "E min"});
  // The flat sign is converted in the filter's text but not in the column, so even a filter with
  // this same spelling does not find the track.
  add_track({.id = "k8", .genre = "pop", .musical_key = "A\u266dm"});
  // Fits the tempo and key cases as well as k1 does, but its file is missing, so no result may
  // contain it.
  add_track({.id = "k9", .genre = "pop", .bpm = 120, .musical_key = "8A", .file_missing = 1});
  // Placeholder artist names count as missing metadata, whatever their case or the blanks around
  // them.
  add_track({.id = "m1", .artist = " Unknown Artist ", .genre = "rock"});
  add_track({.id = "m2", .artist = "DESCONOCIDO", .genre = "rock"});
  add_track({.id = "m3", .title = "  ", .genre = "rock"});
  add_track({.id = "m4", .album = "", .genre = "rock"});
  add_track({.id = "m5"});
  add_track({.id = "m6", .genre = " "});
  tag("k1", {"chill", "focus"});
  tag("k2", {"CHILL"});
  // The pattern includes the closing quote of the tag, so a search for "chill" does not reach
  // "chill-out".
  tag("k3", {"chill-out"});
  tag("k4", {"focus"});
  tag("k5", {"50%_off"});
  tag("k6", {});
  tag("k7", {"say \"hi\"", "back\\slash"});

  // Starts from a default filter and lets the lambda change it, so each case names just the fields
  // it is about.
  auto filter = [](auto&& set) {
    SmartCrateFilter f;
    set(f);
    return f;
  };
  struct Case {
    std::string_view name;
    SmartCrateFilter f;
    Ids ids;
  };
  const Case cases[] = {
      {"defaults: every present track", {}, {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "m1", "m2", "m3", "m4", "m5", "m6"}},
      {"tempo range",
       filter([](auto& f) {
         // Both ends are inclusive: k1 at 120 and k2 at 125 match, k3 at 130 does not, and tracks
         // without a tempo never do.
         f.bpm_min = 120;
         f.bpm_max = 125;
       }),
       {"k1", "k2"}},
      {"reversed tempo range",
       filter([](auto& f) {
         // Reversed bounds are not swapped; no tempo is both at least 130 and at most 120.
         f.bpm_min = 130;
         f.bpm_max = 120;
       }),
       {}},
      {"key without neighbours", filter([](auto& f) { f.keys = {"Am"}; }), {"k1", "k2", "k3"}},
      {"key with neighbours",
       filter([](auto& f) {
         // Am is 8A, so the neighbours bring in C major (8B), Dm (7A) and E min (9A).
         f.keys = {"Am"};
         f.harmonic_match = true;
       }),
       {"k1", "k2", "k3", "k5", "k6", "k7"}},
      {"blank key matches nothing", filter([](auto& f) { f.keys = {""}; }), {}},
      {"flat sign only in the filter", filter([](auto& f) { f.keys = {"A\u266dm"}; }), {}},
      {"tag ignores ASCII case", filter([](auto& f) { f.semantic_tags = {" Chill "}; }), {"k1", "k2"}},
      {"any tag",
       filter([](auto& f) {
         f.semantic_tags = {"chill", "focus"};
       }),
       {"k1", "k2", "k4"}},
      {"every tag",
       filter([](auto& f) {
         f.semantic_tags = {"chill", "focus"};
         f.match_all_tags = true;
       }),
       {"k1"}},
      {"percent tag is literal", filter([](auto& f) { f.semantic_tags = {"%"}; }), {}},
      {"underscore tag is literal", filter([](auto& f) { f.semantic_tags = {"c_ill"}; }), {}},
      {"tag with wildcards matches itself", filter([](auto& f) { f.semantic_tags = {"50%_off"}; }), {"k5"}},
      {"tag with a quote matches itself", filter([](auto& f) { f.semantic_tags = {"say \"hi\""}; }), {"k7"}},
      {"tag with a backslash matches itself", filter([](auto& f) { f.semantic_tags = {"back\\slash"}; }), {"k7"}},
      {"quote is not a tag boundary", filter([](auto& f) { f.semantic_tags = {"hi"}; }), {}},
      {"loudness bounds",
       filter([](auto& f) {
         // k2 sits exactly on the lower bound at -14 and is included; k1 at -10 is above -12.
         // Tracks with no loudness fail both terms.
         f.lufs_min = -14;
         f.lufs_max = -12;
       }),
       {"k2"}},
      {"missing loudness with a bound",
       filter([](auto& f) {
         f.missing_replaygain = true;
         f.lufs_min = -20;
       }),
       {}},
      {"missing loudness",
       filter([](auto& f) { f.missing_replaygain = true; }),
       {"k3", "k4", "k5", "k6", "k7", "k8", "m1", "m2", "m3", "m4", "m5", "m6"}},
      {"incomplete metadata", filter([](auto& f) { f.incomplete_metadata = true; }), {"m1", "m2", "m3", "m4", "m5", "m6"}},
      {"formats", filter([](auto& f) { f.format_tags = {"\u00a0FLAC "}; }), {"k1", "k2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matching(c.f), c.ids);
  }
}

// A filter with thousands of tags (a shared crate file may carry them) is one term: a term per tag nested past
// SQLite's expression depth and the crate's every query failed ("Expression tree is too large").
TEST_F(CrateQuery, ThousandsOfTagsAreOneTerm) {
  add_track({.id = "a"});
  add_track({.id = "b"});
  add_track({.id = "c"});
  // The first and last tags of the list are used here and the middle one on "b", so a list cut
  // short would lose a match.
  tag("a", {"t0", "t2999"});
  tag("b", {"t1500"});
  std::vector<std::string> tags;
  for (int i = 0; i < 3000; ++i) tags.push_back("t" + std::to_string(i));
  SmartCrateFilter any;
  any.semantic_tags = tags;
  EXPECT_EQ(matching(any), (Ids{"a", "b"}));
  SmartCrateFilter every;
  // A repeated tag is just checked twice and does not ask for a second copy on the track.
  every.semantic_tags = {"t0", "t2999", "t0"};
  every.match_all_tags = true;
  EXPECT_EQ(matching(every), Ids{"a"});
  // Tags of "a" cover only 2 of the 3000, so the match-all form must also handle the long list and
  // return nothing.
  every.semantic_tags = tags;
  EXPECT_EQ(matching(every), Ids{});
}

// Skip flags act on the list of ids passed in. Without a list, high_skip finds nothing and
// exclude_high_skip removes nothing.
TEST_F(CrateQuery, OftenSkippedIds) {
  for (auto id : {"a", "b", "c"}) add_track({.id = id});
  SmartCrateFilter high;
  high.high_skip = true;
  SmartCrateFilter exclude;
  exclude.exclude_high_skip = true;
  // With both flags set the answer is the same as for high_skip alone: "b" is selected, not
  // excluded.
  SmartCrateFilter both = high;
  both.exclude_high_skip = true;
  // "zz" has no track, so it must not add a row or raise the total.
  const Ids skipped = {"b", "zz"};
  EXPECT_EQ(matching(high), Ids{});
  EXPECT_EQ(matching(high, Ids{}), Ids{});
  EXPECT_EQ(matching(high, skipped), Ids{"b"});
  EXPECT_EQ(matching(both, skipped), Ids{"b"});
  EXPECT_EQ(matching(exclude), (Ids{"a", "b", "c"}));
  EXPECT_EQ(matching(exclude, skipped), (Ids{"a", "c"}));
  EXPECT_EQ(matching({}, skipped), (Ids{"a", "b", "c"})); // ids without a flag change nothing
}

// Expected order is by tempo, then artist, then title. SQLite sorts nulls first, so t4 leads,
// followed by t5 at 90.5. Among the three at 100, "alpha" comes before "Beta" only because case is
// ignored, and the two equal artists are split by their titles.
TEST_F(CrateQuery, PagesAreOrderedAndClamped) {
  add_track({.id = "t1", .title = "b", .artist = "beta", .bpm = 100});
  add_track({.id = "t2", .title = "a", .artist = "Beta", .bpm = 100});
  add_track({.id = "t3", .title = "z", .artist = "alpha", .bpm = 100});
  add_track({.id = "t4", .artist = "Zeta"});
  add_track({.id = "t5", .bpm = 90.5});
  SmartCrateFilter f;
  f.keys = {"Am"};

  auto page = query_smart_crate_tracks(db(), {}, 0, 10);
  ASSERT_TRUE(page) << page.error().to_string();
  Ids order;
  for (const auto& t : page->tracks) order.push_back(t.id);
  EXPECT_EQ(order, (Ids{"t4", "t5", "t3", "t2", "t1"}));
  EXPECT_EQ(page->total, 5u);
  EXPECT_TRUE(page->expanded_keys.empty());

  struct Case {
    std::string_view name;
    std::uint64_t offset, limit;
    std::size_t rows;
    // The values the page reports back after clamping: the limit is kept within 1 to 2000 and the
    // offset is cut to the total, so 9 becomes 5.
    std::uint64_t offset_used, limit_used;
  };
  const Case cases[] = {
      {"limit 0 reads one", 0, 0, 1, 0, 1},
      {"limit above the cap", 0, 5000, 5, 0, 2000},
      {"offset inside", 3, 10, 2, 3, 10},
      {"offset beyond the total", 9, 10, 0, 5, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = query_smart_crate_tracks(db(), {}, c.offset, c.limit);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tracks.size(), c.rows);
    EXPECT_EQ(p->offset, c.offset_used);
    EXPECT_EQ(p->limit, c.limit_used);
    EXPECT_EQ(p->total, 5u);
  }

  // A candidate limit of 0 is raised to one row as well, and the total still counts every match,
  // not just the rows returned.
  auto cand = query_tracks_by_crate_filter(db(), {}, std::nullopt, 0);
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->rows.size(), 1u);
  EXPECT_EQ(cand->total, 5u);

  // No track here has a key, so the page is empty, yet it still reports the spellings that were
  // searched for.
  auto keyed = query_smart_crate_tracks(db(), f, 0, 10);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->expanded_keys, (std::vector<std::string>{"8A", "A min", "A minor", "Am"}));
  json::Writer w;
  write_smart_crate_tracks_page(w, *keyed);
  EXPECT_EQ(w.take(), R"({"tracks":[],"total":0,"offset":0,"limit":10,"expandedKeys":["8A","A min","A minor","Am"]})");
}

// Only plans are requested; none of the statements is run for its rows. SQLite uses a partial
// index only if the query's condition implies the index's own, so a small rewording in the builder
// can silently turn a search into a full scan.
TEST_F(CrateQuery, CrateQueriesUseThePartialIndexes) {
  for (int i = 0; i < 200; ++i)
    add_track({.id = "t" + std::to_string(i),
               .bpm = 80.0 + i % 90,
               .musical_key = std::to_string(i % 12 + 1) + (i % 2 ? "A" : "B"),
               .replaygain_lufs = -20.0 + i % 12,
               .file_missing = i % 17 == 0 ? 1 : 0});
  struct Case {
    std::string_view name;
    SmartCrateFilter f;
    // Must be named in the plans of all three statements, not just one.
    std::string_view index;
  };
  // Tempo, keys and tags are all set here, and the plan is expected to go in through the tempo
  // index and test the rest on the rows it finds.
  SmartCrateFilter bench;
  bench.bpm_min = 118;
  bench.bpm_max = 128;
  bench.keys = {"8A", "9A"};
  bench.harmonic_match = true;
  bench.semantic_tags = {"chill", "focus"};
  SmartCrateFilter keys;
  keys.keys = {"Am", "C"};
  SmartCrateFilter lufs;
  lufs.lufs_min = -12;
  const Case cases[] = {
      {"tempo, keys and tags", bench, "idx_tracks_bpm_active"},
      {"keys alone", keys, "idx_tracks_musical_key_active"},
      {"loudness alone", lufs, "idx_tracks_replaygain_lufs_active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cond = build_smart_crate_condition(c.f, std::nullopt);
    const auto texts = crate_query_texts(cond);
    // The page statement takes the condition's values first, then the limit and then the offset.
    // The order matters because the placeholders are positional.
    auto page_values = cond.params;
    page_values.emplace_back(std::int64_t{2000});
    page_values.emplace_back(std::int64_t{0});
    // The candidate statement adds only a limit, and the count statement uses the condition's
    // values unchanged.
    auto cand_values = cond.params;
    cand_values.emplace_back(std::int64_t{4000});
    const auto count_plan = plan(texts.count, cond.params);
    const auto page_plan = plan(texts.page, page_values);
    const auto cand_plan = plan(texts.candidates, cand_values);
    EXPECT_TRUE(mentions(count_plan, c.index)) << ::testing::PrintToString(count_plan);
    EXPECT_TRUE(mentions(page_plan, c.index)) << ::testing::PrintToString(page_plan);
    EXPECT_TRUE(mentions(cand_plan, c.index)) << ::testing::PrintToString(cand_plan);
  }
}

} // namespace
} // namespace vornix::stores_test
