// vornix: the desktop application.
//
//   vornix                         the window (one primary per user; a later start focuses it)
//   vornix --vornix-smoke-check    prints the version line and ends, before anything else
//   vornix --already-running       the notice window of a second start
//   vornix --test-bridge           also serves the interface on 127.0.0.1 for a test browser
//   vornix --test-bridge --no-window   the bridge alone, without a display
//   vornix --automation            the window, driven by WebKit's WebDriver (WebKitWebDriver starts it)
//   vornix --help | --version      the usage or the version line, before anything else (after the smoke check)
//   vornix FILE...                 adds those audio files to the library (a file manager's "Open with")

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornix/bridge/test_bridge.hpp"
#include "vornix/command_server/command_server.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/commands/open_files.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/platform/instance_lock.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/update/version.hpp"
#include "vornix/window/desktop.hpp"
#include "vornix/window/instance.hpp"
#include "vornix/window/launch.hpp"

namespace {

constexpr int kBuildFailed = 101;
constexpr int kNoDisplay = 2;

// End-to-end runs start the server only for the tests that ask for it: the others leave the fixed port to
// the user's own program.
bool command_server_wanted() {
  if (!vornix::read_e2e_settings().enabled) return true;
  const auto asked = vornix::process_env("VORNIX_CLI_SERVER");
  return asked && *asked == "1";
}
constexpr std::chrono::seconds kExitWait{5};

// Every thread the program started ends before main returns: a worker still running while the exit handlers
// destroy the process's statics would read freed memory. One that outlives the wait (a lyrics fetch from a slow
// host, a sound device stuck in its library) ends with the process here, which then destroys nothing.
int finish(vornix::Application& app, int code) {
  const auto late = vornix::stop_program_workers(app, kExitWait);
  if (late.empty()) return code;
  std::string names;
  for (const auto name : late) names.append(names.empty() ? "" : ", ").append(name);
  std::fprintf(stderr, "vornix: al salir siguen en marcha: %s; fin sin esperarlos\n", names.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void print_version_and_exit() {
  const auto& version = vornix::update::CURRENT_VERSION;
  std::printf("%.*s\n", static_cast<int>(version.size()), version.data());
  std::fflush(stdout);
  std::exit(0);
}

std::unique_ptr<vornix::TestBridge> start_bridge(const std::shared_ptr<vornix::Application>& app) {
  auto bridge = vornix::TestBridge::start(vornix::TestBridgeOptions{.state = app->try_state(), .events = app->shared_events()});
  if (!bridge) {
    std::fprintf(stderr, "vornix: puente de pruebas: %s\n", bridge.error().to_string().c_str());
    return nullptr;
  }
  std::printf("%s\n", (*bridge)->banner().c_str());
  std::fflush(stdout);
  return std::move(*bridge);
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto flags = vornix::parse_launch_flags(args);
  if (flags.smoke_check) print_version_and_exit();
  if (auto answer = vornix::launch_command_line_answer(flags, vornix::update::CURRENT_VERSION))
    return vornix::print_program_answer(*answer);
  // The log's lines on standard error too, by level (VORNIX_LOG): the journal keeps them for a desktop start.
  vornix::set_log_echo(vornix::LogEcho::from_environment());

  if (!flags.no_window && !vornix::init_display(argc, argv)) {
    std::fprintf(stderr, "vornix: %s\n", vornix::kNoDisplayMessage.data());
    return kNoDisplay;
  }
  const bool notice = flags.already_running;
  if (notice && flags.no_window) return 0; // a notice is a window or nothing
  // Without a window the stop signals are caught before anything is set up, as the window's loop catches them.
  std::optional<vornix::NoWindowRun> no_window_run;
  if (flags.no_window) no_window_run.emplace();

  // The primary keeps the lock (and its flock) until the process ends.
  std::optional<vornix::InstanceLock> lock;
  std::filesystem::path lock_path;
  if (!notice) {
    lock_path = vornix::instance_lock_path();
    auto claim = vornix::claim_single_instance(
        vornix::InstanceClaimOptions{.lock_path = lock_path, .link = vornix::startup_link(args), .files = flags.files});
    if (!claim.lock) return 0;
    lock = std::move(claim.lock);
    vornix::set_process_instance_lock_check([lock_path] { (void)vornix::clear_stale_instance_lock(lock_path); });
  }
  // The library and settings belong to the data folder: a copy started through another state folder
  // finds that folder's lock held, shows the holder's window and gives way instead of writing over its saves.
  std::optional<vornix::InstanceLock> data_lock;
  if (!notice) {
    if (auto data_dir = vornix::platform::data_dir()) {
      (void)vornix::platform::ensure_private_folder(*data_dir);
      data_lock = vornix::acquire_data_folder_lock(*data_dir, vornix::instance_socket_path(lock_path));
      if (!data_lock && vornix::data_folder_lock_held(*data_dir)) {
        const auto owner = vornix::read_data_folder_owner(*data_dir);
        std::fprintf(stderr, "vornix: la carpeta de datos %s ya la usa otra instancia de Vornix (proceso %u)\n",
                     data_dir->c_str(), owner.pid.value_or(0));
        if (!owner.socket.empty() && vornix::focus_running_window(owner.socket)) {
          if (auto link = vornix::startup_link(args)) (void)vornix::hand_link_to_running(owner.socket, *link);
          for (const auto& file : flags.files) (void)vornix::hand_file_to_running(owner.socket, file);
        }
        return 0;
      }
    }
  }

  auto app = std::make_shared<vornix::Application>();
  vornix::set_command_application(app);
  vornix::install_command_workers();
  // The local command server lives from its set-up step until the shutdown has run.
  std::unique_ptr<vornix::CommandServer> command_server;
  vornix::set_setup_worker("command_server", [&command_server,
                                              window = !flags.no_window](const std::shared_ptr<vornix::Application>& started) {
    if (!command_server_wanted()) return;
    auto server = vornix::start_command_server(started, {.has_main_window = [window] { return window; }});
    if (!server) return vornix::tell_command_server_unavailable(server.error());
    command_server = std::move(*server);
  });
  vornix::SetupOptions setup{.app = app, .args = args};

  if (flags.no_window) {
    vornix::window_focus_changed(false, false); // no window of ours is ever in front
    if (auto done = vornix::run_outer_setup(false, setup, {}); !done) {
      std::fprintf(stderr, "error al construir Vornix: %s\n", done.error().to_string().c_str());
      return finish(*app, kBuildFailed);
    }
    vornix::open_audio_files(*app, flags.files);
    std::unique_ptr<vornix::TestBridge> bridge;
    if (flags.test_bridge && !(bridge = start_bridge(app))) {
      vornix::run_shutdown(*app);
      command_server.reset();
      return finish(*app, 1);
    }
    const int code = no_window_run->wait();
    vornix::run_shutdown(*app);
    command_server.reset();
    if (bridge) bridge->stop();
    return finish(*app, code);
  }

  std::unique_ptr<vornix::TestBridge> bridge;
  vornix::DesktopOptions desktop{.app = app,
                                 .notice = notice,
                                 .setup = setup,
                                 .instance_socket = notice ? std::filesystem::path{} : vornix::instance_socket_path(lock_path),
                                 .on_ready = {},
                                 .on_focus_change = vornix::window_focus_changed,
                                 .on_close = vornix::window_closing,
                                 .automation = flags.automation && !notice};
  // The files the start was handed join the library once the window is up (a notice instance opens nothing).
  desktop.on_ready = [&bridge, app, files = notice ? std::vector<std::filesystem::path>{} : flags.files,
                      test_bridge = flags.test_bridge] {
    vornix::open_audio_files(*app, files);
    if (test_bridge) bridge = start_bridge(app);
  };
  const int code = vornix::run_desktop(std::move(desktop));
  command_server.reset();
  if (bridge) bridge->stop();
  return finish(*app, code);
}
