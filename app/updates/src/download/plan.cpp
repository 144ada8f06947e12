#include "vornix/updates/plan.hpp"

#include <cmath>

#include "vornix/base/json.hpp"
#include "vornix/updates/delta.hpp"
#include "vornix/updates/installer.hpp"

namespace vornix::updates {

namespace {

double savings(double full, double patch) {
  const double d = full - patch;
  if (std::isnan(d)) return 0;
  return std::max(d, 0.0);
}

} // namespace

UpdateDownloadPlan plan_update_download(const update::UpdateManifest& m, std::string_view current) {
  if (m.simulate_download.value_or(false)) {
    const auto p = first_delta_patch(m, current);
    UpdateDownloadPlan plan;
    plan.size_mb = p ? p->artifact.size_mb : m.size_mb;
    if (p) plan.savings_mb = savings(m.size_mb, p->artifact.size_mb);
    plan.kind = plan_delta_patches(m, current).empty() ? DownloadKind::simulated : DownloadKind::differential;
    return plan;
  }
  if (auto artifact = select_locale_artifact(m))
    return {.kind = DownloadKind::full, .url = artifact->url, .size_mb = m.size_mb, .savings_mb = std::nullopt};
  if (auto p = first_delta_patch(m, current))
    return {.kind = DownloadKind::differential,
            .url = p->artifact.url,
            .size_mb = p->artifact.size_mb,
            .savings_mb = savings(m.size_mb, p->artifact.size_mb)};
  if (m.native_install.value_or(false) && m.updater_json_url)
    return {.kind = DownloadKind::native, .url = *m.updater_json_url, .size_mb = m.size_mb, .savings_mb = std::nullopt};
  return {.kind = DownloadKind::full, .url = std::nullopt, .size_mb = m.size_mb, .savings_mb = std::nullopt};
}

std::string update_download_plan_json(const update::UpdateManifest& m, std::string_view current) {
  const auto plan = plan_update_download(m, current);
  json::Writer w;
  w.begin_object();
  w.key("kind");
  w.string(download_kind_text(plan.kind));
  w.key("size_mb");
  w.f64(plan.size_mb);
  w.key("savings_mb");
  if (plan.savings_mb) w.f64(*plan.savings_mb);
  else w.null();
  w.key("differential_applicable");
  w.boolean(!plan_delta_patches(m, current).empty());
  w.key("native_available");
  w.boolean(m.native_install.value_or(false) && m.updater_json_url.has_value());
  w.end_object();
  return w.take();
}

} // namespace vornix::updates
