#pragma once

// Rows of `ingest_jobs`: one per link the user asked to import. Every operation takes the
// handle already locked by its caller and runs on the writer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
namespace json {
class Writer;
}

enum class IngestJobStatus { Pending, Running, Complete, Error };
enum class IngestStage { Verifying, Validating, Extracting, Downloading, Transcoding, Normalizing, Tagging, Indexing, Playable, Ready, Complete, Error };

[[nodiscard]] std::string_view ingest_status_name(IngestJobStatus s);
[[nodiscard]] std::string_view ingest_stage_name(IngestStage s);
// Any other text reads as pending / verifying.
[[nodiscard]] IngestJobStatus parse_ingest_status(std::string_view text);
[[nodiscard]] IngestStage parse_ingest_stage(std::string_view text);

struct IngestJob {
  std::string id;
  std::string url;
  IngestJobStatus status = IngestJobStatus::Pending;
  IngestStage stage = IngestStage::Verifying;
  double progress = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> error;
  std::optional<std::string> track_id;
  std::optional<bool> normalize_on_ingest;
  std::optional<std::string> ingest_quality;
  std::optional<bool> analyze_on_ingest;
  std::optional<std::uint32_t> retry_count;
  std::optional<std::string> next_retry_at;

  friend bool operator==(const IngestJob&, const IngestJob&) = default;
};

// The front-end's JSON form.
void write_ingest_job(json::Writer& w, const IngestJob& job);
[[nodiscard]] std::string serialize_ingest_job(const IngestJob& job);

[[nodiscard]] Status insert_ingest_job(Database& db, const IngestJob& job);
[[nodiscard]] Status update_ingest_job(Database& db, const IngestJob& job);
// Back to pending with next_retry_at = now + max(delay, 1 s when below 2); retry_count kept.
[[nodiscard]] Status defer_ingest_job(Database& db, std::string_view id, std::string_view error, std::int64_t delay_secs);
[[nodiscard]] Result<bool> delete_ingest_job(Database& db, std::string_view id);
[[nodiscard]] Result<std::optional<IngestJob>> get_ingest_job(Database& db, std::string_view id);
// Running first, then pending, then the rest; newest first within each; at most 100.
[[nodiscard]] Result<std::vector<IngestJob>> list_ingest_jobs(Database& db);

[[nodiscard]] Result<std::int64_t> count_running_ingest_jobs(Database& db);
// The oldest due pending job, moved to running in one transaction; none when no job is due.
[[nodiscard]] Result<std::optional<IngestJob>> claim_ingest_job(Database& db);
// A job in error back to pending with no retries counted, no error and no wait; false when the job
// is not in error (or does not exist).
[[nodiscard]] Result<bool> reset_ingest_job_for_retry(Database& db, std::string_view id);
[[nodiscard]] Status schedule_ingest_job_retry(Database& db, std::string_view id, std::string_view error, std::int64_t delay_secs);
inline constexpr std::int64_t kIngestRetryLimit = 5;
// Jobs left running by an unexpected stop: requeued, or given up after kIngestRetryLimit retries.
// The ids in `still_running` belong to workers of this process and are left alone.
[[nodiscard]] Result<std::uint64_t> requeue_interrupted_ingest_jobs(Database& db,
                                                                    std::span<const std::string> still_running = {});
[[nodiscard]] Result<std::optional<std::string>> find_completed_ingest_url_for_track(Database& db, std::string_view track_id);
[[nodiscard]] Result<std::optional<IngestJob>> find_active_ingest_job_by_url(Database& db, std::string_view url);
[[nodiscard]] Result<std::optional<IngestJob>> find_active_ingest_job_by_url_like(Database& db, std::string_view url);
[[nodiscard]] Result<bool> count_active_ingest_jobs_for_track(Database& db, std::string_view track_id);

struct DiscoveryEntry {
  std::string title;
  std::string artist;
  std::string url;
  std::optional<std::string> track_id;
  std::string created_at;
};
[[nodiscard]] Result<std::vector<DiscoveryEntry>> list_recent_discoveries(Database& db, std::int64_t limit);

} // namespace vornix
