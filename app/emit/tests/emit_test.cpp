#include "vornix/emit/emitters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vornix/base/ids.hpp"
#include "vornix/emit/recording_sink.hpp"

namespace vornix {
namespace {

using std::chrono::milliseconds;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EventNames, Rule) {
  struct Case {
    const char *name;
    bool valid;
  };
  const Case cases[] = {
      {"vornix-lyrics-ready", true},
      {"ingest-progress", true},
      {"vornix://play-track", true},
      {"a_b:c/d-9", true},
      {"canción-lista", true},
      {"日本語", true},
      {"has space", false},
      {"has.dot", false},
      {"", false},
      {"emoji🎵", false},
      {"bad\xC3", false},
      {"quote\"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_event_name(c.name), c.valid);
  }
}

TEST(Emit, IllegalNamesSendNothingAndDeliveryErrorsComeBack) {
  RecordingEventSink sink;
  auto refused = emit_app_event(sink, "bad name", json::Value(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "illegal event name: bad name");
  EXPECT_FALSE(emit_text_event(sink, "a.b", "x"));
  EXPECT_TRUE(sink.events().empty());

  ASSERT_TRUE(emit_text_event(sink, kPlayTrackDeepLinkEvent, "vornix://track/1"));
  EXPECT_EQ(sink.payloads(kPlayTrackDeepLinkEvent), std::vector<std::string>{"\"vornix://track/1\""});

  sink.fail_with("poisoned webview manager");
  auto failed = emit_brain_updated(sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "poisoned webview manager");
  sink.fail_with(std::nullopt);
  ASSERT_TRUE(emit_brain_updated(sink));
  EXPECT_EQ(sink.payloads(kBrainUpdatedEvent), std::vector<std::string>{"null"});
}

TEST(Emit, GenericPayloadsAreCompact) {
  RecordingEventSink sink;
  auto v = json::Value::object({{"trackId", "t1"}, {"filePath", "/m/a b.flac"}, {"gain", kNaN}});
  ASSERT_TRUE(emit_app_event_owned(sink, "track-media-replaced", std::move(v)));
  EXPECT_EQ(sink.events().at(0),
            (RecordingEventSink::Event{"track-media-replaced", R"({"trackId":"t1","filePath":"/m/a b.flac","gain":null})"}));
}

TEST(Emit, BinaryFrames) {
  RecordingEventSink sink;
  emit_bin_event(sink, 2, {});
  EXPECT_EQ(sink.payloads(kBinEventName), std::vector<std::string>{"\"AgI=\""}); // bytes 2, 2
  const std::uint8_t status[] = {0xFF, 0x00, 0x10};
  EXPECT_EQ(base64_encode(bin_frame(3, status)), "AgP/ABA=");
  sink.fail_with("gone");
  emit_bin_event(sink, 1, status); // the error is dropped
}

TEST(Payloads, NamedEmittersWriteTheirKeysInOrder) {
  RecordingEventSink sink;
  ASSERT_TRUE(emit_share_request(sink, {"r1", "t1", "Título", "Artista", "Ana"}));
  ASSERT_TRUE(emit_party_command(sink, {.action = "seek", .value = kInf}));
  ASSERT_TRUE(emit_party_command(
      sink, {.action = "play_track_id", .value = 3.0, .track_id = "t9", .requester_name = "Bob", .password = "pw"}));
  ASSERT_TRUE(emit_library_patch(sink, kMobileLibraryPatchEvent, {.kind = "library_refresh", .revision = 1, .at = "x"}));
  ASSERT_TRUE(emit_library_patch(sink, kMobileWsPatchEvent,
                                 {.kind = "ingest_complete", .revision = 2, .at = "y", .job_id = "j", .label = "Pista"}));
  ASSERT_TRUE(emit_sentinel_sync(sink, {.kind = "modified", .path = "/m/a.mp3"}));
  ASSERT_TRUE(emit_sentinel_repair(sink, {"library", "reindex", "hecho", "done"}));
  ASSERT_TRUE(emit_playback_state_updated(
      sink, {.title = "T", .artist = "A", .position_secs = kNaN, .duration_secs = 200.0, .is_playing = true}));
  ASSERT_TRUE(emit_sentinel_health(
      sink,
      {.watcher_active = true, .watch_roots = {"/m"}, .shield_level = "green", .missing_files = 2, .last_idle_check_ms = 17}));

  const std::vector<RecordingEventSink::Event> want = {
      {"vornix-share-request",
       R"({"requestId":"r1","trackId":"t1","trackTitle":"Título","trackArtist":"Artista","requester":"Ana"})"},
      {"party-command", R"({"action":"seek","value":null,"track_id":null,"requester_name":null,"password":null})"},
      {"party-command", R"({"action":"play_track_id","value":3.0,"track_id":"t9","requester_name":"Bob","password":"pw"})"},
      {"vornix-mobile-library-patch", R"({"kind":"library_refresh","revision":1,"at":"x"})"},
      {"vornix-mobile-ws-patch", R"({"kind":"ingest_complete","revision":2,"at":"y","jobId":"j","label":"Pista"})"},
      {"vornix-sentinel-sync", R"({"kind":"modified","path":"/m/a.mp3","trackId":null})"},
      {"vornix-sentinel-repair", R"({"database":"library","action":"reindex","messageEs":"hecho","messageEn":"done"})"},
      {"vornix-playback-state-updated",
       R"({"trackId":null,"title":"T","artist":"A","album":null,"coverPath":null,"positionSecs":null,"durationSecs":200.0,"isPlaying":true})"},
      {"vornix-sentinel-health",
       R"({"watcherActive":true,"watchRoots":["/m"],"repairsLogged":false,"shieldLevel":"green","missingFiles":2,"remappedFiles":0,"cacheFlushed":0,"integrityOk":false,"criticalMessage":null,"lastIdleCheckMs":17,"pendingDuplicates":0,"resolvedDuplicates":0,"pendingSemanticTags":0,"missingWatchRoots":[]})"},
  };
  auto got = sink.events();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i], want[i]);
  }
}

TEST(Payloads, NowPlayingReader) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"title":"T","artist":"A","positionSecs":12,"durationSecs":200.5,"isPlaying":true})", true},
      {R"({"title":"T","artist":"A","positionSecs":"12","durationSecs":200.5,"isPlaying":true})", false},
      {R"({"title":"T","artist":"A","album":null,"positionSecs":1,"durationSecs":2,"isPlaying":false})", true},
      {R"({"title":null,"artist":"A","positionSecs":1,"durationSecs":2,"isPlaying":false})", false},
      {R"({"x":{"y":[1,{"z":null}]},"title":"T","artist":"A","positionSecs":1,"durationSecs":2,"isPlaying":false})", true},
      {R"({"title":"T","title":"T","artist":"A","positionSecs":1,"durationSecs":2,"isPlaying":false})", false},
      {"{\"title\":\"T\",\"artist\":\"A\",\"positionSecs\":1,\"durationSecs\":2,\"isPlaying\":false} \r\n\t", true},
      {R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":2,"isPlaying":false}{})", false},
      {R"({"title":"T","artist":"A","positionSecs":null,"durationSecs":2,"isPlaying":true})", false},
      {R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":2,"isPlaying":1})", false},
      {R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":2})", false},
      {R"({"title":"T","artist":7,"positionSecs":1,"durationSecs":2,"isPlaying":true})", false},
      {R"({"trackId":5,"title":"T","artist":"A","positionSecs":1,"durationSecs":2,"isPlaying":true})", false},
      {R"([null,"T","A",null,null,0,180,false])", true},
      {R"([null,"T","A",null,null,0,180])", false},
      {R"([null,"T","A",null,null,0,180,false,0.85])", true},
      {R"([null,"T","A",null,null,0,180,false,"1"])", false},
      {R"([null,"T","A",null,null,0,180,false,1,1])", false},
      {R"([null,"T","A",null,null,0,0,false,1,true])", true},
      {R"({"title":"T","artist":"A","positionSecs":0,"durationSecs":180,"isPlaying":false,"stopped":"yes"})", false},
      {R"("T")", false},
      {"null", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_playback_state_updated(c.text).has_value(), c.reads);
  }
  auto only_required = parse_playback_state_updated(
      R"({"title":"T","artist":"A","positionSecs":12,"durationSecs":200.5,"isPlaying":true})");
  ASSERT_TRUE(only_required);
  EXPECT_FALSE(only_required->track_id || only_required->album || only_required->cover_path);
  EXPECT_EQ(only_required->position_secs, 12.0);
  EXPECT_FALSE(only_required->stopped);
  auto stopped = parse_playback_state_updated(
      R"({"title":"T","artist":"A","positionSecs":0,"durationSecs":180,"isPlaying":false,"stopped":true})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->stopped, true);
  // What the writer makes reads back, except a position that is not a number (written null).
  RecordingEventSink sink;
  ASSERT_TRUE(emit_playback_state_updated(
      sink,
      {.track_id = "42", .title = "Intro", .artist = "A", .position_secs = 12.5, .duration_secs = 215.0, .is_playing = true}));
  ASSERT_TRUE(emit_playback_state_updated(sink, {.title = "T", .artist = "A", .position_secs = kNaN}));
  const auto events = sink.events();
  EXPECT_EQ(
      events[0].payload,
      R"({"trackId":"42","title":"Intro","artist":"A","album":null,"coverPath":null,"positionSecs":12.5,"durationSecs":215.0,"isPlaying":true})");
  EXPECT_TRUE(parse_playback_state_updated(events[0].payload));
  EXPECT_FALSE(parse_playback_state_updated(events[1].payload));
}

TEST(Payloads, IngestProgressKeys) {
  RecordingEventSink sink;
  ASSERT_TRUE(emit_ingest_progress(sink, {.job_id = "j1", .stage = "indexing", .progress = 95}));
  ASSERT_TRUE(emit_ingest_progress_owned(sink, {.job_id = "j1",
                                                .stage = "downloading",
                                                .progress = 40.5,
                                                .message = "Descargando",
                                                .speed_bps = kInf,
                                                .eta_secs = 3,
                                                .bytes_downloaded = 10,
                                                .bytes_total = 20,
                                                .title = "",
                                                .url = "u"}));
  EXPECT_EQ(
      sink.payloads(kIngestProgressEvent),
      (std::vector<std::string>{
          R"({"job_id":"j1","stage":"indexing","progress":95.0,"message":null})",
          R"({"job_id":"j1","stage":"downloading","progress":40.5,"message":"Descargando","speed_bps":null,"eta_secs":3.0,"bytes_downloaded":10,"bytes_total":20,"title":"","url":"u"})"}));
}

TEST(Payloads, UpdateDownloadFigures) {
  constexpr std::uint64_t kMiB = 1 << 20;
  auto p = make_update_download_progress("1.2.0", 2 * kMiB, 10 * kMiB, 4.0, "differential", "downloading");
  EXPECT_DOUBLE_EQ(p.speed_mbps, 0.5);
  EXPECT_DOUBLE_EQ(p.remaining_secs, 16.0);
  EXPECT_DOUBLE_EQ(p.percent, 20.0);
  EXPECT_TRUE(p.differential);

  struct Case {
    const char *name;
    std::uint64_t got, total;
    double elapsed;
    double speed, remaining, percent;
  };
  const Case cases[] = {
      {"before the first byte", 0, kMiB, 1.0, 0.0, 0.0, 0.0},
      {"unknown size", kMiB, 0, 1.0, 1.0, 0.0, 0.0},
      {"complete", kMiB, kMiB, 2.0, 0.5, 0.0, 100.0},
      {"no time elapsed", 1024, kMiB, 0.0, 1.0 / 1024 / 0.001, (1023.0 / 1024) / (1.0 / 1024 / 0.001), 100.0 / 1024},
      {"speed floor", 1, kMiB, 1e9, 1.0 / kMiB / 1e9, (kMiB - 1.0) / kMiB / 0.01, 100.0 / kMiB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto q = make_update_download_progress("v", c.got, c.total, c.elapsed, "full", std::nullopt);
    EXPECT_NEAR(q.speed_mbps, c.speed, 1e-9);
    EXPECT_NEAR(q.remaining_secs, c.remaining, 1e-6);
    EXPECT_NEAR(q.percent, c.percent, 1e-9);
    EXPECT_FALSE(q.differential);
  }

  RecordingEventSink sink;
  ASSERT_TRUE(emit_update_download_progress(sink, make_update_download_progress("1.0", 0, 0, 0, std::nullopt, std::nullopt)));
  EXPECT_EQ(
      sink.payloads(kUpdateDownloadEvent).at(0),
      R"({"version":"1.0","downloaded_bytes":0,"total_bytes":0,"speed_mbps":0.0,"remaining_secs":0.0,"percent":0.0,"download_kind":null,"differential":false,"phase":null})");
}

TEST(IngestFrames, ThousandthsAndRecord) {
  struct Case {
    double progress;
    std::uint16_t want;
  };
  const Case cases[] = {{57.3, 573}, {1.7, 17}, {-3, 0}, {0.5, 500}, {1.0, 1000}, {250, 1000}, {kNaN, 0}, {0.0004, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.progress);
    EXPECT_EQ(ingest_progress_thousandths(c.progress), c.want);
  }
  EXPECT_EQ(ingest_progress_record(3, 573, "ab"), (std::vector<std::uint8_t>{1, 3, 0x3D, 0x02, 2, 'a', 'b'}));
  auto long_id = ingest_progress_record(0, 0, std::string(100, 'x'));
  EXPECT_EQ(long_id.size(), 5u + 64u);
  EXPECT_EQ(long_id[4], 64);
  EXPECT_EQ(ingest_stage_index("verifying"), 0);
  EXPECT_EQ(ingest_stage_index("error"), 11);
  EXPECT_EQ(ingest_stage_index("Error"), std::nullopt);
}

TEST(IngestFrames, ThrottleAndJsonDue) {
  ManualClock clock;
  IngestFrameThrottle throttle(clock);
  RecordingEventSink sink;
  auto report = [&](const char *job, const char *stage, double progress) {
    return emit_ingest_progress_bin(sink, {.job_id = job, .stage = stage, .progress = progress}, throttle);
  };
  auto frames = [&] { return sink.payloads(kBinEventName).size(); };

  EXPECT_TRUE(report("j1", "downloading", 40)) << "first report of the process";
  EXPECT_EQ(sink.payloads(kBinEventName).at(0), "\"" + base64_encode(bin_frame(2, ingest_progress_record(3, 400, "j1"))) + "\"");
  clock.advance(milliseconds(50));
  EXPECT_FALSE(report("j1", "downloading", 40));
  EXPECT_EQ(frames(), 1u) << "same frame 50 ms later is skipped";
  clock.advance(milliseconds(50));
  EXPECT_FALSE(report("j1", "downloading", 40));
  EXPECT_EQ(frames(), 2u) << "100 ms after the recorded frame it is sent";
  EXPECT_FALSE(report("j1", "downloading", 41));
  EXPECT_EQ(frames(), 3u);
  EXPECT_TRUE(report("j1", "transcoding", 41)) << "stage changed";
  EXPECT_FALSE(report("j2", "downloading", 10)) << "another job, not final";
  EXPECT_TRUE(report("j1", "ready", 100)) << "another job, final";
  EXPECT_TRUE(report("j1", "ready", 100)) << "same job, final stage, even when the frame is throttled";
  EXPECT_EQ(frames(), 6u);
  EXPECT_TRUE(report("j1", "mystery", 1));
  EXPECT_EQ(frames(), 6u);
}

} // namespace
} // namespace vornix
