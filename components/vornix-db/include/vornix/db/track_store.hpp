#pragma once

// The track store: storing, replacing and deleting tracks, and the single-track and list
// reads. Every operation takes the handle already locked by its caller (lock_db) and
// picks its connection itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

class TrackFilter;

struct Database;

struct TracksPage {
  std::vector<Track> tracks;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// Page sizes: 0 becomes 1, above 500 becomes 500.
[[nodiscard]] std::uint64_t clamp_page_limit(std::uint64_t limit);

// ---- writes ----

// Inserts, or on an existing file_path updates the named columns keeping id and created_at, with the stored
// track's full-text row (write_track_search_texts); then places that track on top of the library's manual order
// (a failure there is dropped).
[[nodiscard]] Status upsert_track(Database& db, const Track& track);
// A track for a file the library does not hold (its caller looked), with its full-text row and its place in the
// manual order, inside a transaction its caller undoes whole on any failure (an import's turn): fails when the
// file is held after all. No savepoint of its own, at each of which the search index would write out its
// pending rows.
[[nodiscard]] Status insert_new_track(Database& db, const Track& track);

struct ReplaceTrackFile {
  std::string track_id;
  std::string file_path;
  std::optional<std::string> cover_path;
  std::string title;
  std::string artist;
  std::string album;
  double duration_secs = 0;
  std::optional<std::int32_t> bitrate;
  std::optional<std::string> format;
  std::optional<std::string> source_url;
};
// Points a track at a new file, with its full-text row. Fails, changing nothing, when a different track holds
// that path.
[[nodiscard]] Status replace_track_file(Database& db, const ReplaceTrackFile& args);

// Deletes a track with its lyrics, pins, history, manual-order rows and playlist references.
[[nodiscard]] Status delete_track(Database& db, std::string_view track_id);

// Rewrites one track's full-text row from its stored title, artist, album and genre (writer, so inside the
// caller's transaction); a track that is gone keeps no row.
[[nodiscard]] Status refresh_track_search_row(Database& db, std::string_view track_id);
// The one way to write a track's title, artist, album or genre: runs `write`, which changes them and returns
// the track's id, then refresh_track_search_row, in one savepoint: both stand, or neither does and the
// failure is returned.
[[nodiscard]] Status write_track_search_texts(Database& db, const std::function<Result<std::string>()>& write);

// ---- reads ----

// Every track of the library, from the total the tracks' triggers keep (reader connection).
[[nodiscard]] Result<std::uint64_t> count_tracks(Database& db);

// True when a track's audio file or cover is stored as exactly `path` (two indexed look-ups).
[[nodiscard]] Result<bool> library_names_file(Database& db, std::string_view path);
// The ids of the tracks whose audio file or cover is stored as exactly `path`.
[[nodiscard]] Result<std::vector<std::string>> track_ids_naming_file(Database& db, std::string_view path);
// Every track, newest first, then the library section's manual order. Context "leer pistas".
[[nodiscard]] Result<std::vector<Track>> list_library_tracks(Database& db);
// Who reads a page. A page placed from an older read's anchor after rows were added needs rows that are exactly some
// version's (library_rows_changed_since): a reader under the library's lock knows that no writer of this process is
// between a commit and the row changes it publishes; a reader on a handle of its own reads in one settled snapshot
// (begin_settled_read), or without anchors when none settles.
enum class PageRead { OwnHandle, UnderLibraryLock };
[[nodiscard]] Result<TracksPage> get_library_page(Database& db, std::uint64_t offset, std::uint64_t limit,
                                                  PageRead read = PageRead::OwnHandle);
// The page of what `filter` (the locked vault's) leaves visible, in the library page's order: the filter applies
// before the offset and the limit, and `total` counts only the visible tracks. Reader connection, so a handle of the
// caller's own serves as well as the locked library's. Context "leer página de pistas".
[[nodiscard]] Result<TracksPage> get_visible_library_page(Database& db, std::uint64_t offset, std::uint64_t limit,
                                                          const TrackFilter& filter);
// Up to `limit` tracks (clamped as a page) whose id sorts after `after_id`, in id order: a walk over the
// whole library in short reads that costs the same at its end as at its start.
[[nodiscard]] Result<std::vector<Track>> list_tracks_after_id(Database& db, std::string_view after_id, std::uint64_t limit);
// The newest tracks (the recent section's manual order when one is set), without those of running ingest jobs and
// without the tracks `hidden` keeps out, left out before the limit.
[[nodiscard]] Result<std::vector<Track>> list_recent_tracks(Database& db, std::uint64_t limit,
                                                            const TrackFilter* hidden = nullptr);
[[nodiscard]] Result<std::vector<Track>> list_pinned_tracks(Database& db);
[[nodiscard]] Result<std::optional<Track>> get_track_by_file_path(Database& db, std::string_view file_path);
[[nodiscard]] Result<std::vector<Track>> get_tracks_by_id_list(Database& db, const std::vector<std::string>& ids);
// Without the tracks `filter` hides (the locked vault's), when one is given.
[[nodiscard]] Result<std::vector<Track>> list_corrupt_tracks(Database& db, std::uint64_t limit,
                                                             const TrackFilter* filter = nullptr);
[[nodiscard]] Result<std::uint64_t> count_tracks_with_file_path(Database& db, std::string_view file_path);
// Stored paths whose key (ASCII letters lowered, each "/" read as a backslash) equals `key`, newest first.
[[nodiscard]] Result<std::vector<std::string>> list_track_paths_by_key(Database& db, std::string_view key);

// ---- single-track lookups ----

// A missing id is none, not an error (reader: committed data only).
[[nodiscard]] Result<std::optional<Track>> get_track_by_id(Database& db, std::string_view id);
[[nodiscard]] Result<std::optional<Track>> get_track_by_fingerprint(Database& db, std::string_view fingerprint);
[[nodiscard]] Result<std::vector<Track>> find_tracks_with_fingerprint(Database& db, std::string_view fingerprint,
                                                                      std::string_view exclude_id);
[[nodiscard]] Result<std::optional<std::string>> find_track_id_by_source_url(Database& db, std::string_view url);
[[nodiscard]] Result<std::optional<std::string>> find_track_id_by_source_url_like(Database& db, std::string_view url);
// Every track's source link as find_track_id_by_source_url compares it (LOWER(TRIM(source_url)): ASCII
// letters lowered, spaces trimmed), in one scan; for callers that test many links under one lock hold.
[[nodiscard]] Result<std::vector<std::string>> list_track_source_url_keys(Database& db);
[[nodiscard]] Result<std::optional<std::string>> find_track_id_by_title_artist(Database& db, std::string_view title,
                                                                              std::string_view artist);
[[nodiscard]] Result<bool> track_file_path_exists(Database& db, std::string_view file_path);
[[nodiscard]] Result<bool> track_exists(Database& db, std::string_view id);
// Which of `ids` have a track row (reader: committed data only), in one indexed read whatever their number.
[[nodiscard]] Result<std::unordered_set<std::string>> list_present_track_ids(Database& db, std::span<const std::string> ids);

} // namespace vornix
