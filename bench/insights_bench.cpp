// Smart-crate pages ranked by the listening brain: 100,000 tracks that all match a tempo filter, a tenth
// of them with a brain affinity; the page at offsets 0 and 4,000 through the dispatcher. Also the
// biography rebuild and its unchanged pass over a year of listen sessions.
//
//   build/dev/bench/insights_bench [tracks]

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "command_bench.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/curator/insights.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::bench {
namespace {

// Builds a throwaway library, then times reads against it. Tempo, genre and sessions go into the
// library database first, and affinities for a tenth of its track ids then go into a separate
// brain database in the same directory. Both must be in place before the crate pages are timed.
// The insights rebuild comes last, and its first call has to precede the repeated ones, which
// measure the pass with no new sessions.
void seed_listening(const std::shared_ptr<AppState>& state, std::uint64_t tracks) {
  auto db = must(lock_db(state->db), "lock");
  // Tempos run from 100 to 139, so the bpmMin of 90 used below keeps every track and the page
  // query has the whole library to rank.
  must(db->writer.execute_batch("UPDATE tracks SET bpm = 100 + (rowid % 40), genre = 'G' || (rowid % 12)"), "bpm");
  // A year of sessions, ten a day.
  must(db->writer.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3649) "
                          "INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) "
                          "SELECT (SELECT id FROM tracks WHERE rowid = 1 + (i * 7919) % ?1), "
                          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i / 10) || ' days'), 120 + i % 200, 1 FROM n",
                          static_cast<std::int64_t>(tracks)),
       "sessions");
}

void seed_brain(const std::filesystem::path& dir, const std::shared_ptr<AppState>& state) {
  std::vector<std::string> ids;
  {
    // The inner block ends the statement and releases the library lock before the brain database
    // is opened.
    auto db = must(lock_db(state->db), "lock");
    auto st = must(db->writer.prepare("SELECT id FROM tracks WHERE rowid % 10 = 0"), "ids");
    while (must(st.step(), "step")) ids.push_back(must(st.text(0), "id"));
  }
  auto brain = must(open_brain_db(dir), "brain");
  const std::string now = rfc3339(std::chrono::system_clock::now());
  // One transaction covers all the upserts; otherwise each would commit by itself.
  must(brain.conn.execute_batch("BEGIN"), "begin");
  for (std::size_t i = 0; i < ids.size(); ++i)
    must(upsert_track_affinity(brain, ids[i], "A", static_cast<double>(i % 17) - 4.0, 0, 0, now), "affinity");
  must(brain.conn.execute_batch("COMMIT"), "commit");
  fmt::print("brain: {} affinities\n", ids.size());
}

} // namespace
} // namespace vornix::bench

int main(int argc, char** argv) {
  using namespace vornix;
  using namespace vornix::bench;
  program = "insights_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  // Declared before the state, so it is destroyed after it and outlives the databases opened
  // inside.
  testing::TempDir dir;
  auto state = make_seeded_state(dir.path(), tracks);
  seed_listening(state, tracks);
  seed_brain(dir.path(), state);

  const int runs = 15;
  const auto first = measure(runs, [&] {
    call(state, "query_smart_crate_filter_cmd", R"({"filter":{"bpmMin":90},"offset":0,"limit":100})");
  });
  report("crate page, offset 0 of all matches", runs, first);
  // This page has rows only if more than 4,000 tracks match, so a smaller track argument times an
  // empty page.
  const auto deep = measure(runs, [&] {
    call(state, "query_smart_crate_filter_cmd", R"({"filter":{"bpmMin":90},"offset":4000,"limit":100})");
  });
  report("crate page, offset 4000 of all matches", runs, deep);

  const auto t0 = std::chrono::steady_clock::now();
  // Timed once, because a second call over the same sessions would already be the unchanged case.
  must(recompute_monthly_insights(dir.path()), "rebuild");
  const double rebuild_ms = ms_since(t0);
  const auto unchanged = measure(runs, [&] { must(recompute_monthly_insights(dir.path()), "unchanged"); });
  fmt::print("insights rebuild over 3,650 sessions: {:.1f} ms\n", rebuild_ms);
  report("insights unchanged pass", runs, unchanged);

  fmt::print("RESULT crate_page_0_p95_ms={:.2f} ms\n", first.p95);
  fmt::print("RESULT crate_page_4000_p95_ms={:.2f} ms\n", deep.p95);
  fmt::print("RESULT insights_rebuild_ms={:.2f} ms\n", rebuild_ms);
  fmt::print("RESULT insights_unchanged_p95_ms={:.2f} ms\n", unchanged.p95);
  return 0;
}
