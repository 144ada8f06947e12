#include "vornix/library_intel/library_intel.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/file_moves.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/organize.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kColdLayout = "{artist}/{album}/{track}.{ext}";
constexpr std::string_view kColdCoverName = "cover.jpg";

bool can_stat(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool something_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec_a, ec_b;
  const auto a = fs::weakly_canonical(inner, ec_a);
  const auto b = fs::weakly_canonical(outer, ec_b);
  if (ec_a || ec_b) return true; // unknown counts as inside: refuse
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue; // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

Status refuse_cold_path(const fs::path& cold, const fs::path& data_dir) {
  const bool acceptable = cold.is_absolute() && !is_forbidden_music_root(cold, data_dir) && !lies_within(cold, data_dir);
  if (!acceptable) return fail(std::string(kColdPathRefused) + cold.string());
  return {};
}

Status make_folder(const fs::path& folder) {
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(system_error_text(ec));
  return {};
}

// The cover beside the archived file; the old cover stays where it was. One already there (another
// track of the album) is used, never replaced. Nothing when the track keeps its stored cover.
std::optional<std::string> carry_cover(const Track& track, const fs::path& music_root, const fs::path& destination) {
  if (!track.cover_path) return std::nullopt;
  const fs::path old_cover = resolve_track_file(music_root, *track.cover_path);
  if (!can_stat(old_cover)) return std::nullopt;
  const fs::path new_cover = destination.parent_path() / kColdCoverName;
  if (new_cover == old_cover) return new_cover.native();
  if (!something_at(new_cover) && !copy_cover_into_place(old_cover, new_cover, CoverPlacement::KeepExisting)) return std::nullopt;
  return new_cover.native();
}

// One track: moved and its row updated, or the failure's text with the file where it was.
Result<void> archive_one(Guarded<Database>& shared, const Track& track, const ArchiveRequest& request, const fs::path& cold) {
  const fs::path source = resolve_track_file(request.music_root, track.file_path);
  if (!can_stat(source)) return fail(std::string(kArchiveFileMissing) + source.string());
  const std::string ext = track.format ? *track.format : extension_or_opus(source);
  const fs::path destination = organize_destination(cold, render_organize_template(kColdLayout, track, ext));
  if (destination == source) return fail(std::string(kArchiveSamePath));
  TRY(make_folder(destination.parent_path()));
  if (something_at(destination)) return fail(std::string(kArchiveTargetTaken) + destination.string());
  // Written down before the file moves, so that a kill at any point is settled at the next start; whole
  // at the new place before the row names it there; a copy's source goes only after that.
  FileMoveNote note{.track_id = track.id,
                    .from_path = track.file_path,
                    .to_path = destination.native(),
                    .from_cover = track.cover_path,
                    .to_cover = std::nullopt};
  {
    auto db = TRY(shared.lock());
    TRY(note_file_move(*db, note));
  }
  const auto forget = [&] {
    if (auto db = shared.lock()) (void)drop_file_move(**db, track.id);
  };
  auto placed = place_file_no_replace(source, destination);
  if (!placed) {
    forget();
    return std::unexpected(std::move(placed.error()));
  }
  const FilePlacement how = *placed;
  note.to_cover = carry_cover(track, request.music_root, destination);
  Status updated = [&]() -> Status {
    auto db = TRY(shared.lock());
    // A rename is whole: the row and the note change together. A copy keeps its note until the source went.
    if (how == FilePlacement::Renamed) return record_file_move(*db, note);
    return update_track_file_path(*db, track.id, destination.native(), note.to_cover);
  }();
  if (!updated) {
    // The row still names the old place: the file goes back there (the note stays when it cannot).
    if (auto back = undo_placement(source, destination, how); !back)
      return fail(updated.error().to_string() + "; " + back.error().to_string());
    forget();
    return updated;
  }
  if (how == FilePlacement::Copied) {
    std::error_code ec;
    fs::remove(source, ec); // a source that stays is a second copy; the row names the archived one
    forget();
  }
  return {};
}

} // namespace

IntelBounds intel_bounds(std::optional<std::uint32_t> stale_days, std::optional<std::uint32_t> limit) {
  const std::int64_t days = stale_days.value_or(365);
  const std::int64_t n = limit.value_or(50);
  return IntelBounds{.stale_days = std::max<std::int64_t>(days, 30), .limit = n == 0 ? 1 : std::min(n, kMaxStaleTracks)};
}

Result<LibraryIntelReport> analyze_library_intel(Database& db, const IntelBounds& bounds, const TrackFilter* hidden) {
  LibraryIntelReport report;
  report.stale_tracks = TRY(list_tracks_last_played(db, bounds.stale_days, bounds.limit, hidden));
  report.low_quality_tracks = TRY(list_low_quality_tracks(db, bounds.limit, hidden));
  report.stale_total = TRY(count_tracks_unplayed_for_days(db, bounds.stale_days, hidden));
  report.low_quality_total = TRY(count_low_quality_tracks(db, hidden));
  report.suspicious_tracks = TRY(list_suspicious_tracks(db, bounds.limit, hidden));
  report.suspicious_total = static_cast<std::int64_t>(TRY(count_suspicious_tracks(db, hidden)));
  return report;
}

Result<ArchiveResult> archive_stale_tracks(Guarded<Database>& shared, const ArchiveRequest& request) {
  const std::string_view trimmed = trim_white_space(request.cold_path);
  if (trimmed.empty()) return fail(std::string(kColdPathMissing));
  const fs::path cold(trimmed);
  TRY(refuse_cold_path(cold, request.data_dir));
  TRY(make_folder(cold));

  std::vector<std::string> ids;
  std::unordered_set<std::string> hidden;
  if (request.track_ids) {
    ids = *request.track_ids;
    if (request.hidden) {
      auto db = TRY(shared.lock());
      hidden = TRY(list_hidden_among(*db, *request.hidden, ids));
    }
  } else {
    auto db = TRY(shared.lock());
    for (auto& stale : TRY(list_tracks_last_played(*db, request.bounds.stale_days, request.bounds.limit, request.hidden)))
      ids.push_back(std::move(stale.id));
  }

  ArchiveResult result;
  for (const auto& id : ids) {
    // A track the locked vault hides is as one the library does not hold.
    if (hidden.contains(id)) {
      ++result.skipped;
      continue;
    }
    // The track's turn first, then its row: no rewrite runs on the file while it moves.
    const TrackTurn turn = take_track_turn(id);
    std::optional<Track> track;
    {
      auto db = TRY(shared.lock());
      track = TRY(get_track_by_id(*db, id));
    }
    if (!track) {
      ++result.skipped;
      continue;
    }
    if (auto done = archive_one(shared, *track, request, cold); !done) {
      result.errors.push_back(track->artist.str() + " — " + track->title + ": " + done.error().to_string());
      ++result.skipped;
      continue;
    }
    ++result.archived;
  }
  return result;
}

} // namespace vornix
