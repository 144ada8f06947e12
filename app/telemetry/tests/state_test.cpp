/*
 * Exercises the telemetry state through its life: errors and events are recorded into it, it is
 * written out as JSON, read back strictly and scored for health. Time is always passed in as
 * seconds, so the repeat window can be tested without waiting. The remaining tests cover which
 * endpoints are accepted and how the install id and device secret are kept in files, each in its
 * own temporary folder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1'800'000'000;

TEST(TelemetryState, FileFormRoundTripsAndReadsStrictly) {
  TelemetryState s;
  s.crash_counts["ingest:timeout"] = 3;
  s.pending_events.push_back(tev::Crash{"library", "timeout", 2});
  s.pending_events.push_back(tev::FeatureUsage{{{"a", 1}}});
  s.last_flush_at = "2026-01-02T03:04:05.123+00:00";
  s.startup_recorded = true;
  const std::string text = serialize_telemetry_state(s);
  auto back = parse_telemetry_state(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->crash_counts, s.crash_counts);
  EXPECT_EQ(back->pending_events, s.pending_events);
  EXPECT_EQ(back->last_flush_at, s.last_flush_at);

  // Strict reading still tolerates unknown keys, missing optional fields and white space at the
  // end. A missing required field, other trailing text or a negative count rejects the whole file.
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // Parses the good text afresh, drops one key and writes it again, so each variant differs from a
  // valid file by that key alone.
  auto without = [&](std::string_view key) {
    auto v = *json::parse(text);
    v.erase(key);
    json::Writer w(true);
    w.value(v);
    return w.take();
  };
  const Case cases[] = {
      {"no startup_recorded", without("startup_recorded"), false},
      {"no optional fields", without("feature_usage"), true},
      {"extra key", text.substr(0, text.size() - 1) + ",\"foo\":1}", true},
      {"trailing x", text + "x", false},
      {"trailing line feed", text + "\n", true},
      {"negative count",
       text.substr(0, text.find("\"crash_events_session\": 0")) + "\"crash_events_session\": -1" +
           text.substr(text.find("\"crash_events_session\": 0") + 25),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_telemetry_state(c.text).has_value(), c.reads);
  }
}

TEST(TelemetryState, EventsReadStrictly) {
  struct Case {
    const char* json;
    bool reads;
  };
  // Member order and extra members do not matter, but the type is case-sensitive and a missing
  // count is an error. A health score of 256 is out of range.
  const Case cases[] = {
      {R"({"module":"a","error":"b","count":1,"type":"crash"})", true},
      {R"({"type":"crash","module":"a","error":"b","count":1,"x":2})", true},
      {R"({"type":"health","health_score":256})", false},
      {R"({"type":"crash","module":"a","error":"b"})", false},
      {R"({"type":"Crash","module":"a","error":"b","count":1})", false},
      {R"({"type":"feature_usage","features":{}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v);
    auto e = read_telemetry_event(*v);
    EXPECT_EQ(e.has_value(), c.reads);
    if (e) {
      // Whatever order was read, writing puts "type" first.
      EXPECT_TRUE(telemetry_event_json(*e).starts_with(R"({"type":)"));
    }
  }
}

TEST(TelemetryState, NonFiniteFiguresAreStoredAsZeroAndReadBack) {
  TelemetryState s;
  s.startup_recorded = true;
  // JSON has no infinity or NaN. Written as they are, they would make the file unreadable, and the
  // strict parser would then lose the entire state over one bad figure.
  s.avg_ram_mb = std::numeric_limits<float>::infinity();
  s.pending_events.push_back(tev::Performance{1, std::numeric_limits<float>::quiet_NaN(), "balanced"});
  auto back = parse_telemetry_state(serialize_telemetry_state(s));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->avg_ram_mb, 0.0f);
  EXPECT_EQ(std::get<tev::Performance>(back->pending_events[0]).cpu_percent, 0.0f);
}

TEST(TelemetryState, PendingEventsKeepTheNewestThousand) {
  TelemetryState s;
  // Pushes events numbered from 0 to five past the limit. Numbers 0 to 4 are the oldest and fall
  // out, which leaves 5 at the front.
  for (std::uint64_t i = 0; i < kMaxPendingEvents + 5; ++i) s.push_event(tev::SessionActivity{i});
  ASSERT_EQ(s.pending_events.size(), kMaxPendingEvents);
  EXPECT_EQ(std::get<tev::SessionActivity>(s.pending_events.front()).active_secs, 5u);
}

TEST(TelemetryState, RecordErrorCountsOncePerKeyAndWindow) {
  struct Case {
    const char* area;
    const char* message;
    const char* counter; // "" when dropped
  };
  // Noise is dropped by text, by code or by area. A tag is judged by its parts: "player/stall"
  // counts although the plain code "player_stall" is on the ignore list, and its area overrides
  // "frontend". In "abc/def | player" the detail is an ignored word and is not appended.
  const Case cases[] = {
      {"frontend", "The play() request was interrupted by a call to pause()", ""},
      {"frontend", "Player", ""},
      {"zuraziv", "boom", ""},
      {"frontend", "player/stall | buffer empty", "player:stall"},
      {"frontend", "player/stall | E_BUFFER", "player:stall_e_buffer"},
      {"frontend", "abc/def | player", "abc:def"},
      {"frontend", "player_ended", ""},
      {"frontend", "ok", ""},
      {"panic", "index out of bounds", "panic:other"},
      {"update_migrations", "Failed to open C:\\Users\\x\\db.sqlite", "update:other"},
      {"library_scan", "permission denied (os error 5)", "library:permission_denied"},
      {"Frontend", "oops something broke", "frontend:other"},
      {"Frontend", "E_SOMETHING_BROKE", "frontend:e_something_broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.area) + " / " + c.message);
    // A fresh state per row keeps the repeat window of one case from hiding the next.
    TelemetryState s;
    s.record_error(c.area, c.message, kNow);
    if (*c.counter == 0) {
      EXPECT_TRUE(s.crash_counts.empty());
    } else {
      ASSERT_EQ(s.crash_counts.size(), 1u);
      EXPECT_EQ(s.crash_counts.begin()->first, c.counter);
    }
  }

  TelemetryState s;
  s.record_error("ingest_dispatch", "request timed out", kNow);
  // Ten seconds later the same key is still inside the window and is not counted. At 301 seconds
  // it counts again, although the dropped repeat was only 291 seconds earlier.
  s.record_error("ingest_dispatch", "request timed out", kNow + 10);
  EXPECT_EQ(s.crash_counts["ingest:timeout"], 1u);
  s.record_error("ingest_dispatch", "request timed out", kNow + 301);
  EXPECT_EQ(s.crash_counts["ingest:timeout"], 2u);
  s.record_error("frontend", "oops something broke", kNow);
  // The window is keyed by the classified area, so "Frontend" and "frontend" are the same error.
  s.record_error("Frontend", "oops something broke", kNow + 1);
  EXPECT_EQ(s.crash_counts["frontend:other"], 1u);

  TelemetryState full;
  // The session total stays at its maximum instead of wrapping to 0, which would make a very
  // unstable session look healthy. The count per key still goes up.
  full.crash_events_session = std::numeric_limits<std::uint32_t>::max();
  full.record_error("panic", "index out of bounds", kNow);
  EXPECT_EQ(full.crash_events_session, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(full.crash_counts.size(), 1u);
}

TEST(TelemetryState, LogBootstrapCountsErrorAndFrontEndLines) {
  TelemetryState s;
  // Every line is recorded with the same time, so the repeated thread_spawn line counts once. The
  // line with an empty area and the blank front-end line add nothing.
  bootstrap_from_log_lines(s,
                           {"[t] ERROR (thread_spawn): vornix-x: boom", "[t] ERROR (a):: bbbb", "[t] ERROR (): b",
                            "[t] FRONTEND: TypeError: x is undefined",
                            "[t] FRONTEND:    ", "[t] ERROR (thread_spawn): vornix-x: boom"},
                           kNow);
  EXPECT_EQ(s.crash_counts["thread_spawn:other"], 1u);
  EXPECT_EQ(s.crash_counts["a:bbbb"], 1u);
  EXPECT_EQ(s.crash_counts["frontend:other"], 1u);
  // Indexing crash_counts creates missing keys, so the size is checked last: it shows that no key
  // beyond the three read above was made.
  EXPECT_EQ(s.crash_counts.size(), 3u);
}

TEST(TelemetryState, HealthScoreAndMemoryBuckets) {
  TelemetryState s;
  // Several penalties apply together here and take 60 points off the full 100.
  s.crash_events_session = 25;
  s.last_startup_ms = 8200;
  s.failed_updates = 1;
  s.failed_scans = 6;
  s.avg_ram_mb = 950;
  EXPECT_EQ(telemetry_health_score(s, 100), 40);
  TelemetryState clean;
  clean.last_startup_ms = 5000;
  EXPECT_EQ(telemetry_health_score(clean, 100), 100);
  // An unknown second figure costs nothing: the score is the same as with 100.
  EXPECT_EQ(telemetry_health_score(clean, std::nullopt), 100);
  // An edge belongs to the lower bucket: 6.0 gives 8, while 6.01 already gives 16. The result is
  // not simply the next size up, since 31.9 gives 64 and not 32.
  EXPECT_EQ(ram_bucket_gb(6.0), 8);
  EXPECT_EQ(ram_bucket_gb(6.01), 16);
  EXPECT_EQ(ram_bucket_gb(24.0), 32);
  EXPECT_EQ(ram_bucket_gb(31.9), 64);
}

TEST(TelemetryState, EndpointNeedsHttpsOrLoopback) {
  struct Case {
    std::optional<std::string> var;
    std::string fallback;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, "", std::nullopt},
      {"   ", "https://t.example/api/telemetry", "https://t.example/api/telemetry"},
      {" https://a.example/api/telemetry ", "", std::nullopt}, // handed over untrimmed: not https://
      {"https://a.example/api/telemetry", "", "https://a.example/api/telemetry"},
      {"http://a.example/api/telemetry", "", std::nullopt},
      {"http://127.0.0.1:9/api/telemetry", "", "http://127.0.0.1:9/api/telemetry"},
      // The host is what the URL names, whatever its text begins with.
      {"http://127.0.0.1:80@host.example/api", "", std::nullopt},
      {"http://localhost.host.example/api", "", std::nullopt},
      {"http://127.0.0.1.host.example/api", "", std::nullopt},
      {"http://[::1]@host.example/api", "", std::nullopt},
      {"http://[::1]:9/api", "", "http://[::1]:9/api"},
      {"http://LOCALHOST:9/api", "", "http://LOCALHOST:9/api"},
      {"http://127.9.9.9/api", "", "http://127.9.9.9/api"},
      {"http:///api", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var.value_or("<unset>"));
    TelemetryEnv env;
    // Answers with the row's value whatever variable is asked for, so the real environment plays
    // no part.
    env.env = [&](std::string_view) { return c.var; };
    env.default_endpoint = c.fallback;
    EXPECT_EQ(telemetry_endpoint(env), c.want);
  }
}

// The install id and the device secret an older version left open to others are the user's alone once read.
TEST(TelemetryState, IdsLeftOpenToOthersAreMadePrivateWhenRead) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_with_retry(dir / "telemetry-install-id", "abcdefghijklmnopqrst"));
  const std::string secret(32, 's');
  ASSERT_TRUE(write_file_with_retry(dir / "telemetry-device-secret", secret));
  // Sets the wide mode explicitly, because the mode of a newly written file may already be narrow
  // and the test would then prove nothing.
  for (const char* name : {"telemetry-install-id", "telemetry-device-secret"}) fs::permissions(dir / name, fs::perms(0644));
  // The stored values must come back unchanged: tightening the permissions may not replace an id
  // or secret that is already in use.
  EXPECT_EQ(load_or_create_install_id(dir.path()), "abcdefghijklmnopqrst");
  EXPECT_EQ(load_or_create_device_secret(dir.path()), secret);
  for (const char* name : {"telemetry-install-id", "telemetry-device-secret"})
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
}

TEST(TelemetryState, InstallIdIsKeptOrDerived) {
  testing::TempDir dir;
  // Three characters are too short for an id, so a derived one of 16 replaces them and is written
  // back, which lets the next start find the same id.
  ASSERT_TRUE(write_file_with_retry(dir / "telemetry-install-id", "abc"));
  const auto derived = load_or_create_install_id(dir.path());
  EXPECT_EQ(derived.size(), 16u);
  EXPECT_EQ(*read_to_string_with_retry(dir / "telemetry-install-id"), derived);
  // The surrounding white space is trimmed and the 20 letters are accepted. The file is read on
  // each call, so this new content wins over the id derived above.
  ASSERT_TRUE(write_file_with_retry(dir / "telemetry-install-id", "  abcdefghijklmnopqrst\n"));
  EXPECT_EQ(load_or_create_install_id(dir.path()), "abcdefghijklmnopqrst");
}

} // namespace
} // namespace vornix
