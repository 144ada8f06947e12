/*
 * Reads and writes the brain database: metadata, skips, album plays, listening patterns, the
 * prefetch queue, crossfade levels and track affinities. Each function works on the connection it
 * is handed and keeps no state of its own, and most writes are a single insert that turns into an
 * update when the key exists. What differs is how the old and new values meet: some are added,
 * some keep the larger, some are replaced. Affinity scores fade with age, but the fading is
 * applied only when a score is bumped, so plain reads return the value as last stored.
 */
#include "vornix/brain/store.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "vornix/base/clock.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {
namespace {

// Ids bound to one statement at a time, which keeps long lists below SQLite's limit on bound
// values.
constexpr std::size_t kIdSlice = 200;
// Seven days: a score left alone for that long counts half at its next bump.
constexpr double kHalfLifeHours = 168.0;
constexpr double kLn2 = 0.6931471805599453;

float narrow(double v) { return static_cast<float>(v); }

const sql::Row<ListeningPatternRow> kPatternRow{
    sql::col("genre", &ListeningPatternRow::genre),
    sql::col("artist", &ListeningPatternRow::artist),
    sql::col("weight", &ListeningPatternRow::weight),
};

// A null path is read as empty text, so one entry without a path does not need an optional field.
const sql::Row<PrefetchEntry> kPrefetchRow{
    sql::col("track_id", &PrefetchEntry::track_id),
    sql::col("COALESCE(file_path,'')", &PrefetchEntry::file_path),
    sql::col("priority", &PrefetchEntry::priority),
};

// The levels are stored as doubles and narrowed to float here; a null stays without a value
// instead of turning into a level of 0.
const sql::Row<CrossfadeAnalysisRow> kCrossfadeRow{
    sql::col("track_id", &CrossfadeAnalysisRow::track_id),
    sql::col("tail_rms", &CrossfadeAnalysisRow::tail_rms,
             [](const sql::Statement& st, int i) -> Result<std::optional<float>> {
               auto v = TRY(st.opt_real(i));
               return v ? std::optional(narrow(*v)) : std::nullopt;
             }),
    sql::col("attack_rms", &CrossfadeAnalysisRow::attack_rms,
             [](const sql::Statement& st, int i) -> Result<std::optional<float>> {
               auto v = TRY(st.opt_real(i));
               return v ? std::optional(narrow(*v)) : std::nullopt;
             }),
};

const sql::Row<TrackAffinityRow> kAffinityRow{
    sql::col("track_id", &TrackAffinityRow::track_id),
    sql::col("artist", &TrackAffinityRow::artist),
    sql::col("affinity_score", &TrackAffinityRow::affinity_score),
    sql::col("completion_weight", &TrackAffinityRow::completion_weight),
    sql::col("skip_penalty", &TrackAffinityRow::skip_penalty),
};

// Expects a statement already bound, with the id as its first column.
Result<std::vector<std::string>> collect_ids(sql::Statement& st) {
  return collect_rows(st, [](const sql::Statement& s) { return s.text(0); });
}

// "?,?,?" for n ids, bound in order as texts.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The prefix has to end just after the opening bracket of an IN list; the closing one is added
// here. No ids means no statement at all. Rows come in the database's order, ids without a row are
// passed over, and the first error from on_row ends the walk.
template <class F>
Status for_each_slice(BrainDb& b, std::string_view prefix, const std::vector<std::string>& ids, F&& on_row) {
  for (std::size_t at = 0; at < ids.size(); at += kIdSlice) {
    // With 450 ids the slices are 200, 200 and 50. The number of placeholders varies with them, so
    // the statement is prepared for each slice.
    const std::size_t n = std::min(kIdSlice, ids.size() - at);
    auto st = TRY(b.conn.prepare(std::string(prefix) + placeholders(n) + ")"));
    // SQLite counts bound values from 1, the slice from 0.
    for (std::size_t i = 0; i < n; ++i) TRY(st.bind(static_cast<int>(i + 1), ids[at + i]));
    while (TRY(st.step())) TRY(on_row(static_cast<const sql::Statement&>(st)));
  }
  return {};
}

// One try at a bump: read the score, fade it by its age, add delta, clamp and write. A score of
// 2.0 last written 168 hours ago and bumped by 0.5 becomes 2.0 * 0.5 + 0.5 = 1.5, before clamping.
// The completion weight and skip penalty are plain sums and do not fade.
Status bump_once(BrainDb& b, std::string_view track_id, std::string_view artist, double delta, double completion_weight,
                 double skip_penalty, const std::optional<std::string>& context, std::string_view now) {
  double old_score = 0;
  {
    // The read statement lives only in this block, so it is gone before the insert below runs.
    auto st = TRY(b.conn.prepare_cached("SELECT affinity_score, updated_at FROM track_affinities WHERE track_id = ?1"));
    TRY(st.bind_all(track_id));
    if (TRY(st.step())) {
      const double stored = TRY(st.real(0));
      // A missing time becomes empty text, and affinity_decay_factor leaves the score whole when
      // it cannot parse a time.
      const auto updated = st.lenient_text(1).value_or("");
      old_score = stored * affinity_decay_factor(updated, now);
    }
  }
  // A track without a row starts from 0, so its first score is delta alone.
  const double score = clamp_affinity(old_score + delta);
  // The score is replaced because the old one is already part of it, while the two weights are
  // added by the database. A null context keeps the one stored earlier.
  TRY(b.conn.execute("INSERT INTO track_affinities (track_id, artist, affinity_score, completion_weight, skip_penalty, "
                     "context_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                     "ON CONFLICT(track_id) DO UPDATE SET artist = excluded.artist, affinity_score = excluded.affinity_score, "
                     "completion_weight = track_affinities.completion_weight + excluded.completion_weight, "
                     "skip_penalty = track_affinities.skip_penalty + excluded.skip_penalty, "
                     "context_json = COALESCE(excluded.context_json, track_affinities.context_json), "
                     "updated_at = excluded.updated_at",
                     track_id, artist, score, completion_weight, skip_penalty, context, now));
  return {};
}

} // namespace

double clamp_affinity(double score) {
  // NaN has no order, which std::clamp needs, so it is handed back unchanged.
  if (std::isnan(score)) return score;
  return std::clamp(score, kAffinityMin, kAffinityMax);
}

// ---- markers and cursor ----

Result<std::optional<std::string>> get_brain_meta(BrainDb& b, std::string_view key) {
  // A missing key gives an empty optional, which callers can tell from a key that holds empty
  // text.
  auto st = TRY(b.conn.prepare_cached("SELECT value FROM brain_meta WHERE key = ?1"));
  TRY(st.bind_all(key));
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional(TRY(st.text(0)));
}

Status set_brain_meta(BrainDb& b, std::string_view key, std::string_view value) {
  TRY(b.conn.execute("INSERT INTO brain_meta (key, value) VALUES (?1, ?2) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     key, value));
  return {};
}

// Accepts an optional sign and decimal digits, nothing else: "+42" gives 42 and "-7" gives -7,
// while "12a", " 5", "-" and empty text give 0.
std::int64_t parse_cursor_text(std::string_view text) {
  bool negative = false;
  // The plus has to be taken off by hand, since from_chars does not accept one. A second sign is
  // refused by the digit check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  // Read with the sign so that the most negative value still fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  // A number too large for 64 bits also gives 0; it is not cut to the nearest limit.
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return 0;
  return v;
}

Result<std::int64_t> get_curator_session_cursor(BrainDb& b) {
  auto v = TRY(get_brain_meta(b, kCuratorCursorKey));
  // A cursor never written and one that cannot be parsed both read as 0, so the caller cannot tell
  // them apart.
  return v ? parse_cursor_text(*v) : 0;
}

// ---- skips and album plays ----

Status record_album_play(BrainDb& b, std::string_view album_key, std::string_view artist, std::string_view album) {
  // The right-hand sides of an update see the row as it was, hence the + 1 repeated in the ratio:
  // 3 plays with 1 early skip become 4 plays and 1 / 4 = 0.25. The cast keeps the division from
  // being cut to an integer.
  TRY(b.conn.execute("INSERT INTO album_skip_stats (album_key, artist, album, total_plays, early_skip_plays, skip_ratio) "
                     "VALUES (?1, ?2, ?3, 1, 0, 0) "
                     "ON CONFLICT(album_key) DO UPDATE SET total_plays = album_skip_stats.total_plays + 1, "
                     "skip_ratio = CASE WHEN album_skip_stats.total_plays + 1 > 0 "
                     "THEN CAST(album_skip_stats.early_skip_plays AS REAL) / (album_skip_stats.total_plays + 1) ELSE 0 END",
                     album_key, artist, album));
  return {};
}

Status record_early_skip(BrainDb& b, std::string_view track_id, std::string_view album_key, std::string_view artist,
                         std::string_view album, double offset_secs) {
  // The mean is carried forward from the old mean and count: an average of 10 seconds over 2 skips
  // and a new one at 16 give (10 * 2 + 16) / 3 = 12. An existing row keeps the album key it was
  // created with.
  TRY(b.conn.execute("INSERT INTO skip_events (track_id, album_key, skip_offset_secs, times_skipped, avg_skip_time, "
                     "early_skip_count) VALUES (?1, ?2, ?3, 1, ?3, 1) "
                     "ON CONFLICT(track_id) DO UPDATE SET skip_offset_secs = excluded.skip_offset_secs, "
                     "times_skipped = skip_events.times_skipped + 1, "
                     "avg_skip_time = (skip_events.avg_skip_time * skip_events.times_skipped + excluded.skip_offset_secs) "
                     "/ (skip_events.times_skipped + 1), "
                     "early_skip_count = skip_events.early_skip_count + 1",
                     track_id, album_key, offset_secs));
  // Adds the skip but not a play, which is the business of record_album_play. A row created here
  // has 0 plays, so its ratio stays 0; with 4 plays and 1 skip already counted, the next skip
  // gives 2 / 4 = 0.5.
  TRY(b.conn.execute("INSERT INTO album_skip_stats (album_key, artist, album, total_plays, early_skip_plays, skip_ratio) "
                     "VALUES (?1, ?2, ?3, 0, 1, 0) "
                     "ON CONFLICT(album_key) DO UPDATE SET early_skip_plays = album_skip_stats.early_skip_plays + 1, "
                     "skip_ratio = CASE WHEN album_skip_stats.total_plays > 0 "
                     "THEN CAST(album_skip_stats.early_skip_plays + 1 AS REAL) / album_skip_stats.total_plays ELSE 0 END",
                     album_key, artist, album));
  return {};
}

// A track qualifies by its skip counts or by the penalty gathered in its affinity row, and
// reaching the threshold exactly is enough. The set merges both sources, so ids come back sorted
// and without repeats.
Result<std::vector<std::string>> query_high_skip_track_ids(BrainDb& b, std::int64_t threshold) {
  std::set<std::string> ids;
  {
    auto st = TRY(b.conn.prepare_cached("SELECT track_id FROM skip_events WHERE times_skipped >= ?1 OR early_skip_count >= ?1"));
    TRY(st.bind_all(threshold));
    for (auto& id : TRY(collect_ids(st))) ids.insert(std::move(id));
  }
  {
    auto st = TRY(b.conn.prepare_cached("SELECT track_id FROM track_affinities WHERE skip_penalty >= ?1"));
    TRY(st.bind_all(static_cast<double>(threshold)));
    for (auto& id : TRY(collect_ids(st))) ids.insert(std::move(id));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

Result<std::vector<std::string>> list_brain_track_ids(BrainDb& b) {
  // UNION removes repeats, so a track found in both tables is listed once.
  auto st = TRY(b.conn.prepare("SELECT track_id FROM prefetch_cache UNION SELECT track_id FROM skip_events"));
  std::vector<std::string> out;
  while (TRY(st.step()))
    if (auto id = st.lenient_text(0)) out.push_back(std::move(*id));
  return out;
}

// Removes rows whose track is no longer among library_ids. An empty set matches nothing, so it
// would clear both tables; pass the full list of the library.
Result<std::uint64_t> prune_brain_orphans(BrainDb& b, const std::set<std::string, std::less<>>& library_ids) {
  std::uint64_t deleted = 0;
  // A table name cannot be a bound value, so it is pasted into the text; that works because the
  // names come from this fixed list.
  for (std::string_view table : {"prefetch_cache", "skip_events"}) {
    std::vector<std::string> stale;
    {
      // The stale ids are gathered first and deleted after the select has ended, so the table is
      // not changed under a running read. Rows whose id cannot be read as text are left in place.
      auto st = TRY(b.conn.prepare("SELECT track_id FROM " + std::string(table)));
      while (TRY(st.step())) {
        auto id = st.lenient_text(0);
        if (id && !library_ids.contains(*id)) stale.push_back(std::move(*id));
      }
    }
    const std::string del = "DELETE FROM " + std::string(table) + " WHERE track_id = ?1";
    for (const auto& id : stale) {
      TRY(b.conn.execute(del, id));
      ++deleted;
    }
  }
  return deleted;
}

// ---- listening patterns ----

Status bump_listening_pattern(BrainDb& b, std::int32_t day_of_week, std::int32_t hour_of_day,
                              const std::optional<std::string>& genre, std::string_view artist, std::string_view last_seen) {
  // An absent genre is stored as empty text because SQLite treats nulls in a unique key as
  // different from each other: with a null the conflict would never be met, and each play would
  // add a row instead of weight.
  TRY(b.conn.execute("INSERT INTO listening_patterns (day_of_week, hour_of_day, genre, artist, weight, last_seen) "
                     "VALUES (?1, ?2, ?3, ?4, 1.0, ?5) "
                     "ON CONFLICT(day_of_week, hour_of_day, genre, artist) DO UPDATE SET "
                     "weight = listening_patterns.weight + 1.0, last_seen = excluded.last_seen",
                     day_of_week, hour_of_day, std::string_view(genre ? *genre : std::string()), artist, last_seen));
  return {};
}

// Heaviest patterns of exactly this day and hour; neighbouring hours do not count. The select list
// and the reader come from the same kPatternRow, which keeps the columns in step.
Result<std::vector<ListeningPatternRow>> top_listening_patterns(BrainDb& b, std::int32_t day_of_week, std::int32_t hour_of_day,
                                                                std::int32_t limit) {
  auto st = TRY(b.conn.prepare_cached("SELECT " + kPatternRow.select_list() +
                                      " FROM listening_patterns WHERE day_of_week = ?1 AND hour_of_day = ?2 "
                                      "ORDER BY weight DESC LIMIT ?3"));
  TRY(st.bind_all(day_of_week, hour_of_day, limit));
  return collect_rows(st, kPatternRow.reader());
}

// ---- prefetch queue ----

Status upsert_prefetch_entry(BrainDb& b, std::string_view track_id, std::string_view file_path, std::int32_t priority,
                             std::string_view last_fetched_at) {
  // The priority can only rise this way: an entry at 5 queued again at 2 stays at 5, yet takes the
  // new path and fetch time.
  TRY(b.conn.execute("INSERT INTO prefetch_cache (track_id, file_path, priority, last_fetched_at) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT(track_id) DO UPDATE SET file_path = excluded.file_path, "
                     "last_fetched_at = excluded.last_fetched_at, "
                     "priority = MAX(prefetch_cache.priority, excluded.priority)",
                     track_id, file_path, priority, last_fetched_at));
  return {};
}

// Within one priority, entries without a fetch time come first and then the oldest fetch, so those
// waiting longest are served earlier. SQLite takes a negative limit as no limit.
Result<std::vector<PrefetchEntry>> list_prefetch_queue(BrainDb& b, std::int32_t limit) {
  auto st = TRY(b.conn.prepare_cached("SELECT " + kPrefetchRow.select_list() +
                                      " FROM prefetch_cache ORDER BY priority DESC, last_fetched_at ASC NULLS FIRST LIMIT ?1"));
  TRY(st.bind_all(limit));
  return collect_rows(st, kPrefetchRow.reader());
}

Result<std::optional<std::string>> next_prefetch_without_crossfade(BrainDb& b) { return next_prefetch_without_crossfade(b, {}); }

Result<std::optional<std::string>> next_prefetch_without_crossfade(BrainDb& b, const std::vector<std::string>& resting) {
  // The outer join leaves the analysis columns null for a track without an analysis row, and the
  // WHERE keeps just those.
  std::string text = "SELECT p.track_id FROM prefetch_cache p LEFT JOIN track_crossfade_analysis c ON c.track_id = p.track_id "
                     "WHERE c.track_id IS NULL";
  // The whole list has to go into one statement: split into slices, each query would let through
  // the ids of the others. With nothing resting the clause is left out.
  if (!resting.empty()) text += " AND p.track_id NOT IN (" + placeholders(resting.size()) + ")";
  text += " ORDER BY p.priority DESC LIMIT 1";
  // The text changes with the number of resting ids, so it is not put in the statement cache.
  auto st = TRY(b.conn.prepare(text));
  for (std::size_t i = 0; i < resting.size(); ++i) TRY(st.bind(static_cast<int>(i + 1), resting[i]));
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional(TRY(st.text(0)));
}

// ---- crossfade analysis ----

Status upsert_crossfade_analysis(BrainDb& b, std::string_view track_id, double tail_rms, double attack_rms,
                                 std::string_view computed_at) {
  // Having a row here is what takes a track out of next_prefetch_without_crossfade, whatever the
  // levels are. A repeated analysis replaces both levels and the time.
  TRY(b.conn.execute("INSERT INTO track_crossfade_analysis (track_id, tail_rms, attack_rms, computed_at) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT(track_id) DO UPDATE SET tail_rms = excluded.tail_rms, attack_rms = excluded.attack_rms, "
                     "computed_at = excluded.computed_at",
                     track_id, tail_rms, attack_rms, computed_at));
  return {};
}

Result<std::optional<CrossfadeAnalysisRow>> get_crossfade_analysis(BrainDb& b, std::string_view track_id) {
  auto st = TRY(
      b.conn.prepare_cached("SELECT " + kCrossfadeRow.select_list() + " FROM track_crossfade_analysis WHERE track_id = ?1"));
  TRY(st.bind_all(track_id));
  // No row means the track was not analysed; a row whose levels are null is still returned.
  if (!TRY(st.step())) return std::optional<CrossfadeAnalysisRow>{};
  return std::optional(TRY(kCrossfadeRow.read(st)));
}

// ---- affinities ----

double affinity_decay_factor(std::string_view updated_at, std::string_view now) {
  // Halves for each 168 hours between the two times: 84 hours give about 0.707, 168 give 0.5 and
  // 336 give 0.25.
  const auto from = parse_rfc3339(updated_at);
  const auto to = parse_rfc3339(now);
  // A time that cannot be parsed counts as no age, which keeps the score instead of wiping it.
  if (!from || !to) return 1.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*to - *from).count();
  const double hours = static_cast<double>(secs) / 3600.0;
  // A stored time later than now, as after a clock is set back, would give a factor above 1 and
  // make the score grow.
  if (hours <= 0) return 1.0;
  return std::exp(hours * -kLn2 / kHalfLifeHours);
}

// Repeats the bump while the database is busy, up to kBusyAttempts tries, and returns any other
// error at once. Each try reads the score again, so a write that got in between is counted. A null
// clock means the system clock; passing one lets the caller control the waits.
Status bump_track_affinity(BrainDb& b, std::string_view track_id, std::string_view artist, double delta, double completion_weight,
                           double skip_penalty, const std::optional<std::string>& context, std::string_view now,
                           const Clock* clock) {
  const Clock& clk = clock != nullptr ? *clock : system_clock();
  for (int attempt = 1;; ++attempt) {
    auto done = bump_once(b, track_id, artist, delta, completion_weight, skip_penalty, context, now);
    if (done || !is_db_busy_error(done.error())) return done;
    clk.sleep_for(busy_wait(attempt));
    if (attempt == kBusyAttempts) return done;
  }
}

// Merges values worked out elsewhere by keeping the larger of each, so giving the same row twice
// changes nothing, unlike a bump. An existing artist and context stay as they are.
Status upsert_track_affinity(BrainDb& b, std::string_view track_id, std::string_view artist, double score,
                             double completion_weight, double skip_penalty, std::string_view updated_at) {
  // The time follows the score that wins, as decay is measured from it: 3.0 stored and 2.0 given
  // keeps 3.0 with its old time. On a tie the given time is taken.
  TRY(b.conn.execute("INSERT INTO track_affinities (track_id, artist, affinity_score, completion_weight, skip_penalty, "
                     "context_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6) "
                     "ON CONFLICT(track_id) DO UPDATE SET "
                     "updated_at = CASE WHEN excluded.affinity_score >= track_affinities.affinity_score "
                     "THEN excluded.updated_at ELSE track_affinities.updated_at END, "
                     "affinity_score = MAX(track_affinities.affinity_score, excluded.affinity_score), "
                     "completion_weight = MAX(track_affinities.completion_weight, excluded.completion_weight), "
                     "skip_penalty = MAX(track_affinities.skip_penalty, excluded.skip_penalty)",
                     track_id, artist, clamp_affinity(score), completion_weight, skip_penalty, updated_at));
  return {};
}

// Lifts the score to at least the given value and never lowers it. The time is replaced either
// way: 4.0 stored and 2.5 given leaves 4.0, now dated updated_at. The weights of an existing row
// are not touched.
Status raise_affinity_score(BrainDb& b, std::string_view track_id, std::string_view artist, double score,
                            std::string_view updated_at) {
  TRY(b.conn.execute("INSERT INTO track_affinities (track_id, artist, affinity_score, completion_weight, skip_penalty, "
                     "context_json, updated_at) VALUES (?1, ?2, ?3, 0, 0, NULL, ?4) "
                     "ON CONFLICT(track_id) DO UPDATE SET "
                     "affinity_score = MAX(track_affinities.affinity_score, excluded.affinity_score), "
                     "updated_at = excluded.updated_at",
                     track_id, artist, clamp_affinity(score), updated_at));
  return {};
}

// Stores the context without touching score or weights; a track not seen before gets a row with
// all three at 0. It also moves updated_at, from which the next bump measures its decay.
Status upsert_track_context(BrainDb& b, std::string_view track_id, std::string_view artist,
                            const std::optional<std::string>& context, std::string_view updated_at) {
  TRY(b.conn.execute("INSERT INTO track_affinities (track_id, artist, affinity_score, completion_weight, skip_penalty, "
                     "context_json, updated_at) VALUES (?1, ?2, 0, 0, 0, ?3, ?4) "
                     "ON CONFLICT(track_id) DO UPDATE SET artist = excluded.artist, "
                     "context_json = COALESCE(excluded.context_json, track_affinities.context_json), "
                     "updated_at = excluded.updated_at",
                     track_id, artist, context, updated_at));
  return {};
}

// Ids without an affinity row are missing from the map, not present with 0. The scores are not
// faded to the present.
Result<std::map<std::string, double>> get_affinity_scores(BrainDb& b, const std::vector<std::string>& ids) {
  std::map<std::string, double> out;
  TRY(for_each_slice(b, "SELECT track_id, affinity_score FROM track_affinities WHERE track_id IN (", ids,
                     [&](const sql::Statement& st) -> Status {
                       out[TRY(st.text(0))] = TRY(st.real(1));
                       return {};
                     }));
  return out;
}

// Rows do not follow the order of ids, and ids without a row are left out, so match them by
// track_id and not by index.
Result<std::vector<TrackAffinityRow>> get_track_affinities(BrainDb& b, const std::vector<std::string>& ids) {
  std::vector<TrackAffinityRow> out;
  TRY(for_each_slice(b, "SELECT " + kAffinityRow.select_list() + " FROM track_affinities WHERE track_id IN (", ids,
                     [&](const sql::Statement& st) -> Status {
                       out.push_back(TRY(kAffinityRow.read(st)));
                       return {};
                     }));
  return out;
}

Result<TopAffinities> top_affinities(BrainDb& b, std::int32_t limit) {
  TopAffinities out;
  // Serves both queries, so each has to select the name first and the number second.
  auto read_pair = [](const sql::Statement& st) -> Result<std::pair<std::string, double>> {
    return std::pair(TRY(st.text(0)), TRY(st.real(1)));
  };
  {
    auto st = TRY(
        b.conn.prepare_cached("SELECT track_id, affinity_score FROM track_affinities ORDER BY affinity_score DESC LIMIT ?1"));
    TRY(st.bind_all(limit));
    out.tracks = TRY(collect_rows(st, read_pair));
  }
  {
    // An artist ranks by the sum over their tracks: two at 1.0 and 1.5 give 2.5, ahead of an
    // artist with a single track at 2.0.
    auto st = TRY(b.conn.prepare_cached(
        "SELECT artist, SUM(affinity_score) AS s FROM track_affinities GROUP BY artist ORDER BY s DESC LIMIT ?1"));
    TRY(st.bind_all(limit));
    out.artists = TRY(collect_rows(st, read_pair));
  }
  return out;
}

Result<std::uint32_t> count_context_affinities(BrainDb& b, std::string_view word, double min_score, std::int32_t days) {
  // The word may stand anywhere in the stored JSON text, keys included, and LIKE ignores case for
  // ASCII letters.
  const std::string pattern = "%" + std::string(word) + "%";
  const auto n = TRY(
      b.conn.query_int64("SELECT COUNT(*) FROM track_affinities WHERE context_json LIKE ?1 AND affinity_score >= ?2 "
                         "AND updated_at >= datetime('now', printf('-%d days', ?3))",
                         pattern, min_score, days));
  // Clamped before the cast, so that a count beyond 32 bits stops at the maximum and does not
  // wrap.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX));
}

// ---- times ----

LocalSlot local_slot(SysTime t) {
  // Uses the machine's time zone, with days from 0 for Sunday to 6 and hours from 0 to 23: Sunday
  // 23:30 gives day 0, hour 23. Patterns are looked up by equality, so whoever records them has to
  // number days and hours the same way.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // A time that cannot be converted gives a default slot instead of an error. localtime_r fills
  // the local tm, so threads do not share a buffer.
  if (localtime_r(&secs, &tm) == nullptr) return {};
  return LocalSlot{.day_of_week = tm.tm_wday, .hour_of_day = tm.tm_hour};
}

} // namespace vornix
