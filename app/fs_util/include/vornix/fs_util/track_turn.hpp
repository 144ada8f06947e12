#pragma once

// One file operation at a time on a track's audio file. Rewrites (tags, covers, ReplayGain) and
// moves (organiser, ingest placement, archive, deletion) take the track's turn and read where the
// file is inside it, so a rewrite never renames its copy over a place the file has left, and a move
// never takes a file away while it is being rewritten.
//
// Lock order: a track's turn, then the library database lock. Whoever holds the database lock never
// waits for a turn: it tries, and leaves a busy track for later. A thread holds at most one turn.
//
// A rewrite's copy goes beside the file it replaces (the link's target when the stored path is a
// link, so the link stays a link), takes that file's mode, and replaces it by one rename, and only
// while it is still the file that was read.
//
// What a rewrite works on beside the file is never music: the scan, the watcher and the repair pass
// leave it out, and the scan removes what a killed rewrite left. A rewrite holds the file turn
// (take_file_turn) of its work place while it works there, so nothing live is removed.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/base/error.hpp"

namespace vornix {

class TrackTurn {
public:
  TrackTurn(TrackTurn&& other) noexcept : id_(std::move(other.id_)), held_(std::exchange(other.held_, false)) {}
  TrackTurn& operator=(TrackTurn&&) = delete;
  TrackTurn(const TrackTurn&) = delete;
  TrackTurn& operator=(const TrackTurn&) = delete;
  ~TrackTurn();

  [[nodiscard]] const std::string& track_id() const { return id_; }

private:
  friend TrackTurn take_track_turn(std::string_view track_id);
  friend std::optional<TrackTurn> try_take_track_turn(std::string_view track_id);
  explicit TrackTurn(std::string id) : id_(std::move(id)) {}

  std::string id_;
  bool held_ = true;
};

// Any thread. Waits until no other holder has the track's turn. Never called with the library lock held.
[[nodiscard]] TrackTurn take_track_turn(std::string_view track_id);
// Any thread; never waits. Nothing while another holder (this thread included) has the turn.
[[nodiscard]] std::optional<TrackTurn> try_take_track_turn(std::string_view track_id);

// The file a rewrite replaces, as it was when the rewrite began.
struct RewriteTarget {
  std::filesystem::path file; // the regular file itself: the stored path with its links resolved
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0; // permission bits
};
// The regular file that `stored` names (links followed), or nothing when there is none.
[[nodiscard]] std::optional<RewriteTarget> rewrite_target(const std::filesystem::path& stored);

// Gives `copy` the target's mode and renames it over the target, when the target still is the file
// that was read (same device and inode); otherwise, or on any failure, removes the copy and leaves
// the target as it is. The copy must lie on the target's file system (beside it, or in a work folder
// beside it).
[[nodiscard]] Status replace_with_rewritten_copy(const std::filesystem::path& copy, const RewriteTarget& target);

// ---- work places of rewrites ------------------------------------------------------------------

// Tag edits work in "<folder>/.tag-work/<edit>/tagged.<ext>", cover embedding in
// "<folder>/.cover-work/tagged.<ext>"; each holds the work folder's turn.
inline constexpr std::string_view kTagWorkFolder = ".tag-work";
inline constexpr std::string_view kCoverWorkFolder = ".cover-work";
// The vault seals into "<file without extension>.vornix_enc_tmp" and opens into "….vornix_dec_tmp"
// (plain audio of a sealed file), each holding the temporary's turn.
inline constexpr std::string_view kSealTemporaryExtension = "vornix_enc_tmp";
inline constexpr std::string_view kOpenTemporaryExtension = "vornix_dec_tmp";
// ReplayGain writes ".<stem>.rg-<36-character id><ext>" beside "<stem><ext>", holding that file's turn:
// hidden, unique, and keeping the extension so that ffmpeg takes the same container.
[[nodiscard]] std::filesystem::path replaygain_temporary_path(const std::filesystem::path& audio, std::string_view unique);
// The file a ReplayGain temporary stands beside, when `path` names one.
[[nodiscard]] std::optional<std::filesystem::path> replaygain_temporary_owner(const std::filesystem::path& path);

// A move across file systems copies into ".<name>.<36-character id>.vornix-move" beside its destination
// and a cover copy into ".<image name>.<36-character id>.tmp" beside the cover it becomes, each holding
// its temporary's turn (take_work_place_turn), one turn per destination. An atomic write (a cover, a
// lyrics file) leaves "<stem>.json.tmp-<16 hex digits>" when killed; write_json_atomic holds the turn
// of that stem ("<stem>.json.tmp", atomic_temp_path) while it writes.
[[nodiscard]] std::filesystem::path move_temporary_path(const std::filesystem::path& destination, std::string_view unique);
[[nodiscard]] std::filesystem::path cover_copy_temporary_path(const std::filesystem::path& cover, std::string_view unique);
// The turn a live rewrite, move or copy holds on its work place `path` (the one the sweep tries): its
// folder resolved, so that a folder reached through a link is still the same place; a move's or cover
// copy's temporary by the name it stands beside.
[[nodiscard]] std::unique_lock<std::mutex> take_work_place_turn(const std::filesystem::path& path);

// "<stem>.json.tmp-<16 hex digits>": the temporary of an atomic write (write_json_atomic) by its name.
[[nodiscard]] bool is_atomic_write_temporary(const std::filesystem::path& path);

// A path that is, or lies inside, a rewrite's work place, or a file the ingest is about to put in
// place (".<stem>.vornix-new.<ext>"): never a track of its own.
[[nodiscard]] bool is_track_work_path(const std::filesystem::path& path);
// A work folder by its name (".tag-work", ".cover-work"): a walk does not go into it.
[[nodiscard]] bool is_track_work_folder(const std::filesystem::path& folder);
// Removes what a killed rewrite, move or copy left at `path` (a work folder, a ReplayGain, vault, move,
// cover or atomic-write temporary) when nothing of this process works there; true when something
// went. Links are removed, never followed.
// The ingest's pending files are left to the ingest's own recovery.
bool sweep_track_work_leftover(const std::filesystem::path& path);

} // namespace vornix
