/*
 * Follows a link preflight from the pasted link to the verdict, with a scripted yt-dlp, a local
 * web server and a temporary database in place of the outside world. link_preflight normalises the
 * link, asks yt-dlp for one JSON document and judges its entry count, duration and live status.
 * Further tests cover the inlining of thumbnails, the stored JSON form and the seven-day cache.
 * check_link_with_cache ties these together: it looks in the cache, counts extractor failures and
 * refreshes yt-dlp when they pile up. One test runs the installed yt-dlp against a loopback page.
 */
#include "vornix/pipeline/preflight.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_ytdlp.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_cache.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeYtdlp;
using testing::TempDir;

// The fake prints `document` for every listing.
PreflightSettings settings_with(FakeYtdlp& fake, const std::string& document) {
  // The quoted end marker makes the shell pass the JSON through untouched, so quotes and dollar
  // signs in it need no escaping. The settings refer to the fake by its lookup only, so a later
  // call with the same fake also changes what earlier settings get as an answer.
  fake.behave("cat <<'VORNIXEOF'\n" + document + "\nVORNIXEOF");
  PreflightSettings s;
  s.ytdlp.lookup = fake.lookup();
  return s;
}

TEST(LinkPreflight, ShapesLimitsAndWarnings) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  // Ten entries of 10800 seconds add up to 108000 seconds, or 30 hours. A single video of that
  // length passes with a warning, so it is the sum that gets this list refused.
  const std::string ten_long = [] {
    std::string e;
    for (int i = 0; i < 10; ++i) e += std::string(i ? "," : "") + R"({"id":"i)" + std::to_string(i) + R"(","duration":10800})";
    return R"({"_type":"playlist","title":"L","entries":[)" + e + "]}";
  }();
  // An entry without a duration adds 0 to the total. A playlist gets no warning for that, while a
  // single video does.
  const std::string ten_unknown = R"({"_type":"playlist","entries":[{},{},{},{},{},{},{},{},{},{}]})";
  // Empty objects are enough where only the number of entries counts.
  const auto entries_of = [](int n) {
    std::string e;
    for (int i = 0; i < n; ++i) e += std::string(i ? "," : "") + "{}";
    return R"({"_type":"playlist","entries":[)" + e + "]}";
  };
  // The reported duration and the estimated hours are separate expectations, because they can come
  // from different parts of the document.
  struct Case {
    std::string_view name;
    std::string document;
    std::uint32_t max_entries;
    bool adapt;
    bool ok;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
    bool playlist;
    std::uint32_t count;
    std::optional<double> duration;
    std::optional<double> hours;
  };
  // With adapt set, a limit of 100 rises to the 250 entries found, but not beyond 500, so 501
  // entries are refused with 500 named as the limit. Without it, 120 entries already exceed 100.
  // Two entries make a playlist even without _type, and their durations are added: 1 + 2 = 3. One
  // entry does not: the result then reports the document's own 99 seconds, while the hours come
  // from the entry, 1/3600.
  const Case cases[] = {
      {"playlist count only, adapted",
       R"({"_type":"playlist","playlist_count":250})",
       100,
       true,
       true,
       std::nullopt,
       {"Playlist grande (250 pistas). Límite adaptado a 250 para esta descarga."},
       true,
       250,
       0.0,
       0.0},
      {"501 entries, adapted",
       entries_of(501),
       100,
       true,
       false,
       "Playlist detectada con 501 pistas. Límite actual: 500 (máx. absoluto 500).",
       {},
       true,
       501,
       0.0,
       0.0},
      {"120 entries, not adapted",
       entries_of(120),
       100,
       false,
       false,
       "Playlist detectada con 120 pistas. Límite actual: 100 (máx. absoluto 500).",
       {},
       true,
       120,
       0.0,
       0.0},
      {"total out of proportion",
       ten_long,
       100,
       true,
       false,
       "Contenido total estimado: 30.0 h. Demasiado grande para ingesta segura.",
       {},
       true,
       10,
       108000.0,
       30.0},
      {"durations missing", ten_unknown, 100, true, true, std::nullopt, {}, true, 10, 0.0, 0.0},
      {"long single video",
       R"({"title":"V","duration":10800})",
       100,
       true,
       true,
       std::nullopt,
       {"Duración estimada: 3.0 h. Es inusualmente largo para una sola pista."},
       false,
       1,
       10800.0,
       3.0},
      {"no duration",
       R"({"title":"V"})",
       100,
       true,
       true,
       std::nullopt,
       {"No se pudo determinar la duración. Comprueba que sea audio antes de continuar."},
       false,
       1,
       0.0,
       0.0},
      {"two entries without _type",
       R"({"entries":[{"duration":1},{"duration":2}],"duration":99})",
       100,
       true,
       true,
       std::nullopt,
       {},
       true,
       2,
       3.0,
       3.0 / 3600},
      {"one entry uses the own duration",
       R"({"entries":[{"duration":1}],"duration":99})",
       100,
       true,
       true,
       std::nullopt,
       {},
       false,
       1,
       99.0,
       1.0 / 3600},
      {"live",
       R"({"title":"Live","live_status":"is_live","duration":60})",
       100,
       true,
       false,
       "El enlace parece ser una transmisión en vivo, no un archivo de audio.",
       {},
       false,
       1,
       60.0,
       60.0 / 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is given a new answer for each row, so this has to come before the preflight runs.
    const auto s = settings_with(fake, c.document);
    const auto r = link_preflight(s, "https://example.com/v?utm_source=x", c.max_entries, 7200, c.adapt);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.warnings, c.warnings);
    EXPECT_EQ(r.is_playlist, c.playlist);
    EXPECT_EQ(r.entry_count, c.count);
    EXPECT_EQ(r.duration_secs, c.duration);
    ASSERT_TRUE(r.estimated_hours);
    // Estimates such as 3/3600 are not exact in binary, hence the tolerance.
    EXPECT_NEAR(*r.estimated_hours, *c.hours, 1e-9);
    // The caller's link is kept as given, and only normalized_url loses the tracking pair.
    EXPECT_EQ(r.url, "https://example.com/v?utm_source=x");
    EXPECT_EQ(r.platform, "generic");
    EXPECT_EQ(r.normalized_url, "https://example.com/v");
    EXPECT_FALSE(r.from_cache);
  }
  // The listing's arguments: the document request, the listing options, "--" and the normalised link.
  const auto argv = fake.argv(fake.calls());
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv.front(), "--dump-single-json");
  // After "--" the program reads no more options, so whatever the link looks like it is taken as a
  // link.
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "https://example.com/v");
}

TEST(LinkPreflight, RefusalsBeforeAnyRunAndTheE2eResult) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  auto s = settings_with(fake, "{}");
  auto r = link_preflight(s, "ftp://example.com/a", 100, 7200, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "URL inválida");
  EXPECT_EQ(r.entry_count, 0u);
  EXPECT_FALSE(r.platform);
  r = link_preflight(s, "https://open.spotify.com/track/1", 100, 7200, true);
  EXPECT_EQ(r.error, std::string(kSpotifyRefusal));
  EXPECT_FALSE(r.platform);
  // No call means that both refusals were decided from the text of the link, before yt-dlp was
  // started.
  EXPECT_EQ(fake.calls(), 0);

  // The spaces check that the link is trimmed before it is compared with the test origin.
  const std::string e2e = " https://ingest.vornix.test/smoke-track ";
  r = link_preflight(s, e2e, 100, 7200, true); // e2e mode off: the normal steps (the fake answers {})
  EXPECT_EQ(fake.calls(), 1);
  // Once the mode is on, the same link gets a fixed result and the call count stays at 1. Without
  // the mode this host has no special meaning.
  s.e2e_mode = true;
  r = link_preflight(s, e2e, 100, 7200, true);
  EXPECT_EQ(fake.calls(), 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.platform, "e2e");
  EXPECT_EQ(r.normalized_url, "https://ingest.vornix.test/smoke-track");
  EXPECT_EQ(r.title, "E2E Smoke Track");
  EXPECT_EQ(r.artist, "Vornix QA");
  EXPECT_EQ(r.duration_secs, 0.2);
  EXPECT_EQ(r.entry_count, 1u);
  // The fixed result has no estimate, although its duration is set.
  EXPECT_FALSE(r.estimated_hours);
  // The host ending in .testing starts with the same text as the test origin but is a different
  // host, so comparing the beginning alone would not do. Case is ignored in the scheme and the
  // host.
  EXPECT_FALSE(is_e2e_test_url("https://ingest.vornix.testing/x", s.e2e_origin));
  EXPECT_TRUE(is_e2e_test_url("HTTPS://Ingest.Vornix.Test/x", s.e2e_origin));
}

TEST(LinkPreflight, TiktokFallbackAndErrors) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  // The message goes to standard error and the exit code is 1, so yt-dlp counts as failed and the
  // fallback extractor gets its turn.
  fake.behave(R"(echo "ERROR: [TikTok] blocked" >&2; exit 1)");
  PreflightSettings s;
  s.ytdlp.lookup = fake.lookup();
  const std::string link = "https://www.tiktok.com/@a/video/1234567890";
  std::string asked;
  // Notes the link it is handed, which must be the normalised one without the lang pair.
  s.tiktok_extract = [&](std::string_view l) -> Result<TikTokPreflightInfo> {
    asked = std::string(l);
    return TikTokPreflightInfo{.title = "Baile", .author_name = "ana", .cover_url = std::nullopt, .duration_secs = 0};
  };
  auto r = link_preflight(s, link + "?lang=es", 100, 7200, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(asked, link);
  EXPECT_EQ(r.title, "Baile");
  EXPECT_EQ(r.artist, "ana");
  // A duration of 0 counts as unknown and is not reported, while the estimate is still filled in
  // as one second, 1/3600 of an hour.
  EXPECT_FALSE(r.duration_secs);
  EXPECT_EQ(r.estimated_hours, 1.0 / 3600);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Duración estimada vía extractor alternativo."});

  s.tiktok_extract = [](std::string_view) -> Result<TikTokPreflightInfo> {
    return TikTokPreflightInfo{.title = "", .author_name = "", .cover_url = std::nullopt, .duration_secs = 9000};
  };
  r = link_preflight(s, link, 100, 7200, true);
  // 9000 / 60 = 150 minutes. With a duration at hand the warning states it instead of only naming
  // the other extractor.
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Duración estimada: 150.0 min."});
  EXPECT_EQ(r.duration_secs, 9000.0);

  s.tiktok_extract = [](std::string_view) -> Result<TikTokPreflightInfo> { return fail("oEmbed TikTok rechazado"); };
  // When both ways fail, both reasons are kept. yt-dlp comes first here, the reverse of the order
  // in tiktok_routes_error.
  r = link_preflight(s, link, 100, 7200, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "TikTok: yt-dlp (TikTok: no se pudieron leer metadatos. ERROR: [TikTok] blocked); extractor alternativo "
                     "(oEmbed TikTok rechazado)");
}

TEST(PreflightThumbnail, NormalisedAddresses) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  // An address that starts with a lower-case http scheme has that scheme replaced throughout, even
  // inside its query. One that is already https keeps an inner http as it is, and one in capitals
  // is not touched. An address that starts with two slashes gets https put in front, and a blank
  // one gives nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {" //img.test/a.jpg ", "https://img.test/a.jpg"},
      {"http://img.test/a?u=http://b.test/c", "https://img.test/a?u=https://b.test/c"},
      {"HTTP://img.test/a", "HTTP://img.test/a"},
      {"https://img.test/a?u=http://b", "https://img.test/a?u=http://b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("(none)"));
    EXPECT_EQ(normalize_thumbnail_url(c.in), c.out);
  }
}

TEST(PreflightThumbnail, InlinesImagesAndLeavesFailures) {
  testing::HttpStandIn server(true); // thumbnails are fetched over https only
  // 128 bytes is just enough for a body to be accepted: the /short route sends 127 and its address
  // is left as it was.
  const std::string body128(128, 'x');
  server.route("GET", "/webp", testing::HttpResponse{200, {{"Content-Type", "image/webp; charset=binary"}}, body128});
  server.route("GET", "/html", testing::HttpResponse{200, {{"Content-Type", "text/html"}}, std::string(500, 'h')});
  server.route("GET", "/caps", testing::HttpResponse{200, {{"Content-Type", "IMAGE/PNG"}}, body128});
  server.route("GET", "/short", testing::HttpResponse{200, {{"Content-Type", "image/png"}}, std::string(127, 's')});
  server.route("GET", "/redirect", testing::HttpResponse{302, {{"Location", "/webp"}}, ""});
  server.route("GET", "/ftp", testing::HttpResponse{302, {{"Location", "ftp://127.0.0.1/x"}}, ""});
  struct Case {
    std::string path;
    std::string platform;
    std::optional<std::string> prefix; // nothing: left unchanged
  };
  // The media type is cut at the semicolon. A type that is not recognised, text/html as well as
  // IMAGE/PNG in capitals, is labelled image/jpeg instead of being turned down. A redirect to
  // another path of the server is followed, one to ftp is not.
  const Case cases[] = {
      {"/webp", "youtube", "data:image/webp;base64,"},
      {"/html", "generic", "data:image/jpeg;base64,"},
      {"/caps", "generic", "data:image/jpeg;base64,"},
      {"/short", "generic", std::nullopt},
      {"/missing", "generic", std::nullopt},
      {"/redirect", "generic", "data:image/webp;base64,"},
      {"/ftp", "generic", std::nullopt},
  };
  PreflightSettings s;
  // The server's certificate is vouched for by this file alone, so default settings cannot fetch
  // from it. The untrusted case below relies on that.
  s.ca_file = server.ca_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LinkPreflightResult r;
    r.platform = c.platform;
    r.thumbnail_url = server.url(c.path);
    inline_preflight_thumbnail(r, s);
    if (c.prefix) {
      ASSERT_TRUE(r.thumbnail_url->starts_with(*c.prefix)) << *r.thumbnail_url;
    } else {
      // A failed fetch leaves the address in place, so the result is no worse than before the
      // call.
      EXPECT_EQ(r.thumbnail_url, server.url(c.path));
    }
  }
  // An http address is asked for over https; a server outside the trusted CAs gives nothing.
  LinkPreflightResult exact;
  // Dropping 8 characters removes the https scheme with its slashes. The port still belongs to the
  // TLS server, so a successful fetch shows that the request was switched to https.
  exact.thumbnail_url = "http://" + server.url("/webp").substr(8);
  inline_preflight_thumbnail(exact, s);
  EXPECT_EQ(exact.thumbnail_url, "data:image/webp;base64," + base64_encode(body128));
  LinkPreflightResult untrusted;
  untrusted.thumbnail_url = server.url("/webp");
  inline_preflight_thumbnail(untrusted, PreflightSettings{});
  EXPECT_EQ(untrusted.thumbnail_url, server.url("/webp"));

  // Referer by platform; a data URL sends nothing.
  const auto before = server.requests().size();
  for (std::string platform : {"tiktok", "youtube", "instagram"}) {
    LinkPreflightResult r;
    r.platform = platform;
    r.thumbnail_url = server.url("/webp");
    inline_preflight_thumbnail(r, s);
  }
  LinkPreflightResult data;
  data.thumbnail_url = "data:image/png;base64,AAAA";
  inline_preflight_thumbnail(data, s);
  const auto requests = server.requests();
  // One request for each of the three platforms and none for the data URL. The count must hold
  // before the list is indexed.
  ASSERT_EQ(requests.size(), before + 3);
  EXPECT_EQ(requests[before].headers.at("referer"), "https://www.tiktok.com/");
  EXPECT_FALSE(requests[before + 1].headers.contains("referer"));
  EXPECT_EQ(requests[before + 2].headers.at("referer"), "https://www.instagram.com/");
  EXPECT_TRUE(requests[before].headers.at("user-agent").starts_with("Mozilla/5.0 (Windows NT 10.0"));
}

TEST(PreflightResult, JsonFormAndStrictReading) {
  LinkPreflightResult empty;
  // Empty optional fields are written as null instead of being left out, and the order of the
  // fields is fixed, so the whole text can be compared.
  const auto text = serialize_link_preflight_result(empty);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"url":"","ok":false,"platform":null,"normalized_url":null,"title":null,"artist":null,)"
                   R"("thumbnail_url":null,"duration_secs":null,"is_playlist":false,"entry_count":0,"estimated_hours":null,)"
                   R"("warnings":[],"error":null,"from_cache":false})");
  LinkPreflightResult full{.url = "u",
                           .ok = true,
                           .platform = "youtube",
                           .duration_secs = 7200.0,
                           .entry_count = 3,
                           .estimated_hours = 0.2,
                           .warnings = {"w"}};
  const auto back = parse_link_preflight_result(*serialize_link_preflight_result(full));
  ASSERT_TRUE(back);
  // The two results are compared by their text, which covers the fields without naming each one.
  EXPECT_EQ(*serialize_link_preflight_result(*back), *serialize_link_preflight_result(full));
  // A whole number of seconds keeps its decimal part, so the field still reads as a fractional
  // number.
  EXPECT_NE(serialize_link_preflight_result(full)->find("\"duration_secs\":7200.0"), std::string::npos);
  // In turn: an empty object, a negative count, a fractional count, a key given twice, and text
  // after the closing brace. Reading fails for each of them instead of falling back to defaults.
  for (std::string_view bad : {"{}", R"({"url":"u","ok":true,"is_playlist":false,"entry_count":-1,"warnings":[]})",
                               R"({"url":"u","ok":true,"is_playlist":false,"entry_count":1.5,"warnings":[]})",
                               R"({"url":"u","ok":true,"is_playlist":false,"entry_count":1,"warnings":[],"ok":false})",
                               R"({"url":"u","ok":true,"is_playlist":false,"entry_count":1,"warnings":[]} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_link_preflight_result(bad));
  }
  // These five fields are enough. A missing from_cache reads as false.
  const auto minimal = parse_link_preflight_result(R"({"url":"u","ok":true,"is_playlist":false,"entry_count":1,"warnings":[]})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->from_cache);
}

TEST(PreflightCache, StoresSuccessesSharedByNormalisedLinkFor7Days) {
  TempDir tmp;
  auto db = open_database(tmp / "vornix.db");
  ASSERT_TRUE(db) << db.error().to_string();
  // This clock moves only when the test advances it, so expiry can be checked without waiting.
  ManualClock clock;
  LinkPreflightResult r{.url = "https://example.com/v?utm_source=a",
                        .ok = true,
                        .platform = "generic",
                        .normalized_url = "https://example.com/v",
                        .title = "T",
                        .entry_count = 1,
                        .warnings = {"aviso"}};
  ASSERT_TRUE(store_link_preflight_cache(*db, r, &clock));

  // The spaces, the host's case, the fragment and the missing tracking pair all differ from the
  // stored link, yet both normalise to the same text and so to the same entry.
  const auto hit = load_cached_link_preflight(*db, "  https://EXAMPLE.com/v#frag", &clock);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->from_cache);
  // Loading puts in the link that was asked for, not the one that was stored, so the caller gets
  // its own text back.
  EXPECT_EQ(hit->url, "  https://EXAMPLE.com/v#frag");
  EXPECT_EQ(hit->title, "T");
  EXPECT_EQ(hit->warnings, std::vector<std::string>{"aviso"});
  // A link to a refused service is simply a miss here; its refusal text comes from link_preflight.
  EXPECT_FALSE(load_cached_link_preflight(*db, "https://open.spotify.com/x", &clock));

  // Refused results and results without a normalised link are not stored.
  LinkPreflightResult refused = r;
  refused.url = "https://example.com/refused";
  // With a normalised link present, ok being false is the only thing that keeps this result out.
  refused.normalized_url = refused.url;
  refused.ok = false;
  refused.error = "x";
  // Leaving a result out still counts as success, so a caller need not check beforehand whether it
  // may be stored.
  ASSERT_TRUE(store_link_preflight_cache(*db, refused, &clock));
  EXPECT_FALSE(load_cached_link_preflight(*db, "https://example.com/refused", &clock));

  // Unreadable stored text is a miss.
  ASSERT_TRUE(put_ingest_cache(*db, ingest_cache_key("https://example.com/bad"), "https://example.com/bad", "{}", 7, &clock));
  // The stored text is valid JSON but lacks the fields that reading requires. The caller then does
  // a fresh check instead of getting an error.
  EXPECT_FALSE(load_cached_link_preflight(*db, "https://example.com/bad", &clock));

  // One second past seven days, so the entry has just expired.
  clock.advance(std::chrono::hours(24 * 7) + 1s);
  EXPECT_FALSE(load_cached_link_preflight(*db, "https://example.com/v", &clock));
  // value() shows that the lookup itself worked and found nothing, so the miss above is not a
  // hidden database error.
  EXPECT_FALSE(get_ingest_cache(*db, ingest_cache_key("https://example.com/v"), &clock).value());
}

// The real yt-dlp lists a loopback page; the preflight finds its title and single entry.
TEST(LinkPreflight, RealYtdlpListsALoopbackPage) {
  // Without the program the test fails; it is not skipped.
  ASSERT_TRUE(vornix::testing::installed("/usr/bin/yt-dlp"));
  testing::HttpStandIn server;
  server.route("GET", "/watch",
               testing::HttpResponse{200,
                                     {{"Content-Type", "text/html; charset=utf-8"}},
                                     "<html><head><title>Página</title><meta property=\"og:title\" content=\"Pista\"></head>"
                                     "<body><audio src=\"/media/a.mp3\"></audio></body></html>"});
  PreflightSettings s;
  // With no folder for bundled programs, only the system folders are searched, so the installed
  // yt-dlp is the one that runs.
  s.ytdlp.lookup = SidecarLookup{.binaries_dir = {}, .search_path = "/usr/bin:/bin"};
  const auto r = link_preflight(s, server.url("/watch"), 100, 7200, true);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.platform, "generic");
  // The exact title is up to the installed yt-dlp, so only its presence is required.
  ASSERT_TRUE(r.title);
  EXPECT_GE(r.entry_count, 1u);
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// Extractor failures are counted; the third updates yt-dlp and checks again with the new program;
// successes are cached and reset the count.
TEST(LinkCheck, CountsExtractorFailuresRefreshesAndCaches) {
  TempDir tmp;
  FakeYtdlp fake(tmp / "fake");
  auto opened = open_database(tmp / "vornix.db");
  ASSERT_TRUE(opened);
  // The database moves into the guard, and from here on it is reached only through that.
  // check_link_with_cache takes the guard itself.
  Guarded<Database> db(std::move(*opened));
  PreflightSettings s;
  s.ytdlp.lookup = fake.lookup();
  // The script fails until a file named fixed lies in the fake's folder. The refresh below creates
  // that file, so a check succeeds only after a refresh has really run.
  fake.behave(
      R"(if [ -f "$D/fixed" ]; then echo '{"title":"Ya","duration":60}'; else echo "ERROR: Unable to extract data" >&2; exit 1; fi)");
  int refreshes = 0;
  const auto refresh = [&]() -> Result<bool> {
    ++refreshes;
    testing::write_file(fake.dir() / "fixed", "1");
    return true;
  };
  std::vector<std::string> outcomes;
  // The recorder is set for the whole process and refers to the local list, so it has to be
  // cleared before this test ends.
  set_ytdlp_outcome_recorder([&](std::string_view action, bool ok, std::optional<std::string_view>) {
    outcomes.push_back(std::string(action) + (ok ? " ok" : " failed"));
  });
  const LinkCheck check{.url = "https://www.instagram.com/p/x"};
  // Below the threshold a failed check comes back as a result with ok false, not as an error of
  // the call, and no refresh is run.
  for (int i = 1; i <= 2; ++i) {
    auto r = check_link_with_cache(db, s, tmp / "data", check, refresh);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->ok);
    // The count is read back from the data folder, which is where it lasts from one call to the
    // next.
    EXPECT_EQ(read_ytdlp_health(tmp / "data").consecutive_extractor_failures, static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(refreshes, 0);
  // The third failure in a row. The refresh and the second check happen within this one call, so
  // the caller sees only the good result.
  auto r = check_link_with_cache(db, s, tmp / "data", check, refresh);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->title, "Ya");
  EXPECT_TRUE(read_ytdlp_health(tmp / "data").pending_startup_refresh); // cleared by the next success
  set_ytdlp_outcome_recorder({});
  // The checks that failed before the refresh add nothing to this list.
  EXPECT_EQ(outcomes, std::vector<std::string>{"preflight_recovery ok"}); // the retry that worked, once

  const int calls = fake.calls();
  // The added tracking pair and fragment normalise away, so this is the link just checked. The
  // unchanged call count shows that yt-dlp was not started again.
  r = check_link_with_cache(db, s, tmp / "data", LinkCheck{.url = "https://www.instagram.com/p/x?utm_source=a#c"}, refresh);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->from_cache);
  EXPECT_EQ(fake.calls(), calls);

  // A different link misses the cache and makes yt-dlp run. Its success at the first attempt
  // removes the health record, the pending refresh included.
  r = check_link_with_cache(db, s, tmp / "data", LinkCheck{.url = "https://www.instagram.com/p/y"}, refresh);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(load_ytdlp_health(tmp / "data"));
  // An invalid link is an error of the call itself, whereas link_preflight returns a result that
  // carries the same text.
  EXPECT_EQ(check_link_with_cache(db, s, tmp / "data", LinkCheck{.url = "nope"}, refresh).error().to_string(), "URL inválida");
}

} // namespace
} // namespace vornix
