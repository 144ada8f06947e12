/*
 * Drives load_or_fetch_track_lyrics on the fixture's track and checks where the lyrics come from
 * and what is left behind: the returned record, the stored row, the sidecar file and the ready
 * event. The tests cover the order of the sources, when a stored row is used again, the limits on
 * text from the network, and subtitles fetched by the real yt-dlp. Online sources are loopback
 * servers, so a count of their requests shows whether a call went out at all. Blocks around a
 * database lock release it before the next fetch, which needs the same database.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "lyrics_fixture.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/metadata_links_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/lyrics.hpp"
#include "vornix/lyrics/subs.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using lyrics_testing::Lyrics;
using testing::HttpResponse;
using testing::HttpStandIn;

// Ends in a newline and stays within the 60 s of the track; the sidecar is compared with it byte
// for byte.
constexpr std::string_view kSynced = "[00:05.00]Primera línea\n[00:20.00]Segunda línea\n[00:40.00]Tercera línea\n";

TEST(LyricsOrchestrator, FetchStoresGradesLinksAnnouncesAndThenReuses) {
  Lyrics l;
  // Answers only a query that carries the track's length, so the test fails if the duration is not
  // sent.
  l.lrclib.route("GET", "/api/get", [](const testing::HttpRequest& r) {
    if (r.target.find("duration=60") == std::string::npos) return HttpResponse{404, {}, "{}"};
    return HttpResponse{200,
                        {},
                        R"({"trackName":"Luz de luna","artistName":"Ana Torres","duration":60,"syncedLyrics":")" +
                            std::string("[00:05.00]Primera línea\\n[00:20.00]Segunda línea\\n[00:40.00]Tercera línea\\n") +
                            R"("})"};
  });
  auto r = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source, "lrclib");
  EXPECT_EQ(r->sync_quality, "synced");
  // The suggestion moves the first line to zero: 0 s minus 5 s is -5000 ms. It is kept beside the
  // text and not applied to it, as the unshifted stamps in the sidecar show.
  EXPECT_EQ(r->offset_ms, -5000) << "the validator's suggestion for a first line at 5 s";
  // The answer held no plain text, so this was made from the timed lines with their stamps
  // removed.
  EXPECT_EQ(r->plain_lyrics, "Primera línea\nSegunda línea\nTercera línea");
  ASSERT_EQ(r->cues.size(), 3u);
  EXPECT_EQ(testing::read_file(l.sidecar()), kSynced) << "really timed lyrics are written beside the file";
  ASSERT_TRUE(l.stored());
  EXPECT_EQ(l.stored()->engine_version, "2");
  {
    // The link is how a later call can tell that this provider was resolved for the track.
    auto db = l.services.db->lock();
    auto link = get_track_metadata_link((*db)->writer, "t1", "lrclib");
    ASSERT_TRUE(link && *link);
    EXPECT_EQ((*link)->external_id, "resolved");
  }
  ASSERT_EQ(l.seen().size(), 1u);
  EXPECT_EQ(l.seen()[0].first, "vornix-lyrics-ready");
  EXPECT_EQ(l.seen()[0].second, R"({"trackId":"t1","hasContent":true,"source":"lrclib"})");

  // The stored row answers the next call without any request.
  const auto before = l.lrclib_requests();
  auto again = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, "lrclib");
  EXPECT_EQ(l.lrclib_requests(), before);
  // Reusing a stored row is silent: still the one event of the first call.
  EXPECT_EQ(l.seen().size(), 1u);

  // An unknown id is an error, unlike a known track without lyrics, which gives a result with
  // source "none".
  EXPECT_EQ(load_or_fetch_track_lyrics(l.services, "nada", false).error().to_string(), "pista no encontrada");
}

TEST(LyricsOrchestrator, NothingFoundIsAnnouncedAndNotStored) {
  Lyrics l;
  // The fixture's constructor has already built the settings; changes to env still take effect
  // because the names are looked up again for a fetch.
  l.env["VORNIX_MUSIXMATCH_TOKEN"] = "clave";
  HttpStandIn mxm;
  mxm.route("GET", "/ws/1.1/matcher.lyrics.get", HttpResponse{200, {}, R"({"message":{"body":[]}})"});
  l.services.settings.musixmatch_base = mxm.url("");
  l.env[std::string(kLyricsNetworkFallbackEnv)] = "0";
  auto r = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source, "none");
  // Because an empty result leaves no row, the second call below goes to the sources again without
  // being forced.
  EXPECT_FALSE(l.stored());
  EXPECT_TRUE(mxm.requests().empty()) << "\"0\" switches the fallbacks off";
  EXPECT_GT(l.lrclib_requests(), 0u) << "LRCLIB still asked";
  ASSERT_EQ(l.seen().size(), 1u);
  EXPECT_EQ(l.seen()[0].second, R"({"trackId":"t1","hasContent":false,"source":"none"})");

  // With the fallbacks on, a plain answer is timed over the track and named as estimated.
  l.env.erase(std::string(kLyricsNetworkFallbackEnv));
  // Replaces the earlier answer for this path, now with three lines of plain text and no timing.
  mxm.route("GET", "/ws/1.1/matcher.lyrics.get",
            HttpResponse{200, {}, R"({"message":{"body":{"lyrics":{"lyrics_body":"uno dos tres\ncuatro cinco seis\nsiete"}}}})"});
  r = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(r);
  // The suffix tells timing worked out from the track's length apart from timing a source really
  // gave, though both have synced set.
  EXPECT_EQ(r->source, "musixmatch_estimated");
  EXPECT_TRUE(r->synced);
  EXPECT_FALSE(fs::exists(l.sidecar())) << "estimated timing is never written as a sidecar";
}

// What LRCLIB answers is held to the import's limit before it is read as lyrics: a timed text longer than a file
// the import would take is none (nothing stored, nothing written beside the track), and a crafted line stamped
// thousands of times within the limit gives capped cues that share its one text.
TEST(LyricsOrchestrator, LyricsFromTheNetworkKeepToTheImportsLimit) {
  // One LRCLIB record around the given text, quoted as JSON so that its newlines survive.
  const auto record = [](const std::string& synced) {
    return R"({"trackName":"Luz de luna","artistName":"Ana Torres","duration":60,"syncedLyrics":)" + json::quote(synced) + "}";
  };
  std::string too_long;
  for (int i = 0; too_long.size() <= kMaxLrcFileBytes; ++i)
    too_long += fmt::format("[00:{:02}.{:02}]línea {} de una canción larga\n", (i / 100) % 60, i % 100, i);
  // Stamps three hundredths apart over the whole minute: timing the validator takes.
  std::string stamps;
  // Stamp 500 is 00:15.00 and the last, 1999, is 00:59.97, just inside the 60 s track.
  for (int i = 0; i < 2000; ++i) stamps += fmt::format("[{:02}:{:02}.{:02}]", i * 3 / 6000, (i * 3 / 100) % 60, i * 3 % 100);
  // 2,000 stamps of 10 bytes, 102,400 letters and a newline make 122,401 bytes. A separate copy of
  // the text for each stamp would come to about 200 MB.
  const std::string hostile = stamps + std::string(100 * 1024, 'x') + "\n";
  // Keeps the second case honest: were this text over the limit, it would be dropped for its
  // length and the cap on cues would not be tested.
  ASSERT_LE(hostile.size(), kMaxLrcFileBytes);

  {
    SCOPED_TRACE("longer than the limit");
    Lyrics l;
    l.env[std::string(kLyricsNetworkFallbackEnv)] = "0";
    l.lrclib.route("GET", "/api/get", HttpResponse{200, {}, record(too_long)});
    // The search gives the same oversized record, so the limit has to hold on both ways into
    // LRCLIB.
    l.lrclib.route("GET", "/api/search", HttpResponse{200, {}, "[" + record(too_long) + "]"});
    auto r = load_or_fetch_track_lyrics(l.services, "t1", false);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->source, "none");
    EXPECT_FALSE(l.stored());
    EXPECT_FALSE(fs::exists(l.sidecar()));
  }
  {
    SCOPED_TRACE("2,000 stamps on 100 KB");
    Lyrics l;
    l.env[std::string(kLyricsNetworkFallbackEnv)] = "0";
    l.lrclib.route("GET", "/api/get", HttpResponse{200, {}, record(hostile)});
    auto r = load_or_fetch_track_lyrics(l.services, "t1", false);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->source, "lrclib");
    ASSERT_FALSE(r->cues.empty());
    EXPECT_LE(r->cues.size(), kMaxLyricCues);
    std::size_t carried = 0;
    // Counts the shared text once per cue, as if each had its own copy, so the bound holds for the
    // cues written out in full as well.
    for (const auto& cue : r->cues) carried += cue.text.str().size();
    EXPECT_LE(carried, kMaxLyricCueTextBytes);
    // Compares identity and not content: equal copies would fail here.
    EXPECT_TRUE(std::ranges::all_of(r->cues, [&](const LyricCue& c) { return c.text.same_instance(r->cues.front().text); }));
    // Whether a sidecar is written is left open; if there is one, the import must be able to take
    // it.
    if (fs::exists(l.sidecar())) {
      EXPECT_LE(fs::file_size(l.sidecar()), kMaxLrcFileBytes);
    }
  }
}

// An unforced call takes the sidecar before anything else, even with a tag in the file. Forcing
// passes over the sidecar, takes the tag, and puts the tag's text in the sidecar's place.
TEST(LyricsOrchestrator, LocalSidecarThenForcedFetchReadsTheEmbeddedTag) {
  Lyrics l;
  std::ofstream(l.sidecar()) << kSynced;
  l.embedded = "[00:02.00]Del archivo\n[00:30.00]segunda";
  auto r = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "local");
  EXPECT_EQ(l.lrclib_requests(), 0u);

  r = load_or_fetch_track_lyrics(l.services, "t1", true);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source, "embedded");
  EXPECT_EQ(r->synced_lyrics, "[00:02.00]Del archivo\n[00:30.00]segunda");
  EXPECT_EQ(testing::read_file(l.sidecar()), "[00:02.00]Del archivo\n[00:30.00]segunda") << "the old sidecar was replaced";
  EXPECT_EQ(l.stored()->source, "embedded");
}

TEST(LyricsOrchestrator, StoredRowsAreReusedOnlyWhileTheyFit) {
  Lyrics l;
  // Locks for one write only, so that the fetch that follows can use the database.
  auto store = [&](TrackLyrics row) {
    auto db = l.services.db->lock();
    ASSERT_TRUE(upsert_track_lyrics(**db, row));
  };
  // A placeholder ladder is timed again, stored and announced.
  TrackLyrics ladder;
  // Engine version and synced flag are as they should be, so it is the stamps at 0, 1 and 2 s that
  // make the row unfit. Its own plain text is timed again, without asking a source.
  ladder.track_id = "t1";
  ladder.source = "genius";
  ladder.plain_lyrics = "uno\ndos\ntres";
  ladder.synced_lyrics = "[00:00.00]uno\n[00:01.00]dos\n[00:02.00]tres";
  ladder.synced = true;
  ladder.engine_version = "2";
  store(ladder);
  auto r = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "genius_estimated");
  EXPECT_EQ(l.stored()->source, "genius_estimated");
  EXPECT_EQ(l.seen().size(), 1u);
  EXPECT_EQ(l.lrclib_requests(), 0u);

  // A confident composition that the stored row was not fetched for sends the call to the sources.
  {
    auto db = l.services.db->lock();
    ASSERT_TRUE(upsert_composition(
        (*db)->writer,
        Composition{.id = "c2", .title = "Luz de luna", .artist_credit = "Ana Torres", .musicbrainz_work_id = std::nullopt}));
    TrackIdentity ident;
    ident.track_id = "t1";
    // The track now belongs to c2 while the link further down says its lyrics were fetched for c1.
    // That difference, at a confirmed tier, is what makes the stored row unfit.
    ident.composition_id = "c2";
    ident.confidence = 0.9;
    ident.confidence_tier = "confirmed";
    ASSERT_TRUE(upsert_track_identity_map((*db)->writer, ident));
    ASSERT_TRUE(upsert_track_metadata_link((*db)->writer, TrackMetadataLink{.track_id = "t1",
                                                                            .provider = "lyrics_composition",
                                                                            .external_id = "c1",
                                                                            .url = std::nullopt,
                                                                            .confidence = 0.9}));
  }
  r = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(r);
  EXPECT_GT(l.lrclib_requests(), 0u);
  // The sources have nothing, and the old row is not handed out in its place.
  EXPECT_EQ(r->source, "none");
}

// The real yt-dlp on a loopback page whose <video> carries a WebVTT track: when no source has the text,
// the subtitles of the link the track came from become its lyrics.
TEST(LyricsOrchestrator, RealYtdlpTurnsTheWebVttTrackOfTheIngestPageIntoLyrics) {
  // Uses the installed program, so the test fails at once on a machine without it.
  ASSERT_TRUE(vornix::testing::installed("/usr/bin/yt-dlp"));
  Lyrics l;
  HttpStandIn page;
  page.route("GET", "/watch",
             HttpResponse{.status = 200,
                          .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                          .body = "<html><head><title>Luz de luna</title></head><body>"
                                  "<video src=\"/media/luz.mp4\">"
                                  "<track kind=\"subtitles\" srclang=\"es\" label=\"Español\" src=\"/media/luz.es.vtt\">"
                                  "</video></body></html>"});
  page.route("GET", "/media/luz.es.vtt",
             HttpResponse{.status = 200,
                          .headers = {{"Content-Type", "text/vtt; charset=utf-8"}},
                          .body = "WEBVTT\n\n"
                                  "00:00:05.000 --> 00:00:09.000\nPrimera línea\n\n"
                                  "00:00:20.000 --> 00:00:24.500\nSegunda línea\n\n"
                                  "00:00:40.250 --> 00:00:44.000\nTercera línea\n"});
  {
    auto db = l.services.db->lock();
    // The link is found through the completed job that names t1; the track itself does not carry
    // the page's address.
    ASSERT_TRUE(insert_ingest_job(**db, IngestJob{.id = "job1",
                                                  .url = page.url("/watch"),
                                                  .status = IngestJobStatus::Complete,
                                                  .stage = IngestStage::Complete,
                                                  .progress = 100,
                                                  .track_id = std::string("t1")}));
  }
  // The fixture leaves the search path empty so that no program is found; this test needs one.
  l.services.programs = SidecarLookup{.binaries_dir = {}, .search_path = "/usr/bin:/bin"};
  testing::ScopedEnv runtime;
  // Moves the folder for temporary subtitles into the test's own directory, where the last check
  // can look into it.
  runtime.set("XDG_RUNTIME_DIR", (l.dir / "run").string());
  fs::create_directories(l.dir / "run");

  auto r = load_or_fetch_track_lyrics(l.services, "t1", false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source, "youtube");
  EXPECT_TRUE(r->synced);
  EXPECT_EQ(r->plain_lyrics, "Primera línea\nSegunda línea\nTercera línea");
  ASSERT_EQ(r->cues.size(), 3u);
  // The third subtitle starts at 00:00:40.250, so the fraction must come through the conversion
  // intact.
  EXPECT_DOUBLE_EQ(r->cues[2].time, 40.25);
  EXPECT_EQ(testing::read_file(l.sidecar()), *r->synced_lyrics);
  ASSERT_TRUE(l.stored());
  EXPECT_EQ(l.stored()->source, "youtube");
  const auto asked = page.requests();
  // Shows that yt-dlp really fetched the track named in the page's markup.
  EXPECT_TRUE(std::ranges::any_of(asked, [](const auto& q) { return q.path == "/media/luz.es.vtt"; }));
  EXPECT_TRUE(fs::is_empty(l.dir / "run" / "vornix")) << "the private subtitle folder is removed";
}

} // namespace
} // namespace vornix
