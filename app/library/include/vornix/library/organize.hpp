#pragma once

// The organiser: a text template places the library's audio files under the music root, for
// example one folder per artist with one per album inside. The preview plans every track without
// touching anything; the real run and the placement of an ingested track move files. An audio file
// is never replaced: a destination that holds something is reported and left alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

class TrackFilter;

struct Database;

inline constexpr std::string_view kUnknownPathPart = "Desconocido";
inline constexpr std::string_view kInSubfolders = "Ya está en subcarpetas";
inline constexpr std::string_view kSameFileAtTarget = "Ya existe un archivo igual en destino";
inline constexpr std::string_view kTargetTaken = "Destino ocupado por otro archivo";
inline constexpr std::size_t kMaxPathPartBytes = 180;

// A title, artist or album made safe as one file or folder name: without < > : " / \ | ? * and
// control characters, trimmed, without trailing dots and blanks, at most 180 bytes (never cut inside
// a character); "Desconocido" when nothing is left.
[[nodiscard]] std::string sanitize_path_component(std::string_view text);

// The template (trimmed; the default when blank) with {artist}, {album}, {track}, {title}, {ext},
// {year} and {genre} replaced in that order, each everywhere. A missing year or genre is "Unknown";
// the extension goes in unchanged. Never fails.
[[nodiscard]] std::string render_organize_template(std::string_view organize_template, const Track& track, std::string_view ext);

// The music root joined with a rendered template. Empty, "." and ".." parts are left out, so the
// result always lies below the root whatever the template says.
[[nodiscard]] std::filesystem::path organize_destination(const std::filesystem::path& music_root, std::string_view rendered);

struct OrganizePlanItem {
  std::string track_id;
  std::string title;
  std::string artist;
  std::string from_path;
  std::string to_path;
  std::string action; // "move", "already_ok", "duplicate", "conflict", "skip_missing"
  std::optional<std::string> reason;

  friend bool operator==(const OrganizePlanItem&, const OrganizePlanItem&) = default;
};

struct OrganizePreview {
  std::vector<OrganizePlanItem> items;
  std::uint64_t would_move = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t already_organized = 0;
  std::uint64_t skipped = 0;
  std::string template_used;
};

struct OrganizeResult {
  std::uint64_t moved = 0;
  std::uint64_t skipped_duplicates = 0;
  std::uint64_t skipped_other = 0;
  // Planned to move, but their file was being rewritten (tags, cover, gain): a later run moves them.
  std::uint64_t skipped_busy = 0;

  friend bool operator==(const OrganizeResult&, const OrganizeResult&) = default;
};

// Both paths can be examined, are not the same path, and hold the same non-zero number of bytes.
[[nodiscard]] bool looks_like_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

struct PlanOptions {
  // A file already two folders below the root (or anywhere outside it) stays where it is.
  bool subfolder_test = true;
};
// Where the track's file would go and what the move would meet. Never fails.
[[nodiscard]] OrganizePlanItem plan_organize_track(const Track& track, const std::filesystem::path& music_root,
                                                   std::string_view organize_template, PlanOptions options = {});

// Every library track planned, in library order, but those `hidden` keeps out (the locked vault's); changes
// nothing. Fails with the track read's error.
[[nodiscard]] Result<OrganizePreview> preview_organize_library(Database& db, const std::filesystem::path& music_root,
                                                               std::string_view organize_template,
                                                               const TrackFilter* hidden = nullptr);

// How a file is moved, step by step; the real step when empty (tests make one fail on cue, or stand in
// for a second file system).
struct OrganizeEnv {
  using Move = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
  Move rename; // a rename that never replaces; fails with EXDEV across file systems
  Move copy;   // a copy into a file it creates (copy_to_new_file)
  // Tracks left where they are and out of the counts: those the locked vault hides.
  const TrackFilter* hidden = nullptr;
};

// How a file reached its new place.
enum class FilePlacement { Renamed, Copied };
// Puts the file at `to`, where nothing may be: one rename within a file system; across file systems a
// copy into a hidden temporary file beside `to` (".<name>.<id>.vornix-move", what an earlier killed
// copy left for that name removed first), flushed and then renamed into place, so a partial copy never
// bears the destination's name. After a copy the source is still there: the caller records the new
// place, then removes it. On failure nothing is left at `to` and the source is untouched.
[[nodiscard]] Result<FilePlacement> place_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                                          const OrganizeEnv& env = {});
// Takes a placement back whose recording failed: the rename undone, or the copy removed.
[[nodiscard]] Status undo_placement(const std::filesystem::path& from, const std::filesystem::path& to, FilePlacement how);

// Moves every track planned "move", each in its track's turn: a track whose turn is taken (its file is
// being rewritten) is left for the next run and counted apart, as busy. A file reaches its
// new place whole before its row names it there; a copied file's source is removed after the row
// changed (when it cannot be, the row and the file go back). A failure stops the run with the
// system's error text; the tracks moved before stay moved.
[[nodiscard]] Result<OrganizeResult> organize_library_files(Database& db, const std::filesystem::path& music_root,
                                                            std::string_view organize_template, const OrganizeEnv& env = {});

class TrackTurn;
// Places one newly ingested track (no subfolder test); the caller holds the track's turn, taken
// before the library lock. The new path when the file moved, nothing when it stays, or the error; a
// failed move leaves the row and the file as they were.
[[nodiscard]] Result<std::optional<std::string>> organize_ingested_track(Database& db, const TrackTurn& turn, const Track& track,
                                                                         const std::filesystem::path& music_root,
                                                                         std::string_view organize_template,
                                                                         const OrganizeEnv& env = {});

// The configured template, trimmed, or the default. Never fails.
[[nodiscard]] std::string get_organize_template(const std::filesystem::path& data_dir);
// Stores the trimmed template (the default when blank) and answers what is stored then; fails with
// the configuration write's error.
[[nodiscard]] Result<std::string> set_organize_template(const std::filesystem::path& data_dir,
                                                        std::string_view organize_template);

// Moves a file to a place that holds nothing: place_file_no_replace, then the source removed after a
// copy. On failure the source is where it was and nothing is left at the target.
[[nodiscard]] Status move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The file name's extension, or "opus" when it has none or it is not valid UTF-8.
[[nodiscard]] std::string extension_or_opus(const std::filesystem::path& file);
// Copies into a file that this call creates; never into one that exists. A failed copy removes what
// it created.
[[nodiscard]] Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);
// A cover copied beside a track's new place: into a hidden temporary of its own first
// (cover_copy_temporary_path, holding its turn), then renamed to `to`, so that a copy cut off never
// bears the cover's name. Replace: over a cover of that name (a link there is replaced, never
// followed); KeepExisting: never over anything there. False when nothing was placed.
enum class CoverPlacement { Replace, KeepExisting };
[[nodiscard]] bool copy_cover_into_place(const std::filesystem::path& from, const std::filesystem::path& to, CoverPlacement how);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::OrganizePlanItem> {
  static constexpr std::string_view name = "OrganizePlanItem";
  static constexpr auto fields = std::tuple{json::member("track_id", &OrganizePlanItem::track_id),
                                            json::member("title", &OrganizePlanItem::title),
                                            json::member("artist", &OrganizePlanItem::artist),
                                            json::member("from_path", &OrganizePlanItem::from_path),
                                            json::member("to_path", &OrganizePlanItem::to_path),
                                            json::member("action", &OrganizePlanItem::action),
                                            json::member("reason", &OrganizePlanItem::reason)};
};
template <>
struct vornix::json::Record<vornix::OrganizePreview> {
  static constexpr std::string_view name = "OrganizePreview";
  static constexpr auto fields = std::tuple{json::member("items", &OrganizePreview::items),
                                            json::member("would_move", &OrganizePreview::would_move),
                                            json::member("duplicates", &OrganizePreview::duplicates),
                                            json::member("already_organized", &OrganizePreview::already_organized),
                                            json::member("skipped", &OrganizePreview::skipped),
                                            json::member("template", &OrganizePreview::template_used)};
};
template <>
struct vornix::json::Record<vornix::OrganizeResult> {
  static constexpr std::string_view name = "OrganizeResult";
  static constexpr auto fields = std::tuple{json::member("moved", &OrganizeResult::moved),
                                            json::member("skipped_duplicates", &OrganizeResult::skipped_duplicates),
                                            json::member("skipped_other", &OrganizeResult::skipped_other),
                                            json::member("skipped_busy", &OrganizeResult::skipped_busy)};
};
