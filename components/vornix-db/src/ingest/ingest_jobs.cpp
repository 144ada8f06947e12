/*
 * Stores ingest jobs and moves them through their life: inserted, claimed by being set to running,
 * then updated, deferred, scheduled for a retry or finished. The table itself is the queue, from
 * which claim_ingest_job picks the oldest pending job whose retry time is unset or past. Running
 * rows that nobody works on any more are put back or marked as failed by
 * requeue_interrupted_ingest_jobs. Queries that return a job share one column mapping, and status
 * and stage are stored as text.
 */
#include "vornix/db/ingest_jobs.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "track_queries.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {
namespace {

// Indexed by the enum value, so the order here must match IngestJobStatus. The names are also the
// stored text that the SQL below compares with, such as 'running', so renaming one affects
// existing rows and queries.
constexpr std::array<std::string_view, 4> kStatusNames = {"pending", "running", "complete", "error"};
// Indexed in the same way by IngestStage: entry n is the name of stage value n.
constexpr std::array<std::string_view, 12> kStageNames = {"verifying",   "validating", "extracting", "downloading",
                                                          "transcoding", "normalizing", "tagging",    "indexing",
                                                          "playable",    "ready",       "complete",   "error"};

// Keeps three cases apart in the column: no value is stored as NULL, false as 0 and true as 1.
// lenient_flag reads them back the same way.
std::optional<std::int64_t> bool_column(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}

// A set flag (not 0); none when NULL or unreadable.
std::optional<bool> lenient_flag(const sql::Statement& st, int i) {
  // v is the read, *v the nullable column and **v the number, so the first two must be there
  // before the compare: 1 gives true, 0 gives false.
  if (auto v = st.opt_int64(i); v && *v) return **v != 0;
  return std::nullopt;
}

using sql::col;

const sql::Row<IngestJob> kIngestJobRow{
    col("id", &IngestJob::id),
    col("url", &IngestJob::url),
    col("status", &IngestJob::status,
        [](const sql::Statement& st, int i) -> Result<IngestJobStatus> {
          // Only a failed read is an error here; the parser maps unknown text to a default.
          auto text = TRY(st.text(i));
          return parse_ingest_status(text);
        }),
    col("stage", &IngestJob::stage,
        [](const sql::Statement& st, int i) -> Result<IngestStage> {
          auto text = TRY(st.text(i));
          return parse_ingest_stage(text);
        }),
    col("progress", &IngestJob::progress),
    col("title", &IngestJob::title),
    col("artist", &IngestJob::artist),
    col("error", &IngestJob::error),
    col("track_id", &IngestJob::track_id),
    // The settings columns came later: an unreadable one reads as absent.
    col("normalize_on_ingest", &IngestJob::normalize_on_ingest, lenient_flag),
    col("ingest_quality", &IngestJob::ingest_quality, sql::lenient),
    col("analyze_on_ingest", &IngestJob::analyze_on_ingest, lenient_flag),
    col("retry_count", &IngestJob::retry_count,
        [](const sql::Statement& st, int i) -> std::optional<std::uint32_t> {
          // Clamped before the cast, which would wrap: -3 becomes 0 and 5000000000 becomes
          // 4294967295.
          if (auto v = st.opt_int64(i); v && *v) return static_cast<std::uint32_t>(std::clamp<std::int64_t>(**v, 0, UINT32_MAX));
          return std::nullopt;
        }),
    col("next_retry_at", &IngestJob::next_retry_at, sql::lenient),
};

// A column read whose failure counts only when its value is used.
struct DeferredText {
  // Holding the whole Result, error included, lets the row be read even if this column fails.
  Result<std::optional<std::string>> value;
};

// A finished job beside its track: the job's title and artist stand in only when the track has none.
struct DiscoveryRow {
  std::string url;
  DeferredText job_title;
  DeferredText job_artist;
  std::optional<std::string> track_id;
  std::string created_at;
  // Filled from a left join, so both track texts are empty when the job has no matching track.
  std::optional<std::string> track_title;
  std::optional<std::string> track_artist;
};

DeferredText deferred_text(const sql::Statement& st, int i) { return {st.opt_text(i)}; }

const sql::Row<DiscoveryRow> kDiscoveryRow{
    col("j.url", &DiscoveryRow::url),
    col("j.title", &DiscoveryRow::job_title, deferred_text),
    col("j.artist", &DiscoveryRow::job_artist, deferred_text),
    col("j.track_id", &DiscoveryRow::track_id),
    col("j.created_at", &DiscoveryRow::created_at),
    col("t.title", &DiscoveryRow::track_title),
    col("t.artist", &DiscoveryRow::track_artist),
};

// Returns the first row only, so the caller's ORDER BY decides which job that is. The statement
// must select the columns of kIngestJobRow in its order. No row is an empty optional, not an
// error.
template <class... Args>
Result<std::optional<IngestJob>> query_one_job(Database& db, std::string_view sql, const Args&... args) {
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_all(args...));
  auto row = TRY(st.step());
  if (!row) return std::optional<IngestJob>{};
  auto job = TRY(kIngestJobRow.read(st));
  return std::optional<IngestJob>(std::move(job));
}

} // namespace

// There is no range check: the value must be one that kStatusNames covers.
std::string_view ingest_status_name(IngestJobStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }
std::string_view ingest_stage_name(IngestStage s) { return kStageNames[static_cast<std::size_t>(s)]; }

IngestJobStatus parse_ingest_status(std::string_view text) {
  // Starts at 1 because "pending", at 0, is what the fallback returns in any case. Unknown text
  // gives Pending too.
  for (std::size_t i = 1; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return static_cast<IngestJobStatus>(i);
  return IngestJobStatus::Pending;
}

// The match is exact and case-sensitive: "tagging" is found, while "Tagging" is unknown and gives
// Verifying.
IngestStage parse_ingest_stage(std::string_view text) {
  for (std::size_t i = 0; i < kStageNames.size(); ++i)
    if (kStageNames[i] == text) return static_cast<IngestStage>(i);
  return IngestStage::Verifying;
}

void write_ingest_job(json::Writer& w, const IngestJob& j) {
  // Fields written through this helper keep their key in the object and become null when unset.
  auto nullable = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
  };
  w.begin_object();
  w.key("id");
  w.string(j.id);
  w.key("url");
  w.string(j.url);
  w.key("status");
  w.string(ingest_status_name(j.status));
  w.key("stage");
  w.string(ingest_stage_name(j.stage));
  w.key("progress");
  w.f64(j.progress);
  nullable("title", j.title);
  nullable("artist", j.artist);
  nullable("error", j.error);
  nullable("track_id", j.track_id);
  // From here on an unset field is left out altogether, key included, so a consumer has to expect
  // it to be missing.
  if (j.normalize_on_ingest) {
    w.key("normalize_on_ingest");
    w.boolean(*j.normalize_on_ingest);
  }
  if (j.ingest_quality) {
    w.key("ingest_quality");
    w.string(*j.ingest_quality);
  }
  if (j.analyze_on_ingest) {
    w.key("analyze_on_ingest");
    w.boolean(*j.analyze_on_ingest);
  }
  if (j.retry_count) {
    w.key("retry_count");
    w.uinteger(*j.retry_count);
  }
  if (j.next_retry_at) {
    w.key("next_retry_at");
    w.string(*j.next_retry_at);
  }
  w.end_object();
}

std::string serialize_ingest_job(const IngestJob& job) {
  json::Writer w;
  write_ingest_job(w, job);
  return w.take();
}

// created_at is set here, from the clock, and later decides the order of claiming and listing.
// retry_count and next_retry_at are not written, so a new row gets their column defaults.
Status insert_ingest_job(Database& db, const IngestJob& j) {
  TRY(db.writer.execute(
      "INSERT INTO ingest_jobs (id, url, status, stage, progress, title, artist, error, track_id, created_at, "
      "normalize_on_ingest, ingest_quality, analyze_on_ingest) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      j.id, j.url, ingest_status_name(j.status), ingest_stage_name(j.stage), j.progress, j.title, j.artist, j.error, j.track_id,
      rfc3339(system_clock().now()), bool_column(j.normalize_on_ingest), j.ingest_quality, bool_column(j.analyze_on_ingest)));
  return {};
}

// Leaves the settings, created_at, retry_count and next_retry_at as stored, whatever the job
// object holds. An unknown id changes no row and still counts as success.
Status update_ingest_job(Database& db, const IngestJob& j) {
  TRY(db.writer.execute(
      "UPDATE ingest_jobs SET status=?1, stage=?2, progress=?3, title=?4, artist=?5, error=?6, track_id=?7 WHERE id=?8",
      ingest_status_name(j.status), ingest_stage_name(j.stage), j.progress, j.title, j.artist, j.error, j.track_id, j.id));
  return {};
}

// Puts the job back to pending without touching retry_count, so the wait does not use up an
// attempt; schedule_ingest_job_retry does count one.
Status defer_ingest_job(Database& db, std::string_view id, std::string_view error, std::int64_t delay_secs) {
  // The wait is at least one second: -5, 0 and 1 all end up as 1, while 2 and above stay as given.
  if (delay_secs < 2) delay_secs = 1;
  std::string at = sqlite_time(system_clock().now() + std::chrono::seconds(delay_secs));
  TRY(db.writer.execute(
      "UPDATE ingest_jobs SET status='pending', stage='verifying', progress=0, error=?1, next_retry_at = ?2 WHERE id = ?3", error,
      at, id));
  return {};
}

Result<bool> delete_ingest_job(Database& db, std::string_view id) {
  auto r = TRY(db.writer.execute("DELETE FROM ingest_jobs WHERE id = ?1", id));
  // False means that there was no job with this id.
  return r > 0;
}

Result<std::optional<IngestJob>> get_ingest_job(Database& db, std::string_view id) {
  return query_one_job(db, fmt::format("SELECT {} FROM ingest_jobs WHERE id = ?1 LIMIT 1", kIngestJobRow.select_list()), id);
}

Result<std::vector<IngestJob>> list_ingest_jobs(Database& db) {
  // Running jobs come first, then pending, then the rest, each group newest first. The limit
  // applies after sorting, so the oldest finished or failed jobs are the first to drop out of the
  // list.
  auto st = TRY(db.writer.prepare(fmt::format(
      "SELECT {} FROM ingest_jobs ORDER BY CASE status WHEN 'running' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END, created_at DESC LIMIT 100",
      kIngestJobRow.select_list())));
  auto rows = TRY_CTX("leer trabajos de ingesta", collect_rows(st, kIngestJobRow.reader()));
  return rows;
}

Result<std::int64_t> count_running_ingest_jobs(Database& db) {
  return db.writer.query_int64("SELECT COUNT(*) FROM ingest_jobs WHERE status = 'running'");
}

// Select and update share one transaction, so the job is either marked as running or, if a step
// fails before the commit, stays pending.
Result<std::optional<IngestJob>> claim_ingest_job(Database& db) {
  auto tx = sql::Transaction::begin(db.writer, sql::TxMode::Deferred);
  if (!tx) return fail(sql::make_error(sql::primary_code(tx.error()), "Invalid parameter name: " + tx.error().message()));
  // A job whose next_retry_at still lies ahead is passed over, even if it is the oldest.
  auto job = TRY(
      query_one_job(db, fmt::format("SELECT {} FROM ingest_jobs WHERE status = 'pending' AND (next_retry_at IS NULL OR {} <= "
                                    "datetime('now')) ORDER BY created_at ASC LIMIT 1",
                                    kIngestJobRow.select_list(), sql_normalized_time("next_retry_at"))));
  if (!job) return job; // the transaction rolls back
  TRY(db.writer.execute("UPDATE ingest_jobs SET status='running', stage='verifying', progress=0 WHERE id=?1", job->id));
  TRY(tx->commit());
  // The object was read before the update, so its status and stage are brought in line with the
  // row.
  job->status = IngestJobStatus::Running;
  job->stage = IngestStage::Verifying;
  return job;
}

// Acts only on jobs in error; a pending or running one is left alone and yields false. Setting
// retry_count to 0 gives the job its full number of retries again.
Result<bool> reset_ingest_job_for_retry(Database& db, std::string_view id) {
  auto changed = TRY(
      db.writer.execute("UPDATE ingest_jobs SET status='pending', stage='verifying', progress=0, error=NULL, retry_count=0, "
                        "next_retry_at=NULL WHERE id=?1 AND status='error'",
                        id));
  return changed > 0;
}

// Counts one retry, with NULL taken as 0, so the first call stores 1. The delay is used as given:
// with 0 the job can be claimed at once. The retry limit is not checked here.
Status schedule_ingest_job_retry(Database& db, std::string_view id, std::string_view error, std::int64_t delay_secs) {
  std::string at = sqlite_time(system_clock().now() + std::chrono::seconds(delay_secs));
  TRY(db.writer.execute(
      "UPDATE ingest_jobs SET status='pending', stage='verifying', progress=0, error=?1, retry_count = COALESCE(retry_count, 0) + 1, "
      "next_retry_at = ?2 WHERE id = ?3",
      error, at, id));
  return {};
}

// still_running names the jobs to leave alone; with an empty span, all running rows are treated as
// interrupted. The result counts requeued and failed jobs together.
Result<std::uint64_t> requeue_interrupted_ingest_jobs(Database& db, std::span<const std::string> still_running) {
  // The ids go in as one JSON array that json_each unfolds, so a single parameter serves a list of
  // any length.
  json::Writer ids;
  ids.begin_array();
  for (const auto& id : still_running) ids.string(id);
  ids.end_array();
  const std::string running = ids.take();
  auto a = TRY(db.writer.execute(
      "UPDATE ingest_jobs SET status='pending', stage='verifying', progress=0, error='Reinicio inesperado — reintentando', "
      "retry_count = COALESCE(retry_count, 0) + 1, next_retry_at = datetime('now') WHERE status='running' AND COALESCE(retry_count, 0) < ?1 "
      "AND id NOT IN (SELECT value FROM json_each(?2))",
      kIngestRetryLimit, running));
  // A row requeued above is not caught here, even if its count has just reached the limit, because
  // its status is now pending. Were the limit 3, a count of 2 would go back to pending as 3, and a
  // count of 3 would end in error.
  auto b = TRY(db.writer.execute(
      "UPDATE ingest_jobs SET status='error', stage='error', progress=0, error='Reinicio inesperado — reintentos agotados' "
      "WHERE status='running' AND COALESCE(retry_count, 0) >= ?1 AND id NOT IN (SELECT value FROM json_each(?2))",
      kIngestRetryLimit, running));
  return static_cast<std::uint64_t>(a + b);
}

// Several jobs may have led to the same track; the newest completed one wins.
Result<std::optional<std::string>> find_completed_ingest_url_for_track(Database& db, std::string_view track_id) {
  return query_optional_text(db.writer,
                             "SELECT url FROM ingest_jobs WHERE track_id = ?1 AND status = 'complete' ORDER BY created_at DESC LIMIT 1",
                             track_id);
}

// Both sides are trimmed of spaces and lower-cased, so these differences do not hide a job already
// under way. Finished and failed jobs are ignored.
Result<std::optional<IngestJob>> find_active_ingest_job_by_url(Database& db, std::string_view url) {
  return query_one_job(
      db,
      fmt::format("SELECT {} FROM ingest_jobs WHERE LOWER(TRIM(url)) = LOWER(TRIM(?1)) AND status IN ('pending', "
                  "'running') ORDER BY created_at DESC LIMIT 1",
                  kIngestJobRow.select_list()),
      url);
}

Result<std::optional<IngestJob>> find_active_ingest_job_by_url_like(Database& db, std::string_view url) {
  std::string_view trimmed = trim_white_space(url);
  // The pattern may match anywhere in the stored URL, so a very short text would hit unrelated
  // jobs. Under 8 bytes after trimming, the answer is none and no query runs.
  if (trimmed.size() < 8) return std::optional<IngestJob>{};
  std::string pattern = "%";
  for (char c : trimmed)
    if (c != '%' && c != '_') pattern += c;
  pattern += '%';
  return query_one_job(
      db,
      fmt::format("SELECT {} FROM ingest_jobs WHERE LOWER(url) LIKE LOWER(?1) AND status IN ('pending', 'running') "
                  "ORDER BY created_at DESC LIMIT 1",
                  kIngestJobRow.select_list()),
      pattern);
}

// The result is not the count but whether at least one pending or running job names the track.
Result<bool> count_active_ingest_jobs_for_track(Database& db, std::string_view track_id) {
  auto n = TRY(db.writer.query_int64("SELECT COUNT(*) FROM ingest_jobs WHERE track_id = ?1 AND status IN ('pending', 'running')",
                                     track_id));
  return n > 0;
}

Result<std::vector<DiscoveryEntry>> list_recent_discoveries(Database& db, std::int64_t limit) {
  // The left join keeps completed jobs that have no track row; their title and artist then come
  // from the job.
  auto st = TRY(db.writer.prepare("SELECT " + kDiscoveryRow.select_list() +
                                  " FROM ingest_jobs j LEFT JOIN tracks t ON t.id = j.track_id WHERE j.status = 'complete' "
                                  "ORDER BY j.created_at DESC LIMIT ?1"));
  // SQLite takes a negative limit as no limit, and 0 gives an empty list.
  TRY(st.bind_all(limit));
  auto rows = TRY_CTX("descubrimientos recientes", collect_rows(st, [](const sql::Statement& r) -> Result<DiscoveryEntry> {
                        auto d = TRY(kDiscoveryRow.read(r));
                        // The track's own text first, then the job's, then the fallback.
                        auto pick = [](std::optional<std::string>& own, DeferredText& job,
                                       std::string_view fallback) -> Result<std::string> {
                          // A set but empty text still counts as the track's own. Returning here
                          // leaves the job's value unopened, so a failed read of it goes
                          // unnoticed; past this point the same failure is an error.
                          if (own) return std::move(*own);
                          auto j = TRY(std::move(job.value));
                          if (j) return std::move(*j);
                          return std::string(fallback);
                        };
                        auto title = TRY(pick(d.track_title, d.job_title, "Sin título"));
                        auto artist = TRY(pick(d.track_artist, d.job_artist, "Desconocido"));
                        return DiscoveryEntry{std::move(title), std::move(artist), std::move(d.url), std::move(d.track_id),
                                              std::move(d.created_at)};
                      }));
  return rows;
}

} // namespace vornix
