// Library database figures on synthetic libraries: the perf audit's own page scenarios (open_database,
// the memory-map pragma on both connections, a page of 200, close) at 10,000 and 100,000 tracks, each
// beside the same page through a plain SQLite connection, the first open of a session (which reads the whole file once), every
// track read, a prefix search, and 10,000 upserts in one transaction. Prints the query plans of the page and search queries.
//
//   build/dev/bench/db_bench [tracks=100000] [runs=20]

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/perf_audit/perf.hpp"
#include "vornix/profiles/manager.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

// The audit's budget for opening the library and showing a page.
constexpr double kPageBudgetMs = 12;

void print_plan(sql::Connection& conn, std::string_view label, const std::string& query) {
  fmt::print("plan of {}:\n", label);
  auto st = must(conn.prepare("EXPLAIN QUERY PLAN " + query), "explain");
  // Bind harmless values to every parameter so the planner sees the real shape.
  for (int i = 1; i <= st.parameter_count(); ++i) (void)st.bind(i, i == 1 ? std::string("\"track\"*") : std::string("10"));
  while (must(st.step(), "explain step")) fmt::print("  {}\n", st.lenient_text(3).value_or(""));
}

void seed(const fs::path& file, std::uint64_t tracks) {
  auto db = must(open_database(file), "open");
  const auto start = std::chrono::steady_clock::now();
  must(seed_synthetic_tracks(db, "bench", tracks), "seed");
  fmt::print("seeded {} tracks in {:.0f} ms\n", tracks, ms_since(start));
}

struct AuditFigures {
  Figures first;
  Figures scroll;
};

Figures sample_figures(const PerfSample& s) { return {s.p50_ms.value_or(0), s.p95_ms.value_or(0), 0}; }

// The same page with nothing of the application's open: one plain read-only connection, the page's
// statement, its rows stepped through. The floor under the audit's shape.
Figures plain_sqlite_page(const fs::path& file, std::uint64_t offset, int runs) {
  const std::string query = fmt::format("SELECT {} FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT 200 OFFSET ?1",
                                        track_select_list());
  return measure(runs, [&] {
    auto conn = must(open_sqlite_connection(file, sql::OpenMode::ReadOnly), "plain open");
    auto st = must(conn.prepare(query), "plain prepare");
    must(st.bind(1, static_cast<std::int64_t>(offset)), "plain bind");
    while (must(st.step(), "plain step")) {
    }
  });
}

// The audit's own scenarios (open_database, the memory-map pragma on both connections, a page of 200,
// close) beside the plain floor. The first open of the session reads the whole file once and is
// reported on its own line.
AuditFigures audit_library_pages(const fs::path& file, std::uint64_t tracks, int runs) {
  const std::string label = fmt::format("{}k", tracks / 1000);
  const PerfFixture fixture{.root = file.parent_path(), .db_path = file, .track_count = tracks};
  const auto n = static_cast<std::uint32_t>(runs);
  report(fmt::format("first open of the session ({})", label), measure(1, [&] { (void)must(open_database(file), "open"); }));
  report(fmt::format("startup_db_open: open_database, pragmas, close ({})", label),
         sample_figures(must(measure_db_open(fixture, n), "db open")));
  AuditFigures out;
  out.first = sample_figures(must(measure_library_page(fixture, "library_page_first", 0, n, true), "page"));
  report(fmt::format("library_page_first (0, 200) ({})", label), out.first, kPageBudgetMs);
  report(fmt::format("  the same page, plain SQLite connection ({})", label), plain_sqlite_page(file, 0, runs));
  report(fmt::format("  the same, whole file checked on every open ({})", label), measure(runs, [&] {
           (void)checkpoint_and_quick_check_db(file);
           auto db = must(open_database(file), "open");
           apply_mmap_pragma(db);
           (void)must(get_library_page(db, 0, 200), "page");
         }));
  const std::uint64_t offset = scroll_offset(tracks);
  out.scroll = sample_figures(must(measure_library_page(fixture, "library_page_scroll", offset, n, false), "page"));
  report(fmt::format("library_page_scroll ({}, 200) ({})", offset, label), out.scroll, kPageBudgetMs);
  report(fmt::format("  the same page, plain SQLite connection ({})", label), plain_sqlite_page(file, offset, runs));
  return out;
}

// Where an open's time goes on a settled file: each schema step's median over the runs, the
// steps above 0.2 ms listed.
void report_schema_steps(const fs::path& file, int runs) {
  auto writer = must(open_sqlite_connection(file, sql::OpenMode::ReadWriteCreate), "open writer");
  must(writer.execute_batch(kWriterPragmas), "writer pragmas");
  for (const auto& step : schema_steps()) {
    if (step.run == nullptr) continue;
    const Figures f = measure(runs, [&] { must(step.run(writer), "step"); });
    if (f.p50 >= 0.2) report(fmt::format("  schema step {} {}", step.id, step.name), f);
  }
}

} // namespace

int main(int argc, char** argv) {
  program = "db_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-db-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path small = dir / "small" / "vornix.db";
  const fs::path file = dir / "vornix.db";

  seed(small, 10'000);
  seed(file, tracks);
  // A library at start has rested longer than the coarsest file time stamp; one written moments
  // ago is checked on every open until it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  const AuditFigures small_pages = audit_library_pages(small, 10'000, runs);
  const AuditFigures large_pages = audit_library_pages(file, tracks, runs);
  report_schema_steps(file, runs);

  auto db = must(open_database(file), "open");
  report("library page (0, 200) warm", measure(runs, [&] { (void)must(get_library_page(db, 0, 200), "page"); }));
  report("library page (4000, 200) warm", measure(runs, [&] { (void)must(get_library_page(db, 4000, 200), "page"); }));
  // Every row through the Track reader: the cost of the row read itself, 31 columns a row.
  const Figures read_all = measure(std::max(1, runs / 4), [&] {
    if (must(list_library_tracks(db), "all tracks").size() != tracks) must(fail("not every track read"), "all tracks");
  });
  report(fmt::format("all {} tracks read", tracks), read_all);
  report("prefix search \"track 12\" (0, 50)", measure(runs, [&] { (void)must(search_tracks_fts_page(db, "track 12", 0, 50), "search"); }));
  report("prefix search \"artist 4\" (0, 50)", measure(runs, [&] { (void)must(search_tracks_fts_page(db, "artist 4", 0, 50), "search"); }));

  std::uint64_t round = 0;
  report("upsert 10,000 in one transaction", measure(std::max(1, runs / 5), [&] {
           auto tx = must(sql::Transaction::begin(db.writer, sql::TxMode::Immediate), "begin");
           for (int i = 0; i < 10'000; ++i) {
             Track t;
             t.id = fmt::format("up-{}-{}", round, i);
             t.title = fmt::format("Upserted {}", i);
             t.artist = SharedText(fmt::format("Artist {}", i % 300));
             t.album = SharedText(fmt::format("Album {}", i % 90));
             t.duration_secs = 180;
             t.file_path = fmt::format("/__bench__/{}/{}.flac", round, i);
             t.created_at = "2026-01-01T00:00:00+00:00";
             must(upsert_track(db, t), "upsert");
           }
           must(tx.commit(), "commit");
           ++round;
         }));

  print_plan(db.reader, "library page",
             fmt::format("SELECT {} FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT ?2 OFFSET ?3", track_select_list()));
  print_plan(db.reader, "prefix search",
             fmt::format("SELECT {} FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1 "
                         "ORDER BY rank LIMIT ?2 OFFSET ?3",
                         track_select_list("t.")));

  fmt::print("RESULT audit_library_page_first_p95_ms={:.2f} ms\n", small_pages.first.p95);
  fmt::print("RESULT audit_library_page_scroll_p95_ms={:.2f} ms\n", small_pages.scroll.p95);
  fmt::print("RESULT audit_library_page_first_{}k_p95_ms={:.2f} ms\n", tracks / 1000, large_pages.first.p95);
  fmt::print("RESULT audit_library_page_scroll_{}k_p95_ms={:.2f} ms\n", tracks / 1000, large_pages.scroll.p95);
  fmt::print("RESULT track_rows_read_all_{}k_p50_ms={:.2f} ms\n", tracks / 1000, read_all.p50);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
