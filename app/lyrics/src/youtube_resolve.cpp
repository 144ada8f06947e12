/*
 * Asks four lyrics sources at the same time and turns the best answer into a lyrics record and a
 * resolved identity. The query comes from the hint or from the cleaned track fields, each usable
 * answer becomes a scored candidate, and selection filters by confidence before it prefers synced
 * text. Only resolve_youtube_lyrics makes requests; the other functions work on their arguments
 * alone.
 */
#include "vornix/lyrics/youtube_resolve.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "vornix/base/text.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/lyrics/autosync.hpp"
#include "vornix/lyrics/text.hpp"

namespace vornix {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Both limits count from the same start, so requests may overrun their deadline by up to 600 ms
// before the whole round is dropped.
constexpr auto kSourceLimit = std::chrono::milliseconds(2200);
constexpr auto kResolutionLimit = std::chrono::milliseconds(2800);
// Bytes of trimmed text below which an answer is not taken for lyrics.
constexpr std::size_t kMinText = 20;

// The last part of a text candidate's confidence. Its other parts depend on the query alone, so
// this decides the order among text sources.
double source_weight(std::string_view source) {
  if (source == "musixmatch") return 0.0765;
  if (source == "genius") return 0.06375;
  return 0.05525; // lyrics_ovh
}

} // namespace

LyricsQuery youtube_resolution_query(const Track& track, const std::optional<ResolvedIdentity>& hint) {
  if (hint) {
    return {.title = hint->canonical_title,
            .artist = hint->canonical_artist,
            .album = clean_title_text(track.album.str()),
            .duration_secs = hint->duration_secs > 1 ? hint->duration_secs : track.duration_secs};
  }
  LyricsQuery q = build_lyrics_query(track);
  q.title = clean_video_title(q.title);
  q.artist = normalize_artist_credit(q.artist);
  return q;
}

std::optional<ResolutionCandidate> lrclib_resolution_candidate(const LrcLibRecord& r, const LyricsQuery& q) {
  if (r.instrumental.value_or(false)) return std::nullopt;
  ResolutionCandidate c;
  if (!is_blank_text(r.synced_lyrics)) c.synced = r.synced_lyrics;
  if (!is_blank_text(r.plain_lyrics)) {
    c.text = *r.plain_lyrics;
  } else if (c.synced) {
    // A record with timed lyrics alone still needs plain text, both for the length check and for
    // the final record.
    c.text = strip_lrc_stamps(*c.synced).value_or("");
  }
  if (trim_white_space(c.text).size() < kMinText) return std::nullopt;
  c.title = r.track_name.value_or(q.title);
  c.artist = r.artist_name.value_or(q.artist);
  c.source = "lrclib";
  // A missing name is filled in from the query above but scores 0 here, so a borrowed name earns
  // no credit.
  c.title_similarity = r.track_name ? title_similarity(*r.track_name, q.title) : 0;
  c.artist_similarity = r.artist_name ? title_similarity(*r.artist_name, q.artist) : 0;
  if (!r.duration) {
    c.duration_factor = 0.45;
  } else if (q.duration_secs < 1) {
    c.duration_factor = 0.5;
  } else {
    const double diff = std::abs(*r.duration - q.duration_secs);
    // A difference of 4 s gives 0.85, 12 s still gives 0.55, and above 25 s the duration adds
    // nothing.
    c.duration_factor = diff <= 2 ? 1.0 : diff <= 5 ? 0.85 : diff <= 12 ? 0.55 : diff <= 25 ? 0.25 : 0.0;
  }
  c.plain_only = !c.synced;
  const double bonus = c.synced ? 0.1 : 0.0;
  const double weight = c.synced ? 0.1 : 0.085;
  // With exact names and duration, synced lyrics reach 0.1 + 0.4 + 0.3 + 0.1 + 0.1 = 1.0 and plain
  // ones 0.4 + 0.3 + 0.1 + 0.085 = 0.885.
  c.confidence = bonus + ((0.4 * c.title_similarity + 0.3 * c.artist_similarity) + 0.1 * c.duration_factor + weight);
  return c;
}

std::optional<ResolutionCandidate> text_resolution_candidate(std::string_view text, std::string_view source,
                                                             const LyricsQuery& q) {
  if (trim_white_space(text).size() < kMinText) return std::nullopt;
  ResolutionCandidate c;
  c.text = std::string(text);
  c.title = q.title;
  c.artist = q.artist;
  c.source = std::string(source);
  // These sources return bare text with nothing to compare, so the similarities are fixed values
  // and not measured ones.
  c.title_similarity = 0.88;
  c.artist_similarity = is_meaningful_artist(q.artist) ? 0.82 : 0.55;
  c.duration_factor = 0.45;
  // 0.352 is 0.4 times the title's 0.88 and 0.045 is 0.1 times the duration's 0.45. Genius with a
  // known artist gets 0.246 + 0.352 + 0.045 + 0.06375 = 0.70675.
  c.confidence = ((0.3 * c.artist_similarity + 0.352) + 0.045) + source_weight(source);
  return c;
}

std::optional<ResolutionCandidate> select_resolution_candidate(std::vector<ResolutionCandidate> candidates, bool meaningful) {
  std::vector<ResolutionCandidate> kept;
  for (auto& c : candidates) {
    // With a known artist, 0.7 is enough if the artist matches well; without one the bar is 0.78.
    // Bare text for an unknown artist reaches 0.6385 at most, so it does not pass.
    const bool pass = meaningful ? (c.confidence >= 0.85 || (c.confidence >= 0.7 && c.artist_similarity >= 0.72))
                                 : c.confidence >= 0.78;
    if (pass) kept.push_back(std::move(c));
  }
  // Synced lyrics come before plain ones whatever their confidence: synced at 0.86 beats plain at
  // 0.885. The sort is stable, so equal candidates keep the order they came in.
  std::ranges::stable_sort(kept, [](const ResolutionCandidate& a, const ResolutionCandidate& b) {
    if (a.synced.has_value() != b.synced.has_value()) return a.synced.has_value();
    return a.confidence > b.confidence;
  });
  if (kept.empty()) return std::nullopt;
  return std::move(kept.front());
}

TrackLyrics lyrics_from_resolution_candidate(const Track& track, const ResolutionCandidate& c) {
  TrackLyrics r;
  r.track_id = track.id;
  r.plain_lyrics = c.text;
  r.source = c.source;
  if (c.synced) {
    r.synced_lyrics = c.synced;
    // Timing that came from the source keeps its name; generated timing adds "_estimated" to it.
    // If none can be generated, the record stays plain.
    r.synced = true;
  } else if (auto timed = auto_sync_plain_lyrics(c.text, track.duration_secs, track.lead_trim_secs.value_or(0))) {
    r.synced_lyrics = std::move(*timed);
    r.source += "_estimated";
    r.synced = true;
  }
  r.sync_quality.clear();
  r.engine_version = "2";
  return r;
}

ResolvedIdentity resolved_identity_row(std::string_view track_id, const ResolvedIdentity& identity,
                                       std::optional<std::string> video_id) {
  ResolvedIdentity row = identity;
  row.track_id = std::string(track_id);
  row.video_id = std::move(video_id);
  return row;
}

std::optional<std::pair<TrackLyrics, ResolvedIdentity>> resolve_youtube_lyrics(const LyricsSettings& settings,
                                                                               const std::optional<ResolvedIdentity>& hint,
                                                                               const Track& track) {
  const auto start = SteadyClock::now();
  const LyricsQuery query = youtube_resolution_query(track, hint);
  const bool meaningful = is_meaningful_artist(query.artist);

  // Each source gets the same deadline; a request never waits past it.
  LyricsSettings bounded = settings;
  bounded.deadline = start + kSourceLimit;
  // One slot per thread, so no lock is needed. The jthreads join at the end of the block, and the
  // slots are read only after that.
  std::optional<ResolutionCandidate> from[4];
  {
    std::jthread lrclib([&] {
      if (auto r = fetch_lrclib_lyrics(bounded, query); r && *r) from[0] = lrclib_resolution_candidate(**r, query);
    });
    std::jthread genius([&] {
      if (auto r = fetch_genius_lyrics(bounded, query); r && *r) from[1] = text_resolution_candidate(**r, "genius", query);
    });
    std::jthread ovh([&] {
      if (auto r = fetch_lyrics_ovh(bounded, query); r && *r) from[2] = text_resolution_candidate(**r, "lyrics_ovh", query);
    });
    std::jthread mxm([&] {
      if (auto r = fetch_musixmatch_lyrics(bounded, query); r && *r)
        from[3] = text_resolution_candidate(**r, "musixmatch", query);
    });
  }
  // Checked after all four threads have ended: a round that took too long is dropped even if it
  // found candidates.
  if (SteadyClock::now() - start > kResolutionLimit) return std::nullopt;
  std::vector<ResolutionCandidate> candidates;
  for (auto& c : from)
    if (c) candidates.push_back(std::move(*c));
  auto chosen = select_resolution_candidate(std::move(candidates), meaningful);
  if (!chosen) return std::nullopt;
  // Title and artist come from the chosen candidate, cleaned again, while the duration stays the
  // track's own. The video id is left for resolved_identity_row to fill in.
  ResolvedIdentity identity{.track_id = track.id,
                            .canonical_title = clean_video_title(chosen->title),
                            .canonical_artist = normalize_artist_credit(chosen->artist),
                            .duration_secs = track.duration_secs,
                            .score = chosen->confidence,
                            .source = chosen->source,
                            .video_id = std::nullopt};
  return std::pair{lyrics_from_resolution_candidate(track, *chosen), std::move(identity)};
}

} // namespace vornix
