/*
 * Checks what happens around the end of an ingest for the user: the configured post-ingest script
 * and the notice event. The script tests write a small shell script, store its path in the config
 * and call run_post_ingest_script, which returns without waiting. Results are therefore read from
 * the log file, or from files the script leaves in the temporary folder. The notice test needs
 * neither config nor log, just an event hub with a recording sink.
 */
#include "vornix/ingest_queue/job_notices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vornix/config/config.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a later
// comparison or search fails instead of the read.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a file the script writes; the script runs on its own, so only its traces can be awaited.
bool wait_for(const fs::path& p) {
  // Gives up after 1000 pauses of 10 ms, about 10 s, so a script that never starts fails the test
  // instead of hanging it.
  for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

class PostIngestScriptTest : public ::testing::Test {
protected:
  void SetUp() override {
    data = dir.path() / "data";
    fs::create_directories(data);
    set_log_file(dir.path() / "log.txt", data);
  }
  // Takes the log path away from the temporary folder while that folder still exists.
  void TearDown() override { set_log_file({}, std::nullopt); }
  // An ASSERT that fails here leaves this function alone, and the calling test goes on.
  void configure(std::optional<std::string> script) {
    ASSERT_TRUE(update_config(data, [&](VornixConfig& c) -> Status {
      c.post_ingest_script = script;
      return {};
    }));
  }
  // With `executable` false the owner may read and write the file but not run it, which gives a
  // script that exists and cannot be started.
  fs::path write_script(const std::string& name, const std::string& body, bool executable = true) {
    fs::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  std::string log() { return read_file(dir.path() / "log.txt"); }

  testing::TempDir dir;
  fs::path data;
};

TEST_F(PostIngestScriptTest, NothingConfiguredLogsNothing) {
  configure(std::nullopt);
  run_post_ingest_script(data, "/music/a.flac");
  EXPECT_EQ(log().find("script post-ingesta"), std::string::npos);
}

TEST_F(PostIngestScriptTest, MissingOrUnstartableScriptsAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    // Called inside the loop, so a case's script is created when its turn comes.
    std::function<fs::path()> make;
    std::string line_start;
  };
  const Case cases[] = {
      {"missing file", [&] { return dir.path() / "nope.sh"; }, "script post-ingesta no encontrado: "},
      {"not executable", [&] { return write_script("plain.sh", "exit 0\n", false); }, "fallo script post-ingesta: "},
      {"a folder", [&] { return dir.path(); }, "fallo script post-ingesta: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path script = c.make();
    configure(script.string());
    // Named after the case because the log grows over the whole loop: the "ejecutando" line looked
    // for below cannot come from an earlier case.
    std::string audio = (dir.path() / (std::string(c.name) + ".flac")).string();
    run_post_ingest_script(data, audio);
    std::string text = log();
    EXPECT_NE(text.find(c.line_start), std::string::npos) << text;
    // The start line is checked for scripts that exist but fail to run. A missing one is reported
    // with its own text.
    if (c.line_start.starts_with("fallo")) {
      EXPECT_NE(text.find("ejecutando script post-ingesta: " + script.string() + " → " + audio), std::string::npos);
    }
  }
}

TEST_F(PostIngestScriptTest, TheAudioPathReachesTheScriptVerbatimAndStartsNothingElse) {
  // Appears through the script's final mv, after the argument and the session ids are written, so
  // waiting for it means both files are complete.
  fs::path out = dir.path() / "arg.txt";
  fs::path pwned = dir.path() / "pwned";
  // The script records its first argument and whether it leads a session of its own.
  fs::path script = write_script("record.sh", "printf '%s' \"$1\" > \"" + out.string() +
                                                  ".tmp\"\n"
                                                  "set -- $(cat /proc/$$/stat | sed 's/^.*) //')\n"
                                                  "echo \"$4 $$\" > \"" +
                                                  out.string() +
                                                  ".sid\"\n"
                                                  "mv \"" +
                                                  out.string() + ".tmp\" \"" + out.string() +
                                                  "\"\n"
                                                  "echo noise; echo noise >&2\n");
  configure(script.string());
  // If a shell parsed this path, the $(...) part or the text after the semicolon could create
  // `pwned`. The name also has both kinds of quote, so careless quoting would change the recorded
  // argument.
  std::string audio = dir.path().string() + "/AC&DC ^ 100% $(touch " + pwned.string() + ")'\"; touch " + pwned.string() + ".flac";
  run_post_ingest_script(data, audio);
  ASSERT_TRUE(wait_for(out));
  EXPECT_EQ(read_file(out), audio);
  EXPECT_FALSE(fs::exists(pwned));
  // The script strips /proc/$$/stat up to the closing parenthesis, which leaves state, parent,
  // process group and session, so its $4 is the session id. A process leads its session when that
  // id equals its own pid.
  std::istringstream ids(read_file(out.string() + ".sid"));
  std::string sid, pid;
  ids >> sid >> pid;
  EXPECT_EQ(sid, pid) << "the script should lead its own session";
}

TEST_F(PostIngestScriptTest, ReturnsWhileTheScriptStillRuns) {
  // Three marker files order the two processes: the script creates `started`, loops until the test
  // creates `release`, and then creates `done`.
  fs::path started = dir.path() / "started";
  fs::path release = dir.path() / "release";
  fs::path done = dir.path() / "done";
  fs::path script = write_script("slow.sh", "touch \"" + started.string() +
                                                "\"\n"
                                                "while [ ! -e \"" +
                                                release.string() +
                                                "\" ]; do sleep 0.02; done\n"
                                                "touch \"" +
                                                done.string() + "\"\n");
  configure(script.string());
  run_post_ingest_script(data, "/music/slow.flac");
  // Back here while the script waits for us: the caller never waited for it to end.
  ASSERT_TRUE(wait_for(started));
  // Cannot race with the script, which is held in its loop until `release` exists.
  EXPECT_FALSE(fs::exists(done));
  std::ofstream(release) << "";
  // Also keeps the test from removing the folder while the script still has to write into it.
  EXPECT_TRUE(wait_for(done));
}

TEST(UserNotice, IsSentEvenWithAnEmptyText) {
  auto hub = std::make_shared<EventHub>();
  auto sink = std::make_shared<RecordingEventSink>();
  hub->add_sink(sink);
  Application app(hub);
  emit_user_notice(app, "");
  emit_user_notice(app, "Importación incompleta: disco lleno");
  // Compares the whole list, so an empty text must still produce an event with its message key,
  // and the order of sending is kept.
  EXPECT_EQ(sink->payloads(kUserNoticeEvent),
            (std::vector<std::string>{R"({"level":"warn","message":"","source":"ingest"})",
                                      R"({"level":"warn","message":"Importación incompleta: disco lleno","source":"ingest"})"}));
}

} // namespace
} // namespace vornix
