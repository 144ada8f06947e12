#pragma once

// Work folders of long file operations (a restore's staged entries, an export's database snapshot, an archive
// being written beside its destination). Each is private (0700) and held under an exclusive lock for as long as
// its owner runs; a folder of that kind that no process holds was left by a run that died (kill -9, a power cut)
// and is swept: by the next run of the same operation in the same place, and at the next start.
//
// Any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"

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
  // Lets the folder go without removing it: what it holds is left for the next start's settling (a move's journal).
  void keep_in_place();

private:
  void drop();
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes every folder "{parent}/{prefix}…" that no live run holds; links and files of such a name are left
// alone. A folder that holds a move's journal (JournaledMove) is settled first, and stays when it cannot be: it may
// hold the files the move replaced. Never fails; answers how many it removed.
std::size_t sweep_stale_staging(const std::filesystem::path& parent, std::string_view prefix);

// One file of a move into place: `staged`, a file of the work folder, takes the place of `target`; with no `staged`,
// what stands at `target` only leaves. What stood there is kept (in the keeping folder, under its place relative to
// the move's root), or dropped when `discard` says so.
struct MoveStep {
  std::string staged;
  std::filesystem::path target;
  bool discard = false;
};

inline constexpr std::string_view kMoveJournalName = "moves.json";

// A move of staged files into place that a kill never leaves half done. The whole plan is written to the work
// folder (kMoveJournalName, flushed) before the first rename; each step sets aside what it replaces in the work
// folder and renames the staged file in. A failure puts back everything moved before it. Once every step is done
// the journal says so, and only then do the replaced files go to the keeping folder. A run killed on the way is
// settled by settle_journaled_move: put back before the journal said done, finished after. The work folder is the
// caller's; every path is absolute.
class JournaledMove {
public:
  [[nodiscard]] static Result<JournaledMove> begin(std::filesystem::path work, std::filesystem::path root,
                                                   std::filesystem::path keep, std::vector<MoveStep> steps, const FileOps& ops);
  // Every step in order. On failure, what was done is undone and the failure returned, with the places that could
  // not be put back named in it ("no se pudo devolver: …").
  [[nodiscard]] Status run();
  // After run(): the journal says done (when it cannot be written, everything is put back and that failure answered,
  // as run() answers its own), then each replaced file goes to the keeping folder. Answers whether they all went:
  // when not, the work folder must stay for settle_journaled_move to finish at the next start.
  [[nodiscard]] Result<bool> finish();

private:
  JournaledMove(std::filesystem::path work, const FileOps& ops) : work_(std::move(work)), ops_(&ops) {}
  std::filesystem::path work_;
  const FileOps* ops_;
};

// What settling found: no move, a move put back (its journal never said done), a finished move whose replaced files
// went to the keeping folder, or one that could not be settled (the folder must stay).
enum class MoveSettled : std::uint8_t { Nothing, PutBack, Finished, Stuck };
// Settles the move a killed run left in `work`.
MoveSettled settle_journaled_move(const std::filesystem::path& work);
struct SettledMoves {
  std::size_t put_back = 0;
  std::size_t finished = 0;
};
// Settles every folder right under `parent` that holds a move journal and that no live run holds, and removes it once
// settled. Never fails.
SettledMoves settle_interrupted_moves(const std::filesystem::path& parent);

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
