#include <gtest/gtest.h>

#include "stand_in_env.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/blackbox/blackbox.hpp"
#include "vornix/blackbox/crash_report.hpp"
#include "vornix/blackbox/diagnostics.hpp"
#include "vornix/blackbox/support.hpp"
#include "vornix/db/database.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

std::string file(const fs::path& p) { return read_to_string_with_retry(p).value_or(""); }
std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(Blackbox, LineFormAndReadingBack) {
  PlaybackAutopsyEntry e{.at = "2026-01-02T03:04:05+00:00", .engine = "html", .message = "decode \"failed\"\n\\x"};
  e.media_error_code = 4;
  EXPECT_EQ(autopsy_line(e),
            R"({"at":"2026-01-02T03:04:05+00:00","engine":"html","message":"decode \"failed\"\n\\x","last_buffer_state":null,)"
            R"("last_codec_error":null,"device_status":null,"track_hint":null,"media_error_code":4})");
  EXPECT_EQ(parse_autopsy_line(autopsy_line(e)), e);
  struct Case {
    std::string line;
    bool reads;
  };
  const Case cases[] = {
      {R"({"at":"a","engine":"oxe","message":"m","future":1})", true},
      {R"({"at":"a","engine":"oxe"})", false},
      {R"({"at":"a","engine":"oxe","message":"m","media_error_code":70000})", false},
      {R"({"at":"a","engine":"oxe","engine":"x","message":"m"})", false},
      {R"(["a","oxe","m",null,null,null,null,3])", true},
      {R"(["a","oxe","m"])", false},
      {"   ", false},
      {R"({"at":"a","engine":"oxe","message":"m"} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_autopsy_line(c.line).has_value(), c.reads);
  }
  std::string text;
  for (int i = 0; i < 100; ++i) {
    PlaybackAutopsyEntry x{.at = "t", .engine = "oxe", .message = std::to_string(i)};
    text += (i == 97 || i == 70 || i == 65 ? std::string("broken") : autopsy_line(x)) + "\r\n";
  }
  auto got = read_playback_autopsies(text, 40);
  ASSERT_EQ(got.size(), 37u);
  EXPECT_EQ(got.front().message, "99");
  EXPECT_EQ(got.back().message, "60");
}

TEST(Blackbox, WriterRotatesUnderItsLockAndRoutesPeripherals) {
  testing::TempDir dir;
  set_log_file(dir / "crash_log.txt", std::nullopt);
  const fs::path log = dir / "blackbox.log";
  std::string big;
  for (int i = 0; big.size() <= kBlackboxRotateBytes; ++i)
    big += "old line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  ASSERT_TRUE(write_file_with_retry(log, big));
  write_blackbox_log_line(dir.path(), {.at = "t", .engine = "html", .message = "nuevo"});
  const auto after = file(log);
  EXPECT_EQ(line_count(after), 121u);
  EXPECT_NE(after.find("\"message\":\"nuevo\""), std::string::npos);

  std::string exact(kBlackboxRotateBytes - 1, 'y');
  exact += "\n";
  ASSERT_TRUE(write_file_with_retry(log, exact));
  write_blackbox_log_line(dir.path(), {.at = "t", .engine = "html", .message = "otro"});
  EXPECT_EQ(line_count(file(log)), 2u) << "a file of exactly 256 KiB is left alone";

  const auto before = file(log);
  write_blackbox_log_line(dir.path(), {.at = "t", .engine = "html", .message = "Discord-RPC sin conexión"});
  EXPECT_EQ(file(log), before);
  EXPECT_NE(file(dir / "peripheral.log").find("Discord-RPC"), std::string::npos);
  EXPECT_NE(file(dir / "crash_log.txt").find("ERROR (playback): autopsy/html/nuevo"), std::string::npos);

  // Concurrent writers lose no line.
  ASSERT_TRUE(write_file_with_retry(log, ""));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        write_blackbox_log_line(dir.path(), {.at = "t", .engine = "oxe", .message = std::to_string(t * 100 + i)});
    });
  threads.clear();
  EXPECT_EQ(line_count(file(log)), 200u);
}

TEST(Blackbox, FrontEndReportsKeepTheirFieldsOnlyForHtml) {
  testing::TempDir dir;
  set_log_file(dir / "crash_log.txt", std::nullopt);
  set_blackbox_dir(dir.path());
  record_playback_autopsy("html", "media error", "stalled", "codec", "ok", "song.mp3", 4);
  record_playback_autopsy("HTML", "otra", "b", "c", "d", "hint", 3);
  append_blackbox_entry("motor", std::nullopt, std::nullopt, std::nullopt, fs::path("/music/a/b.flac"));
  auto got = read_playback_autopsies(file(dir / "blackbox.log"), 40);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].engine, "html");
  EXPECT_EQ(got[2].last_codec_error, std::nullopt);
  EXPECT_EQ(got[2].media_error_code, 4);
  EXPECT_EQ(got[1].engine, "oxe");
  EXPECT_EQ(got[1].track_hint, std::nullopt);
  EXPECT_EQ(got[1].media_error_code, std::nullopt);
  EXPECT_EQ(got[0].track_hint, "b.flac");
}

struct CrashFixture {
  testing::TempDir dir;
  fs::path data() const { return dir.path(); }
  void crash_in(const fs::path& folder, std::string message, std::string backtrace = "bt") {
    ensure_crashes_dir(folder);
    json::Writer w(true);
    w.begin_object();
    for (auto [k, v] : {std::pair{"version", std::string("0.1.86")}, std::pair{"at", std::string("2026-01-02T03:04:05+00:00")},
                        std::pair{"message", message}, std::pair{"backtrace", backtrace}}) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
    ASSERT_TRUE(write_file_with_retry(crash_dump_path(folder, "d.vornix-crash.json"), w.take()));
    write_pending_crash_marker(folder, "d.vornix-crash.json");
  }
};

TEST(CrashReports, PendingCrashIsFoundPreviewedAndCleared) {
  CrashFixture f;
  EXPECT_EQ(pending_crash_report_json(get_pending_crash_report(f.data(), f.data())),
            R"({"detected":false,"occurredAt":null,"messagePreview":null,"appVersion":null})");
  EXPECT_EQ(dismiss_crash_report(f.data(), f.data()).error().to_string(), kNoPendingCrash);

  struct Case {
    std::string message;
    std::optional<std::string> preview;
  };
  const Case cases[] = {{"first\nsecond", "first"},
                        {std::string(300, 'a'), std::string(160, 'a')},
                        {"con crlf\r\nsegunda", "con crlf"},
                        {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    f.crash_in(f.data(), c.message);
    auto r = get_pending_crash_report(f.data(), f.data());
    EXPECT_TRUE(r.detected);
    EXPECT_EQ(r.message_preview, c.preview);
    EXPECT_EQ(r.app_version, "0.1.86");
  }
  ASSERT_TRUE(dismiss_crash_report(f.data(), f.data()));
  EXPECT_FALSE(get_pending_crash_report(f.data(), f.data()).detected);

  // A marker whose dump is gone is dropped the first time it is looked at.
  f.crash_in(f.data(), "x");
  fs::remove(crash_dump_path(f.data(), "d.vornix-crash.json"));
  EXPECT_FALSE(get_pending_crash_report(f.data(), f.data()).detected);
  EXPECT_FALSE(fs::exists(f.dir / "logs" / "pending-crash.json"));

  // An unreadable dump is pending without a preview; submit refuses and keeps both files.
  f.crash_in(f.data(), "x");
  ASSERT_TRUE(write_file_with_retry(crash_dump_path(f.data(), "d.vornix-crash.json"), "{not json"));
  auto r = get_pending_crash_report(f.data(), f.data());
  EXPECT_TRUE(r.detected);
  EXPECT_EQ(r.message_preview, std::nullopt);
  TelemetryStore store;
  EXPECT_EQ(submit_crash_report(f.data(), f.data(), store).error().to_string(), kUnreadableDump);
  EXPECT_TRUE(fs::exists(crash_dump_path(f.data(), "d.vornix-crash.json")));
}

TEST(CrashReports, LastActiveProfileFolderIsLookedAt) {
  CrashFixture f;
  ASSERT_TRUE(
      write_file_with_retry(f.dir / "profiles.json", R"({"schema_version":1,"profiles":[],"last_active_profile_id":"p1"})"));
  const fs::path p1 = f.dir / "profiles" / "p1";
  f.crash_in(p1, "en el perfil");
  EXPECT_TRUE(get_pending_crash_report(f.data(), f.data()).detected);
  EXPECT_EQ(find_crash_report_root(f.data(), f.data()), p1);
  ASSERT_TRUE(write_file_with_retry(f.dir / "profiles.json",
                                    R"({"schema_version":1,"profiles":[],"last_active_profile_id":"../fuera"})"));
  EXPECT_FALSE(get_pending_crash_report(f.data(), f.data()).detected) << "a stored id never leaves the data folder";
}

TEST(CrashReports, PayloadFitsAndKeepsItsShape) {
  CrashDumpFile dump{"0.1.86", "t", "boom in /home/alguien/x.cpp", ""};
  for (int i = 0; i < 100; ++i) dump.backtrace += "frame " + std::to_string(i) + "\n";
  auto small = json::parse(crash_report_payload(dump, "0123456789abcdef", {"a", "b"}));
  ASSERT_TRUE(small);
  EXPECT_EQ(std::count(small->find("backtrace")->text.begin(), small->find("backtrace")->text.end(), '\n'), 47);
  EXPECT_EQ(small->members.front().key, "at");
  EXPECT_EQ(small->find("message")->text.find("alguien"), std::string::npos);

  std::vector<std::string> tail;
  for (int i = 0; i < 80; ++i)
    tail.push_back("línea del registro " + std::string(static_cast<std::size_t>(i % 26) + 1, 'a') + std::string(60, ' ') + "fin");
  const std::string text = crash_report_payload(dump, "0123456789abcdef", tail);
  EXPECT_EQ(first_code_points(text, kCrashPayloadChars), text) << "at most 4,000 characters";
  auto big = json::parse(text);
  ASSERT_TRUE(big) << "still JSON after fitting";
  EXPECT_EQ(big->find("profile_log_tail")->items.back().text, tail.back()) << "the oldest lines go first";
}

TEST(CrashReports, SubmitSendsOnceAndKeepsTheCrashWhenTheSendFails) {
  CrashFixture f;
  testing::HttpStandIn server;
  int status = 500;
  server.route("POST", "/api/telemetry", [&](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.status = status;
    return r;
  });
  TelemetryStore store(testing::stand_in_telemetry_env(server));
  store.run_telemetry_flush(f.data(), false);
  f.crash_in(f.data(), "panicked at a.cpp:1:2:\nboom");
  auto sent = submit_crash_report(f.data(), f.data(), store);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_TRUE(get_pending_crash_report(f.data(), f.data()).detected) << "a failed send keeps the crash";
  status = 200;
  sent = submit_crash_report(f.data(), f.data(), store);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_FALSE(get_pending_crash_report(f.data(), f.data()).detected);
  auto body = json::parse(server.requests().back().body);
  ASSERT_TRUE(body);
  const auto& events = body->find("events")->items;
  ASSERT_EQ(events.size(), 1u) << "switched off: the report goes alone";
  EXPECT_EQ(events[0].find("category")->text, "crash_dump");
  EXPECT_TRUE(json::parse(events[0].find("message")->text));
}

TEST(Support, BundleIsSealedUnderTheInstallationId) {
  testing::TempDir dir;
  set_log_file(dir / "crash_log.txt", std::nullopt);
  ASSERT_TRUE(write_file_with_retry(dir / "blackbox.log", autopsy_line({.at = "t", .engine = "oxe", .message = "m"}) + "\n"));
  auto frame = export_blackbox_log(dir.path(), 30);
  ASSERT_TRUE(frame) << frame.error().to_string();
  const std::string id = load_or_create_install_id(dir.path());
  auto plain = open_support_bundle(*frame, id);
  ASSERT_TRUE(plain) << plain.error().to_string();
  auto doc = json::parse(*plain);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("window_minutes")->integer, 30);
  EXPECT_EQ(doc->find("sentinel_health")->text, "");
  EXPECT_EQ(doc->find("playback_autopsy")->items.size(), 1u);
  EXPECT_EQ(doc->members.front().key, "crash_log_tail");
  EXPECT_FALSE(open_support_bundle(*frame, "ffffffffffffffff"));
}

TEST(Support, ReportChecksComeInOrder) {
  TelemetryStore store; // never ready: any valid report fails to send
  struct Case {
    std::string category;
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string(65, 'c'), "", "IPC: category demasiado largo"},
      {std::string("a\0b", 3), "hola mundo", "IPC: category inválido"},
      {"bug", std::string(4001, 'm'), "IPC: message demasiado largo"},
      {"bug", "  abcd  ", std::string(kShortReport)},
      {"bug", "ñáéí", std::string(kReportNotSent)}, // eight bytes pass the length check
      {"", "bastante texto", std::string(kReportNotSent)},
      {"bug", std::string(4000, 'm'), std::string(kReportNotSent)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = submit_support_report(c.category, c.message, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(crash_log_tail_for(0).size(), crash_log_tail(10).size());
}

TEST(Diagnostics, HealthFormsAndSqliteProbe) {
  EngineHealth h;
  h.system.vornix_cpu_percent = std::numeric_limits<float>::quiet_NaN();
  h.sqlite.wal_mode = true;
  const auto compact = engine_health_json(h, false);
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_NE(compact.find("\"party_latency_ms\":null"), std::string::npos);
  EXPECT_NE(compact.find("\"vornix_cpu_percent\":null"), std::string::npos);
  EXPECT_EQ(json::parse(compact), json::parse(engine_health_json(h, true)));

  testing::TempDir dir;
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db) << db.error().to_string();
  auto s = probe_sqlite_health(db->writer);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->wal_mode);
  EXPECT_EQ(s->track_count, 0);
  auto plain = sql::Connection::open(dir / "plain.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->execute_batch("CREATE TABLE tracks(id TEXT); CREATE TABLE ingest_jobs(status TEXT);"
                                   "INSERT INTO ingest_jobs VALUES ('running'), ('pending'), ('complete');"));
  auto rollback = probe_sqlite_health(*plain);
  ASSERT_TRUE(rollback);
  EXPECT_FALSE(rollback->wal_mode);
  EXPECT_EQ(rollback->ingest_active, 2);
  ASSERT_TRUE(plain->execute_batch("DROP TABLE ingest_jobs;"));
  EXPECT_EQ(probe_sqlite_health(*plain).error().to_string(), "consulta escalar");

  testing::HttpStandIn party;
  EXPECT_TRUE(probe_party_latency(party.port()).has_value());
  const auto closed_port = party.port();
  EXPECT_FALSE(probe_party_latency(static_cast<std::uint16_t>(closed_port == 1 ? 2 : 1)).has_value());
}

TEST(Diagnostics, ConfigLosesThePartyPassword) {
  const auto out = config_without_secrets(R"({"party":{"password":"s3creta","password_hash":"h","port":1},"x":2})");
  EXPECT_EQ(out.find("s3creta"), std::string::npos);
  EXPECT_EQ(out.find("password_hash"), std::string::npos);
  EXPECT_NE(out.find("\"port\": 1"), std::string::npos);
}

} // namespace
} // namespace vornix
