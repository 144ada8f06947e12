#pragma once

// The whole download of a release: gate, reuse of a staged release, the pre-update backup, the plan,
// then the native, simulated, differential or full route with its fallbacks; a failure counts for
// the breaker and puts the phase back to idle.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/update/manifest.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/native.hpp"
#include "vornix/updates/settings.hpp"

namespace vornix {
class EventSink;
}

namespace vornix::updates {

struct DownloadHooks {
  PreUpdateBackup create_pre_update_backup; // none: no backup
  // Telemetry: the version replaced, the version offered, success.
  std::function<void(std::string_view from, std::string_view to, bool ok)> record_update_outcome;
  NativeInstallHooks native;
};

inline constexpr std::string_view kUnsignedManifestMessage = "manifest remoto rechazado (firma inválida o ausente)";

[[nodiscard]] Result<std::string> run_update_download(EventSink& app, const std::filesystem::path& data_dir,
                                                      const update::UpdateManifest& m, std::string_view current,
                                                      const std::optional<std::string>& settings_json,
                                                      const UpdateSettings& settings, const DownloadHooks& hooks = {});

// download_update_cmd's body: verifies the manifest's signature again (refusing an unsigned or
// badly signed one before anything happens), runs the download and reports the outcome.
[[nodiscard]] Result<std::string> download_update(EventSink& app, const std::filesystem::path& data_dir,
                                                  const update::UpdateManifest& m,
                                                  const std::optional<std::string>& settings_json, const UpdateSettings& settings,
                                                  const DownloadHooks& hooks = {});

} // namespace vornix::updates
