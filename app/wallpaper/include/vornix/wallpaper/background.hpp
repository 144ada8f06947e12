#pragma once

// Background removal for wallpapers: the picture goes to an external remover through two files in the
// data directory's wallpaper folder ("<uuid>_in.png", "<uuid>_out.png"). The remover is the program
// "rembg" (its own copy or PATH), else the script rembg_sidecar.py from the installation's "scripts"
// folder under "python" or "python3". Every run has a limit that ends its whole process group, and both
// files go whatever the outcome. Blocks its thread; concurrent calls use their own files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

inline constexpr std::string_view kRembgUnavailable = "rembg no disponible. Ejecuta: pnpm setup:sidecars";
inline constexpr std::string_view kRembgPythonFailed = "rembg python falló: ";
inline constexpr std::string_view kRembgReadFailed = "leer salida rembg";
inline constexpr std::string_view kRembgScriptName = "rembg_sidecar.py";
inline constexpr std::chrono::milliseconds kRembgLimit{120'000};

struct BackgroundRemoval {
  SidecarLookup lookup;                             // where "rembg" and the interpreters are found
  std::optional<std::filesystem::path> scripts_dir; // the installation's scripts folder; none: no script
  std::chrono::milliseconds limit = kRembgLimit;

  // The process's own: its lookup, the "scripts" folder beside the executable's folder (or the build
  // tree's source scripts), the limit from VORNIX_REMBG_LIMIT_SECS.
  [[nodiscard]] static BackgroundRemoval for_data_dir(const std::filesystem::path& data_dir);
};

[[nodiscard]] Result<std::vector<std::uint8_t>> remove_background(const std::filesystem::path& data_dir,
                                                                  std::span<const std::uint8_t> png,
                                                                  const BackgroundRemoval& setup);

} // namespace vornix
