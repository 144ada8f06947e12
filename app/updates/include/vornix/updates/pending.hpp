#pragma once

// The pending installation recorded in the update state: found again for reuse, checked before the
// hand-over, and repaired at start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/update/update_state.hpp"

namespace vornix::updates {

inline constexpr std::uint64_t MIN_INSTALLER_BYTES = 1'024;
inline constexpr std::int64_t STALE_READY_AGE_SECONDS = 691'200;
inline constexpr std::string_view kBrokenInstallerMessage =
    "Instalador descargado inválido (enlace roto en el CDN). Se limpió; vuelve a descargar.";

[[nodiscard]] std::optional<std::string> find_ready_pending_install(const std::filesystem::path& data_dir,
                                                                    std::string_view version);
[[nodiscard]] Status set_update_phase(const std::filesystem::path& data_dir, update::UpdatePhase phase);
// The pre-install check of the hand-over; the library database (`library_db`, by default vornix.db in
// the data directory; the active profile's library where profiles exist) is opened read-only when present.
[[nodiscard]] Status check_pending_install_ready(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& library_db = {});
[[nodiscard]] Status sanitize_pending_update_state(const std::filesystem::path& data_dir);

} // namespace vornix::updates
