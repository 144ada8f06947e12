#pragma once

// What an update would cost: the kind of download a manifest leads to, from where, how large, and
// what a patch saves against the full package. Reads only the manifest and the running version.

#include <optional>
#include <string>
#include <string_view>

#include "vornix/update/manifest.hpp"
#include "vornix/updates/download.hpp"

namespace vornix::updates {

struct UpdateDownloadPlan {
  DownloadKind kind = DownloadKind::full;
  std::optional<std::string> url;
  double size_mb = 0;
  std::optional<double> savings_mb;
};

[[nodiscard]] UpdateDownloadPlan plan_update_download(const update::UpdateManifest& m, std::string_view current);
// get_update_download_plan_cmd's answer:
// {"kind":…,"size_mb":…,"savings_mb":…,"differential_applicable":…,"native_available":…}
[[nodiscard]] std::string update_download_plan_json(const update::UpdateManifest& m, std::string_view current);

} // namespace vornix::updates
