#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>

#include <cstdlib>

#include "stand_in_env.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/blackbox/crash_report.hpp"
#include "vornix/blackbox/diagnostics.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"

// POSIX leaves this declaration to the program; passing it on gives the children this process's
// environment.
extern char** environ;

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Returns the raw wait status, not an exit code: 0 means a normal exit with code 0, anything else
// needs the W* macros. A failed spawn gives -1. The argument pointers point into the by-value
// strings, which therefore must not change until the child is started.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The helper crashes into a data folder; the next start finds the crash, and sending it reaches the
// stand-in once, masked.
TEST(CrashEndToEnd, HelperCrashIsOfferedAndSentMasked) {
  testing::TempDir dir;
  const std::string secret = (dir / "Música" / "Artista Secreto" / "tema.flac").string();
  const int status = run({VORNIX_CRASH_HELPER, dir.path().string(), secret});
  // A failed spawn also stops here, since -1 does not decode as death by a signal.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto pending = get_pending_crash_report(dir.path(), dir.path());
  ASSERT_TRUE(pending.detected);
  EXPECT_NE(pending.message_preview->find("panicked at"), std::string::npos);

  testing::HttpStandIn server;
  server.route("POST", "/api/telemetry", testing::HttpResponse{});
  TelemetryStore store(testing::stand_in_telemetry_env(server));
  store.run_telemetry_flush(dir.path(), true);
  init_crash_log(dir.path(), dir.path());
  auto sent = submit_crash_report(dir.path(), dir.path(), store);
  ASSERT_TRUE(sent) << sent.error().to_string();
  // Two layers: the assertion above rules out an error, this one checks the reported outcome
  // itself.
  EXPECT_TRUE(*sent);
  // Counts everything since the server started, so the earlier flush must not have posted anything
  // either.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string body = server.requests()[0].body;
  EXPECT_EQ(body.find("Secreto"), std::string::npos) << body;
  EXPECT_EQ(body.find("tema.flac"), std::string::npos) << body;
  EXPECT_EQ(body.find(dir.path().string()), std::string::npos) << body;
  EXPECT_NE(body.find("crash_dump"), std::string::npos);
  // Sending consumes the report: a second start must not offer it again.
  EXPECT_FALSE(get_pending_crash_report(dir.path(), dir.path()).detected);
}

// A process killed by a fatal signal alone, with no panic before it, leaves a dump the next start
// offers.
TEST(CrashEndToEnd, AFatalSignalLeavesADumpTheNextStartOffers) {
  struct Case {
    const char* mode;
    int signal;
    const char* preview;
  };
  // The previews spell out the signal numbers as Linux has them, 11 and 6.
  const Case cases[] = {{"segv", SIGSEGV, "fatal signal 11 (SIGSEGV)"}, {"abort", SIGABRT, "fatal signal 6 (SIGABRT)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh folder per case, so the second cannot pass on the dump the first one left.
    testing::TempDir dir;
    const int status = run({VORNIX_CRASH_HELPER, dir.path().string(), "x", c.mode});
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The helper must still die of the original signal after its dump is written, not exit
    // normally or by another one.
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const auto pending = get_pending_crash_report(dir.path(), dir.path());
    ASSERT_TRUE(pending.detected);
    // An empty optional compares unequal to the text, so a missing preview fails here without a
    // dereference.
    EXPECT_EQ(pending.message_preview, c.preview);
    EXPECT_TRUE(pending.occurred_at && pending.occurred_at->ends_with('Z'));
    const auto marker = read_pending_crash_marker(dir.path());
    ASSERT_TRUE(marker);
    const auto dump = parse_crash_dump(testing::read_file(dir / "logs" / "crashes" / marker->dump_file));
    ASSERT_TRUE(dump) << dump.error().to_string();
    // Marker and dump are separate records of one crash and must agree on time and version.
    EXPECT_EQ(dump->at, marker->created_at);
    EXPECT_FALSE(dump->version.empty());
    EXPECT_EQ(dump->version, marker->version);
  }
}

TEST(DiagnosticZip, WritesOnlyTheChosenFileAndPassesUnzip) {
  testing::TempDir dir;
  auto state = testing::make_app_state(dir / "data");
  init_crash_log(dir / "data", dir / "data");
  log_error("diag_test", "una línea");
  ASSERT_TRUE(write_file_with_retry(dir / "data" / "vornix_config.json",
                                    R"({"party":{"password":"s3creta","password_hash":"h"},"telemetry_enabled":true})"));
  const fs::path out = dir / "out" / "diag.zip";
  fs::create_directories(out.parent_path());

  // Has to run before the path is registered below, or the refusal could not be seen.
  auto refused = export_diagnostic_zip(*state, out);
  ASSERT_FALSE(refused) << "a path the dialog did not hand over is refused";
  EXPECT_FALSE(fs::exists(out));

  // The guard's lock lives in a temporary, so it is released at the end of this statement, before
  // the export runs.
  ASSERT_TRUE((*state->path_guard.lock())->register_picked_path(out, PickKind::Save));
  auto written = export_diagnostic_zip(*state, out);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(run({"unzip", "-tq", out.string()}), 0);
  // The -o flag overwrites without asking, as nobody could answer a prompt; the later checks read
  // the extracted files, hence the assertion.
  ASSERT_EQ(run({"unzip", "-qo", out.string(), "-d", (dir / "x").string()}), 0);
  const std::string config = read_to_string_with_retry(dir / "x" / "vornix_config.json").value_or("");
  EXPECT_EQ(config.find("s3creta"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "x" / "engine_health.json"));
  EXPECT_TRUE(fs::exists(dir / "x" / "sqlite_stats.json"));
  // A missing entry reads as empty text and fails too, so this also proves the file is there.
  EXPECT_TRUE(read_to_string_with_retry(dir / "x" / "crash_log_tail.txt").value_or("").ends_with("\n"));

  fs::create_symlink(dir / "elsewhere.zip", dir / "out" / "link.zip");
  EXPECT_FALSE(export_diagnostic_zip(*state, dir / "out" / "link.zip")) << "never through a final link";
  // The link's target does not exist, so writing through the link would have created it.
  EXPECT_FALSE(fs::exists(dir / "elsewhere.zip"));
}

// The crash log leaves in the archive masked as telemetry masks its texts: no profile name, no path, no file name
// (spaces and all), no secret the page reported. Read back with unzip.
TEST(DiagnosticZip, TheCrashLogLeavesMasked) {
  testing::TempDir dir;
  auto state = testing::make_app_state(dir / "data");
  init_crash_log(dir / "data", dir / "data");
  add_privacy_name("Perfil Zafiro");
  // Uses the real home folder, so the logged path has the form that a user's own path would have.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/root";
  const std::string lines[] = {
      "El perfil Perfil Zafiro no carga",
      "No se pudo abrir 01 - Rosa Lía - Malamente.flac",
      "No se pudo abrir Artista Oculto/Tema Secreto.flac",
      "cannot read " + home + "/Música/Privado/x.flac: denied",
      "page reported: login password=hunter2 refused",
      "Authorization: Bearer abcdef0123456",
  };
  // Each line carries a different kind of private text. The second has spaces in its file name,
  // and both "Rosa" and "Malamente" are searched for below, so masking just the last word would
  // fail.
  for (const auto& line : lines) log_error("diag_test", line);
  const fs::path out = dir / "out" / "diag.zip";
  fs::create_directories(out.parent_path());
  ASSERT_TRUE((*state->path_guard.lock())->register_picked_path(out, PickKind::Save));
  auto written = export_diagnostic_zip(*state, out);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_EQ(run({"unzip", "-qo", out.string(), "-d", (dir / "x").string()}), 0);
  for (const char* entry : {"crash_log.txt", "crash_log_tail.txt"}) {
    SCOPED_TRACE(entry);
    const std::string text = read_to_string_with_retry(dir / "x" / entry).value_or("");
    // Without this, an absent entry would pass every "not found" check below.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("No se pudo abrir <file>"), std::string::npos) << text;
    for (std::string_view secret : {"Zafiro", "Rosa", "Malamente", "Oculto", "Secreto", "Privado", "hunter2", "abcdef0123456"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

} // namespace
} // namespace vornix
