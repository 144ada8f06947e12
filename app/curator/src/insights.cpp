// The monthly recompute of the insights database and its background thread.

#include "vornix/curator/insights.hpp"
#include "vornix/base/file_kind.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/time.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/profiles/cross_db_journal.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// Rebuilds the listening insights of a data folder from the library's sessions, on request or from
// a background thread. The library is opened read-only and reduced to a fingerprint; when the
// insights database already stores the same one, the saved biography is returned without a
// rebuild. Otherwise the months, the artists' first listens and the tempo shift are computed and
// written in one transaction together with the new fingerprint, with a journal entry around it. A
// mutex per folder keeps callers in this process from rebuilding the same folder at once. The
// background thread waits a period that depends on the machine's tier, skips busy moments and
// emits an event after each successful round.
constexpr std::string_view kStart = "datetime(replace(substr(ls.started_at, 1, 19), 'T', ' '))";
// Ends inside the WHERE clause, so a query adds its own conditions with " AND ...". The aliases
// `ls` and `t` are part of that contract. Sessions under 30 seconds, or whose track is no longer
// in `tracks`, drop out of every query built on it.
constexpr std::string_view kJoin = " FROM listen_sessions ls JOIN tracks t ON t.id = ls.track_id WHERE ls.duration_secs >= 30";

constexpr std::string_view kMonthsEs[] = {"Enero", "Febrero", "Marzo",      "Abril",   "Mayo",      "Junio",
                                          "Julio", "Agosto",  "Septiembre", "Octubre", "Noviembre", "Diciembre"};
constexpr std::string_view kMonthsEn[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};

// The range check guards the array index; a month outside 1 to 12 gets a generic word.
std::string_view month_name(std::uint32_t month, bool spanish) {
  if (month < 1 || month > 12) return spanish ? "Mes" : "Month";
  return spanish ? kMonthsEs[month - 1] : kMonthsEn[month - 1];
}

// One recompute at a time per data folder: the thread, the commands and a repair may ask together.
std::mutex& folder_mutex(const fs::path& data_dir) {
  // `guard` protects the map only and is released on return. Entries are never erased, so the
  // returned reference stays valid for the life of the process.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  std::error_code ec;
  // The canonical path makes different spellings of one folder share a mutex. If it cannot be
  // resolved, the path as given is used.
  auto key = fs::weakly_canonical(data_dir, ec);
  auto& slot = mutexes[(ec ? data_dir : key).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Fills in the fields the grouped month query cannot give, with three queries over the same month.
// A month whose sessions all lack an artist keeps `top_artist` empty, while a missing genre is
// counted under 'Unknown'.
Status add_month_details(sql::Connection& library, MonthAggregate& m) {
  // Must have the same form as strftime's '%Y-%m', zero padding included: May 2024 is "2024-05".
  const std::string key = fmt::format("{:04}-{:02}", m.year, m.month);
  const std::string month_is = fmt::format(" AND strftime('%Y-%m', {}, 'localtime') = ?1", kStart);
  {
    // Artists are ranked by seconds listened, not by number of sessions. MIN(t.id) picks one fixed
    // track to stand for the artist.
    auto st = TRY(library.prepare_cached(
        fmt::format("SELECT t.artist, MIN(t.id), SUM(ls.duration_secs) AS secs{}{} AND TRIM(COALESCE(t.artist, '')) != '' "
                    "GROUP BY t.artist ORDER BY secs DESC LIMIT 1",
                    kJoin, month_is)));
    TRY(st.bind_all(key));
    if (TRY(st.step())) {
      m.top_artist = TRY(st.display_text(0));
      m.top_artist_id = TRY(st.exact_text(1));
    }
  }
  {
    auto st = TRY(library.prepare_cached(fmt::format("SELECT COALESCE(NULLIF(TRIM(t.genre), ''), 'Unknown') AS g{}{} GROUP BY g "
                                                     "ORDER BY SUM(ls.duration_secs) DESC LIMIT 1",
                                                     kJoin, month_is)));
    TRY(st.bind_all(key));
    if (TRY(st.step())) m.top_genre = TRY(st.display_text(0));
  }
  // The average runs over sessions, so a track counts once per listen: three sessions at 100 BPM
  // and one at 140 give 110. Without any usable BPM, AVG still returns one row, holding NULL.
  auto st = TRY(
      library.prepare_cached(fmt::format("SELECT AVG(t.bpm){}{} AND t.bpm IS NOT NULL AND t.bpm > 0", kJoin, month_is)));
  TRY(st.bind_all(key));
  if (TRY(st.step())) m.avg_bpm = TRY(st.opt_real(0));
  return {};
}

// `top_artist` and `top_genre` must both be set, since they are dereferenced here; write_insights
// checks this before the call. A total of 5400 seconds is written as "1.5" hours.
AnchorMoment month_story(const MonthAggregate& m) {
  const std::string hours = fmt::format("{:.1f}", m.total_seconds / 3600.0);
  return AnchorMoment{.event_type = "month_story",
                      .target_id = fmt::format("{}-{:02}", m.year, m.month),
                      .target_label = m.top_artist,
                      .secondary_label = m.top_genre,
                      .moment_at = fmt::format("{}-{:02}-01T00:00:00Z", m.year, m.month),
                      .narrative_es = fmt::format("{} {}: escuchaste más a {}. Género dominante: {} ({} h).",
                                                  month_name(m.month, true), m.year, *m.top_artist, *m.top_genre, hours),
                      .narrative_en = fmt::format("{} {}: you listened most to {}. Top genre: {} ({} h).",
                                                  month_name(m.month, false), m.year, *m.top_artist, *m.top_genre, hours)};
}

// `first_listen` is stored unchanged as the moment's time, while the two narratives show only its
// day and month.
AnchorMoment artist_discovery(const TopArtistFirstListen& a) {
  return AnchorMoment{
      .event_type = "artist_discovery",
      .target_id = a.track_id,
      .target_label = a.artist,
      .secondary_label = std::nullopt,
      .moment_at = a.first_listen,
      .narrative_es = fmt::format("Descubriste a {} \u2014 tu primera escucha fue el {}. Hoy es uno de tus favoritos.", a.artist,
                                  day_month_label(a.first_listen, "es")),
      .narrative_en = fmt::format("You discovered {} \u2014 first listen on {}. Now they're one of your favorites.", a.artist,
                                  day_month_label(a.first_listen, "en"))};
}

// The sign only chooses the wording and the percentage is shown without it: -7.4 reads as 7 %
// toward slower sounds.
AnchorMoment rhythm_shift(float shift, const std::string& now) {
  const long pct = std::lround(std::fabs(static_cast<double>(shift)));
  const bool faster = shift > 0;
  return AnchorMoment{.event_type = "rhythm_shift",
                      .target_id = "global",
                      .target_label = std::nullopt,
                      .secondary_label = std::nullopt,
                      .moment_at = now,
                      .narrative_es = fmt::format("Tu patrón rítmico ha cambiado un {}% hacia sonidos {}.", pct,
                                                  faster ? "más rápidos" : "más lentos"),
                      .narrative_en = fmt::format("Your rhythmic pattern shifted {}% toward {} sounds.", pct,
                                                  faster ? "faster" : "slower")};
}

// The conflict target is the table's primary key, so writing a month again replaces its figures
// instead of failing or adding a second row.
Status upsert_month(InsightsDb& db, const MonthAggregate& m, const std::string& now) {
  TRY(db.conn.execute("INSERT INTO monthly_summary (year, month, top_artist, top_artist_id, top_genre, total_seconds, "
                      "session_count, avg_bpm, computed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                      "ON CONFLICT(year, month) DO UPDATE SET top_artist = excluded.top_artist, "
                      "top_artist_id = excluded.top_artist_id, top_genre = excluded.top_genre, "
                      "total_seconds = excluded.total_seconds, session_count = excluded.session_count, "
                      "avg_bpm = excluded.avg_bpm, computed_at = excluded.computed_at",
                      static_cast<std::int64_t>(m.year), static_cast<std::int64_t>(m.month), m.top_artist, m.top_artist_id,
                      m.top_genre, m.total_seconds, m.session_count, m.avg_bpm, now));
  return {};
}

// Everything the rebuild writes, inside the caller's transaction.
Status write_insights(InsightsDb& db, sql::Connection& library, const std::string& fingerprint) {
  // One timestamp is shared by every row of this rebuild and by `last_computed_at`.
  const std::string now = rfc3339_local(std::chrono::system_clock::now());
  const auto months = TRY(aggregate_monthly_listening(library));
  const auto shift = compute_rhythm_shift(months);
  // Anchor moments have no unique key besides their row id, so without this each rebuild would add
  // the same moments again. It runs inside the transaction, so the old rows are lost only if the
  // new ones are committed.
  TRY(clear_insights(db));
  for (const auto& m : months) {
    TRY(upsert_month(db, m, now));
    if (m.top_artist && m.top_genre) TRY(insert_anchor_moment(db, month_story(m), now));
  }
  for (const auto& a : TRY(top_artists_first_listen(library))) TRY(insert_anchor_moment(db, artist_discovery(a), now));
  // A shift under 5 % in either direction makes no moment, but its figure is still stored below.
  if (shift && std::fabs(*shift) >= 5.0f) TRY(insert_anchor_moment(db, rhythm_shift(*shift, now), now));
  // Committed together with the rows it describes. Stored on its own, it would make the next
  // recompute take unfinished data for current.
  TRY(set_insight_meta(db, "source_fingerprint", fingerprint));
  TRY(set_insight_meta(db, "last_computed_at", now));
  if (shift) TRY(set_insight_meta(db, "rhythm_shift_pct", fmt::format("{:.2f}", static_cast<double>(*shift))));
  return {};
}

} // namespace

Result<sql::Connection> open_library_db_read_only(const fs::path& db_path) {
  auto conn = sql::Connection::open(db_path, sql::OpenMode::ReadOnly);
  if (!conn) return fail(std::string(kLibraryReadOnlyOpenFailed) + conn.error().to_string());
  return conn;
}

Result<std::string> listening_source_fingerprint(sql::Connection& library) {
  const auto count = TRY(library.query_int64("SELECT COUNT(*) FROM listen_sessions WHERE duration_secs >= 30"));
  const auto max_id = TRY(library.query_int64("SELECT COALESCE(MAX(id), 0) FROM listen_sessions"));
  return fmt::format("{}:{}", count, max_id);
}

// Returns the months oldest first, an order compute_rhythm_shift depends on. Year and month are
// taken in local time, the same way add_month_details filters them; the two must agree or the
// details would belong to other sessions than the totals.
Result<std::vector<MonthAggregate>> aggregate_monthly_listening(sql::Connection& library) {
  auto st = TRY(library.prepare(fmt::format(
      "SELECT CAST(strftime('%Y', {0}, 'localtime') AS INTEGER) AS y, CAST(strftime('%m', {0}, 'localtime') AS INTEGER) AS m, "
      "SUM(ls.duration_secs), COUNT(*){1} GROUP BY y, m ORDER BY y, m",
      kStart, kJoin)));
  std::vector<MonthAggregate> months;
  while (TRY(st.step())) {
    // A start time SQLite cannot read groups under NULL; it names no month.
    if (st.is_null(0) || st.is_null(1)) continue;
    months.push_back(MonthAggregate{.year = static_cast<std::int32_t>(TRY(st.int64(0))),
                                    .month = static_cast<std::uint32_t>(TRY(st.int64(1))),
                                    .total_seconds = TRY(st.real(2)),
                                    .session_count = TRY(st.int64(3))});
  }
  // Runs once the grouped rows have all been read, with three more queries for each month.
  for (auto& m : months) TRY(add_month_details(library, m));
  return months;
}

// Percentage change of the mean BPM from the older half of the months to the newer half; positive
// means faster. Expects the months oldest first.
std::optional<float> compute_rhythm_shift(const std::vector<MonthAggregate>& months) {
  std::vector<double> bpms;
  // Months without a BPM are left out, so the halves are split by the number of usable months, not
  // by calendar time.
  for (const auto& m : months)
    if (m.avg_bpm) bpms.push_back(*m.avg_bpm);
  const std::size_t n = bpms.size();
  if (n < 4) return std::nullopt;
  // With an odd count the newer half gets the extra month. For 100, 100, 110, 110, 120 the older
  // two average 100 and the newer three 113.3, a shift of about 13.3 %.
  const std::size_t older = n / 2;
  double old_sum = 0, new_sum = 0;
  for (std::size_t i = 0; i < n; ++i) (i < older ? old_sum : new_sum) += bpms[i];
  const double old_mean = old_sum / static_cast<double>(older);
  const double new_mean = new_sum / static_cast<double>(n - older);
  // Keeps the division below from a zero base.
  if (old_mean <= 0) return std::nullopt;
  return static_cast<float>((new_mean - old_mean) / old_mean * 100.0);
}

// Picks the eight artists with the most listening time, then looks up the earliest counted session
// of each. The result keeps the ranking order.
Result<std::vector<TopArtistFirstListen>> top_artists_first_listen(sql::Connection& library) {
  std::vector<TopArtistFirstListen> out;
  auto st = TRY(
      library.prepare(fmt::format("SELECT t.artist, MIN(t.id){} AND TRIM(COALESCE(t.artist, '')) != '' GROUP BY t.artist "
                                  "ORDER BY SUM(ls.duration_secs) DESC LIMIT 8",
                                  kJoin)));
  // The artist is read with exact_text because it is bound again below and must equal the stored
  // value for `t.artist = ?1` to match.
  std::vector<std::pair<std::string, std::string>> artists;
  while (TRY(st.step())) artists.emplace_back(TRY(st.exact_text(0)), TRY(st.exact_text(1)));
  for (auto& [artist, id] : artists) {
    // MIN compares `started_at` as text, so "earliest" means first in text order.
    auto first = TRY(library.prepare_cached(fmt::format("SELECT MIN(ls.started_at){} AND t.artist = ?1", kJoin)));
    TRY(first.bind_all(artist));
    if (!TRY(first.step())) continue;
    out.push_back({.artist = std::move(artist), .track_id = std::move(id), .first_listen = TRY(first.text(0))});
  }
  return out;
}

// Gives "9 Marzo" or "March 9" for 2024-03-09; any language other than "es" gets the English form.
// Text that does not parse is cut to its first ten characters.
std::string day_month_label(std::string_view text, std::string_view language) {
  // The parse also guards the fixed positions read below, which need a full date at the start of
  // the text.
  if (!parse_rfc3339(text)) return std::string(text.substr(0, 10));
  // The date digits are written in the text's own offset, which is the one wanted.
  const unsigned month = static_cast<unsigned>((text[5] - '0') * 10 + (text[6] - '0'));
  const unsigned day = static_cast<unsigned>((text[8] - '0') * 10 + (text[9] - '0'));
  if (language == "es") return fmt::format("{} {}", day, month_name(month, true));
  return fmt::format("{} {}", month_name(month, false), day);
}

Result<MusicBiography> recompute_monthly_insights(const fs::path& data_dir) {
  const fs::path library_path = data_dir / "vornix.db";
  // Without a library file the answer is an empty biography, and no insights database is created.
  if (!is_regular_file_no_follow(library_path)) return MusicBiography{};
  // Taken before the fingerprint is read, so a caller that waited here finds the one just stored
  // and returns the saved biography instead of rebuilding again.
  std::lock_guard one_at_a_time(folder_mutex(data_dir));
  auto library = TRY(open_library_db_read_only(library_path));
  const std::string fingerprint = TRY(listening_source_fingerprint(library));
  auto db = TRY(open_insights_db(data_dir));
  const auto stored = TRY(get_insight_meta(db, "source_fingerprint"));
  if (stored && *stored == fingerprint) return read_music_biography(db);

  // The pending entry is written before the transaction and marked done only after the commit. If
  // the rebuild fails in between, the early return leaves it pending.
  journal_insight_recompute_pending(data_dir, fingerprint);
  {
    // The inner scope ends the transaction before the journal is marked done and the biography is
    // read. An error in write_insights returns without reaching commit.
    auto tx = TRY(sql::Transaction::begin(db.conn, sql::TxMode::Immediate));
    TRY(write_insights(db, library, fingerprint));
    TRY(tx.commit());
  }
  journal_insight_recompute_done(data_dir, fingerprint);
  remove_cross_db_journal(data_dir, CrossDbJournalKind::InsightRecompute);
  return read_music_biography(db);
}

namespace {

// Two, four or eight minutes by tier, doubled while main thread recovery is active, so at most 16.
std::chrono::seconds insights_period() {
  static constexpr std::chrono::seconds kByTier[] = {std::chrono::seconds(120), std::chrono::seconds(240),
                                                     std::chrono::seconds(480)};
  // Keeps the index within the three entries whatever tier is reported.
  const int tier = std::clamp(effective_tiv_tier(), 0, 2);
  auto period = kByTier[tier];
  if (main_thread_recovery_active()) period *= 2;
  return period;
}

// The window's focus and minimised state are not reported yet, so the stricter foreground
// threshold never applies.
bool machine_busy() {
  const TivBudget b = background_budget();
  return b.cpu_percent > 50 || b.ram_available_gb < 1.2;
}

// Waits first and works afterwards, so the first recompute comes one full period after the start.
// The weak pointer is locked for a single round only; the thread does not keep the application
// alive while it waits.
void insights_thread_main(std::weak_ptr<Application> app, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested() && !is_shutting_down()) {
    {
      std::unique_lock lock(m);
      // The predicate is constantly false, so a spurious wake-up does not shorten the wait. A stop
      // request ends it early, but the call still returns false; the check after this block is
      // what leaves the loop.
      if (cv.wait_for(lock, stop, insights_period(), [] { return false; })) break;
    }
    if (stop.stop_requested() || is_shutting_down()) break;
    // Skips this round only; the loop then waits another full period.
    if (machine_busy()) continue;
    auto held = app.lock();
    if (!held) break;
    auto state = held->try_state();
    if (!state) continue;
    auto result = recompute_monthly_insights(active_data_dir(*state));
    // Also sent when the fingerprint had not changed and the saved biography was simply read back.
    if (result) (void)emit_app_event(held->events(), kInsightsUpdatedEvent, json::Value());
    else std::fprintf(stderr, "[insight] idle recompute: %s\n", result.error().to_string().c_str());
  }
}

// Shared by the starter and the thread's end, so it is true from the start request until the
// thread has finished.
std::atomic<bool>& insights_started() {
  static std::atomic<bool> flag{false};
  return flag;
}

} // namespace

void register_insights_worker() {
  set_background_worker("insights", [](const std::shared_ptr<Application>& app) {
    // `exchange` tests and sets in one step, so of two concurrent starts only one goes on to
    // create the thread.
    if (insights_started().exchange(true)) return;
    // A jthread kept by the application is joined at exit.
    auto thread = spawn_worker_thread("vornix-insights", [weak = std::weak_ptr<Application>(app)](std::stop_token stop) {
      insights_thread_main(weak, stop);
      insights_started().store(false);
    });
    if (!thread) {
      // Without this reset a failed spawn would block every later start.
      insights_started().store(false);
      std::fprintf(stderr, "[insight] thread: %s\n", thread.error().to_string().c_str());
      return;
    }
    app->keep_thread(std::move(*thread));
  });
}

} // namespace vornix
