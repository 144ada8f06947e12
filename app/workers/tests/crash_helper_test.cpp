/*
 * Starts the crash helper as a child process, waits for it to die and reads what it left in a
 * temporary folder. The process boundary lets the test outlive a real SIGSEGV. Only the files and
 * the wait status carry results back, so run_helper has to return before the checks.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/testing/temp_dir.hpp"

extern char** environ;

namespace vornix {
namespace {

namespace fs = std::filesystem;

int run_helper(const fs::path& data) {
  const std::string helper = VORNIX_CRASH_HELPER;
  const std::string dir = data.string();
  // With the folder as the sole argument, the helper uses its default path, the one the checks
  // look for, and panics before it raises the signal.
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A raw wait status, to be decoded with WIFSIGNALED and WTERMSIG.
  return status;
}

// The real hook in its own process: the worker's panic leaves its traces and the process goes on;
// the fatal signal still reaches the log before the process dies of it.
TEST(CrashHelper, WorkerPanicThenFatalSignal) {
  testing::TempDir dir;
  const int status = run_helper(dir.path());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const std::string log = read_to_string_with_retry(dir / "logs" / "crash_log.txt").value_or("");
  EXPECT_NE(log.find("] PANIC: panicked at "), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR (vornix-helper-worker): no se pudo abrir /tmp/secreto/cancion.flac"), std::string::npos) << log;
  EXPECT_NE(log.find("PANIC: panicked at signal:11"), std::string::npos) << log;

  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(dir / "logs" / "crashes")) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  auto marker = json::parse(read_to_string_with_retry(dir / "logs" / "pending-crash.json").value_or(""));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->find("dumpFile")->text, dumps[0].filename().string());

  const std::string state = read_to_string_with_retry(dir / "telemetry-state.json").value_or("");
  EXPECT_NE(state.find("\"panic:"), std::string::npos) << state;
  // The crash log keeps the path in full, but neither its folder nor its file name may reach the
  // telemetry state.
  EXPECT_EQ(state.find("secreto"), std::string::npos) << state;
  EXPECT_EQ(state.find("cancion"), std::string::npos) << state;
}

} // namespace
} // namespace vornix
