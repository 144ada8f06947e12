#pragma once

// The desktop shell: one GTK window holding the web view that shows the stored front-end through the
// "vornix-app" scheme, local files through the "vornix-asset" scheme, commands from the page on one
// FIFO command thread, events to the page on the GTK main loop, and the tray.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vornix/shell/setup.hpp"

namespace vornix {

class Application;

// Opens the display for GTK. False when there is none (then print kNoDisplayMessage). A session without a
// bus is told so first (settle_session_bus_address): call it before any thread starts.
[[nodiscard]] bool init_display(int& argc, char**& argv);

struct DesktopOptions {
  std::shared_ptr<Application> app;
  bool notice = false;
  // Handed to run_outer_setup (its app, shell hooks and the instance-lock check are filled in here).
  SetupOptions setup;
  // Answers a later start over the instance socket (primary only).
  std::filesystem::path instance_socket;
  // Runs on the main loop once the outer set-up has succeeded (the test bridge starts here).
  std::function<void()> on_ready;
  // The main window gained or lost the focus, or was minimised or restored (on the main loop).
  std::function<void(bool foreground, bool minimized)> on_focus_change;
  // The main window is closing, after the shutdown sequence (the process priority goes back to normal).
  std::function<void()> on_close;
  // WebKit's WebDriver may drive the window's own view (kAutomationFlag); off in every normal start.
  bool automation = false;
};

// Builds the application context, runs the outer set-up when the loop is ready, the GTK main loop,
// and the shutdown sequence when it ends (not in notice mode). Returns the exit code: 0, or 101 when
// the application could not be built. Call from the main thread after init_display.
[[nodiscard]] int run_desktop(DesktopOptions options);

} // namespace vornix
