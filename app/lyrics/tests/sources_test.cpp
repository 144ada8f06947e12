/*
 * Checks how each lyrics service is asked and how its replies are read, scored and accepted, with
 * a local HTTP server standing in for all of them. A test registers routes on the server, builds
 * settings that point at it through settings_for, calls one fetch function, then reads
 * server.requests() back to check which requests went out, in what order and with which
 * parameters. Handlers that count their calls give a different reply per call, so those tests
 * depend on call order. Scoring, search texts and reply parsing are tested directly, without the
 * server.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "vornix/lyrics/sources.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace vornix {
namespace {

using testing::HttpResponse;
using testing::HttpStandIn;

// Every service at the stand-in, no pause between attempts, and an environment of our own.
LyricsSettings settings_for(const HttpStandIn& server, std::map<std::string, std::string> env = {}) {
  // The lambda holds its own copy of the map, so it does not depend on the parameter's lifetime. A
  // name missing from the map reads as unset, whatever the machine running the tests has set; a
  // test that needs a token has to pass it in.
  LyricsSettings s = read_lyrics_settings([env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
    return std::nullopt;
  });
  // One base for all services works because their paths differ. A test that wants a service to be
  // down overwrites that one base afterwards.
  s.lrclib_base = s.genius_base = s.ovh_base = s.musixmatch_base = server.url("");
  s.retry_pause = std::chrono::milliseconds(0);
  // Ends up in the User-Agent header, which the exact lookup test compares in full.
  s.contact_address = "equipo@vornix.test";
  return s;
}

// The value of one query key of a recorded target (form-decoded: "+" is a blank).
std::string query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  // A target without a question mark has no pairs, so the loop is skipped and the result is empty.
  std::string_view rest = q == std::string_view::npos ? "" : target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // For the last pair amp is npos, and substr then takes all that remains.
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // Keys are compared as sent, without decoding, and the first match wins.
    if (pair.substr(0, eq) != key) continue;
    std::string out;
    const auto v = pair.substr(eq + 1);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out.push_back(' ');
      } else if (v[i] == '%' && i + 2 < v.size() + 1) {
        // Decodes one byte at a time: "%2F" gives 0x2F, a slash, and "%C3%91" gives the two UTF-8
        // bytes of "Ñ".
        out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        // Skips the two hex digits; the loop's own increment passes the percent sign.
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  // A missing key and an empty value both come back as "", so a test that must tell them apart
  // also searches the raw target for "key=".
  return {};
}

LyricsQuery query(std::string title, std::string artist, double duration, std::string album = "") {
  return {.title = std::move(title), .artist = std::move(artist), .album = std::move(album), .duration_secs = duration};
}

// Acceptance is a decision apart from the score. The two cases without an artist both score 81,
// yet the one 3 seconds off is accepted and the one 5 seconds off is refused; with a matching
// artist even 60 seconds off passes at 62.
TEST(LrcLib, ScoresAndAcceptsByTitleArtistAndDuration) {
  struct Case {
    const char* name;
    LrcLibRecord record;
    LyricsQuery query;
    // Written as a sum in the table so that each part can be seen: 55 for the title, 25 for the
    // artist, then the duration's share, which falls from 32 at 0 or 1 second off to 26 at 3 and
    // 5, 4 at 10 and -18 at 60.
    double score;
    bool accepted;
  };
  // The one record in the table with time-stamped lyrics, and the one whose sum has the extra 20.
  const LrcLibRecord full{"Luz de luna", "Ana Torres", {}, 200, "letra", "[00:01.00]letra", false};
  // Instrumental records and blank lyrics score 0 however well the rest matches. A placeholder
  // query artist earns nothing for the artist, so that case is left with 55 * 0.75 + 4 = 45.25.
  const Case cases[] = {
      {"everything matches", full, query("Luz de luna", "Ana Torres", 201), 55 + 25 + 20 + 32, true},
      {"instrumental", {"Luz de luna", "Ana Torres", {}, 200, "x", {}, true}, query("Luz de luna", "Ana Torres", 200), 0, false},
      {"blank lyrics", {"Luz de luna", "Ana Torres", {}, 200, " ", {}, {}}, query("Luz de luna", "Ana Torres", 200), 0, false},
      {"far duration",
       {"Luz de luna", "Ana Torres", {}, 260, "letra", {}, {}},
       query("Luz de luna", "Ana Torres", 200),
       55 + 25 - 18,
       true},
      {"no artist, meaningful query artist, near",
       {"Luz de luna", {}, {}, 203, "letra", {}, {}},
       query("Luz de luna", "Ana Torres", 200),
       55 + 26,
       true},
      {"no artist, meaningful query artist, 5 s off",
       {"Luz de luna", {}, {}, 205, "letra", {}, {}},
       query("Luz de luna", "Ana Torres", 200),
       55 + 26,
       false},
      {"placeholder artist, weak title, far",
       {"Luz de la luna", "Otro", {}, 210, "letra", {}, {}},
       query("Luz de luna", "Artista desconocido", 200),
       55 * 0.75 + 4,
       false},
      {"no title", {{}, "Ana Torres", {}, 200, "letra", {}, {}}, query("Luz de luna", "Ana Torres", 200), 25 + 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(score_lrclib_candidate(c.record, c.query), c.score, 1e-9);
    EXPECT_EQ(accept_lrclib_candidate(c.record, c.query), c.accepted);
  }
}

TEST(LrcLib, SearchQueriesAreDistinctAndOrdered) {
  // Artist first, then title first, then the title without its "feat." part. The album "Singles"
  // adds no query, while "Disco" further down does.
  EXPECT_EQ(lyrics_search_queries(query("Song feat. X", "Band", 0, "Singles")),
            (std::vector<std::string>{"Band Song feat. X", "Song feat. X Band", "Band Song"}));
  // Without an artist the joining blank stays in front. The title-first form does not appear as a
  // second query.
  EXPECT_EQ(lyrics_search_queries(query("Tema", "", 0)), (std::vector<std::string>{" Tema"}));
  // A two-letter title with no artist is not searched for at all.
  EXPECT_TRUE(lyrics_search_queries(query("Ab", "", 0)).empty());
  EXPECT_EQ(lyrics_search_queries(query("Tema", "Ana", 0, "Disco")).back(), "Ana Tema Disco");
}

// Every exact lookup gets a 404, which forces the whole fallback path: all five durations are
// tried before the first search.
TEST(LrcLib, ExactLookupsAroundTheDurationThenSearches) {
  HttpStandIn server;
  server.route("GET", "/api/get", HttpResponse{404, {}, R"({"code":404,"name":"TrackNotFound","message":"x"})"});
  int searches = 0;
  // The first reply is not JSON, so the same search is sent again and its text appears twice in
  // the recorded list.
  server.route("GET", "/api/search", [&](const testing::HttpRequest&) {
    ++searches;
    if (searches == 1) return HttpResponse{200, {}, "no es json"}; // retried once
    return HttpResponse{200,
                        {},
                        R"([{"trackName":"Luz de luna","artistName":"Ana Torres","duration":213,"plainLyrics":"letra uno"},
      {"trackName":"Luz de luna","artistName":"Ana Torres","duration":213,"plainLyrics":"letra dos"},
      {"trackName":"Otra","artistName":"Ana Torres","duration":213,"plainLyrics":"no"}])"};
  });
  const auto s = settings_for(server);
  // The half second matters: 213.5 is sent as 214, and the other durations are counted from that
  // rounded value.
  auto got = fetch_lrclib_lyrics(s, query("Luz de luna", "Ana Torres", 213.5), {});
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->plain_lyrics, "letra uno") << "of equal scores the first met stays";

  std::vector<std::string> durations;
  std::vector<std::string> search_texts;
  for (const auto& r : server.requests()) {
    if (r.path == "/api/get") {
      durations.push_back(query_value(r.target, "duration"));
      EXPECT_EQ(query_value(r.target, "album_name"), "");
      EXPECT_NE(r.target.find("album_name="), std::string::npos) << "empty values are sent too";
    } else {
      search_texts.push_back(query_value(r.target, "q"));
    }
    EXPECT_EQ(r.headers.at("user-agent"), "Vornix/0.1.0 (equipo@vornix.test)");
  }
  // The rounded duration first, then 3 seconds below and above, then 5 below and above: 214, 211,
  // 217, 209, 219.
  EXPECT_EQ(durations, (std::vector<std::string>{"214", "211", "217", "209", "219"}));
  // The second text is searched even though the first already gave a good candidate. There is no
  // third, since the title has no "feat." part and the album is empty.
  EXPECT_EQ(search_texts,
            (std::vector<std::string>{"Ana Torres Luz de luna", "Ana Torres Luz de luna", "Luz de luna Ana Torres"}));
}

TEST(LrcLib, AnAcceptedLookupEndsTheCallAndNothingReachesNoErrorWhenTheServiceIsDown) {
  HttpStandIn server;
  // Answers only for a duration of 1, which a query of 2 seconds reaches on its second lookup: 2 -
  // 3 = -1, raised to 1.
  server.route("GET", "/api/get", [](const testing::HttpRequest& r) {
    if (query_value(r.target, "duration") != "1") return HttpResponse{404, {}, "{}"};
    return HttpResponse{200, {}, R"({"trackName":"Luz","artistName":"Ana","duration":1.0,"syncedLyrics":"[00:00.50]Luz"})"};
  });
  auto got = fetch_lrclib_lyrics(settings_for(server), query("Luz", "Ana", 2), {});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->synced_lyrics, "[00:00.50]Luz");
  EXPECT_EQ(server.requests().size(), 2u) << "2, then 1 (raised from -1)";

  auto settings = settings_for(server);
  // Port 1 on the loopback, where no service is expected to listen, so that connecting fails.
  settings.lrclib_base = "http://127.0.0.1:1";
  got = fetch_lrclib_lyrics(settings, query("Luz", "Ana", 200), {});
  // The outer result holds and the inner one is empty: an unreachable LRCLIB counts as nothing
  // found, so a caller can go on to another source.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(LyricsReplies, ReadingRules) {
  // Null is accepted for these fields, and the fields left out here are not required either.
  EXPECT_TRUE(read_lrclib_record(R"({"trackName":null,"duration":null,"instrumental":null})"));
  // Parsing is strict: a repeated key, a number given as a string and text after the object each
  // refuse the whole reply.
  EXPECT_FALSE(read_lrclib_record(R"({"trackName":"a","trackName":"b"})"));
  EXPECT_FALSE(read_lrclib_record(R"({"duration":"200"})"));
  EXPECT_FALSE(read_lrclib_record(R"({} x)"));
  // An empty list is a valid reply with no records, not an error.
  EXPECT_TRUE(read_lrclib_records("[]")->empty());

  // Unknown keys are skipped and a missing lyrics_body reads as empty text, but the lyrics object
  // itself must be there, as the next two checks show.
  EXPECT_EQ(read_musixmatch_body(R"({"message":{"body":{"lyrics":{"x":1}}}})")->lyrics_body, "");
  EXPECT_FALSE(read_musixmatch_body(R"({"message":{"header":{},"body":[]}})"));
  EXPECT_FALSE(read_musixmatch_body(R"({"message":{"body":{}}})"));
  // A null here is a good reply without lyrics, so the outer result holds.
  EXPECT_EQ(*read_ovh_lyrics(R"({"lyrics":null})"), std::nullopt);

  // Other sections' hits are not songs and are never read; a song's artist may be missing or null.
  auto songs = read_genius_song_hits(R"({"meta":{},"response":{"sections":[
      {"type":"top_hit","hits":[{"result":{"name":"Ana"}}]},
      {"type":"artist","hits":[{"index":"artist","result":{"id":1}}]},
      {"type":"song","extra":1,"hits":[{"result":{"url":"u1","title":"t1"}},{"result":{"url":"u2","title":"t2","primary_artist":null}},
                                       {"result":{"url":"u3","title":"t3","primary_artist":{"name":"Ana"}}}]}]}})");
  ASSERT_TRUE(songs) << songs.error().to_string();
  ASSERT_EQ(songs->size(), 3u);
  EXPECT_EQ((*songs)[2].artist, "Ana");
  // An artist may be absent or null, but an artist object must have a name.
  EXPECT_FALSE(read_genius_song_hits(
      R"({"response":{"sections":[{"type":"song","hits":[{"result":{"url":"u","title":"t","primary_artist":{}}}]}]}})"));
  auto bad = read_genius_song_hits(
      R"({"response":{"sections":[{"type":"song","hits":[{"result":{"url":"u","title":"t","primary_artist":"Ana"}}]}]}})");
  ASSERT_FALSE(bad);
  // Pins the wording of the error, type name included, so renaming that type breaks this check.
  EXPECT_NE(bad.error().to_string().find("expected struct GeniusArtist"), std::string::npos) << bad.error().to_string();
}

TEST(LyricsFallbacks, GeniusFetchesImprovingHitsFromItsOwnSiteOnly) {
  HttpStandIn server;
  const std::string base = server.url("/");
  // Same port under another host name: if the page were fetched, the request would land on this
  // server and show up in the recorded paths.
  const std::string other = "http://localhost:" + std::to_string(server.port()) + "/ajena";
  server.route("GET", "/api/search/multi",
               HttpResponse{200,
                            {},
                            R"({"response":{"sections":[{"type":"song","hits":[
                   {"result":{"url":")" +
                                other + R"(","title":"Luz de luna","primary_artist":{"name":"Ana Torres"}}},
                   {"result":{"url":")" +
                                base + R"(corta","title":"Luz de luna","primary_artist":{"name":"Ana Torres"}}},
                   {"result":{"url":")" +
                                base + R"(baja","title":"Luz de luna","primary_artist":{"name":"Ana"}}},
                   {"result":{"url":")" +
                                base + R"(buena","title":"Luz de luna","primary_artist":{"name":"Ana Torres"}}},
                   {"result":{"url":")" +
                                base + R"(lejos","title":"Luz de lunita","primary_artist":{"name":"Ana Torres"}}}]}]}})"});
  // The lyrics sit in an element marked with data-lyrics-container, as the reader expects of a
  // real page.
  const auto page = [](std::string inner) {
    return HttpResponse{200, {}, "<html><div class=\"x\" data-lyrics-container=\"true\">" + inner + "</div></html>"};
  };
  // Five bytes of text, too short to count as lyrics although title and artist match fully.
  server.route("GET", "/corta", page("corta"));
  server.route("GET", "/baja", page("Primera línea<br/>de la letra baja"));
  // The ampersand is escaped twice. Entities must be decoded exactly once, so one escaped
  // ampersand remains in the expected text.
  server.route("GET", "/buena", page("Primera línea<br>segunda &amp;amp; tercera"));
  server.route("GET", "/ajena", page("no debe leerse nunca, es de otro sitio"));

  auto got = fetch_genius_lyrics(settings_for(server), query("Luz de luna", "Ana Torres", 200), {});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, "Primera línea\nsegunda &amp; tercera");
  std::vector<std::string> pages;
  for (const auto& r : server.requests())
    if (r.path != "/api/search/multi") pages.push_back(r.path);
  // The short page leaves no best, so the lower-scored hit is still read; then the better one; the
  // same-score later queries fetch nothing more.
  EXPECT_EQ(pages, (std::vector<std::string>{"/corta", "/baja", "/buena"}));
  const auto first = server.requests().front();
  EXPECT_EQ(query_value(first.target, "q"), "Ana Torres Luz de luna");
  EXPECT_EQ(query_value(first.target, "per_page"), "5");
}

// A page that times out is reported as an error, not skipped like a page that is too short.
TEST(LyricsFallbacks, GeniusPageTimeoutFailsTheWholeCall) {
  HttpStandIn server;
  server.route("GET", "/api/search/multi",
               HttpResponse{200,
                            {},
                            R"({"response":{"sections":[{"type":"song","hits":[{"result":{"url":")" + server.url("/lenta") +
                                R"(","title":"Luz","primary_artist":{"name":"Ana"}}}]}]}})"});
  server.route("GET", "/lenta", [](const testing::HttpRequest&) {
    // Must stay well above the request limit of 150 ms set below, or the page would arrive in
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return HttpResponse{200, {}, ""};
  });
  auto s = settings_for(server);
  s.request_limit = std::chrono::milliseconds(150);
  EXPECT_FALSE(fetch_genius_lyrics(s, query("Luz", "Ana", 0), {}));
}

TEST(LyricsFallbacks, LyricsOvhAndMusixmatch) {
  HttpStandIn server;
  // Artist and title are one path segment each, so the slash in "A/B" has to travel as %2F and the
  // blank as %20. The text is exactly 20 bytes once trimmed, which is enough.
  server.route("GET", "/v1/Ana%20%C3%91/A%2FB", HttpResponse{200, {}, R"({"lyrics":"  exactamente veinte b  "})"});
  server.route("GET", "/v1/Ana/Corta", HttpResponse{200, {}, R"({"lyrics":"diecinueve bytes.."})"});
  auto s = settings_for(server);
  EXPECT_EQ(*fetch_lyrics_ovh(s, query("A/B", "Ana Ñ", 0), {}), "exactamente veinte b");
  // A text of 18 bytes counts as nothing found, without an error.
  EXPECT_EQ(*fetch_lyrics_ovh(s, query("Corta", "Ana", 0), {}), std::nullopt);

  // No token: nothing, and nothing sent.
  const auto before = server.requests().size();
  EXPECT_EQ(*fetch_musixmatch_lyrics(s, query("Luz", "Ana", 0), {}), std::nullopt);
  // A token of blanks is treated as no token.
  EXPECT_EQ(*fetch_musixmatch_lyrics(settings_for(server, {{"VORNIX_MUSIXMATCH_TOKEN", "  "}}), query("Luz", "Ana", 0), {}),
            std::nullopt);
  EXPECT_EQ(server.requests().size(), before);

  int calls = 0;
  // Three replies in turn: full lyrics, lyrics cut off by a notice after a row of asterisks, and a
  // reply whose body is an array. Only the first gives a text, with its final newline trimmed.
  server.route("GET", "/ws/1.1/matcher.lyrics.get", [&](const testing::HttpRequest&) {
    ++calls;
    if (calls == 1)
      return HttpResponse{200, {}, R"({"message":{"body":{"lyrics":{"lyrics_body":"una letra larga de verdad\n"}}}})"};
    if (calls == 2)
      return HttpResponse{200,
                          {},
                          R"({"message":{"body":{"lyrics":{"lyrics_body":"una letra larga\n******* This Lyrics is NOT"}}}})"};
    return HttpResponse{200, {}, R"({"message":{"header":{"status_code":404},"body":[]}})"};
  });
  const auto with_token = settings_for(server, {{"VORNIX_MUSIXMATCH_TOKEN", "clave-secreta"}});
  EXPECT_EQ(*fetch_musixmatch_lyrics(with_token, query("Luz", "Ana", 0), {}), "una letra larga de verdad");
  EXPECT_EQ(*fetch_musixmatch_lyrics(with_token, query("Luz", "Ana", 0), {}), std::nullopt);
  // read_musixmatch_body refuses an array body, but the fetch reports nothing found.
  EXPECT_EQ(*fetch_musixmatch_lyrics(with_token, query("Luz", "Ana", 0), {}), std::nullopt);
  const auto last = server.requests().back();
  EXPECT_EQ(query_value(last.target, "q_track"), "Luz");
  EXPECT_EQ(query_value(last.target, "apikey"), "clave-secreta");

  // A failed request's error never carries the token.
  auto down = with_token;
  down.musixmatch_base = "http://127.0.0.1:1";
  auto failed = fetch_musixmatch_lyrics(down, query("Luz", "Ana", 0), {});
  // Unlike LRCLIB, a failed connection comes back as an error here.
  ASSERT_FALSE(failed);
  // The token travels in the query string, so an error that quoted the whole URL would reveal it.
  EXPECT_EQ(failed.error().to_string().find("clave-secreta"), std::string::npos);
}

} // namespace
} // namespace vornix
