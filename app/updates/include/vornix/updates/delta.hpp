#pragma once

// Differential installs: which patches of a manifest apply to the running version and which
// installed file each rewrites, and the stage folder (bin + delta-install.json) built from the
// downloaded patches for vornix-updater. Every patch and every result is checked against its
// signed digest; a patch without both digests is never applied.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/update/manifest.hpp"

namespace vornix::updates {

// The running program's name in patch targets (also "vornix.exe", letter case aside).
inline constexpr std::string_view kMainProgramTarget = "vornix";

struct PlannedDeltaPatch {
  update::UpdatePatchArtifact artifact;
  std::string target;
  bool synthesised = false; // made from the unsigned differential fields: planned, never applied
};

struct DownloadedDeltaPatch {
  update::UpdatePatchArtifact artifact;
  std::string target;
  std::filesystem::path patch_file;
  bool synthesised = false;
};

[[nodiscard]] std::optional<PlannedDeltaPatch> first_delta_patch(const update::UpdateManifest& m, std::string_view current);
[[nodiscard]] std::vector<PlannedDeltaPatch> plan_delta_patches(const update::UpdateManifest& m, std::string_view current);

// The installed file a target names, beside the running program `program` (empty: /proc/self/exe).
// "archivo base para parche no encontrado: {}" for anything but a plain name of an existing file.
[[nodiscard]] Result<std::filesystem::path> resolve_patch_base_file(std::string_view target,
                                                                    const std::filesystem::path& program = {});
// "vornix-updates/stage/v<normalised version>"; the version must make a plain name.
[[nodiscard]] Result<std::filesystem::path> delta_stage_dir(const std::filesystem::path& data_dir, std::string_view version);

[[nodiscard]] Result<std::filesystem::path> apply_delta_patches(const std::filesystem::path& data_dir,
                                                                const update::UpdateManifest& m,
                                                                const std::vector<DownloadedDeltaPatch>& patches,
                                                                const std::filesystem::path& program = {});

// "parsear parche bsdiff" / "aplicar parche bsdiff", cause the applier's error.
[[nodiscard]] Result<std::vector<std::uint8_t>> apply_bsdiff_patch(std::span<const std::uint8_t> base,
                                                                   std::span<const std::uint8_t> patch);

} // namespace vornix::updates
