#pragma once

// The failure breaker (three failed downloads in a row pause updating for six hours) and the gates
// that refuse a check or a download while updating is paused or a download runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix::updates {

inline constexpr std::uint32_t DOWNLOAD_FAILURE_LIMIT = 3;
inline constexpr std::chrono::seconds DOWNLOAD_PAUSE{21'600};

[[nodiscard]] Status record_download_failure(const std::filesystem::path& data_dir, std::string_view message);
// "Comprobación de actualizaciones pausada temporalmente" / "Comprobación no disponible en fase {}".
[[nodiscard]] Status update_check_gate(const std::filesystem::path& data_dir);
// The pause message, "Hay una operación de actualización en curso ({})", "La versión {} no es más nueva que {}".
[[nodiscard]] Status update_download_gate(const std::filesystem::path& data_dir, std::string_view version);
[[nodiscard]] Status set_restart_on_quit(const std::filesystem::path& data_dir, const std::optional<std::string>& version);

} // namespace vornix::updates
