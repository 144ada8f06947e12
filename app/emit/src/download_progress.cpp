/*
 * Turns a progress report into a compact binary frame and decides whether the fuller JSON event
 * should follow. The stage name becomes an index and the progress becomes thousandths; the
 * throttle compares both, with the job id, against the last recorded frame. That record is one
 * slot shared by all jobs and guarded by a lock.
 */
#include "vornix/emit/download_progress.hpp"

#include <algorithm>
#include <cmath>

#include "vornix/emit/emit.hpp"

namespace vornix {

namespace {
constexpr std::chrono::milliseconds kRepeatWindow{80};
constexpr std::size_t kMaxJobIdBytes = 64;
} // namespace

// Exact, case-sensitive match; the array position is the value sent, so inserting a name midway
// renumbers the later stages.
std::optional<std::uint8_t> ingest_stage_index(std::string_view stage) {
  for (std::size_t i = 0; i < std::size(kIngestStageNames); ++i)
    if (kIngestStageNames[i] == stage) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

bool is_final_ingest_stage(std::string_view stage) {
  return stage == "playable" || stage == "ready" || stage == "complete" || stage == "error";
}

std::uint16_t ingest_progress_thousandths(double progress) {
  // Must come first: NaN passes through clamp unchanged and lround has no defined result for it.
  if (std::isnan(progress)) return 0;
  // 0.45 and 45 both give 450, while exactly 1.0 is a full fraction and gives 1000.
  double fraction = progress > 1.0 ? progress / 100.0 : progress;
  fraction = std::clamp(fraction, 0.0, 1.0);
  return static_cast<std::uint16_t>(std::lround(fraction * 1000.0));
}

std::vector<std::uint8_t> ingest_progress_record(std::uint8_t stage, std::uint16_t thousandths, std::string_view job_id) {
  // Counts bytes, not characters, and the limit keeps n within its one length byte.
  const std::size_t n = std::min(job_id.size(), kMaxJobIdBytes);
  std::vector<std::uint8_t> out;
  out.reserve(5 + n);
  out.push_back(1);
  out.push_back(stage);
  // Low byte first: 450 is 0x01C2 and goes out as C2 01.
  out.push_back(static_cast<std::uint8_t>(thousandths & 0xFF));
  out.push_back(static_cast<std::uint8_t>(thousandths >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), job_id.begin(), job_id.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

IngestFrameThrottle::Decision IngestFrameThrottle::decide(std::string_view job_id, std::uint8_t stage, std::uint16_t thousandths,
                                                          bool final_stage) {
  const auto now = clock_.steady();
  auto locked = last_.lock();
  // Without the record, repeats cannot be recognised, so the frame goes out and only final stages
  // get JSON.
  if (!locked) return Decision{.send_frame = true, .json_due = final_stage};
  std::optional<Last> &last = **locked;
  Decision d;
  if (!last)
    d.json_due = true;
  else if (last->job_id != job_id)
    d.json_due = final_stage;
  else
    d.json_due = last->stage != stage || final_stage;

  // A skipped frame leaves the recorded time alone, so repeats at 30, 60 and 90 ms after a sent
  // one are skipped, skipped and sent. json_due is kept, so a repeated final stage still gets its
  // JSON.
  if (last && last->job_id == job_id && last->stage == stage && last->thousandths == thousandths &&
      now - last->at < kRepeatWindow) {
    d.send_frame = false;
    return d;
  }
  last = Last{.job_id = std::string(job_id), .stage = stage, .thousandths = thousandths, .at = now};
  return d;
}

IngestFrameThrottle &process_ingest_throttle() {
  static IngestFrameThrottle throttle;
  return throttle;
}

bool emit_ingest_progress_bin(EventSink &app, const DownloadProgress &progress, IngestFrameThrottle &throttle) {
  auto stage = ingest_stage_index(progress.stage);
  if (!stage) return true;
  const std::uint16_t thousandths = ingest_progress_thousandths(progress.progress);
  auto d = throttle.decide(progress.job_id, *stage, thousandths, is_final_ingest_stage(progress.stage));
  if (d.send_frame)
    emit_bin_event(app, static_cast<std::uint8_t>(BinKind::IngestProgress),
                   ingest_progress_record(*stage, thousandths, progress.job_id));
  return d.json_due;
}

} // namespace vornix
