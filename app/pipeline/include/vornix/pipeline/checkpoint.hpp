#pragma once

// A job's resume record, ".vornix-checkpoint.json" in its work folder: the metadata once settled and
// whether the audio is down. A run of the same job after a crash, a quit or a failure reads it and
// skips what is done. Only the job that owns the work folder reads or writes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kIngestCheckpointFileName = ".vornix-checkpoint.json";
// A work folder without a readable checkpoint that nobody touched for this long is swept at start-up.
inline constexpr std::chrono::hours kIngestWorkStaleAge{48};

// "downloading" is read (and treated as "downloaded" for the metadata) but never written.
enum class IngestCheckpointStage { metadata, downloading, downloaded };

struct IngestCheckpoint {
  std::string job_id;
  std::string url; // the job's normalised link; a record for another link is not used
  IngestCheckpointStage stage = IngestCheckpointStage::metadata;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<double> duration; // written null when not finite
  std::optional<std::string> thumbnail_url;
  std::string updated_at; // utc_now_rfc3339
};

// The record as the file holds it: pretty JSON, all nine keys in order, no final newline.
[[nodiscard]] std::string ingest_checkpoint_text(const IngestCheckpoint& checkpoint);
// Strict: a missing required key, a wrong type, an unknown stage, a repeated key, trailing bytes, a
// byte-order mark or invalid UTF-8 give nothing. Unknown keys are ignored.
[[nodiscard]] std::optional<IngestCheckpoint> parse_ingest_checkpoint(std::string_view text);

// Never fails: any trouble reading is "no checkpoint".
[[nodiscard]] std::optional<IngestCheckpoint> read_ingest_checkpoint(const std::filesystem::path& work_folder);
// Atomic (temporary file beside it, then rename), creating the folder when missing.
[[nodiscard]] Status write_ingest_checkpoint(const std::filesystem::path& work_folder, const IngestCheckpoint& checkpoint);
// Failures, a missing file among them, are ignored.
void remove_ingest_checkpoint(const std::filesystem::path& work_folder);

// What a run of the job may skip. A checkpoint counts only for the same link (byte for byte); the metadata is
// skipped when it has a title and its stage is past metadata; the audio counts as present when its stage is
// downloaded and the download is still in the work folder (`audio_in_folder`, looked up by the caller).
struct IngestResumePlan {
  bool keep_checkpoint = false;
  bool skip_metadata = false;
  bool audio_present = false;
  bool operator==(const IngestResumePlan&) const = default;
};
[[nodiscard]] IngestResumePlan plan_ingest_resume(const std::optional<IngestCheckpoint>& checkpoint, std::string_view link,
                                                  bool audio_in_folder);

// "2026-03-01T10:15:30.123456700+00:00": offset +00:00, fraction only when not zero.
[[nodiscard]] std::string utc_now_rfc3339(const Clock& clock = system_clock());

// Start-up, before any job can run: deletes the folders of <data>/.ingest-work that hold no readable
// checkpoint and were last modified more than 48 hours ago. Loose files stay. Never fails.
void sweep_ingest_work(const std::filesystem::path& data_dir, const Clock& clock = system_clock());

} // namespace vornix
