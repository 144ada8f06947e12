/*
 * Asks LRCLIB, Genius, lyrics.ovh and Musixmatch for a track's lyrics and turns their JSON or page
 * replies into a record or plain text. Each fetch builds its requests through one helper that
 * applies the time limits, the size cap and the stop token, then hands the body to a reader that
 * can be called on its own. LRCLIB and Genius return candidates, which are scored against the
 * query; the other two return one text, which is checked only for size and content. An empty
 * optional means no lyrics were found, while an error from the last three fetches means a request
 * failed.
 */
#include "vornix/lyrics/sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "lyrics_patterns.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/lyrics/subs.hpp"
#include "vornix/net/http_client.hpp"

namespace vornix {

struct GeniusArtistRecord {
  std::string name;
};
struct GeniusSongRecord {
  std::string url;
  std::string title;
  std::optional<GeniusArtistRecord> primary_artist;
};
struct GeniusHitRecord {
  GeniusSongRecord result;
};
// Hits stay unread until the section is known to hold songs: other sections' hits have other shapes.
struct GeniusSectionRecord {
  std::string type;
  json::Value hits;
};
struct GeniusSearchBodyRecord {
  std::vector<GeniusSectionRecord> sections;
};
struct GeniusSearchResponseRecord {
  GeniusSearchBodyRecord response;
};
// The nesting follows the reply, where the lyrics sit under message, then body;
// read_musixmatch_body peels these layers off again.
struct MxmMessageRecord {
  struct Inner {
    MxmLyricsBody lyrics;
  } body;
};
struct MxmBodyRecord {
  MxmMessageRecord message;
};
struct OvhBodyRecord {
  std::optional<std::string> lyrics;
};

} // namespace vornix

namespace vornix::json {

// These specialisations must stay ahead of the readers below, because C++ requires a
// specialisation to be declared before the first use that would instantiate the template. The
// fields here are registered with member rather than required, and the scoring code accordingly
// tests the optional ones before reading them.
template <>
struct Record<LrcLibRecord> {
  static constexpr std::string_view name = "LrcLibRecord";
  static constexpr auto fields = std::tuple{member("trackName", &LrcLibRecord::track_name),
                                            member("artistName", &LrcLibRecord::artist_name),
                                            member("albumName", &LrcLibRecord::album_name),
                                            member("duration", &LrcLibRecord::duration),
                                            member("plainLyrics", &LrcLibRecord::plain_lyrics),
                                            member("syncedLyrics", &LrcLibRecord::synced_lyrics),
                                            member("instrumental", &LrcLibRecord::instrumental)};
};
template <>
struct Record<GeniusArtistRecord> {
  static constexpr std::string_view name = "GeniusArtist";
  static constexpr auto fields = std::tuple{required("name", &GeniusArtistRecord::name)};
};
template <>
struct Record<GeniusSongRecord> {
  static constexpr std::string_view name = "GeniusSong";
  static constexpr auto fields = std::tuple{required("url", &GeniusSongRecord::url), required("title", &GeniusSongRecord::title),
                                            member("primary_artist", &GeniusSongRecord::primary_artist)};
};
template <>
struct Record<GeniusHitRecord> {
  static constexpr std::string_view name = "GeniusHit";
  static constexpr auto fields = std::tuple{required("result", &GeniusHitRecord::result)};
};
template <>
struct Record<GeniusSectionRecord> {
  static constexpr std::string_view name = "GeniusSection";
  static constexpr auto fields = std::tuple{required("type", &GeniusSectionRecord::type),
                                            required("hits", &GeniusSectionRecord::hits)};
};
template <>
struct Record<GeniusSearchBodyRecord> {
  static constexpr std::string_view name = "GeniusSearchBody";
  static constexpr auto fields = std::tuple{required("sections", &GeniusSearchBodyRecord::sections)};
};
template <>
struct Record<GeniusSearchResponseRecord> {
  static constexpr std::string_view name = "GeniusSearchResponse";
  static constexpr auto fields = std::tuple{required("response", &GeniusSearchResponseRecord::response)};
};
template <>
struct Record<MxmLyricsBody> {
  static constexpr std::string_view name = "MxmLyrics";
  static constexpr auto fields = std::tuple{member("lyrics_body", &MxmLyricsBody::lyrics_body)};
};
template <>
struct Record<MxmMessageRecord::Inner> {
  static constexpr std::string_view name = "MxmInner";
  static constexpr auto fields = std::tuple{required("lyrics", &MxmMessageRecord::Inner::lyrics)};
};
template <>
struct Record<MxmMessageRecord> {
  static constexpr std::string_view name = "MxmMessage";
  static constexpr auto fields = std::tuple{required("body", &MxmMessageRecord::body)};
};
template <>
struct Record<MxmBodyRecord> {
  static constexpr std::string_view name = "MxmBody";
  static constexpr auto fields = std::tuple{required("message", &MxmBodyRecord::message)};
};
template <>
struct Record<OvhBodyRecord> {
  static constexpr std::string_view name = "OvhBody";
  static constexpr auto fields = std::tuple{member("lyrics", &OvhBodyRecord::lyrics)};
};

} // namespace vornix::json

namespace vornix {
namespace {

// Lyrics from the network are held to the import's limit before anything reads them as lyrics: a reply is read only
// as far as a few texts of that size fill it (a search answers several records, each with two texts), and a text
// longer than a file the import would take is no lyrics.
constexpr std::size_t kMaxLyricsReplyBytes = 4 * kMaxLrcFileBytes;

bool within_import_limit(std::string_view text) { return text.size() <= kMaxLrcFileBytes; }

void keep_within_import_limit(LrcLibRecord& r) {
  // Only the oversized text is dropped, so a record with a huge plain text can still serve its
  // synced one. If both go, the record scores 0 and cannot be accepted.
  for (auto* text : {&r.plain_lyrics, &r.synced_lyrics})
    if (*text && !within_import_limit(**text)) text->reset();
}

net::HttpRequest request_to(const LyricsSettings& s, std::string url, std::stop_token stop) {
  auto limit = s.request_limit;
  if (s.deadline) {
    // The request gets whatever is left until the deadline, but no more than its usual limit: with
    // a limit of 10 s and 3 s left it gets 3 s. A deadline already passed gives 1 ms, not zero or
    // a negative time. The clamp needs request_limit to be at least 1 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - std::chrono::steady_clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  return net::HttpRequest{.url = std::move(url),
                          .user_agent = lyrics_user_agent(s),
                          .connect_timeout = std::min(s.connect_limit, limit),
                          .timeout = limit,
                          .max_body = kMaxLyricsReplyBytes,
                          .ca_file = s.ca_file,
                          .stop = std::move(stop)};
}

// Base and path are joined as they stand, so the path brings its own leading slash. Encoding the
// parameters keeps an ampersand in a title from starting a new one.
std::string with_query(std::string_view base, std::string_view path, const net::HeaderList& params) {
  return fmt::format("{}{}?{}", base, path, net::form_encode(params));
}

void pause(const LyricsSettings& s, const std::stop_token& stop) {
  // Sleeping in slices of 20 ms lets a stop request end the wait early instead of after the full
  // retry pause.
  const auto until = std::chrono::steady_clock::now() + s.retry_pause;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Counted in bytes, not characters, so accented or non-Latin text reaches it with fewer letters.
constexpr std::size_t kMinFallbackLyrics = 20;

std::optional<std::string> usable_text(std::string_view text) {
  // Both limits apply to the trimmed text, so padding can neither lift a short reply over the
  // minimum nor push a long one past the maximum.
  const auto t = trim_white_space(text);
  if (t.size() < kMinFallbackLyrics || !within_import_limit(t)) return std::nullopt;
  return std::string(t);
}

} // namespace

LyricsSettings read_lyrics_settings(const SettingsEnv& env) {
  LyricsSettings s;
  // The lookup is kept as well as the values read from it, because the Musixmatch token is looked
  // up through it at each fetch. A base that is not set leaves the default in place.
  s.env = env;
  if (auto v = read_base_setting(env, "VORNIX_LRCLIB_BASE")) s.lrclib_base = std::move(*v);
  if (auto v = read_base_setting(env, "VORNIX_GENIUS_BASE")) s.genius_base = std::move(*v);
  if (auto v = read_base_setting(env, "VORNIX_LYRICS_OVH_BASE")) s.ovh_base = std::move(*v);
  if (auto v = read_base_setting(env, "VORNIX_MUSIXMATCH_BASE")) s.musixmatch_base = std::move(*v);
  s.contact_address = read_music_id_settings(env).contact_address;
  return s;
}

std::string lyrics_user_agent(const LyricsSettings& settings) {
  return fmt::format("Vornix/0.1.0 ({})", settings.contact_address);
}

Result<LrcLibRecord> read_lrclib_record(std::string_view body) {
  auto record = TRY(json::from_text<LrcLibRecord>(body));
  keep_within_import_limit(record);
  return record;
}
Result<std::vector<LrcLibRecord>> read_lrclib_records(std::string_view body) {
  auto records = TRY(json::from_text<std::vector<LrcLibRecord>>(body));
  for (auto& r : records) keep_within_import_limit(r);
  return records;
}

// Adds up title, artist, synced text and duration. With both similarities at 1, synced text and a
// duration 1 s off, the total is 55 + 25 + 20 + 32 = 132. Instrumentals and records without any
// text get 0, which is below every acceptance threshold.
double score_lrclib_candidate(const LrcLibRecord& r, const LyricsQuery& q) {
  if (r.instrumental.value_or(false) || (is_blank_text(r.plain_lyrics) && is_blank_text(r.synced_lyrics))) return 0;
  double score = 0;
  if (r.track_name) score += 55 * title_similarity(*r.track_name, q.title);
  if (r.artist_name) score += 25 * title_similarity(*r.artist_name, q.artist);
  if (!is_blank_text(r.synced_lyrics)) score += 20;
  // A query duration under 1 s counts as unknown and neither adds nor takes away points.
  if (r.duration && q.duration_secs >= 1) {
    const double diff = std::abs(*r.duration - q.duration_secs);
    // A gap of 12 s adds 4 points, one of 25 s adds none, and one of 40 s costs 18.
    score += diff <= 2 ? 32 : diff <= 5 ? 26 : diff <= 8 ? 12 : diff <= 15 ? 4 : diff <= 30 ? 0 : -18;
  }
  return score;
}

// Applies hard limits on title, artist and duration first, then a score threshold, so a high total
// cannot make up for a wrong title. Both LRCLIB lookups in fetch_lrclib_lyrics depend on it, the
// direct one included.
bool accept_lrclib_candidate(const LrcLibRecord& r, const LyricsQuery& q) {
  if (!r.track_name) return false;
  const double t = title_similarity(*r.track_name, q.title);
  if (t < 0.78) return false;
  auto durations_within = [&](double limit) {
    return r.duration && q.duration_secs >= 1 && std::abs(*r.duration - q.duration_secs) <= limit;
  };
  const bool meaningful = is_meaningful_artist(q.artist);
  const bool artist_mismatch = !r.artist_name || title_similarity(*r.artist_name, q.artist) < 0.45;
  // A differing or absent artist is forgiven only for a near-identical title whose duration is
  // within 4 s, unless the query's own artist says too little to compare.
  if (artist_mismatch && meaningful && !(t >= 0.96 && durations_within(4))) return false;
  // Without a meaningful artist to go by, a title between 0.78 and 0.92 needs a duration within 5
  // s to back it.
  if (t < 0.92 && !meaningful && !durations_within(5)) return false;
  // The weaker the title match, the more the rest must add. A title at 0.80 brings 44 points and
  // needs 66, so a full artist match, worth 25, is enough; an artist at 0.5 brings 12.5 and needs
  // synced text or a close duration as well.
  const double threshold = t >= 0.95 ? 44 : t >= 0.85 ? 54 : 66;
  return score_lrclib_candidate(r, q) >= threshold;
}

// Builds the search texts in the order they will be tried. Callers rely on that order: Genius uses
// just the first four, and LRCLIB keeps the earlier of two equal scores.
std::vector<std::string> lyrics_search_queries(const LyricsQuery& q) {
  const bool meaningful = is_meaningful_artist(q.artist);
  std::vector<std::string> built{q.artist + " " + q.title, q.title + " " + q.artist};
  if (!meaningful) built.push_back(q.title);
  if (!q.album.empty() && q.album != "Singles" && meaningful) built.push_back(q.artist + " " + q.title + " " + q.album);
  const auto feat = q.title.find(" feat");
  // Cuts a guest credit, so "Luna feat. Sol" becomes "Luna". When find returns npos, substr takes
  // the whole title, and the text is added only if trimming changed it.
  const std::string base(trim_white_space(std::string_view(q.title).substr(0, feat)));
  if (base != q.title && meaningful) built.push_back(q.artist + " " + base);

  std::vector<std::string> kept;
  std::vector<std::string> keys;
  for (auto& text : built) {
    const auto trimmed = trim_white_space(text);
    if (trimmed.size() < 3) continue;
    // Duplicates are judged by the normalized form, but the text is kept as built; the first of
    // several equal ones stays.
    auto key = normalize_for_match(trimmed);
    if (std::ranges::find(keys, key) != keys.end()) continue;
    keys.push_back(std::move(key));
    kept.push_back(std::move(text));
  }
  return kept;
}

// Tries the direct lookup by title, artist, album and duration, then falls back to searching.
// Failed requests and unreadable bodies are absorbed here, so they come back as an empty result
// rather than an error.
Result<std::optional<LrcLibRecord>> fetch_lrclib_lyrics(const LyricsSettings& s, const LyricsQuery& q, std::stop_token stop) {
  if (q.duration_secs >= 1) {
    const long long d = std::llround(q.duration_secs);
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool transport_failed = false;
      // The listed length may differ a little from the file's, so a track of 200 s is asked for as
      // 200, 197, 203, 195 and 205. The max below keeps short tracks from asking for zero or less:
      // 2 s gives 2, 1, 5, 1 and 7.
      for (const int offset : {0, -3, 3, -5, 5}) {
        const long long n = std::max(d + offset, 1LL);
        auto reply = net::http_request(request_to(s,
                                                  with_query(s.lrclib_base, "/api/get",
                                                             {{"track_name", q.title},
                                                              {"artist_name", q.artist},
                                                              {"album_name", q.album},
                                                              {"duration", std::to_string(n)}}),
                                                  stop));
        if (!reply) {
          // A failed request abandons the remaining durations; the second attempt starts again
          // from the first one.
          transport_failed = true;
          break;
        }
        if (!reply->ok()) continue;
        auto record = read_lrclib_record(reply->body);
        if (record && accept_lrclib_candidate(*record, q)) return std::optional<LrcLibRecord>(std::move(*record));
      }
      // Once the service has answered for all durations, a second round is pointless. After a stop
      // request the search below sends nothing either, as its attempt loop tests the token first.
      if (!transport_failed || stop.stop_requested()) break;
      if (attempt == 0) pause(s, stop);
    }
  }

  std::optional<LrcLibRecord> best;
  double best_score = 0;
  for (const auto& text : lyrics_search_queries(q)) {
    std::vector<LrcLibRecord> found;
    for (int attempt = 0; attempt < 2 && !stop.stop_requested(); ++attempt) {
      if (attempt == 1) pause(s, stop);
      auto reply = net::http_request(request_to(s, with_query(s.lrclib_base, "/api/search", {{"q", text}}), stop));
      // A failed request or an unreadable body earns one more try, while an error status moves on
      // to the next search text.
      if (!reply) continue;
      if (!reply->ok()) break;
      auto records = read_lrclib_records(reply->body);
      if (!records) continue;
      found = std::move(*records);
      break;
    }
    for (auto& r : found) {
      if (!accept_lrclib_candidate(r, q)) continue;
      // The score must be taken before the record is moved into best. The strict comparison keeps
      // the earlier record on a tie.
      const double score = score_lrclib_candidate(r, q);
      if (!best || score > best_score) {
        best_score = score;
        best = std::move(r);
      }
    }
  }
  return best;
}

Result<std::vector<GeniusHitSong>> read_genius_song_hits(std::string_view body) {
  auto reply = TRY(json::from_text<GeniusSearchResponseRecord>(body));
  std::vector<GeniusHitSong> songs;
  for (auto& section : reply.response.sections) {
    if (section.type != "song") continue;
    // One malformed song hit fails the whole read, and the caller then goes on to its next search
    // text. A song without a primary artist gets an empty name, which the caller compares like any
    // other.
    auto hits = TRY(json::read<std::vector<GeniusHitRecord>>(section.hits));
    for (auto& h : hits) {
      songs.push_back({.url = std::move(h.result.url),
                       .title = std::move(h.result.title),
                       .artist = h.result.primary_artist ? std::move(h.result.primary_artist->name) : std::string()});
    }
  }
  return songs;
}

Result<MxmLyricsBody> read_musixmatch_body(std::string_view body) {
  auto reply = TRY(json::from_text<MxmBodyRecord>(body));
  return std::move(reply.message.body.lyrics);
}

Result<std::optional<std::string>> read_ovh_lyrics(std::string_view body) {
  auto reply = TRY(json::from_text<OvhBodyRecord>(body));
  return std::move(reply.lyrics);
}

Result<std::optional<std::string>> fetch_genius_lyrics(const LyricsSettings& s, const LyricsQuery& q, std::stop_token stop) {
  auto queries = lyrics_search_queries(q);
  if (queries.size() > 4) queries.resize(4);
  const bool meaningful = is_meaningful_artist(q.artist);
  // Song pages are read only from the service's own site.
  const std::string page_prefix = s.genius_base + "/";
  std::optional<std::string> best;
  double best_score = 0;
  for (const auto& text : queries) {
    // TRY makes a failed request end the fetch with an error, whereas an error status or
    // unreadable body only skips this search text.
    auto reply = TRY(
        net::http_request(request_to(s, with_query(s.genius_base, "/api/search/multi", {{"q", text}, {"per_page", "5"}}), stop)));
    if (!reply.ok()) continue;
    auto songs = read_genius_song_hits(reply.body);
    if (!songs) continue;
    for (const auto& song : *songs) {
      const double t = title_similarity(song.title, q.title);
      const double a = title_similarity(song.artist, q.artist);
      const double score = 0.62 * t + 0.38 * a;
      // Title 0.9 with artist 0.5 gives 0.558 + 0.19 = 0.748 and passes; title 0.8 with the same
      // artist gives 0.686 and does not. The total still applies when the artist is not
      // meaningful, so a title at 1 needs an artist of about 0.27.
      if (t < 0.78 || (a < 0.5 && meaningful) || score < 0.72) continue;
      // Tested before the page is requested, so a song that cannot beat the current best costs no
      // download.
      if (best && !(score > best_score)) continue;
      if (!song.url.starts_with(page_prefix)) continue;
      auto page = TRY(net::http_request(request_to(s, song.url, stop)));
      if (!page.ok()) continue;
      const std::string lyrics = genius_page_lyrics(page.body);
      if (lyrics.size() < kMinFallbackLyrics || !within_import_limit(lyrics)) continue;
      // Text and score change together, and only after the page has given usable lyrics; a
      // better-scored song whose page fails does not shut out a lower one.
      best = lyrics;
      best_score = score;
    }
  }
  return best;
}

Result<std::optional<std::string>> fetch_lyrics_ovh(const LyricsSettings& s, const LyricsQuery& q, std::stop_token stop) {
  // Artist and title are path segments here, so each is encoded separately to keep a slash or
  // question mark in a name from changing the path.
  const std::string url = fmt::format("{}/v1/{}/{}", s.ovh_base, net::url_encode(q.artist), net::url_encode(q.title));
  auto reply = TRY(net::http_request(request_to(s, url, stop)));
  if (!reply.ok()) return std::optional<std::string>();
  auto lyrics = read_ovh_lyrics(reply.body);
  // Covers both an unreadable body and one without lyrics; either counts as nothing found, not as
  // an error.
  if (!lyrics || !*lyrics) return std::optional<std::string>();
  return usable_text(**lyrics);
}

Result<std::optional<std::string>> fetch_musixmatch_lyrics(const LyricsSettings& s, const LyricsQuery& q, std::stop_token stop) {
  // The settings' own lookup takes precedence, and the process environment is read only if none
  // was given. A missing, blank or non-UTF-8 token ends the fetch without a request.
  const auto token = s.env ? s.env(kMusixmatchTokenEnv) : process_env(kMusixmatchTokenEnv);
  if (!token || !is_valid_utf8(*token) || trim_white_space(*token).empty()) return std::optional<std::string>();
  auto reply = TRY(net::http_request(request_to(s,
                                                with_query(s.musixmatch_base, "/ws/1.1/matcher.lyrics.get",
                                                           {{"q_track", q.title}, {"q_artist", q.artist}, {"apikey", *token}}),
                                                stop)));
  if (!reply.ok()) return std::optional<std::string>();
  auto body = read_musixmatch_body(reply.body);
  // Seven asterisks in a row anywhere turn down the whole text, not just the part around them.
  if (!body || body->lyrics_body.find("*******") != std::string::npos) return std::optional<std::string>();
  return usable_text(body->lyrics_body);
}

} // namespace vornix
