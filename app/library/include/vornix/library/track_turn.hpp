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

#include <sys/types.h>

#include <filesystem>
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

} // namespace vornix
