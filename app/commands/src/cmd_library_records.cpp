// The library's records commands: plays and listen sessions, the saved player state, playlists, pins,
// manual orders and a track's audio for the page. Arguments are taken here; bodies live in the library module.

#include "handlers.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/track.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/library/records.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

// Each command here turns the page's JSON arguments into a typed struct, calls the library
// function of the same purpose and answers its result as JSON. The Record specialisations name the
// JSON keys and set the size limits, so a handler's body runs only on arguments that parsed.
// Handlers share run or run_plain for state, arguments and answer; the two that return track lists
// go through answer_tracks instead. Edits to playlists and section orders also pass through
// marked, which counts the change for the identity once the library has accepted it.
template <>
struct json::Record<CreatePlaylistInput> {
  static constexpr std::string_view name = "CreatePlaylistInput";
  static constexpr auto fields =
      std::tuple{json::required("name", &CreatePlaylistInput::name, json::text_at_most(kMaxNameBytes)),
                 json::member("description", &CreatePlaylistInput::description, json::text_at_most(kMaxNoteBytes)),
                 json::member("accent_color", &CreatePlaylistInput::accent_color, json::text_at_most(kMaxColourBytes))};
};

namespace {

// Shared by the play, listen session start, track pin and two audio commands, so a change to its
// record changes what all five accept.
struct TrackArgs {
  std::string track_id;
};
// The three fields are required in the record, so these defaults only initialise the struct and
// never stand in for a missing key.
struct SessionUpdateArgs {
  std::int64_t session_id = 0;
  double duration_secs = 0;
  bool completed = false;
};
struct PlaybackStateArgs {
  PlaybackState state_payload;
};
struct CreatePlaylistArgs {
  CreatePlaylistInput input;
};
struct PlaylistArgs {
  std::string playlist_id;
};
struct PlaylistTrackArgs {
  std::string playlist_id;
  std::string track_id;
};
struct PlaylistOrderArgs {
  std::string playlist_id;
  std::vector<std::string> track_ids;
};
// cover_path is the one optional part: without it the album is still toggled, and the check on the
// file is skipped.
struct AlbumPinArgs {
  std::string artist;
  std::string album;
  std::optional<std::string> cover_path;
};
struct AlbumRecordArgs {
  std::string artist;
  std::string album;
};
struct SectionOrderArgs {
  std::string section_id;
  std::vector<std::string> track_ids;
};
struct SectionArgs {
  std::string section_id;
};

} // namespace

// The specialisations sit outside the unnamed namespace because C++ allows them only in a
// namespace that encloses the primary template. That is why the unnamed namespace closes above and
// opens again further down.
template <>
struct json::Record<TrackArgs> {
  static constexpr std::string_view name = "TrackArgs";
  // The quoted key is the contract with the page, the member pointer is only where the value
  // lands: renaming track_id is harmless, renaming "trackId" breaks the callers.
  static constexpr auto fields = std::tuple{json::required("trackId", &TrackArgs::track_id, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<SessionUpdateArgs> {
  static constexpr std::string_view name = "SessionUpdateArgs";
  static constexpr auto fields = std::tuple{json::required("sessionId", &SessionUpdateArgs::session_id),
                                            json::required("durationSecs", &SessionUpdateArgs::duration_secs),
                                            json::required("completed", &SessionUpdateArgs::completed)};
};
template <>
struct json::Record<PlaybackStateArgs> {
  static constexpr std::string_view name = "PlaybackStateArgs";
  static constexpr auto fields = std::tuple{json::required("statePayload", &PlaybackStateArgs::state_payload)};
};
template <>
struct json::Record<CreatePlaylistArgs> {
  static constexpr std::string_view name = "CreatePlaylistArgs";
  // The playlist sits one level down, as in {"input": {"name": "Mix"}}. The record of
  // CreatePlaylistInput has to be declared before this one uses it.
  static constexpr auto fields = std::tuple{json::required("input", &CreatePlaylistArgs::input)};
};
template <>
struct json::Record<PlaylistArgs> {
  static constexpr std::string_view name = "PlaylistArgs";
  static constexpr auto fields = std::tuple{
      json::required("playlistId", &PlaylistArgs::playlist_id, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<PlaylistTrackArgs> {
  static constexpr std::string_view name = "PlaylistTrackArgs";
  static constexpr auto fields =
      std::tuple{json::required("playlistId", &PlaylistTrackArgs::playlist_id, json::text_at_most(kMaxIdBytes)),
                 json::required("trackId", &PlaylistTrackArgs::track_id, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<PlaylistOrderArgs> {
  static constexpr std::string_view name = "PlaylistOrderArgs";
  // Two limits apply to the list: how many ids it holds and how long each id is. Going over the
  // count gives this command its own error text, while the section order below passes none.
  static constexpr auto fields =
      std::tuple{json::required("playlistId", &PlaylistOrderArgs::playlist_id, json::text_at_most(kMaxIdBytes)),
                 json::required("trackIds", &PlaylistOrderArgs::track_ids,
                                json::at_most(kMaxListedIds, kTooManyOrderedText).each_text(kMaxIdBytes))};
};
template <>
struct json::Record<AlbumPinArgs> {
  static constexpr std::string_view name = "AlbumPinArgs";
  static constexpr auto fields = std::tuple{json::required("artist", &AlbumPinArgs::artist, json::text_at_most(kMaxNameBytes)),
                                            json::required("album", &AlbumPinArgs::album, json::text_at_most(kMaxNameBytes)),
                                            json::member("coverPath", &AlbumPinArgs::cover_path,
                                                         json::text_at_most(kMaxPathBytes))};
};
template <>
struct json::Record<AlbumRecordArgs> {
  static constexpr std::string_view name = "AlbumRecordArgs";
  static constexpr auto fields = std::tuple{json::required("artist", &AlbumRecordArgs::artist, json::text_at_most(kMaxNameBytes)),
                                            json::required("album", &AlbumRecordArgs::album, json::text_at_most(kMaxNameBytes))};
};
template <>
struct json::Record<SectionOrderArgs> {
  static constexpr std::string_view name = "SectionOrderArgs";
  static constexpr auto fields =
      std::tuple{json::required("sectionId", &SectionOrderArgs::section_id, json::text_at_most(kMaxIdBytes)),
                 json::required("trackIds", &SectionOrderArgs::track_ids, json::at_most(kMaxListedIds).each_text(kMaxIdBytes))};
};
template <>
struct json::Record<SectionArgs> {
  static constexpr std::string_view name = "SectionArgs";
  static constexpr auto fields = std::tuple{
      json::required("sectionId", &SectionArgs::section_id, json::text_at_most(kMaxIdBytes))};
};

namespace cmd {
namespace {

// Takes the state and the arguments of T, then answers what `body` gives.
template <class T, class F>
void run(Invocation& in, F&& body) {
  // A null state or failed arguments end the command with no answer added here, so in.state() and
  // in.args() are relied on to have answered already.
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<T>();
  if (!args) return;
  // The body runs to its end before args is destroyed, so it may take its arguments by reference
  // but must not keep them for later work.
  answer(in, body(*state, *args));
}

// For commands that take no arguments: the same path as run, without the parsing step.
template <class F>
void run_plain(Invocation& in, F&& body) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, body(*state));
}

// The account changed: the identity counts it. Its failure never fails the edit.
template <class T>
Result<T> marked(AppState& s, Result<T> r) {
  // The edit has already run, since its result is the parameter, so a failed edit is not counted.
  // The test is for success and not for the value held: a Result<bool> holding false still counts
  // as a change.
  if (r) (void)mark_identity_changed(s.data_dir, IdentityChangeReason::PlaylistModified);
  return r;
}

// Track lists go out in the Track JSON form.
void answer_tracks(Invocation& in, const Result<std::vector<Track>>& r) {
  // Checked before the writer starts, so a failure never leaves half an array behind. An empty
  // list is a success and goes out as [].
  if (!r) return in.fail_text(r.error().to_string());
  json::Writer w;
  w.begin_array();
  for (const auto& t : *r) write_track(w, t);
  w.end_array();
  in.ok_json(w.take());
}

} // namespace

void record_play(Invocation& in) {
  // The vornix:: prefix picks the library function over the handler of the same name. The same
  // holds for the other handlers here.
  run<TrackArgs>(in, [](AppState& s, const TrackArgs& a) { return vornix::record_play(s, a.track_id); });
}

void start_listen_session(Invocation& in) {
  run<TrackArgs>(in, [](AppState& s, const TrackArgs& a) { return vornix::start_listen_session(s, a.track_id); });
}

void update_listen_session(Invocation& in) {
  run<SessionUpdateArgs>(in, [](AppState& s, const SessionUpdateArgs& a) {
    return vornix::update_listen_session(s, a.session_id, a.duration_secs, a.completed);
  });
}

void save_playback_state(Invocation& in) {
  run<PlaybackStateArgs>(in,
                         [](AppState& s, const PlaybackStateArgs& a) { return vornix::save_playback_state(s, a.state_payload); });
}

void create_playlist(Invocation& in) {
  run<CreatePlaylistArgs>(in, [](AppState& s, const CreatePlaylistArgs& a) {
    // The library call is evaluated first and its result handed to marked, so the playlist exists
    // by the time the change is counted.
    return marked(s, vornix::create_playlist(s, a.input));
  });
}

void get_playlists(Invocation& in) {
  run_plain(in, [](AppState& s) { return vornix::get_playlists(s); });
}

void get_playlist_tracks(Invocation& in) {
  // Written out instead of using run, because run ends in the general answer while tracks need the
  // form answer_tracks writes.
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PlaylistArgs>();
  if (!args) return;
  answer_tracks(in, vornix::get_playlist_tracks(*state, args->playlist_id));
}

void add_track_to_playlist(Invocation& in) {
  run<PlaylistTrackArgs>(in, [](AppState& s, const PlaylistTrackArgs& a) {
    return marked(s, vornix::add_track_to_playlist(s, a.playlist_id, a.track_id));
  });
}

void remove_track_from_playlist(Invocation& in) {
  run<PlaylistTrackArgs>(in, [](AppState& s, const PlaylistTrackArgs& a) {
    return marked(s, vornix::remove_track_from_playlist(s, a.playlist_id, a.track_id));
  });
}

void reorder_playlist_tracks(Invocation& in) {
  run<PlaylistOrderArgs>(in, [](AppState& s, const PlaylistOrderArgs& a) {
    // The ids are passed on in the order the page sent them, since that order is the new one.
    return marked(s, vornix::reorder_playlist_tracks(s, a.playlist_id, a.track_ids));
  });
}

void delete_playlist(Invocation& in) {
  run<PlaylistArgs>(in, [](AppState& s, const PlaylistArgs& a) { return marked(s, vornix::delete_playlist(s, a.playlist_id)); });
}

void toggle_pin(Invocation& in) {
  // Pins are not wrapped in marked, so toggling one does not count as a change of the account.
  run<TrackArgs>(in, [](AppState& s, const TrackArgs& a) { return vornix::toggle_pin(s, a.track_id); });
}

void toggle_pin_album(Invocation& in) {
  // The return type is spelled out because the two returns differ in type, a failure and a library
  // result, and a lambda cannot deduce one type from both.
  run<AlbumPinArgs>(in, [](AppState& s, const AlbumPinArgs& a) -> Result<bool> {
    // The cover is shown later with the pinned album: a file the page may view, or none.
    if (a.cover_path) {
      // Only the verdict is used here: on success the path stored is the one the page sent, not
      // the value page_view_value gave. A refusal returns before the library is called, so the pin
      // stays as it was.
      if (auto viewed = page_view_value(s, *a.cover_path); !viewed) return fail(std::move(viewed.error()));
    }
    return vornix::toggle_pin_album(s, a.artist, a.album, a.cover_path);
  });
}

void is_album_pinned(Invocation& in) {
  // Asks by artist and album alone, the same pair toggle_pin_album passes on, so the cover plays
  // no part in the question.
  run<AlbumRecordArgs>(in, [](AppState& s, const AlbumRecordArgs& a) { return vornix::is_album_pinned(s, a.artist, a.album); });
}

void get_pinned_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_tracks(in, vornix::get_pinned_tracks(*state));
}

void get_pinned_albums(Invocation& in) {
  run_plain(in, [](AppState& s) { return vornix::get_pinned_albums(s); });
}

void reorder_section_tracks(Invocation& in) {
  run<SectionOrderArgs>(in, [](AppState& s, const SectionOrderArgs& a) {
    // A section's manual order is counted for the identity too, under the same PlaylistModified
    // reason as the playlist edits.
    return marked(s, vornix::reorder_section_tracks_cmd(s, a.section_id, a.track_ids));
  });
}

void section_has_manual_order(Invocation& in) {
  run<SectionArgs>(in, [](AppState& s, const SectionArgs& a) { return vornix::section_has_manual_order_cmd(s, a.section_id); });
}

void read_track_audio(Invocation& in) {
  run<TrackArgs>(in, [](AppState& s, const TrackArgs& a) { return vornix::read_track_audio(s, a.track_id); });
}

void get_track_audio_mime(Invocation& in) {
  // The type is asked for separately from the audio itself, with the same track id in both
  // commands.
  run<TrackArgs>(in, [](AppState& s, const TrackArgs& a) { return vornix::get_track_audio_mime(s, a.track_id); });
}

} // namespace cmd
} // namespace vornix
