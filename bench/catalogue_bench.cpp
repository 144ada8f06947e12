// Catalogue store figures on a synthetic library: a smart-crate filter with a tempo range, a key
// list and tags (count, first page of 2,000, candidates of 4,000) with the query plans of those
// statements, and the duplicate-group store and listing over 10,000 open groups.
//
//   build/<dir>/bench/catalogue_bench [tracks=100000] [runs=20] [groups=10000]

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/crates_filter.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_listings.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {


// The double-based duration keeps fractions: 1,500 µs come back as 1.5. The steady clock is not
// moved by changes to the system time.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The seed gives every track a tempo of 80..159 and one of six keys; spread the keys over the whole
// wheel, add tags (some tracks never tagged), loudness on half and a few missing files.
void enrich_synthetic_tracks(Database &db) {
  // 24 key names plus one blank entry. The index (i / 3) % 25 gives three neighbouring rows the
  // same key and repeats after 75 rows, so rows 72 to 74 get the blank.
  static constexpr std::array<std::string_view, 25> kKeys = {"C",   "G",   "D",  "A",  "E",  "B",  "F#",  "Db",  "Ab",
                                                             "Eb",  "Bb",  "F",  "Am", "Em", "Bm", "F#m", "C#m", "G#m",
                                                             "D#m", "Bbm", "Fm", "Cm", "Gm", "Dm", " "};
  static constexpr std::array<std::string_view, 7> kTags = {"focus", "chill", "energy", "gym", "phonk", "lofi", "work"};
  // Immediate mode takes SQLite's write lock at the start rather than at the first update, and one
  // commit covers all rows.
  auto tx = must(sql::Transaction::begin(db.writer, sql::TxMode::Immediate), "begin");
  // Row ids are collected before anything is updated, so the scan never runs over rows being
  // changed. The ordering ties position i to the same row on every run.
  auto ids = must(db.writer.prepare("SELECT rowid FROM tracks ORDER BY rowid"), "ids");
  std::vector<std::int64_t> rowids;
  while (must(ids.step(), "ids step"))
    rowids.push_back(must(ids.int64(0), "rowid"));
  // Assigning an empty statement lets go of the finished query before the updates begin; the
  // update statement is dropped the same way before the commit.
  ids = sql::Statement{};
  auto update = must(db.writer.prepare("UPDATE tracks SET musical_key = ?1, semantic_tags = ?2, replaygain_lufs = ?3, "
                                       "file_missing = ?4 WHERE rowid = ?5"),
                     "update");
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    std::optional<std::string> tags;
    // Every tenth row keeps an empty optional, stored as no tags at all rather than as an empty
    // list.
    if (i % 10 != 0) {
      std::vector<std::string> list{std::string(kTags[i % 7])};
      // Every third row may get a second tag, unless it equals the first. Row 21 gets focus and
      // gym; row 57 picks chill twice and so keeps one.
      if (i % 3 == 0 && kTags[(i / 7) % 7] != list.front()) list.emplace_back(kTags[(i / 7) % 7]);
      tags = json::to_text(list);
    }
    std::optional<double> lufs;
    // Even rows get -14 to -6: row 10 has 10 % 9 = 1, hence -13. Odd rows stay without loudness.
    if (i % 2 == 0) lufs = -14.0 + static_cast<double>(i % 9);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before each bind. Every 50th row is marked missing, and being a multiple of ten it
    // also has no tags.
    update.reset();
    must(update.bind_all(kKeys[(i / 3) % kKeys.size()], tags, lufs, static_cast<std::int64_t>(i % 50 == 0 ? 1 : 0), rowids[i]),
         "bind");
    (void)must(update.run(), "update row");
  }
  update = sql::Statement{};
  must(tx.commit(), "commit");
  // Runs after the commit so that the planner's statistics describe the final keys, tempos and
  // loudness, on which its choice of index depends.
  must(db.writer.execute_batch("ANALYZE"), "analyze");
}

// Asks SQLite for the plan with the given values bound and prints each step. One mention of any of
// the three partial indexes in any step counts as used; crate_query = false leaves that verdict
// out.
void print_plan(sql::Connection &conn, std::string_view label, std::string_view sql, std::vector<sql::Value> values,
                bool crate_query = true) {
  const auto lines = must(explain_query_plan(conn, sql, values), "explain");
  bool partial = false;
  fmt::print("plan of {}:\n", label);
  for (const auto &l : lines) {
    fmt::print("  {}\n", l);
    partial = partial || l.find("idx_tracks_bpm_active") != std::string::npos ||
              l.find("idx_tracks_musical_key_active") != std::string::npos ||
              l.find("idx_tracks_replaygain_lufs_active") != std::string::npos;
  }
  if (crate_query) fmt::print("  -> partial crate index used: {}\n", partial ? "yes" : "NO");
}

// `groups` open groups of two tracks each, one second apart, oldest first.
void seed_duplicate_groups(Database &db, int groups) {
  auto tx = must(sql::Transaction::begin(db.writer, sql::TxMode::Immediate), "begin");
  // The row number becomes an offset in seconds: group 0 is dated midnight, group 9,999 is dated
  // 02:46:39. Creation order therefore follows i, which the merge timings in main rely on.
  auto insert = must(db.writer.prepare("INSERT INTO library_duplicates (fingerprint, track_ids, similarity_score, created_at) "
                                       "VALUES (?1, ?2, ?3, datetime('2024-01-01', printf('+%d seconds', ?4)))"),
                     "insert group");
  for (int i = 0; i < groups; ++i) {
    insert.reset();
    // The five-digit padding, as in dup-00007-a, must match the ids main builds, or its merge
    // timings would find no shared track.
    const std::vector<std::string> ids{fmt::format("dup-{:05}-a", i), fmt::format("dup-{:05}-b", i)};
    must(insert.bind_all(fmt::format("cp:{}", i), json::to_text(ids), 0.9, i), "bind");
    (void)must(insert.run(), "insert");
  }
  insert = sql::Statement{};
  must(tx.commit(), "commit");
}

} // namespace

int main(int argc, char **argv) {
  program = "catalogue_bench";
  // Text that is not a number parses as 0. Runs are then raised to 1 and groups to 2, while the
  // track count is taken as parsed.
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int groups = argc > 3 ? std::max(2, std::atoi(argv[3])) : 10'000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-catalogue-bench-{}", ::getpid());
  fs::create_directories(dir);

  {
    // Seeding has its own scope, so the database is closed and opened again before measuring. The
    // new connections then load the statistics that ANALYZE stored, which SQLite reads together
    // with the schema.
    auto db = must(open_database(dir / "vornix.db"), "open");
    auto start = std::chrono::steady_clock::now();
    must(seed_synthetic_tracks(db, "bench", tracks), "seed");
    enrich_synthetic_tracks(db);
    fmt::print("seeded {} synthetic tracks (tempo, keys, tags, loudness) in {:.0f} ms\n", tracks, elapsed_ms(start));
  }
  auto db = must(open_database(dir / "vornix.db"), "open");

  // ---- smart crate: tempo range, key list (with harmonic neighbours) and tags ----
  const SmartCrateFilter filter{.bpm_min = 100.0,
                                .bpm_max = 140.0,
                                .keys = {"8A", "Em"},
                                .harmonic_match = true,
                                .semantic_tags = {"focus", "chill"},
                                .match_all_tags = false};
  // The three queries run once untimed, to print what the filter matches and to warm the caches
  // before the measured runs.
  const auto total = must(count_smart_crate_tracks(db, filter), "count");
  const auto page = must(query_smart_crate_tracks(db, filter, 0, 2000), "page");
  const auto candidates = must(query_tracks_by_crate_filter(db, filter, std::nullopt, 4000), "candidates");
  fmt::print("crate filter {}\n", serialize_smart_crate_filter(filter));
  fmt::print("  matches {} of {} tracks; page holds {}, candidates {}; {} key names after expansion\n", total, tracks,
             page.tracks.size(), candidates.rows.size(), page.expanded_keys.size());

  report("crate count", measure(runs, [&] { (void)must(count_smart_crate_tracks(db, filter), "count"); }));
  report("crate first page of 2,000 (with its count)",
         measure(runs, [&] { (void)must(query_smart_crate_tracks(db, filter, 0, 2000), "page"); }));
  report("crate candidates of 4,000 (with count)",
         measure(runs, [&] { (void)must(query_tracks_by_crate_filter(db, filter, std::nullopt, 4000), "candidates"); }));

  // Now a row must carry both focus and chill, as seeded row 105 does, where either one was enough
  // before.
  SmartCrateFilter all_tags = filter;
  all_tags.match_all_tags = true;
  report("crate count, every tag required", measure(runs, [&] { (void)must(count_smart_crate_tracks(db, all_tags), "count"); }));
  SmartCrateFilter tempo_only{.bpm_min = 120.0, .bpm_max = 122.0};
  report("crate count, narrow tempo only", measure(runs, [&] { (void)must(count_smart_crate_tracks(db, tempo_only), "count"); }));

  const auto cond = build_smart_crate_condition(filter, std::nullopt);
  const auto texts = crate_query_texts(cond);
  // Values follow the order of the placeholders: the filter's own first, then the page size 2,000,
  // then the offset 0. The candidates statement takes just its limit.
  std::vector<sql::Value> page_values = cond.params;
  page_values.emplace_back(std::int64_t{2000});
  page_values.emplace_back(std::int64_t{0});
  std::vector<sql::Value> candidate_values = cond.params;
  candidate_values.emplace_back(std::int64_t{4000});
  print_plan(db.reader, "crate count", texts.count, cond.params);
  print_plan(db.reader, "crate page", texts.page, page_values);
  print_plan(db.reader, "crate candidates", texts.candidates, candidate_values);
  const auto narrow = build_smart_crate_condition(tempo_only, std::nullopt);
  print_plan(db.reader, "crate count, narrow tempo only", crate_query_texts(narrow).count, narrow.params);

  // ---- duplicate groups: every store reads all open groups ----
  seed_duplicate_groups(db, groups);
  fmt::print("{} open duplicate groups\n", must(count_unresolved_duplicates(db), "count groups"));
  // The counter gives each run two track ids that no earlier run used, so no stored group shares a
  // track with the pair.
  int fresh = 0;
  report("group store, no overlap (insert)", measure(runs, [&] {
           const std::vector<std::string> pair{fmt::format("new-{}-a", fresh), fmt::format("new-{}-b", fresh)};
           ++fresh;
           (void)must(upsert_library_duplicate_group(db, "cp:new", pair, 0.8), "store");
         }));
  // Each run shares a track with the next seeded group, starting from the oldest, instead of
  // hitting one group repeatedly. This needs no more runs than groups; beyond that the dup- id
  // names no seeded group.
  int oldest = 0;
  report("group store, merge into the oldest group", measure(runs, [&] {
           const std::vector<std::string> pair{fmt::format("dup-{:05}-a", oldest), fmt::format("extra-{}", oldest)};
           ++oldest;
           (void)must(upsert_library_duplicate_group(db, "cp:merge", pair, 0.85), "store");
         }));
  // Every run shares the second track of the last seeded group, dup-09999-b by default, and brings
  // one new id, so the same group is the target each time.
  int newest = 0;
  report("group store, merge into the newest group", measure(runs, [&] {
           const std::vector<std::string> pair{fmt::format("dup-{:05}-b", groups - 1), fmt::format("extra-new-{}", newest++)};
           (void)must(upsert_library_duplicate_group(db, "cp:merge", pair, 0.85), "store");
         }));
  report("list open groups", measure(runs, [&] { (void)must(list_unresolved_duplicate_groups(db), "list"); }));
  print_plan(db.writer, "open groups read",
             "SELECT id, track_ids, similarity_score, fingerprint, created_at FROM library_duplicates WHERE is_resolved = 0 "
             "ORDER BY created_at DESC, id DESC",
             {}, false);

  // With an error_code, a failed removal does not throw, so cleanup can't turn a finished
  // benchmark into a failure.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
