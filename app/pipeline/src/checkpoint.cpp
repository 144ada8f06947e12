/*
 * Keeps a JSON checkpoint in a work folder, reads it back and decides from it how much of an
 * ingest can be skipped. The Codec and Record specialisations tell json::to_text and
 * json::from_text how an IngestCheckpoint maps to text, so writing and reading share a single
 * field table. A checkpoint that is absent, unreadable or malformed comes back as nullopt, with no
 * reason given. The sweep relies on that same answer: a folder whose checkpoint parses is kept
 * whatever its age, and one without goes once it is stale.
 */
#include "vornix/pipeline/checkpoint.hpp"

#include <system_error>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/pipeline/work_folder.hpp"

namespace vornix::json {

template <>
struct Codec<IngestCheckpointStage> {
  static std::string_view expecting() { return "enum IngestCheckpointStage"; }
  static bool read(const Value& v, IngestCheckpointStage& out, Fail& f) {
    std::string text;
    if (!Codec<std::string>::read(v, text, f)) return false;
    // Case matters: a stage the writer never produces is a record this version does not understand.
    if (text == "metadata") out = IngestCheckpointStage::metadata;
    else if (text == "downloading") out = IngestCheckpointStage::downloading;
    else if (text == "downloaded") out = IngestCheckpointStage::downloaded;
    else {
      // An unknown stage fails the whole record, so parse_ingest_checkpoint gives nullopt and the
      // ingest starts over.
      f = invalid_value(v, expecting());
      return false;
    }
    return true;
  }
  static void write(Writer& w, IngestCheckpointStage stage) {
    // These spellings must stay the ones read() accepts, or a checkpoint just written could not be
    // read back.
    switch (stage) {
    case IngestCheckpointStage::metadata: w.string("metadata"); break;
    case IngestCheckpointStage::downloading: w.string("downloading"); break;
    case IngestCheckpointStage::downloaded: w.string("downloaded"); break;
    }
  }
};

template <>
struct Record<IngestCheckpoint> {
  static constexpr std::string_view name = "IngestCheckpoint";
  static constexpr auto fields =
      std::tuple{required("job_id", &IngestCheckpoint::job_id),        required("url", &IngestCheckpoint::url),
                 required("stage", &IngestCheckpoint::stage),          member("title", &IngestCheckpoint::title),
                 member("artist", &IngestCheckpoint::artist),          member("album", &IngestCheckpoint::album),
                 member("duration", &IngestCheckpoint::duration),      member("thumbnail_url", &IngestCheckpoint::thumbnail_url),
                 required("updated_at", &IngestCheckpoint::updated_at)};
};

} // namespace vornix::json

namespace vornix {
namespace fs = std::filesystem;

std::string ingest_checkpoint_text(const IngestCheckpoint& checkpoint) { return json::to_text(checkpoint, json::Style::Pretty); }

std::optional<IngestCheckpoint> parse_ingest_checkpoint(std::string_view text) {
  // The shared reader forgives a byte-order mark; a checkpoint never has one, so a file that does was
  // not written by this program.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto record = json::from_text<IngestCheckpoint>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<IngestCheckpoint> read_ingest_checkpoint(const fs::path& work_folder) {
  auto text = read_to_string_with_retry(work_folder / kIngestCheckpointFileName);
  if (!text) return std::nullopt;
  return parse_ingest_checkpoint(*text);
}

Status write_ingest_checkpoint(const fs::path& work_folder, const IngestCheckpoint& checkpoint) {
  return write_json_atomic(work_folder / kIngestCheckpointFileName, ingest_checkpoint_text(checkpoint));
}

void remove_ingest_checkpoint(const fs::path& work_folder) {
  std::error_code ec;
  fs::remove(work_folder / kIngestCheckpointFileName, ec);
}

std::string utc_now_rfc3339(const Clock& clock) { return rfc3339(clock.now()); }

void sweep_ingest_work(const fs::path& data_dir, const Clock& clock) {
  const auto work = data_dir / kIngestWorkDirName;
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return;
  const auto cutoff = clock.now() - kIngestWorkStaleAge;
  fs::directory_iterator it(work, ec);
  if (ec) return;
  // increment(ec) does not throw as ++ may; on an error the iterator becomes the end one and the
  // sweep stops there.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    // Only real folders: a link planted in .ingest-work must not lead the sweep elsewhere.
    if (!it->is_directory(e) || e || it->is_symlink(e)) continue;
    if (read_ingest_checkpoint(it->path())) continue;
    // The age is that of the folder itself, whose time moves when entries are added or removed and
    // not when a file inside grows. If it cannot be read, the folder stays.
    auto meta = file_metadata_with_retry(it->path(), FileEnv{.attempts = 1});
    if (!meta) continue;
    if (meta->modified < cutoff) fs::remove_all(it->path(), e);
  }
}

// The link must equal the stored url byte for byte, else the plan is empty. With a title and the
// stage "downloading", the metadata is skipped but the audio is not counted as present. At
// "downloaded", audio_in_folder must hold as well, since the record alone does not prove that the
// file is still there.
IngestResumePlan plan_ingest_resume(const std::optional<IngestCheckpoint>& checkpoint, std::string_view link,
                                    bool audio_in_folder) {
  if (!checkpoint || checkpoint->url != link) return {};
  return {.keep_checkpoint = true,
          .skip_metadata = checkpoint->title && checkpoint->stage != IngestCheckpointStage::metadata,
          .audio_present = checkpoint->stage == IngestCheckpointStage::downloaded && audio_in_folder};
}

} // namespace vornix
