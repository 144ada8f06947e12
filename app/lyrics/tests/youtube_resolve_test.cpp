/*
 * Checks how lyrics are found for a YouTube track. Each source's answer becomes a candidate with a
 * confidence, one candidate is chosen or all are refused, and the winner is turned into a lyrics
 * record with timing. The first three tests call those steps directly with hand-made answers; the
 * last runs the whole path through resolve_youtube_lyrics against local HTTP servers. The
 * confidences fixed in the first test carry over: the last expects the same 0.7195 for Musixmatch.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/lyrics/youtube_resolve.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace vornix {
namespace {

using testing::HttpResponse;
using testing::HttpStandIn;

LyricsQuery query(std::string artist, double duration = 200) {
  return {.title = "Luz de luna", .artist = std::move(artist), .album = "", .duration_secs = duration};
}

const std::string kText = "Primera línea de la letra\nsegunda línea";

TEST(YoutubeResolution, CandidateConfidences) {
  struct Case {
    const char* name;
    std::optional<ResolutionCandidate> got;
    double confidence;
    double duration_factor;
  };
  const LrcLibRecord perfect{"Luz de luna", "Ana Torres", {}, 200, kText, "[00:01.00]Primera línea de la letra", false};
  LrcLibRecord plain = perfect;
  plain.synced_lyrics.reset();
  LrcLibRecord no_duration = plain;
  no_duration.duration.reset();
  // The duration counts for a tenth of its factor, which is 1.0 for an exact match, 0.5 when the
  // query has none and 0.45 when the record has none: 0.7 + 0.1 × 1.0 + 0.085 = 0.885. For the
  // same text the sources rank Musixmatch, Genius, lyrics.ovh, and an unknown artist lowers Genius
  // from 0.70675 to 0.62575.
  const Case cases[] = {
      {"perfect, synced", lrclib_resolution_candidate(perfect, query("Ana Torres")), 1.0, 1.0},
      {"perfect, plain", lrclib_resolution_candidate(plain, query("Ana Torres")), 0.885, 1.0},
      {"unknown query duration", lrclib_resolution_candidate(plain, query("Ana Torres", 0)), 0.7 + 0.05 + 0.085, 0.5},
      {"no record duration", lrclib_resolution_candidate(no_duration, query("Ana Torres", 0)), 0.7 + 0.045 + 0.085, 0.45},
      {"musixmatch, meaningful", text_resolution_candidate(kText, "musixmatch", query("Ana Torres")), 0.7195, 0.45},
      {"genius, meaningful", text_resolution_candidate(kText, "genius", query("Ana Torres")), 0.70675, 0.45},
      {"lyrics.ovh, meaningful", text_resolution_candidate(kText, "lyrics_ovh", query("Ana Torres")), 0.69825, 0.45},
      {"genius, unknown artist", text_resolution_candidate(kText, "genius", query("Artista desconocido")), 0.62575, 0.45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got);
    EXPECT_NEAR(c.got->confidence, c.confidence, 1e-9);
    EXPECT_EQ(c.got->duration_factor, c.duration_factor);
  }
  // Synced text alone stands in for the plain text; too short or instrumental gives none.
  LrcLibRecord synced_only = perfect;
  synced_only.plain_lyrics = " ";
  synced_only.synced_lyrics = "[00:01.00]Primera línea de la letra\n[00:05.00]segunda";
  EXPECT_EQ(lrclib_resolution_candidate(synced_only, query("Ana Torres"))->text, "Primera línea de la letra\nsegunda");
  LrcLibRecord instrumental = perfect;
  instrumental.instrumental = true;
  EXPECT_FALSE(lrclib_resolution_candidate(instrumental, query("Ana Torres")));
  EXPECT_FALSE(text_resolution_candidate("  diecinueve bytes..  ", "genius", query("Ana Torres")));
}

TEST(YoutubeResolution, ChoiceFavoursTimedAndTrustedAnswers) {
  const auto q = query("Ana Torres");
  const auto genius = *text_resolution_candidate(kText, "genius", q);
  const auto mxm = *text_resolution_candidate(kText, "musixmatch", q);
  const auto ovh = *text_resolution_candidate(kText, "lyrics_ovh", q);
  // At 0.69825 lyrics.ovh alone is refused, while Genius at 0.70675 is accepted, so the two checks
  // close in on the acceptance limit.
  EXPECT_FALSE(select_resolution_candidate({ovh}, true));
  EXPECT_EQ(select_resolution_candidate({genius}, true)->source, "genius");
  EXPECT_EQ(select_resolution_candidate({genius, ovh, mxm}, true)->source, "musixmatch");
  const auto unknown = query("Artista desconocido");
  EXPECT_FALSE(select_resolution_candidate({*text_resolution_candidate(kText, "genius", unknown)}, false));

  // A timed LRCLIB answer that passes comes first whatever the others' confidence.
  LrcLibRecord weak{"Luz de luna", "Ana T.", {}, 230, kText, "[00:01.00]Primera línea de la letra", false};
  auto timed = *lrclib_resolution_candidate(weak, q);
  ASSERT_LT(timed.confidence, mxm.confidence + 0.2);
  // Set by hand, so the choice does not hang on how the shortened artist name and the 30 s
  // difference were scored.
  timed.confidence = 0.86;
  EXPECT_EQ(select_resolution_candidate({mxm, timed}, true)->source, "lrclib");
  // Untimed, it competes on confidence alone and wins a tie by coming first.
  auto untimed = timed;
  untimed.synced.reset();
  // An exact copy of the other's confidence makes a true tie, which leaves the order in the list
  // to decide.
  untimed.confidence = mxm.confidence;
  untimed.artist_similarity = 0.9;
  EXPECT_EQ(select_resolution_candidate({untimed, mxm}, true)->source, "lrclib");
}

TEST(YoutubeResolution, QueryAndLyricsFromTheTrack) {
  Track track;
  track.id = "t1";
  track.title = "Ana Torres - Luz de luna (Official Video)";
  track.artist = "AnaTorresVEVO";
  track.album = "YouTube";
  track.duration_secs = 200;
  const auto q = youtube_resolution_query(track, std::nullopt);
  // The channel name resembles neither side, so the split takes the right side as the artist, and
  // the two come out the other way round from the hint below.
  EXPECT_EQ(q.title, "Ana Torres");
  EXPECT_EQ(q.artist, "Luz de luna");
  const auto hinted = youtube_resolution_query(track, ResolvedIdentity{.track_id = "t1",
                                                                       .canonical_title = "Luz de luna",
                                                                       .canonical_artist = "Ana Torres",
                                                                       .duration_secs = 0.5,
                                                                       .score = 0.9,
                                                                       .source = "lrclib",
                                                                       .video_id = std::nullopt});
  EXPECT_EQ(hinted.title, "Luz de luna");
  EXPECT_EQ(hinted.duration_secs, 200) << "a hint under a second uses the track's own duration";

  const auto genius = *text_resolution_candidate(kText, "genius", q);
  auto r = lyrics_from_resolution_candidate(track, genius);
  // The suffix tells that Genius gave plain text and that the times are an estimate.
  EXPECT_EQ(r.source, "genius_estimated");
  EXPECT_TRUE(r.synced);
  EXPECT_EQ(r.plain_lyrics, kText);
  EXPECT_EQ(r.engine_version, "2");
  EXPECT_EQ(r.sync_quality, "");
}

TEST(YoutubeResolution, FourSourcesAtOnceASlowOneLeftBehind) {
  HttpStandIn lrclib, genius, ovh, mxm;
  // A 404 for the exact lookup and an empty search list make LRCLIB a plain miss, so no timed
  // answer can come first.
  lrclib.route("GET", "/api/get", HttpResponse{404, {}, "{}"});
  lrclib.route("GET", "/api/search", HttpResponse{200, {}, "[]"});
  // Genius takes longer than its share: abandoned, the others still count.
  genius.route("GET", "/api/search/multi", [](const testing::HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return HttpResponse{200, {}, R"({"response":{"sections":[]}})"};
  });
  // The route pins the request's form: artist before title, with spaces percent-encoded.
  ovh.route("GET", "/v1/Ana%20Torres/Luz%20de%20luna", HttpResponse{200, {}, R"({"lyrics":"la letra de lyrics ovh aqui"})"});
  mxm.route("GET", "/ws/1.1/matcher.lyrics.get",
            HttpResponse{200, {}, R"({"message":{"body":{"lyrics":{"lyrics_body":"la letra de musixmatch aqui"}}}})"});
  // The lookup function takes the place of the environment, so the settings do not vary with the
  // machine the test runs on; it answers for the Musixmatch token and nothing else.
  LyricsSettings s = read_lyrics_settings([](std::string_view name) -> std::optional<std::string> {
    if (name == kMusixmatchTokenEnv) return "clave";
    return std::nullopt;
  });
  // The four bases must be replaced before the call, or the requests would not reach the local
  // servers.
  s.lrclib_base = lrclib.url("");
  s.genius_base = genius.url("");
  s.ovh_base = ovh.url("");
  s.musixmatch_base = mxm.url("");
  s.retry_pause = std::chrono::milliseconds(0);

  Track track;
  track.id = "t1";
  track.title = "Luz de luna";
  track.artist = "Ana Torres";
  track.duration_secs = 200;
  auto got = resolve_youtube_lyrics(s, std::nullopt, track);
  ASSERT_TRUE(got);
  // The pair holds the lyrics first and the identity second. The identity names the plain source,
  // while the lyrics carry the estimated suffix.
  EXPECT_EQ(got->second.source, "musixmatch");
  EXPECT_NEAR(got->second.score, 0.7195, 1e-9);
  EXPECT_EQ(got->second.canonical_title, "Luz de luna");
  EXPECT_EQ(got->first.source, "musixmatch_estimated");
}

} // namespace
} // namespace vornix
