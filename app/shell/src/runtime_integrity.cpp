/*
 * Looks for the helper programs and runs the quick check on the library database, adding one
 * message for each problem, and keeps the result of the start for later readers. The check stores
 * nothing itself: its report has to be passed to record_startup_integrity before startup_integrity
 * can hand out a copy.
 */
#include "vornix/shell/runtime_integrity.hpp"

#include <mutex>

#include "vornix/db/health.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

RuntimeIntegrityReport check_runtime_integrity(const std::filesystem::path& data_dir, const std::filesystem::path& library_file) {
  RuntimeIntegrityReport report;
  // Looking programs up starts none of them.
  const auto lookup = SidecarLookup::for_data_dir(data_dir);
  for (std::string_view program : {"yt-dlp", "ffmpeg"}) {
    if (!find_sidecar_program(lookup, program)) report.problems.push_back(std::string(program) + " no encontrado");
  }
  // An empty path is turned into an error, so it is reported like a check that could not run,
  // apart from one that ran and failed.
  auto checked = library_file.empty() ? CheckOutcome(std::unexpected(std::string("base de datos no disponible")))
                                      : quick_check_db(library_file);
  if (!checked) {
    report.problems.push_back("base de datos: " + checked.error());
  } else if (!*checked) {
    report.problems.emplace_back("base de datos: la verificación de integridad falló");
  }
  report.healthy = report.problems.empty();
  return report;
}

namespace {
struct Found {
  std::mutex mutex;
  StartupIntegrity value;
};
Found& found() {
  static Found f;
  return f;
}
} // namespace

void record_startup_integrity(const RuntimeIntegrityReport& report) {
  std::lock_guard lock(found().mutex);
  // The checked flag tells a healthy report from the default value that stands before a check or
  // after clearing.
  found().value = {.checked = true, .healthy = report.healthy, .problems = report.problems};
}

StartupIntegrity startup_integrity() {
  std::lock_guard lock(found().mutex);
  return found().value;
}

void clear_startup_integrity() {
  std::lock_guard lock(found().mutex);
  found().value = {};
}

} // namespace vornix
