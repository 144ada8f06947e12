#pragma once

// The progress window of vornix-updater: the state it shares with the install worker, what one frame
// decides and what the panel shows. The toolkit (Dear ImGui over GLFW) stays in the source; everything
// here runs without a display.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/update/journal.hpp"

namespace vornix::updater {

struct UpdaterUiState {
  update::ExternalUpdateProgress progress;
  std::optional<std::string> error;
  bool done = false;
};
// "starting", 0, "Preparando actualización…", now.
[[nodiscard]] UpdaterUiState initial_ui_state();

using SharedUiState = std::shared_ptr<Guarded<UpdaterUiState>>;

// The label of a phase key (exact match), "En curso" for any other.
[[nodiscard]] std::string_view phase_label(std::string_view phase);

// The progress file's text when it is one JSON object with the four keys, each once and of its type
// (percent a whole number 0–255), and nothing after it but white space.
[[nodiscard]] std::optional<update::ExternalUpdateProgress> parse_progress_text(std::string_view text);
// vornix-updates/external-update-progress.json of the data folder; nothing when missing or not accepted.
[[nodiscard]] std::optional<update::ExternalUpdateProgress> read_progress_file(const std::filesystem::path& data_dir);

// What the panel draws, top to bottom.
struct ProgressPanel {
  std::string heading;                       // "Vornix Update"
  std::string phase_line;                    // the label, or "{label} — {message}"
  float fraction = 0;                        // percent / 100, at most 1
  std::string phase_small;                   // "Fase: {label}", small and dimmed
  std::optional<std::string> error;          // red
  std::optional<std::string> restart_notice; // after a successful end
};
[[nodiscard]] ProgressPanel layout_progress_panel(const UpdaterUiState& snapshot);

// The install the worker runs; the driver without a process to wait for.
using InstallRun = std::function<Status()>;
// Runs the install, then stores its outcome: the failure's outermost message, or 100 and
// "Actualización completada"; `done` in both cases.
void run_install_worker(const SharedUiState& state, const InstallRun& install);

// One frame without the toolkit: the progress file merged in, the snapshot to draw, and whether the
// window closes now (2 whole seconds after a successful end was first seen).
class UpdaterWindowModel {
public:
  UpdaterWindowModel(std::filesystem::path data_dir, SharedUiState state);
  struct Frame {
    UpdaterUiState snapshot;
    bool close = false;
  };
  [[nodiscard]] Result<Frame> frame(std::chrono::steady_clock::time_point now);

private:
  std::filesystem::path data_dir_;
  SharedUiState state_;
  std::optional<std::chrono::steady_clock::time_point> finished_seen_at_;
};

// A drawn frame read back from the window, top row first, 3 bytes a pixel.
struct FramePixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};
struct UpdateWindowOptions {
  // Called after each frame is drawn with what it showed and its pixels; true asks the window to close
  // as its close button does. For tests on a virtual display.
  std::function<bool(const UpdaterUiState&, const FramePixels&)> after_frame;
};

// Opens the "Vornix Update" window (460 × 180), runs `install` on a detached worker and follows it.
// Returns once the window is closed: the install's own failure when it failed (so that the program
// exits 1), "ventana updater: {cause}" when the window could not be opened (then nothing was installed).
// A close request while the install runs is held back until it has ended.
[[nodiscard]] Status run_update_window(const std::filesystem::path& data_dir, const InstallRun& install,
                                       const UpdateWindowOptions& options = {});

} // namespace vornix::updater
