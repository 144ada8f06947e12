// The phone's library views. Rows are copied through the library's kept read-only handle; the covers (file
// reads, decodes) and file checks are made after that read, so a listing never keeps the desktop waiting.

#include <algorithm>
#include <filesystem>

#include "vornix/base/guarded.hpp"
#include "vornix/base/siphash.hpp"
#include "vornix/cover/thumbs.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/active_library.hpp"
#include "vornix/library/expiring_cache.hpp"
#include "vornix/library/health_summary.hpp"
#include "vornix/library/import.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {
namespace {

using Hidden = std::shared_ptr<const TrackFilter>;

Result<Hidden> hidden_tracks(AppState& state, Database& db) { return vault_filter_for(state, db); }

// The tracks the filter leaves visible, in order.
Result<std::vector<Track>> visible(Database& db, const Hidden& hidden, std::vector<Track> tracks) {
  if (!hidden || tracks.empty()) return tracks;
  std::vector<std::string> ids;
  ids.reserve(tracks.size());
  for (const auto& t : tracks) ids.push_back(t.id);
  const auto gone = TRY(list_hidden_among(db, *hidden, ids));
  std::erase_if(tracks, [&](const Track& t) { return gone.contains(t.id); });
  return tracks;
}

// The party's track cover rule: the row's cover, else an image beside the audio file.
std::optional<std::string> track_cover(const Track& t) {
  if (t.cover_path && !t.cover_path->empty()) {
    if (auto url = cover_data_url(*t.cover_path)) return url;
  }
  if (auto beside = find_cover_beside_file(t.file_path)) return cover_data_url(beside->string());
  return std::nullopt;
}

std::optional<std::string> path_cover(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  return cover_data_url(*path);
}

MobileTrack to_mobile(const Track& t) {
  return MobileTrack{.id = t.id,
                     .title = t.title,
                     .artist = t.artist.str(),
                     .album = t.album.str(),
                     .duration_secs = t.duration_secs,
                     .cover_data_base64 = track_cover(t),
                     .cover_seed = t.artist.str() + "::" + t.album.str() + "::" + t.title};
}

std::vector<MobileTrack> to_mobile(const std::vector<Track>& tracks) {
  std::vector<MobileTrack> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) out.push_back(to_mobile(t));
  return out;
}

// The rows come through the library's kept read-only handle: a listing never keeps the desktop's pages waiting
// for the library lock, and it reads one committed state of the library.
template <class F>
auto with_db(AppState& state, F&& body) -> decltype(body(std::declval<Database&>())) {
  std::optional<decltype(body(std::declval<Database&>()))> out;
  TRY(read_active_library(state, [&](LibraryRead& library) -> Status {
    out.emplace(body(library.db));
    return {};
  }));
  return std::move(*out);
}

// What the filter hides, as a short key (its condition and values hashed: a locked vault may hide thousands
// of ids): answers made while the vault hid other tracks are other answers.
std::string hidden_key(const Hidden& hidden) {
  if (!hidden) return {};
  const auto sql = hidden->sql_for("t");
  std::string text = sql.condition;
  for (const auto& v : sql.values) {
    text += '\x1f';
    text += v;
  }
  return std::to_string(text.size()) + ':' + std::to_string(siphash13(0x766f726e6978ULL, 0x6869646465ULL, text));
}

// A view's answers, kept while the library is unchanged (library_stamp) and the vault hides the same tracks,
// for at most kKeptLibraryAnswerTtl: the covers and file checks an answer needed are made once per answer,
// not once per phone request. Few of each kind: a long playlist's answer carries a cover per track.
template <class Answer>
ExpiringCache<Answer>& kept_answers() {
  static auto* kept = new ExpiringCache<Answer>(4, kKeptLibraryAnswerTtl); // never destroyed, as the kept handle
  return *kept;
}

// The kept answer of `key`, else `read_rows(db, hidden)` through the kept handle and `finish(rows)` after it.
template <class ReadRows, class Finish>
auto kept_view(AppState& state, std::string key, ReadRows&& read_rows, Finish&& finish)
    -> decltype(finish(std::move(*read_rows(std::declval<Database&>(), Hidden{})))) {
  using Rows = std::remove_cvref_t<decltype(*read_rows(std::declval<Database&>(), Hidden{}))>;
  using Answer = std::remove_cvref_t<decltype(*finish(std::declval<Rows>()))>;
  auto& kept = kept_answers<Answer>();
  const SteadyTime now = expiring_cache_now();
  std::string stamp;
  std::optional<Answer> hit;
  std::optional<Rows> rows;
  TRY(read_active_library(state, [&](LibraryRead& library) -> Status {
    stamp = TRY(library_stamp(library));
    const Hidden hidden = TRY(hidden_tracks(state, library.db));
    key += '\n';
    key += hidden_key(hidden);
    if (!stamp.empty() && (hit = kept.find(stamp, key, now))) return {};
    rows.emplace(TRY(read_rows(library.db, hidden)));
    return {};
  }));
  if (hit) return std::move(*hit);
  Answer answer = TRY(finish(std::move(*rows)));
  if (!stamp.empty()) kept.store(stamp, std::move(key), answer, kept.generation(), now);
  return answer;
}

} // namespace

std::uint8_t mobile_health_score(std::uint64_t total, bool needs_relink, std::uint64_t corrupt, std::uint64_t missing,
                                 std::uint64_t inconsistent) {
  if (total == 0) return 100;
  std::int64_t score = needs_relink ? 85 : 100;
  score -= static_cast<std::int64_t>(std::min<std::uint64_t>(50 * corrupt / total, 1000));
  score -= static_cast<std::int64_t>(std::min<std::uint64_t>(100 * missing / total, 1000));
  score -= static_cast<std::int64_t>(std::min<std::uint64_t>(30 * inconsistent / total, 1000));
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(score, 0, 100));
}

Result<MobileLibraryHealth> mobile_library_health(AppState& state) {
  // The kept summary: a census of every file would hold a phone, and the library lock, for seconds.
  const auto r = TRY(library_health_summary(state));
  return MobileLibraryHealth{
      .total_tracks = r.total_tracks,
      .accessible_tracks = r.accessible_tracks,
      .missing_tracks = r.missing_tracks,
      .inconsistent_metadata = r.inconsistent_metadata,
      .needs_relink = r.needs_relink,
      .missing_covers = r.missing_covers,
      .missing_genre = r.missing_genre,
      .missing_bpm = r.missing_bpm,
      .audio_corrupt = r.audio_corrupt,
      .health_score = mobile_health_score(r.total_tracks, r.needs_relink, r.audio_corrupt, r.missing_tracks,
                                          r.inconsistent_metadata),
  };
}

namespace {

constexpr std::size_t kArtistCoverTracks = 24;

struct ArtistRow {
  MobileArtist artist;
  std::optional<std::string> cover_path;
  std::vector<Track> tracks; // the first 24, for a cover when the profile has none
};

// The first tracks of the artists picked by `wanted`, in one read under the lock.
template <class Wanted>
Status read_cover_tracks(Database& db, std::vector<ArtistRow>& rows, Wanted&& wanted) {
  std::vector<std::string> names;
  std::vector<ArtistRow*> picked;
  for (auto& row : rows) {
    if (!wanted(row)) continue;
    names.push_back(row.artist.artist);
    picked.push_back(&row);
  }
  if (names.empty()) return {};
  // An error counts as no tracks.
  auto tracks = list_artists_first_tracks(db, names, kArtistCoverTracks);
  if (!tracks) return {};
  for (std::size_t i = 0; i < picked.size(); ++i) picked[i]->tracks = std::move((*tracks)[i]);
  return {};
}

// The artists; with `cover_tracks`, the tracks a cover may come from too.
Result<std::vector<ArtistRow>> artist_rows(Database& db, const Hidden& hidden, std::uint64_t limit, bool cover_tracks) {
  std::vector<ArtistRow> out;
  if (limit > 0) {
    auto profiles = TRY(top_artist_profiles(db, static_cast<std::size_t>(limit), hidden.get()));
    for (auto& p : profiles) {
      out.push_back({.artist = {.artist = p.artist,
                                .track_count = static_cast<std::uint64_t>(std::max(p.track_count, 0)),
                                .total_plays = p.total_plays,
                                .total_hours = p.total_hours},
                     .cover_path = p.cover_path});
    }
  }
  if (out.empty()) {
    // Without listening history: the desktop's artist page, hiding what it hides.
    auto summaries = TRY(list_artist_summaries(db, 0, std::max<std::uint64_t>(limit, 1), hidden.get()));
    for (auto& s : summaries) {
      out.push_back(
          {.artist = {.artist = s.artist, .track_count = static_cast<std::uint64_t>(std::max<std::int64_t>(s.track_count, 0))},
           .cover_path = s.cover_path});
    }
  }
  if (cover_tracks)
    TRY(read_cover_tracks(db, out, [](const ArtistRow& row) { return !row.cover_path || row.cover_path->empty(); }));
  return out;
}

} // namespace

Result<std::vector<MobileArtist>> mobile_artists(AppState& state, std::uint64_t limit) {
  return kept_view(
      state, "artists\n" + std::to_string(limit),
      [&](Database& db, const Hidden& hidden) { return artist_rows(db, hidden, limit, true); },
      [&](std::vector<ArtistRow> rows) -> Result<std::vector<MobileArtist>> {
        for (auto& row : rows) row.artist.cover_data_base64 = path_cover(row.cover_path);
        // The profiles' covers that gave nothing: those artists' tracks were not read with the rows.
        (void)with_db(state, [&](Database& db) {
          return read_cover_tracks(db, rows,
                                   [](const ArtistRow& row) { return row.cover_path && !row.artist.cover_data_base64; });
        });
        std::vector<MobileArtist> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
          for (const auto& t : row.tracks) {
            if (row.artist.cover_data_base64) break;
            row.artist.cover_data_base64 = track_cover(t);
          }
          out.push_back(std::move(row.artist));
        }
        return out;
      });
}

Result<std::vector<MobilePlaylist>> mobile_playlists(AppState& state) {
  auto playlists = TRY(with_db(state, [&](Database& db) { return list_playlists(db); }));
  std::vector<MobilePlaylist> out;
  for (auto& p : playlists) {
    if (state.vault && is_private_playlist(*state.vault, p.id) && !is_vault_unlocked(*state.vault)) continue;
    out.push_back({.id = p.id,
                   .name = p.name,
                   .track_count = p.track_ids.size(),
                   .cover_data_base64 = path_cover(p.cover_path),
                   .accent_color = p.accent_color});
  }
  return out;
}

Result<std::vector<MobileTrack>> mobile_playlist_tracks(AppState& state, std::string_view playlist_id) {
  if (state.vault && is_private_playlist(*state.vault, playlist_id) && !is_vault_unlocked(*state.vault)) {
    return fail("Playlist protegida por Vault");
  }
  return kept_view(
      state, "playlist\n" + std::string(playlist_id),
      [&](Database& db, const Hidden& hidden) -> Result<std::vector<Track>> {
        return visible(db, hidden, TRY(list_playlist_track_rows(db, playlist_id)));
      },
      [](std::vector<Track> tracks) -> Result<std::vector<MobileTrack>> {
        // The files are asked about after the read: a long playlist would keep the reader for thousands of them.
        std::erase_if(tracks, [](const Track& t) { return !playlist_track_file_present(t); });
        return to_mobile(tracks);
      });
}

Result<std::vector<MobileAlbum>> mobile_recent_albums(AppState& state, std::uint64_t limit) {
  struct Row {
    MobileAlbum album;
    std::optional<std::string> cover_path;
    std::vector<Track> tracks; // every track, hidden ones included, for the cover search
  };
  const auto read_rows = [&](Database& db, const Hidden& hidden) -> Result<std::vector<Row>> {
    const std::size_t wanted = limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(3 * limit, 64));
    // Counts of visible tracks only: a guest never learns how many tracks the vault hides.
    auto summaries = TRY(list_album_summaries(db, wanted, hidden.get()));
    std::vector<Row> out;
    // The tracks of as many albums as are still wanted, read together; more only when some are all hidden.
    for (std::size_t next = 0; next < summaries.size() && (out.empty() || out.size() < limit);) {
      const std::size_t n = std::min<std::size_t>(summaries.size() - next, std::max<std::uint64_t>(limit - out.size(), 1));
      const std::span batch(summaries.data() + next, n);
      next += n;
      // An error counts as no tracks.
      auto tracks = list_albums_tracks(db, batch).value_or(std::vector<std::vector<Track>>(n));
      for (std::size_t i = 0; i < n && (out.empty() || out.size() < limit); ++i) {
        const auto& s = batch[i];
        if (TRY(visible(db, hidden, tracks[i])).empty()) continue;
        out.push_back({.album = {.artist = s.artist,
                                 .album = s.album,
                                 .track_count = static_cast<std::uint64_t>(std::max<std::int64_t>(s.track_count, 0)),
                                 .cover_seed = s.artist + "::" + s.album + "::"},
                       .cover_path = s.cover_path,
                       .tracks = std::move(tracks[i])});
      }
    }
    return out;
  };
  return kept_view(state, "albums\n" + std::to_string(limit), read_rows,
                   [](std::vector<Row> rows) -> Result<std::vector<MobileAlbum>> {
                     std::vector<MobileAlbum> out;
                     for (auto& row : rows) {
                       row.album.cover_data_base64 = path_cover(row.cover_path);
                       for (const auto& t : row.tracks) {
                         if (row.album.cover_data_base64) break;
                         row.album.cover_data_base64 = track_cover(t);
                       }
                       out.push_back(std::move(row.album));
                     }
                     return out;
                   });
}

Result<std::vector<MobileTrack>> mobile_recent_tracks(AppState& state, std::uint64_t limit) {
  auto tracks = TRY(with_db(state, [&](Database& db) -> Result<std::vector<Track>> {
    const Hidden hidden = TRY(hidden_tracks(state, db));
    // Hidden inside the query: a guess at how many the vault takes away runs short when it hides more.
    return list_recent_tracks(db, limit, hidden.get());
  }));
  return to_mobile(tracks);
}

Result<MobileBootstrap> mobile_bootstrap(AppState& state) {
  MobileBootstrap out;
  if (state.vault) {
    out.capabilities.vault_pin_required_for_writes = vault_has_pin(*state.vault);
    out.capabilities.vault_unlocked = is_vault_unlocked(*state.vault);
  }
  out.library = TRY(mobile_library_health(state));
  out.playlist_count = TRY(mobile_playlists(state)).size();
  // Only the count: the covers of the artists' view are not made.
  out.artist_count = TRY(kept_view(
      state, "artist count", [](Database& db, const Hidden& hidden) { return artist_rows(db, hidden, 48, false); },
      [](std::vector<ArtistRow> rows) -> Result<std::uint64_t> { return rows.size(); }));
  if (state.profile_manager) {
    if (auto session = current_profile_session(*state.profile_manager)) {
      out.active_profile_id = session->entry.id;
      out.active_profile_name = session->entry.display_name;
      out.active_profile_slug = session->entry.slug;
    }
  }
  return out;
}

Result<MobileJobStatus> mobile_ingest_job_status(AppState& state, std::string_view job_id) {
  auto job = TRY(with_db(state, [&](Database& db) { return get_ingest_job(db, job_id); }));
  if (!job) return fail("Trabajo de ingesta no encontrado");
  const std::string stage(ingest_stage_name(job->stage));
  return MobileJobStatus{.job_id = job->id,
                         .stage = stage,
                         .progress = job->progress,
                         .title = job->title,
                         .artist = job->artist,
                         .error = job->error,
                         .complete = stage == "playable" || stage == "ready" || stage == "complete",
                         .failed = job->status == IngestJobStatus::Error || job->stage == IngestStage::Error};
}

} // namespace vornix
