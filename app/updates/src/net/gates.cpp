/*
 * Decides from the saved update state whether a check or a download may start, and counts the
 * failed downloads that lead to a pause. record_download_failure writes the phase and the end time
 * that both gates read. The gates themselves change nothing.
 */
#include "vornix/updates/gates.hpp"

#include <fmt/format.h>

#include <limits>

#include "vornix/base/time.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"

namespace vornix::updates {

using update::UpdatePhase;

namespace {

constexpr std::string_view kCheckPaused = "Comprobación de actualizaciones pausada temporalmente";
constexpr std::string_view kDownloadPaused =
    "Vornix Update pausado temporalmente tras varios fallos. Reintenta más tarde o instala manualmente desde la web.";

// A missing or unreadable end time counts as no pause, and so does one that has passed.
bool pause_running(const update::VornixUpdateState& s) {
  if (!s.update_paused_until) return false;
  const auto until = parse_rfc3339(*s.update_paused_until);
  return until && *until > std::chrono::system_clock::now();
}

} // namespace

Status record_download_failure(const std::filesystem::path& data_dir, std::string_view message) {
  return update::update_update_state(data_dir, [&](update::VornixUpdateState& s) {
    // The counter stops at its maximum; wrapping to 0 would drop it below the limit again.
    if (s.consecutive_download_failures < std::numeric_limits<std::uint32_t>::max()) ++s.consecutive_download_failures;
    if (s.consecutive_download_failures >= DOWNLOAD_FAILURE_LIMIT) {
      // The end time is counted from this failure, so a further failure at or above the limit
      // moves it later.
      s.update_paused_until = rfc3339(std::chrono::system_clock::now() + DOWNLOAD_PAUSE);
      s.phase = UpdatePhase::Paused;
      s.last_download_error = std::string(message);
    }
  });
}

Status update_check_gate(const std::filesystem::path& data_dir) {
  auto s = TRY(update::load_update_state(data_dir));
  if (s.phase == UpdatePhase::Paused || pause_running(s)) return fail(std::string(kCheckPaused));
  if (s.phase == UpdatePhase::Downloading) return fail("Comprobación no disponible en fase downloading");
  return {};
}

Status update_download_gate(const std::filesystem::path& data_dir, std::string_view version) {
  auto s = TRY(update::load_update_state(data_dir));
  if (s.phase == UpdatePhase::Paused || pause_running(s)) return fail(std::string(kDownloadPaused));
  if (s.phase == UpdatePhase::Downloading) return fail("Hay una operación de actualización en curso (downloading)");
  // The version must be strictly newer, so asking for the version already running is refused too.
  if (!update::is_newer_version(update::CURRENT_VERSION, version))
    return fail(fmt::format("La versión {} no es más nueva que {}", version, update::CURRENT_VERSION));
  return {};
}

Status set_restart_on_quit(const std::filesystem::path& data_dir, const std::optional<std::string>& version) {
  // Passing no version clears an earlier request.
  return update::update_update_state(data_dir, [&](update::VornixUpdateState& s) { s.restart_on_quit_version = version; });
}

} // namespace vornix::updates
