#include "vornix/library/health_running_jobs.hpp"

#include <map>
#include <mutex>

namespace vornix {
namespace {

// Job id → number of marks (a job handed from one stage to the next may briefly hold two).
struct Marks {
  std::mutex mutex;
  std::map<std::string, int> count;
};

Marks& marks() {
  static Marks m;
  return m;
}

} // namespace

RunningIngestJobMark::RunningIngestJobMark(std::string job_id) : job_id_(std::move(job_id)) {
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  ++m.count[job_id_];
}

RunningIngestJobMark::~RunningIngestJobMark() {
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  if (auto it = m.count.find(job_id_); it != m.count.end() && --it->second <= 0) m.count.erase(it);
}

std::vector<std::string> running_ingest_job_ids() {
  auto& m = marks();
  std::lock_guard lock(m.mutex);
  std::vector<std::string> ids;
  ids.reserve(m.count.size());
  for (const auto& [id, n] : m.count) ids.push_back(id);
  return ids;
}

} // namespace vornix
