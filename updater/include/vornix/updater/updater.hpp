#pragma once

// vornix-updater: installs an update while the application is closed, checks that the installed
// program still starts, and puts the previous program back when it does not.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/update/delta_install.hpp"

namespace vornix::updater {

struct UpdaterOptions {
  bool install = false;
  bool watch = false;
  bool verify = false;
  bool no_ui = false;
  bool help = false;
  bool version = false;                      // "--version": the version line, like --help before any work
  std::optional<std::string> unknown_option; // an option this program does not know: refused with the usage
  std::optional<std::filesystem::path> installer;
  std::optional<std::filesystem::path> vornix_exe;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::uint32_t> wait_pid;
  std::uint64_t timeout_secs = 45;
};

inline constexpr std::string_view kUsage =
    "vornix-updater — instalador y watchdog de integridad\n"
    "--install --installer PATH --vornix-exe PATH --data-dir PATH [--no-ui] [--wait-pid PID]\n"
    "--watch --vornix-exe PATH --data-dir PATH [--timeout SECS]\n"
    "--verify --vornix-exe PATH [--data-dir PATH]\n";

// Reads the arguments after the program name, left to right; stops at --help/-h, --version and at an
// option it does not know (a bare word it does not know is an error).
[[nodiscard]] Result<UpdaterOptions> parse_updater_options(const std::vector<std::string>& args);

// How long the driver waits for the application, and how the flows close, check and relaunch it.
struct InstallTiming {
  std::chrono::milliseconds wait_limit = std::chrono::seconds(90);
  std::chrono::milliseconds probe_every = std::chrono::milliseconds(400);
  std::chrono::milliseconds after_exit = std::chrono::seconds(1);
};

enum class WatchOutcome : std::uint8_t { Healthy, RolledBack, NoBackup };

// Starts the application and checks its start every `check_every` until `seconds` have passed; a
// failed start (or the time running out) puts the backup back and starts that.
[[nodiscard]] Result<WatchOutcome> run_watch(const std::filesystem::path& exe, const std::filesystem::path& data_dir,
                                             std::uint64_t seconds,
                                             std::chrono::milliseconds check_every = std::chrono::seconds(2));

// The relaunch after an install: "vornix-updater --watch" beside the application (30 seconds), or the
// application itself when there is no updater beside it. Detached: own session, streams on /dev/null.
[[nodiscard]] Status spawn_watchdog(const std::filesystem::path& exe, const std::filesystem::path& data_dir);

// Waits for the process (when given), then runs the differential flow when the installer folder holds
// delta-install.json, else the package flow.
[[nodiscard]] Status run_install(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                                 const std::filesystem::path& installer, std::optional<std::uint32_t> wait_pid,
                                 const update::DeltaInstallOptions& flow_options = {}, const InstallTiming& timing = {});

// The package flow: a ZIP of the program folder's files, checked against the pending digest of the
// update state, unpacked into the stage's bin and swapped in as the folder mode of the differential flow.
[[nodiscard]] Status install_package_update(const std::filesystem::path& data_dir, const std::filesystem::path& package,
                                            const std::filesystem::path& exe, const update::DeltaInstallOptions& options = {});

// Parses, resolves the data folder and runs one mode. `out`/`err` take what the modes print.
[[nodiscard]] Status run_updater(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The program's entry: exit code 0 or 1 ("vornix-updater: " and the error on `err`).
int updater_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace vornix::updater
