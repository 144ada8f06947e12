#pragma once

// Stage folders and the file swap of an installation: one folder per version below
// "vornix-updates/stage" in the data directory, and swaps that keep the replaced file beside it as
// "<full name>.prev" so that a failed installation can be undone whole.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::update {

// A file a swap placed, and whether it replaced one (kept in prev_path).
struct SwappedFile {
  std::filesystem::path target;
  std::filesystem::path prev_path;
  bool had_previous = false;
};

// "v" and the version without its leading lower-case v's: 0.1.87, v0.1.87 and vv0.1.87 give v0.1.87.
// A version that is not a plain file name (a slash, a NUL) is refused: it would leave the stage.
[[nodiscard]] Result<std::filesystem::path> stage_dir_path(const std::filesystem::path& data_dir, std::string_view version);
[[nodiscard]] Result<std::filesystem::path> ensure_stage_dir(const std::filesystem::path& data_dir, std::string_view version);
// Copies the source in as "<name>.tmp" and commits it by a rename; `name` must be a plain name.
[[nodiscard]] Result<std::filesystem::path> stage_file(const std::filesystem::path& data_dir, std::string_view version,
                                                       const std::filesystem::path& source, std::string_view name);
// Removes the version's stage folder, only when it lies below real (not linked) "vornix-updates/stage"
// folders; every error is ignored.
void discard_stage_dir(const std::filesystem::path& data_dir, std::string_view version);

// The previous copy of a target: its full name with ".prev" appended (libx.so.1 → libx.so.1.prev).
[[nodiscard]] std::filesystem::path prev_path(const std::filesystem::path& target);
// Moves the staged file over the target, keeping the target's old content at prev_path; never
// through a symbolic link (neither the staged file nor the target may be one).
[[nodiscard]] Result<SwappedFile> swap_file_with_prev(const std::filesystem::path& staged, const std::filesystem::path& target);
// Swaps every regular file of the source folder (one level; folders and links skipped) into the
// target folder. On a failure every file it swapped is put back before the error returns.
[[nodiscard]] Result<std::vector<SwappedFile>> swap_dir_files(const std::filesystem::path& source,
                                                              const std::filesystem::path& target);
// Undoes swaps, last first: each target gets its previous copy back, or is removed when it had none.
// Returns the first failure after trying them all.
[[nodiscard]] Status restore_swapped(const std::vector<SwappedFile>& swapped);

} // namespace vornix::update
