#pragma once

// The ingest jobs that workers of this process are running right now. A worker holds a mark for
// the whole run of its job; the database check leaves marked jobs in the running state instead of
// taking them for jobs an unexpected stop left behind.

#include <string>
#include <vector>

namespace vornix {

class RunningIngestJobMark {
public:
  explicit RunningIngestJobMark(std::string job_id);
  ~RunningIngestJobMark();
  RunningIngestJobMark(const RunningIngestJobMark&) = delete;
  RunningIngestJobMark& operator=(const RunningIngestJobMark&) = delete;

private:
  std::string job_id_;
};

// The marked job ids, sorted, each once.
[[nodiscard]] std::vector<std::string> running_ingest_job_ids();

} // namespace vornix
