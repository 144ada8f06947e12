#pragma once

// Work folders of long file operations (a restore's staged entries, an export's database snapshot, an archive
// being written beside its destination). Each is private (0700) and held under an exclusive lock for as long as
// its owner runs; a folder of that kind that no process holds was left by a run that died (kill -9, a power cut)
// and is swept: by the next run of the same operation in the same place, and at the next start.
//
// Any thread.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

class StagingFolder {
public:
  // Makes "{parent}/{prefix}XXXXXX" and takes its lock. The parent must exist. When a start-up record is set
  // (set_staging_record), the place is noted in it first, so that a run killed before it ends is swept there.
  [[nodiscard]] static Result<StagingFolder> create(const std::filesystem::path& parent, std::string_view prefix);

  StagingFolder() = default;
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // Removes the folder with everything in it, then lets the lock go.
  ~StagingFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  void drop();
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes every folder "{parent}/{prefix}…" that no live run holds; links and files of such a name are left
// alone. Never fails; answers how many it removed.
std::size_t sweep_stale_staging(const std::filesystem::path& parent, std::string_view prefix);

// Removes what atomic writes killed midway left ("<stem>.json.tmp-<16 hex digits>") in `folder` and in its
// sub-folders down to `depth` levels below it; links are removed, never followed, and the temporary of a write this
// process runs is left alone. Never fails; answers how many went.
std::size_t sweep_atomic_write_leftovers(const std::filesystem::path& folder, int depth);

// The start-up record of the places where work folders were made ({"folder", "prefix"} pairs, the newest 64).
// Set once at start; an empty path stops the noting.
void set_staging_record(const std::filesystem::path& record);
// Sweeps every place the record names, then empties it. Never fails; answers how many folders it removed.
std::size_t sweep_recorded_staging(const std::filesystem::path& record);

} // namespace vornix
