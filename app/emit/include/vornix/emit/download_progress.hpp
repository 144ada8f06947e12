#pragma once

// The ingest progress report ("ingest-progress") and its compact binary twin (kind 2 of "vornix-bin").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

class EventSink;

struct DownloadProgress {
  std::string job_id;
  std::string stage;   // an ingest stage by its lower-case name (ingest_stage_names)
  double progress = 0; // a fraction 0..1, or a percentage above 1
  std::optional<std::string> message;
  std::optional<double> speed_bps; // left out when not measured
  std::optional<double> eta_secs;  // left out when not measured
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> title;
  std::optional<std::string> url;
};

template <> struct json::Record<DownloadProgress> {
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields =
      std::tuple{json::required("job_id", &DownloadProgress::job_id),
                 json::required("stage", &DownloadProgress::stage),
                 json::required("progress", &DownloadProgress::progress),
                 json::member("message", &DownloadProgress::message),
                 json::member("speed_bps", &DownloadProgress::speed_bps, json::kOmitEmpty),
                 json::member("eta_secs", &DownloadProgress::eta_secs, json::kOmitEmpty),
                 json::member("bytes_downloaded", &DownloadProgress::bytes_downloaded, json::kOmitEmpty),
                 json::member("bytes_total", &DownloadProgress::bytes_total, json::kOmitEmpty),
                 json::member("title", &DownloadProgress::title, json::kOmitEmpty),
                 json::member("url", &DownloadProgress::url, json::kOmitEmpty)};
};

// The stage names in the order whose index the binary frame carries: 0 "verifying" … 11 "error".
inline constexpr std::string_view kIngestStageNames[] = {"verifying",   "validating",  "extracting", "downloading",
                                                         "transcoding", "normalizing", "tagging",    "indexing",
                                                         "playable",    "ready",       "complete",   "error"};
[[nodiscard]] std::optional<std::uint8_t> ingest_stage_index(std::string_view stage);
// playable, ready, complete and error: the reports the front-end must always see.
[[nodiscard]] bool is_final_ingest_stage(std::string_view stage);

// Progress in thousandths: a value above 1 is a percentage; clamped to 0..1, times 1000, rounded.
[[nodiscard]] std::uint16_t ingest_progress_thousandths(double progress);
// Kind-2 payload: byte 1, the stage index, thousandths (u16 LE), n, the first n ≤ 64 bytes of the job id.
[[nodiscard]] std::vector<std::uint8_t> ingest_progress_record(std::uint8_t stage, std::uint16_t thousandths,
                                                               std::string_view job_id);

// The process-wide record of the last kind-2 frame. A frame that repeats job, stage and thousandths
// less than 80 ms after the recorded one is skipped.
class IngestFrameThrottle {
public:
  explicit IngestFrameThrottle(const Clock &clock = system_clock()) : clock_(clock) {}

  struct Decision {
    bool send_frame = true;
    bool json_due = true; // whether the "ingest-progress" JSON event should follow
  };
  // Any thread.
  [[nodiscard]] Decision decide(std::string_view job_id, std::uint8_t stage, std::uint16_t thousandths, bool final_stage);

private:
  struct Last {
    std::string job_id;
    std::uint8_t stage = 0;
    std::uint16_t thousandths = 0;
    std::chrono::steady_clock::time_point at{};
  };
  const Clock &clock_;
  Guarded<std::optional<Last>> last_;
};

[[nodiscard]] IngestFrameThrottle &process_ingest_throttle();

// Sends the kind-2 frame unless throttled and tells whether the JSON event is due: always for the
// first report, for another job only at a final stage, for the same job when the stage changed or
// is final. A report whose stage has no index sends no frame and is due.
[[nodiscard]] bool emit_ingest_progress_bin(EventSink &app, const DownloadProgress &progress,
                                            IngestFrameThrottle &throttle = process_ingest_throttle());

} // namespace vornix
