#include "vornix/emit/payloads.hpp"

#include <algorithm>

namespace vornix {

UpdateDownloadProgress make_update_download_progress(std::string version, std::uint64_t downloaded, std::uint64_t total,
                                                     double elapsed_secs, std::optional<std::string> download_kind,
                                                     std::optional<std::string> phase) {
  constexpr double kMiB = 1024.0 * 1024.0;
  UpdateDownloadProgress p;
  p.version = std::move(version);
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  p.speed_mbps = (static_cast<double>(downloaded) / kMiB) / std::max(elapsed_secs, 0.001);
  if (downloaded > 0 && downloaded < total)
    p.remaining_secs = (static_cast<double>(total - downloaded) / kMiB) / std::max(p.speed_mbps, 0.01);
  p.percent = total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  p.differential = download_kind == "differential";
  p.download_kind = std::move(download_kind);
  p.phase = std::move(phase);
  return p;
}

} // namespace vornix
