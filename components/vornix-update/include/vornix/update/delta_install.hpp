#pragma once

// The differential installation of the updater: the stage folder that the application prepared
// (delta-install.json and the patched files under bin) is checked, swapped into the program's folder,
// verified, and either recorded as installed or rolled back whole.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix::update {

struct DeltaInstallFile {
  std::string name;
  std::string sha256;
};

struct DeltaInstallManifest {
  std::string version;
  std::string install_dir;
  std::vector<DeltaInstallFile> files;
  std::optional<std::string> swap_mode; // "bin_directory": the whole bin folder; otherwise the list
};

// "leer delta-install.json" / "parsear delta-install.json"; names must be single plain names.
[[nodiscard]] Result<DeltaInstallManifest> read_delta_install_manifest(const std::filesystem::path& installer_dir);

struct DeltaInstallOptions {
  std::optional<pid_t> wait_pid;
  std::chrono::milliseconds close_grace = std::chrono::seconds(10);
  std::chrono::milliseconds smoke_limit = std::chrono::seconds(30);
  // Starts the new version after a success; by default the program itself, detached.
  std::function<Status(const std::filesystem::path& exe)> relaunch;
  // Tells the user about a rollback; by default notify-send when it is installed.
  std::function<void()> rollback_notice;
  // Called after each step of the run ("installing", "recorded N", "swapped N", "verifying",
  // "relaunching", "installed", and "failed" once a failure is written down, before its rollback); the
  // tests of interrupted installs end the process there.
  std::function<void(std::string_view step)> after_step;
  // What the records name: the package flow runs this same swap over the files it unpacked.
  std::string installer_kind = "delta";
  std::string started_message = "Vornix Updater delta";
  std::string completed_message = "Delta aplicado";
};

[[nodiscard]] Status run_delta_install(const std::filesystem::path& data_dir, const std::filesystem::path& installer_dir,
                                       const std::filesystem::path& exe, const DeltaInstallOptions& options = {});

} // namespace vornix::update

template <>
struct vornix::json::Record<vornix::update::DeltaInstallFile> {
  using T = vornix::update::DeltaInstallFile;
  static constexpr std::string_view name = "DeltaInstallFile";
  static constexpr auto fields = std::tuple{json::required("name", &T::name), json::required("sha256", &T::sha256)};
};

template <>
struct vornix::json::Record<vornix::update::DeltaInstallManifest> {
  using T = vornix::update::DeltaInstallManifest;
  static constexpr std::string_view name = "DeltaInstallManifest";
  static constexpr auto fields = std::tuple{json::required("version", &T::version),
                                            json::required("install_dir", &T::install_dir), json::required("files", &T::files),
                                            json::member("swap_mode", &T::swap_mode)};
};
