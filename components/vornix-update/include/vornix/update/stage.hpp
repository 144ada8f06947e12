#pragma once

// Stage folders and the file swap of an installation: one folder per version below
// "vornix-updates/stage" in the data directory, and swaps that keep the replaced file beside it as
// "<full name>.prev" so that a failed installation can be undone whole.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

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
// Puts the staged file in the target's place, keeping the target's old content at prev_path; never
// through a symbolic link (neither the staged file nor the target may be one). The target has a whole
// file under its name at every instant: the previous copy is made beside it (a second link, or a
// copy), and one rename puts the new file over it (a copy beside it first, from another file system).
[[nodiscard]] Result<SwappedFile> swap_file_with_prev(const std::filesystem::path& staged, const std::filesystem::path& target);

// What an install writes down before each swap, so that a run cut off midway can be undone later:
// the target, its previous copy, whether it had one, and the digest of the content swapped in.
struct SwapRecord {
  std::string target;
  std::string prev;
  bool had_previous = false;
  std::string sha256;
  std::string staged; // where the new content came from; an undo puts it back there
  friend bool operator==(const SwapRecord&, const SwapRecord&) = default;
};
struct PlannedSwap {
  std::filesystem::path staged;
  std::filesystem::path target;
};
// Called with every record so far, the newest last, before that swap is made; its failure stops the
// swaps (and undoes the ones made).
using SwapRecorder = std::function<Status(const std::vector<SwapRecord>&)>;

// The regular files of a stage folder (one level; folders and links skipped), sorted by name.
[[nodiscard]] Result<std::vector<std::string>> staged_file_names(const std::filesystem::path& source);
// Swaps the planned files in order, recording each first. On a failure every file it swapped is put
// back before the error returns.
[[nodiscard]] Result<std::vector<SwappedFile>> swap_files_recorded(const std::vector<PlannedSwap>& plan,
                                                                   const SwapRecorder& record = {});
// Every staged file of the source folder into the target folder, as swap_files_recorded.
[[nodiscard]] Result<std::vector<SwappedFile>> swap_dir_files(const std::filesystem::path& source,
                                                              const std::filesystem::path& target,
                                                              const SwapRecorder& record = {});
// Undoes swaps, last first: each target gets its previous copy back, or is removed when it had none.
// Returns the first failure after trying them all.
[[nodiscard]] Status restore_swapped(const std::vector<SwappedFile>& swapped);
// Undoes recorded swaps as far as they happened, last first: a target that holds the recorded content
// gets its previous copy back (or is removed when it had none), its new content going back to the
// stage when that is free; a missing target gets its previous copy back; a target holding the recorded
// content whose previous copy is gone already holds it (the file did not change); any other target was
// never swapped and stays. Running it again changes nothing. Returns the first failure after trying them all.
[[nodiscard]] Status revert_recorded_swaps(const std::vector<SwapRecord>& records);
// Flushes a folder's entries to the device; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

} // namespace vornix::update

template <>
struct vornix::json::Record<vornix::update::SwapRecord> {
  using T = vornix::update::SwapRecord;
  static constexpr std::string_view name = "SwapRecord";
  static constexpr auto fields = std::tuple{json::required("target", &T::target), json::required("prev", &T::prev),
                                            json::required("had_previous", &T::had_previous),
                                            json::required("sha256", &T::sha256),
                                            json::member("staged", &T::staged, json::kOmitEmpty)};
};
