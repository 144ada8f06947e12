/*
 * Holds what the progress window shows and when it may close, apart from any drawing. The install
 * worker and the window share one UpdaterUiState behind a lock: the worker publishes its result
 * there, while the window's model refreshes the progress from a JSON file and copies out a
 * snapshot for each frame. layout_progress_panel turns such a snapshot into finished texts and a
 * bar fraction.
 */
#include "vornix/updater/updater_ui.hpp"

#include <array>
#include <utility>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"

namespace vornix::updater {
namespace fs = std::filesystem;

UpdaterUiState initial_ui_state() {
  return UpdaterUiState{.progress = {"starting", 0, "Preparando actualización…", rfc3339(std::chrono::system_clock::now())}};
}

std::string_view phase_label(std::string_view phase) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLabels{{
      {"started", "Inicio"},
      {"starting", "Inicio"},
      {"backup", "Respaldo"},
      {"backing_up", "Respaldo"},
      {"stopping_app", "Cierre"},
      {"installing", "Instalación"},
      {"verifying", "Verificación"},
      {"relaunching", "Relanzamiento"},
      {"completed", "Completado"},
      {"rolled_back", "Revertido"},
      {"failed", "Error"},
  }};
  for (const auto& [key, label] : kLabels)
    if (key == phase) return label;
  // A phase without an entry still gets a label, so an unfamiliar name in the progress file does
  // not leave the line blank.
  return "En curso";
}

std::optional<update::ExternalUpdateProgress> parse_progress_text(std::string_view text) {
  // The record reader also takes a record written as an array; the file is an object or nothing.
  const std::string_view body = trim_white_space(text);
  if (!body.starts_with('{')) return std::nullopt;
  auto p = json::from_text<update::ExternalUpdateProgress>(text);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::optional<update::ExternalUpdateProgress> read_progress_file(const fs::path& data_dir) {
  // One attempt is enough: the next frame reads the file again, and retries here would hold up the
  // drawing.
  auto text = read_to_string_with_retry(data_dir / "vornix-updates" / "external-update-progress.json", FileEnv{.attempts = 1});
  if (!text) return std::nullopt;
  return parse_progress_text(*text);
}

ProgressPanel layout_progress_panel(const UpdaterUiState& s) {
  const std::string label(phase_label(s.progress.phase));
  // Phase "backup" with message "x" gives "Respaldo — x"; a blank message leaves "Respaldo" alone.
  // A percent of 150 is cut to a full bar.
  ProgressPanel p{.heading = "Vornix Update",
                  .phase_line = trim_white_space(s.progress.message).empty() ? label : label + " — " + s.progress.message,
                  .fraction = std::min(1.0F, static_cast<float>(s.progress.percent) / 100.0F),
                  .phase_small = "Fase: " + label};
  // done is set after a failure too, so the error has to be tested first or the panel would
  // promise a restart.
  if (s.error) p.error = *s.error;
  else if (s.done) p.restart_notice = "Vornix se reiniciará en unos segundos…";
  return p;
}

// The install runs without the lock, so the window can keep reading the state. error and done are
// set under one lock, so no frame sees a finished install without its error.
void run_install_worker(const SharedUiState& state, const InstallRun& install) {
  const Status result = install();
  auto locked = state->lock();
  if (!locked) return; // an unusable lock leaves done false: the window keeps the last progress
  UpdaterUiState& s = **locked;
  if (!result) {
    s.error = result.error().message();
  } else {
    s.progress.percent = 100;
    s.progress.message = "Actualización completada";
  }
  s.done = true;
}

UpdaterWindowModel::UpdaterWindowModel(fs::path data_dir, SharedUiState state)
    : data_dir_(std::move(data_dir)), state_(std::move(state)) {}

Result<UpdaterWindowModel::Frame> UpdaterWindowModel::frame(std::chrono::steady_clock::time_point now) {
  // A missing or unreadable file is no error; the progress last read stays.
  if (auto file = read_progress_file(data_dir_)) {
    if (auto locked = state_->lock()) (*locked)->progress = std::move(*file);
  }
  Frame f;
  {
    auto locked = state_->lock();
    if (!locked) return fail("ui lock");
    f.snapshot = **locked;
  }
  // The two seconds count from the first frame that saw success: seen at 10.0 s, close becomes
  // true at the first frame from 12.0 s on. An error never starts this clock, so a failed install
  // stays on screen until the user closes the window.
  if (f.snapshot.done && !f.snapshot.error) {
    if (!finished_seen_at_) finished_seen_at_ = now;
    f.close = now - *finished_seen_at_ >= std::chrono::seconds(2);
  }
  return f;
}

} // namespace vornix::updater
