#pragma once

// Catalogue views built from the artist and album texts of `tracks`: album summaries with
// the written forms of one album merged, artist variants and their tracks, an album's tracks,
// featured appearances, neighbours in name order and an album's loudness values. Every
// operation takes the handle already locked by its caller; nothing here writes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_import.hpp"

namespace vornix {

struct Database;
struct Track;
class TrackFilter;

struct AlbumSummary {
  std::string artist;
  std::string album;
  std::int64_t track_count = 0;
  std::optional<std::string> cover_path;
  std::optional<std::string> cover_track_id;
};

inline constexpr std::string_view kUnknownArtist = "Artista desconocido";
// The artist a compilation is filed under when its tags name no album artist.
inline constexpr std::string_view kVariousArtists = "Varios artistas";

// Pure: the artist an album is filed under, for one of its tracks: the tags' album artist when not
// blank, "Varios artistas" for a compilation without one, else the track's own artist.
[[nodiscard]] std::string album_credit(std::string_view artist, const std::optional<std::string>& album_artist, bool compilation);

// Without a limit: every album in key order. With one: the newest albums (by their newest
// created_at), at most `limit`. Tracks the filter hides are left out of the counts and the covers.
// An album is its title under the artist it is filed under (album_credit): a compilation is one album.
[[nodiscard]] Result<std::vector<AlbumSummary>> list_album_summaries(Database& db,
                                                                     std::optional<std::size_t> limit = std::nullopt,
                                                                     const TrackFilter* filter = nullptr);

// One page of every album summary, sorted stably by the artist text in Unicode lower case (byte
// order of the lowered UTF-8): from min(offset, count), at most `limit` (0 becomes 1, above 500
// becomes 500). The page carries no total.
[[nodiscard]] Result<std::vector<AlbumSummary>> list_album_summaries_page(Database& db, std::uint64_t offset, std::uint64_t limit,
                                                                          const TrackFilter* filter = nullptr);
// Every album summary in the pages' order, and one page of such a list: list_album_summaries_page in two steps,
// for a caller that keeps the whole list between pages.
[[nodiscard]] Result<std::vector<AlbumSummary>> list_album_summaries_in_page_order(Database& db,
                                                                                   const TrackFilter* filter = nullptr);
[[nodiscard]] std::vector<AlbumSummary> album_summaries_page_of(std::span<const AlbumSummary> ordered, std::uint64_t offset,
                                                                std::uint64_t limit);

struct AdjacentArtists {
  std::optional<std::string> previous;
  std::optional<std::string> next;
};

// Neighbours in the database's case-insensitive (ASCII) name order, blank credits left out
// (reader connection). A blank name asks nothing.
[[nodiscard]] Result<AdjacentArtists> get_adjacent_artists(Database& db, std::string_view artist);

// Every stored artist text naming the same artist (reader connection); never empty: the given
// text alone when none qualifies. Error context "artistas distintos".
[[nodiscard]] Result<std::vector<std::string>> list_artist_variants(Database& db, std::string_view artist);
// Tracks whose artist is exactly one of the texts, by album, disc, track number (unnumbered after the
// numbered), then title. Context "pistas por artista".
[[nodiscard]] Result<std::vector<Track>> list_tracks_by_artists(Database& db, const std::vector<std::string>& artists);
[[nodiscard]] Result<std::vector<Track>> get_artist_tracks(Database& db, std::string_view artist);
// For each artist in turn, the first `per_artist` of its get_artist_tracks, all read in one query.
[[nodiscard]] Result<std::vector<std::vector<Track>>> list_artists_first_tracks(Database& db,
                                                                                const std::vector<std::string>& artists,
                                                                                std::size_t per_artist);
// The album `album` as it is filed: the tracks whose album has the same key as `album` or equals it
// ignoring ASCII case and that are filed under `artist` (album_credit, the same artist's written
// forms), whoever performs them; when the artist's own tracks of that title are filed under another
// (a track on a compilation), that album. In album order (order_album_tracks).
[[nodiscard]] Result<std::vector<Track>> get_album_tracks(Database& db, std::string_view artist, std::string_view album);
// The ids of every track whose album title equals `album` ignoring ASCII case, of any artist.
[[nodiscard]] Result<std::vector<std::string>> list_album_title_track_ids(Database& db, std::string_view album);
// The disc and track numbers stored for the tracks, by id; a stored 0 (tags read, no number) reads as none.
[[nodiscard]] Result<std::unordered_map<std::string, TrackNumbers>> read_track_numbers(Database& db,
                                                                                       std::span<const Track> tracks);
// Album order, stable: disc (none counts as the first), then track number (unnumbered tracks after the
// numbered ones), then title ignoring ASCII case.
void order_album_tracks(std::vector<Track>& tracks, const std::unordered_map<std::string, TrackNumbers>& numbers);
// Artist order, stable: album title ignoring ASCII case, then album order within each.
void order_artist_tracks(std::vector<Track>& tracks, const std::unordered_map<std::string, TrackNumbers>& numbers);
// get_album_tracks of each summary's artist and album, the written forms of the names read once; an
// album whose tracks fail to read has none.
[[nodiscard]] Result<std::vector<std::vector<Track>>> list_albums_tracks(Database& db, std::span<const AlbumSummary> albums);
// The artist's own tracks, then tracks of others crediting the artist as featured.
// Error context "apariciones por artista".
[[nodiscard]] Result<std::vector<Track>> get_artist_tracks_with_appearances(Database& db, std::string_view artist);

struct AlbumLoudnessRow {
  std::string id;
  std::optional<double> lufs;
  double peak = 1.0; // a NULL peak reads as 1.0
  bool loudness_absent = false; // measured, and no block passed the gate
  // The gated blocks stored with the measurement that gave the loudness stored now (set_track_loudness_blocks);
  // none when the track was never measured so, or measured again since.
  std::optional<std::vector<std::uint8_t>> blocks;
};

// Every track of the album as it is filed (get_album_tracks), in its order. Context "album loudness".
[[nodiscard]] Result<std::vector<AlbumLoudnessRow>> list_album_loudness(Database& db, std::string_view artist,
                                                                        std::string_view album);

// Pure: the display-name order among written forms of one artist. A name containing "topic",
// "vevo" or "official" (ASCII case ignored) comes after one without; then the shorter first.
[[nodiscard]] bool prefer_artist_name(std::string_view a, std::string_view b);
// Pure: the display name among the written forms, or "Artista desconocido" when all are blank.
[[nodiscard]] std::string choose_display_artist(const std::vector<std::string>& names);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::AlbumSummary> {
  static constexpr std::string_view name = "AlbumSummary";
  static constexpr auto fields = std::tuple{
      json::required("artist", &AlbumSummary::artist),
      json::required("album", &AlbumSummary::album),
      json::required("track_count", &AlbumSummary::track_count),
      json::member("cover_path", &AlbumSummary::cover_path),
      json::member("cover_track_id", &AlbumSummary::cover_track_id)};
};
