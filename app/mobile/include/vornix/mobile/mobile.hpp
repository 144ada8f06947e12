/*
 * Declares the replies a phone can receive, the functions that fill them and the JSON names they
 * travel under. A request enters through the handler that install_mobile_routes registers, and its
 * answer is one of these structs or a list of them. Views report failure through Result, while the
 * action puts its refusals inside its own reply. Each reply struct has a Record specialization at
 * the end of the header that pairs a key with a member pointer, so a new field has to be added in
 * both places to reach the phone.
 */
#pragma once

// The phone's side of the party: the read-only library views, the one writing action (a link sent to
// be ingested here) and the "/api/mobile/" routes that the party's HTTP server hands over. Every view
// copies its rows through the library's kept read-only handle, not under the library lock, and builds the
// cover data URLs after that read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/party/routes.hpp"

namespace vornix {

// Forward declarations are enough here because the functions take these types by reference or
// pointer. Code that looks inside them must include their own headers.
class Application;
struct AppState;
struct MobileActionRequest; // the party's reader makes it (vornix/party/party.hpp)

// One row for both track lists, the recent one and a playlist's, so a change here alters both
// replies.
struct MobileTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::string album;
  double duration_secs = 0;
  // Holds a data URL in spite of its name. It is optional because a track can be without a cover,
  // and it is filled after the database rows have been copied.
  std::optional<std::string> cover_data_base64;
  std::string cover_seed;
};

// A total per artist name; there is no id, so the name is the only key a phone has for it.
struct MobileArtist {
  std::string artist;
  std::uint64_t track_count = 0;
  std::int64_t total_plays = 0;
  // Counted in hours, whereas MobileTrack gives its duration in seconds.
  double total_hours = 0;
  std::optional<std::string> cover_data_base64;
};

// Without an id, an album is told apart by artist and album together; two artists may each have an
// album of the same title.
struct MobileAlbum {
  std::string artist;
  std::string album;
  std::uint64_t track_count = 0;
  std::optional<std::string> cover_data_base64;
  // Albums and tracks carry a seed next to the optional cover; artists and playlists do not.
  std::string cover_seed;
};

// The id is what mobile_playlist_tracks expects as playlist_id; the name is for display and need
// not be unique.
struct MobilePlaylist {
  std::string id;
  std::string name;
  std::uint64_t track_count = 0;
  std::optional<std::string> cover_data_base64;
  std::optional<std::string> accent_color;
};

// The defaults describe an empty library: zero counts, no relink and a score of 100, the same
// score mobile_health_score gives for a total of 0.
struct MobileLibraryHealth {
  std::uint64_t total_tracks = 0;
  std::uint64_t accessible_tracks = 0;
  std::uint64_t missing_tracks = 0;
  std::uint64_t inconsistent_metadata = 0;
  bool needs_relink = false;
  // Missing covers, genres and BPM are reported but are not arguments of mobile_health_score, so
  // they do not lower the score. The corrupt, missing and inconsistent counts do.
  std::uint64_t missing_covers = 0;
  std::uint64_t missing_genre = 0;
  std::uint64_t missing_bpm = 0;
  std::uint64_t audio_corrupt = 0;
  // The score is clamped to 0..100 and so fits in eight bits. With no faulty tracks it is 100, or
  // 85 when a relink is needed.
  std::uint8_t health_score = 100;
};

// The defaults describe a guest who may send links but not edit. read_only is false because
// sending a link already writes to the library.
struct MobileCapabilities {
  bool read_only = false;
  bool ingest_enabled = true;
  bool edit_enabled = false;
  // This default and vault_unlocked agree with each other: no PIN is asked for, and nothing is
  // reported as locked. Change them together.
  bool vault_pin_required_for_writes = false;
  bool vault_unlocked = true;
};

// Gathers what a phone needs at its start into one reply. Capabilities and health are nested
// structs, so they become nested objects under "capabilities" and "library".
struct MobileBootstrap {
  MobileCapabilities capabilities;
  MobileLibraryHealth library;
  std::uint64_t playlist_count = 0;
  std::uint64_t artist_count = 0;
  // Three separate optionals: the type does not force them to be present or absent together, so
  // whoever fills them has to keep them in step.
  std::optional<std::string> active_profile_id;
  std::optional<std::string> active_profile_name;
  std::optional<std::string> active_profile_slug;
};

// A snapshot of one job, asked for by id, such as the job_id that MobileActionResult hands back.
struct MobileJobStatus {
  std::string job_id;
  std::string stage;
  double progress = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> error;
  // complete and failed are separate flags, both false at first, so a reader has to look at both
  // and not treat "not complete" as a failure.
  bool complete = false;
  bool failed = false;
};

// Version and text travel together, so a phone can tell which text it was shown.
struct MobileEula {
  std::string version;
  std::string text;
};

// Serves both outcomes. A refusal sets only error beside ok; a success sets job_id, label and
// message and leaves error empty.
struct MobileActionResult {
  // False by default, so a result that nobody filled in reads as a refusal, not as a success.
  bool ok = false;
  std::string action = "ingest_url";
  std::optional<std::string> job_id;
  std::optional<std::string> label;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

// ---- views (any request thread) ----

// 100 for an empty library; else 85 or 100 (relink needed or not) less the corrupt, missing and
// inconsistent shares, clamped to 0..100.
[[nodiscard]] std::uint8_t mobile_health_score(std::uint64_t total, bool needs_relink, std::uint64_t corrupt,
                                               std::uint64_t missing, std::uint64_t inconsistent);

// A failed read comes back as an error and is thus distinct from a library with nothing in it; the
// same holds for the lists below.
[[nodiscard]] Result<MobileLibraryHealth> mobile_library_health(AppState& state);
// The limit is a plain number by now; mobile_limit is the function that turns the query text into
// one and applies the default and the cap.
[[nodiscard]] Result<std::vector<MobileArtist>> mobile_artists(AppState& state, std::uint64_t limit);
[[nodiscard]] Result<std::vector<MobilePlaylist>> mobile_playlists(AppState& state);
[[nodiscard]] Result<std::vector<MobileTrack>> mobile_playlist_tracks(AppState& state, std::string_view playlist_id);
[[nodiscard]] Result<std::vector<MobileAlbum>> mobile_recent_albums(AppState& state, std::uint64_t limit);
[[nodiscard]] Result<std::vector<MobileTrack>> mobile_recent_tracks(AppState& state, std::uint64_t limit);
// Its library part has the same type as the reply of mobile_library_health, so the phone can read
// both in the same way.
[[nodiscard]] Result<MobileBootstrap> mobile_bootstrap(AppState& state);
[[nodiscard]] Result<MobileJobStatus> mobile_ingest_job_status(AppState& state, std::string_view job_id);
// Takes no state and returns no Result: it needs no open library and has no failure to report.
[[nodiscard]] MobileEula mobile_eula();

// ---- the action ----

// Host + path when the path is 2..48 bytes, the host alone otherwise ("enlace" without one); the first
// 48 characters of a text that is not a URL.
[[nodiscard]] std::string mobile_link_label(std::string_view link);

// Checks the link, picks the profile, reuses a job under way for it or queues a new one, dispatches
// and announces "ingest_started" to the desktop and the phones. `client` is the guest's address, for
// the rate of links. Never fails otherwise: every problem is a result with `ok` false.
[[nodiscard]] MobileActionResult run_mobile_action(Application& app, const MobileActionRequest& request,
                                                   std::optional<std::string> profile_header, std::string_view client);

// ---- the routes ----

// The unsigned decimal (optional "+") of the first `limit` value; the default when missing or not
// such a number, the cap when above it.
[[nodiscard]] std::uint64_t mobile_limit(const party::PartyRequest& request, std::uint64_t fallback, std::uint64_t cap);

// Everything under "/api/mobile/": credentials first, then method and exact path.
[[nodiscard]] party::PartyResponse handle_mobile_request(Application* app, const party::PartyRequest& request);

// Hands the routes and the patch source to the party server. Once, at set-up.
void install_mobile_routes();

} // namespace vornix

// Specializes the JSON library's template from outside the namespace, hence the qualified name. It
// sits in the same header as the struct so that code using the type also sees its mapping.
template <>
struct vornix::json::Record<vornix::MobileTrack> {
  static constexpr std::string_view name = "MobileTrack";
  // Keys are written out in camel case, apart from the C++ names. Renaming a member leaves the
  // phone's JSON unchanged; altering a string here changes what the phone receives.
  static constexpr auto fields = std::tuple{json::member("id", &MobileTrack::id),
                                            json::member("title", &MobileTrack::title),
                                            json::member("artist", &MobileTrack::artist),
                                            json::member("album", &MobileTrack::album),
                                            json::member("durationSecs", &MobileTrack::duration_secs),
                                            json::member("coverDataBase64", &MobileTrack::cover_data_base64),
                                            json::member("coverSeed", &MobileTrack::cover_seed)};
};
template <>
struct vornix::json::Record<vornix::MobileArtist> {
  static constexpr std::string_view name = "MobileArtist";
  static constexpr auto fields = std::tuple{json::member("artist", &MobileArtist::artist),
                                            json::member("trackCount", &MobileArtist::track_count),
                                            json::member("totalPlays", &MobileArtist::total_plays),
                                            json::member("totalHours", &MobileArtist::total_hours),
                                            json::member("coverDataBase64", &MobileArtist::cover_data_base64)};
};
// Both "artist" and "album" have to stay, since the pair identifies the album.
template <>
struct vornix::json::Record<vornix::MobileAlbum> {
  static constexpr std::string_view name = "MobileAlbum";
  static constexpr auto fields = std::tuple{json::member("artist", &MobileAlbum::artist),
                                            json::member("album", &MobileAlbum::album),
                                            json::member("trackCount", &MobileAlbum::track_count),
                                            json::member("coverDataBase64", &MobileAlbum::cover_data_base64),
                                            json::member("coverSeed", &MobileAlbum::cover_seed)};
};
template <>
struct vornix::json::Record<vornix::MobilePlaylist> {
  static constexpr std::string_view name = "MobilePlaylist";
  static constexpr auto fields = std::tuple{json::member("id", &MobilePlaylist::id), json::member("name", &MobilePlaylist::name),
                                            json::member("trackCount", &MobilePlaylist::track_count),
                                            json::member("coverDataBase64", &MobilePlaylist::cover_data_base64),
                                            json::member("accentColor", &MobilePlaylist::accent_color)};
};
// The counts and the score are stored side by side; changing a count does not recompute
// "healthScore", so the filling code must set it last.
template <>
struct vornix::json::Record<vornix::MobileLibraryHealth> {
  static constexpr std::string_view name = "MobileLibraryHealth";
  static constexpr auto fields = std::tuple{json::member("totalTracks", &MobileLibraryHealth::total_tracks),
                                            json::member("accessibleTracks", &MobileLibraryHealth::accessible_tracks),
                                            json::member("missingTracks", &MobileLibraryHealth::missing_tracks),
                                            json::member("inconsistentMetadata", &MobileLibraryHealth::inconsistent_metadata),
                                            json::member("needsRelink", &MobileLibraryHealth::needs_relink),
                                            json::member("missingCovers", &MobileLibraryHealth::missing_covers),
                                            json::member("missingGenre", &MobileLibraryHealth::missing_genre),
                                            json::member("missingBpm", &MobileLibraryHealth::missing_bpm),
                                            json::member("audioCorrupt", &MobileLibraryHealth::audio_corrupt),
                                            json::member("healthScore", &MobileLibraryHealth::health_score)};
};
template <>
struct vornix::json::Record<vornix::MobileCapabilities> {
  static constexpr std::string_view name = "MobileCapabilities";
  static constexpr auto fields = std::tuple{json::member("readOnly", &MobileCapabilities::read_only),
                                            json::member("ingestEnabled", &MobileCapabilities::ingest_enabled),
                                            json::member("editEnabled", &MobileCapabilities::edit_enabled),
                                            json::member("vaultPinRequiredForWrites",
                                                         &MobileCapabilities::vault_pin_required_for_writes),
                                            json::member("vaultUnlocked", &MobileCapabilities::vault_unlocked)};
};
// The two nested types have their own Record above, so both mappings are known before this one
// refers to them.
template <>
struct vornix::json::Record<vornix::MobileBootstrap> {
  static constexpr std::string_view name = "MobileBootstrap";
  static constexpr auto fields = std::tuple{json::member("capabilities", &MobileBootstrap::capabilities),
                                            json::member("library", &MobileBootstrap::library),
                                            json::member("playlistCount", &MobileBootstrap::playlist_count),
                                            json::member("artistCount", &MobileBootstrap::artist_count),
                                            json::member("activeProfileId", &MobileBootstrap::active_profile_id),
                                            json::member("activeProfileName", &MobileBootstrap::active_profile_name),
                                            json::member("activeProfileSlug", &MobileBootstrap::active_profile_slug)};
};
template <>
struct vornix::json::Record<vornix::MobileJobStatus> {
  static constexpr std::string_view name = "MobileJobStatus";
  // Pairs are laid out two to a line but still follow the order of the struct: jobId, stage,
  // progress, title, artist, error, complete, failed.
  static constexpr auto fields =
      std::tuple{json::member("jobId", &MobileJobStatus::job_id),      json::member("stage", &MobileJobStatus::stage),
                 json::member("progress", &MobileJobStatus::progress), json::member("title", &MobileJobStatus::title),
                 json::member("artist", &MobileJobStatus::artist),     json::member("error", &MobileJobStatus::error),
                 json::member("complete", &MobileJobStatus::complete), json::member("failed", &MobileJobStatus::failed)};
};
template <>
struct vornix::json::Record<vornix::MobileEula> {
  static constexpr std::string_view name = "MobileEula";
  static constexpr auto fields = std::tuple{json::member("version", &MobileEula::version),
                                            json::member("text", &MobileEula::text)};
};
// "ok" is the key that decides how the rest is to be read, since the other texts are optional.
template <>
struct vornix::json::Record<vornix::MobileActionResult> {
  static constexpr std::string_view name = "MobileActionResult";
  static constexpr auto fields = std::tuple{json::member("ok", &MobileActionResult::ok),
                                            json::member("action", &MobileActionResult::action),
                                            json::member("jobId", &MobileActionResult::job_id),
                                            json::member("label", &MobileActionResult::label),
                                            json::member("message", &MobileActionResult::message),
                                            json::member("error", &MobileActionResult::error)};
};
