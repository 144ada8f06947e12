#include "vornix/logging/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 2026-01-02T03:04:05.123+00:00
const SysTime kStart = SysTime{std::chrono::milliseconds{1'767'323'045'123}};

struct Fixture {
  TempDir dir;
  ManualClock clock{kStart};
  LogContext log{clock};
  fs::path crash = dir / "core/crash_log.txt";

  Fixture() { fs::create_directories(dir / "core"); }
  std::string crash_text() const { return fs::exists(crash) ? read_file(crash) : std::string{}; }
  int crash_lines() const {
    std::string t = crash_text();
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
};

TEST(LogLines, Layouts) {
  EXPECT_EQ(ingest_log_line(kStart, "", "inicio job a → b"), "[2026-01-02T03:04:05.123+00:00] INGEST: inicio job a → b\n");
  EXPECT_EQ(ingest_log_line(kStart, profile_log_tag("Ana"), "x"), "[2026-01-02T03:04:05.123+00:00] [Profile-Ana] INGEST: x\n");
  EXPECT_EQ(peripheral_log_line(kStart, "discord-rpc:connect", "ok"),
            "[2026-01-02T03:04:05.123+00:00] EXTERNAL source=external (discord-rpc:connect): ok\n");
  EXPECT_EQ(error_log_line(kStart, "[Profile-Ana] ", "deep_link", "mal"),
            "[2026-01-02T03:04:05.123+00:00] [Profile-Ana] ERROR (deep_link): mal\n");
  EXPECT_EQ(info_log_line(kStart, "", "t", "m"), "[2026-01-02T03:04:05.123+00:00] INFO (t): m\n");
  EXPECT_EQ(profile_log_tag(std::nullopt), "");
}

TEST(LogLines, PeripheralWords) {
  struct Case {
    const char *tag;
    const char *message;
    bool peripheral;
  };
  const Case cases[] = {
      {"vornix-zuraziv-tick", "boom", true},
      {"session_beacon", "Rich Presence timeout", true},
      {"Discord-RPC", "x", true},
      {"thread_spawn", "vornix-discord-rpc: refused", true},
      {"rich", "presence", false}, // the line feed between tag and message breaks the phrase
      {"thread_spawn", "vornix-oxe-audio: Access is denied. (os error 5)", false},
      {"t", "DİSCORD-RPC", false}, // only ASCII letters are lowered
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " / " + c.message);
    EXPECT_EQ(is_peripheral_log(c.tag, c.message), c.peripheral);
  }
}

TEST(LogTrim, Thresholds) {
  std::string thousand;
  for (int i = 1; i <= 1000; ++i) {
    std::string n = std::to_string(i);
    thousand += "line " + std::string(4 - n.size(), '0') + n + "\n";
  }

  std::string out = trimmed_log_content(thousand, 524'289, kStart);
  EXPECT_TRUE(out.starts_with("[2026-01-02T03:04:05.123+00:00] LOG: rotación automática — archivo anterior 512 KB, "
                              "conservadas 200 líneas\nline 0802\n"));
  EXPECT_TRUE(out.ends_with("line 1000\n\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 201);

  std::string few = "a\nb";
  EXPECT_EQ(trimmed_log_content(few, 600'000, kStart),
            "[2026-01-02T03:04:05.123+00:00] LOG: rotación automática — archivo anterior 585 KB, conservadas 2 líneas\na\nb\n");
  EXPECT_TRUE(trimmed_log_content("", 600'000, kStart).ends_with("conservadas 1 líneas\n"));
}

TEST(LogTrim, SetLogFileTrimsOnlyOversizedUtf8Files) {
  struct Case {
    const char *name;
    std::string content;
    bool trimmed;
  };
  std::string exact(kLogTrimThreshold, 'x');
  std::string over;
  while (over.size() <= kLogTrimThreshold)
    over += "una línea de registro bastante larga\n";
  std::string latin1 = over;
  latin1[10] = '\xE9';
  const Case cases[] = {
      {"exactly the threshold", exact, false},
      {"one past it", over, true},
      {"not utf-8", latin1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    write_file(f.crash, c.content);
    f.log.set_log_file(f.crash, f.dir.path());
    std::string now = read_file(f.crash);
    EXPECT_EQ(now.find("LOG: rotación automática") != std::string::npos, c.trimmed);
    if (!c.trimmed)
      EXPECT_EQ(now, c.content);
    else
      EXPECT_LT(now.size(), 10'000u);
  }
}

TEST(LogContextTest, ContextValues) {
  Fixture f;
  EXPECT_EQ(f.log.current_log_file_path(), std::nullopt);
  EXPECT_EQ(f.log.current_log_file_path_string(), std::nullopt);
  f.log.set_log_file(f.crash, f.dir.path());
  EXPECT_EQ(f.log.current_log_file_path(), f.crash);
  EXPECT_EQ(f.log.current_log_data_dir(), f.dir.path());
  f.log.set_log_file(f.dir / "caf\xE9/crash_log.txt", std::nullopt);
  EXPECT_EQ(f.log.current_log_data_dir(), std::nullopt);
  EXPECT_EQ(f.log.current_log_file_path_string(), (f.dir.path().string() + "/caf\xEF\xBF\xBD/crash_log.txt"));

  EXPECT_EQ(f.log.current_profile_log_tag(), "");
  f.log.set_profile_log_context("Ana");
  EXPECT_EQ(f.log.current_profile_log_tag(), "[Profile-Ana] ");
  f.log.set_profile_log_context(std::nullopt);
  EXPECT_EQ(f.log.current_profile_log_tag(), "");
}

TEST(LogWriters, NothingIsWrittenBeforeALogFileButTheIngestSlotIsKept) {
  Fixture f;
  f.log.write_log_line("A");
  f.log.log_peripheral("zuraziv", "x");
  f.log.log_error("t", "m");
  f.log.set_log_file(f.crash, std::nullopt);
  f.log.write_log_line("A"); // still a repeat of the unwritten line
  EXPECT_EQ(f.crash_lines(), 0);
  EXPECT_FALSE(fs::exists(f.dir / "core/peripheral.log"));
}

TEST(LogWriters, IngestLinesFilterAndRepeatWindow) {
  Fixture f;
  f.log.set_log_file(f.crash, f.dir.path());
  f.log.write_log_line("A");
  f.clock.advance(seconds(30));
  f.log.write_log_line("A"); // dropped, and does not refresh the window
  f.clock.advance(seconds(270));
  f.log.write_log_line("A"); // 300 s after the first
  EXPECT_EQ(f.crash_lines(), 2);

  f.log.write_log_line("B");
  f.log.write_log_line("A");
  EXPECT_EQ(f.crash_lines(), 4) << "a different message ends the suppression";

  f.log.write_log_line("discord-rpc: conectado");
  f.log.write_log_line("discord-rpc");
  EXPECT_EQ(f.crash_lines(), 5) << "only 12+ byte messages starting with the prefix are dropped";

  f.log.set_profile_log_context("Ana");
  f.log.write_log_line("tagged");
  EXPECT_TRUE(f.crash_text().ends_with("] [Profile-Ana] INGEST: tagged\n"));
}

TEST(LogWriters, PeripheralFollowsTheLogFile) {
  Fixture f;
  f.log.set_log_file(f.crash, f.dir.path());
  f.log.log_peripheral("lyrics:idle", "uno");
  EXPECT_EQ(read_file(f.dir / "core/peripheral.log"),
            "[2026-01-02T03:04:05.123+00:00] EXTERNAL source=external (lyrics:idle): uno\n");
  fs::create_directories(f.dir / "profiles/p1/logs");
  f.log.set_log_file(f.dir / "profiles/p1/logs/crash_log.txt", f.dir / "profiles/p1");
  f.log.log_peripheral("zuraziv", "dos");
  EXPECT_TRUE(read_file(f.dir / "profiles/p1/logs/peripheral.log").ends_with("(zuraziv): dos\n"));
  EXPECT_EQ(f.crash_lines(), 0);
}

TEST(LogWriters, ErrorBreadcrumbs) {
  Fixture f;
  std::vector<std::string> counted;
  f.log.set_error_telemetry_hook(
      [&](std::string_view tag, std::string_view message) { counted.push_back(std::string(tag) + "|" + std::string(message)); });
  f.log.log_error("startup_repair", "lost"); // no log file: no line and no count
  EXPECT_TRUE(counted.empty());

  f.log.set_log_file(f.crash, f.dir.path());
  const char *msg = "vornix-oxe-audio: Access is denied. (os error 5)";
  f.log.log_error("thread_spawn", msg);
  f.clock.advance(seconds(30));
  f.log.log_error("thread_spawn", msg);
  f.clock.advance(seconds(31));
  f.log.log_error("thread_spawn", msg); // 61 s after the first
  EXPECT_EQ(f.crash_lines(), 2);
  EXPECT_EQ(counted.size(), 2u);

  f.log.log_error("a", "x");
  f.log.log_error("b", "y");
  f.log.log_error("a", "x");
  EXPECT_EQ(f.crash_lines(), 5);

  f.clock.set(kStart - seconds(600)); // clock set back: still a repeat
  f.log.log_error("a", "x");
  EXPECT_EQ(f.crash_lines(), 5);

  f.log.log_error("session_beacon", "Rich Presence timeout");
  EXPECT_EQ(f.crash_lines(), 5);
  EXPECT_TRUE(read_file(f.dir / "core/peripheral.log").ends_with("(session_beacon): Rich Presence timeout\n"));
  EXPECT_EQ(counted.size(), 5u);
  EXPECT_EQ(counted.front(), std::string("thread_spawn|") + msg);

  f.log.log_info("startup", "listo");
  f.log.log_info("startup", "listo");
  EXPECT_EQ(f.crash_lines(), 6);
  EXPECT_TRUE(f.crash_text().ends_with("INFO (startup): listo\n"));
}

// Each kind of line reaches standard error from its level up, with or without a log file, repeats dropped
// as in the file.
TEST(LogEchoTest, LinesByLevel) {
  struct Case {
    const char* variable;
    LogLevel level;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"warn", LogLevel::Warn, {"vornix: ERROR (scan): falló\n"}},
      {"info",
       LogLevel::Info,
       {"vornix: INGEST: cola\n", "vornix: ERROR (scan): falló\n", "vornix: INFO (foreground): sin X11\n",
        "vornix: [Profile-Ana] INFO (startup): listo\n"}},
      {"debug",
       LogLevel::Debug,
       {"vornix: INGEST: cola\n", "vornix: EXTERNAL (zuraziv): tic\n", "vornix: ERROR (scan): falló\n",
        "vornix: INFO (foreground): sin X11\n", "vornix: EXTERNAL (discord-rpc): sin socket\n",
        "vornix: [Profile-Ana] INFO (startup): listo\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ASSERT_EQ(parse_log_level(c.variable), c.level);
    Fixture f;
    std::vector<std::string> seen;
    f.log.set_log_echo(LogEcho{.level = c.level, .write = [&](std::string_view line) { seen.emplace_back(line); }});
    f.log.write_log_line("cola");
    f.log.log_peripheral("zuraziv", "tic");
    f.log.set_log_file(f.crash, f.dir.path());
    f.log.log_error("scan", "falló");
    f.log.log_error("scan", "falló"); // a repeat, dropped here as in the file
    f.log.log_info("foreground", "sin X11");
    f.log.log_error("discord-rpc", "sin socket"); // the edge of the system: a peripheral line
    f.log.set_profile_log_context("Ana");
    f.log.log_info("startup", "listo");
    EXPECT_EQ(seen, c.lines);
    EXPECT_EQ(f.crash_lines(), 3) << "the file keeps its lines whatever the level";
  }
  for (const char* other : {"", "WARN", "error", "verbose"}) EXPECT_FALSE(parse_log_level(other)) << other;
  // A context without an echo writes nowhere but its files.
  Fixture quiet;
  quiet.log.log_error("scan", "falló");
}

TEST(LogWriters, ProcessWideFunctionsShareOneContext) {
  TempDir dir;
  set_log_file(dir / "crash_log.txt", dir.path());
  EXPECT_EQ(current_log_file_path(), dir / "crash_log.txt");
  EXPECT_EQ(read_global_log_context(), dir.path());
  log_peripheral("zuraziv", "hola");
  EXPECT_TRUE(fs::exists(dir / "peripheral.log"));
}

// A profile folder made before its logs folder existed still gets its lines.
TEST(LogWriters, CrashLogFollowsAProfileWhoseLogsFolderIsMissing) {
  TempDir dir;
  const fs::path profile = dir / "profiles" / "p1";
  fs::create_directories(profile);
  init_crash_log(profile, dir.path());
  EXPECT_EQ(current_log_file_path(), profile / "logs" / "crash_log.txt");
  log_info("startup", "listo");
  EXPECT_TRUE(read_file(profile / "logs" / "crash_log.txt").ends_with("INFO (startup): listo\n"));
}

} // namespace
} // namespace vornix
