/*
 * Checks what a recorded panic leaves on disk: a log entry, a JSON dump and a marker naming that
 * dump. Each panic test first points the crash log at a fresh temporary profile, because
 * record_panic and panic take no folder and write wherever init_profile_crash_log last aimed them.
 * The last test covers how dump names are formed and how the tail of the log is read.
 */
#include <gtest/gtest.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// A missing folder yields an empty list, since the error code overload gives an end iterator
// instead of throwing. Directory order is unspecified, hence the sort.
std::vector<fs::path> dumps(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PanicHook, ProfileLogGetsEntryDumpAndMarker) {
  testing::TempDir dir;
  const fs::path profile = dir / "profiles" / "p1";
  init_profile_crash_log(profile);
  const PanicInfo info{"índice fuera de rango", "src/a.cpp", 12, 7, std::string(kDisabledBacktrace)};
  record_panic(info);
  record_panic(info); // the same second: a second file, never a replacement

  const std::string log = read_to_string_with_retry(profile / "logs" / "crash_log.txt").value_or("");
  EXPECT_NE(log.find("] PANIC: panicked at src/a.cpp:12:7:\níndice fuera de rango\n  at src/a.cpp:12\ndisabled backtrace\n"),
            std::string::npos)
      << log;
  const auto files = dumps(profile / "logs" / "crashes");
  ASSERT_GE(files.size(), 2u);
  // Both panics carry the same info, so whichever dump sorts first must hold the expected text.
  auto dump = json::parse(*read_to_string_with_retry(files.front()));
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->find("message")->text, "panicked at src/a.cpp:12:7:\níndice fuera de rango");
  EXPECT_EQ(dump->find("backtrace")->text, "disabled backtrace");

  auto marker = json::parse(*read_to_string_with_retry(profile / "logs" / "pending-crash.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->members[0].key, "dumpFile");
  EXPECT_EQ(marker->find("dumpFile")->text, *last_crash_dump_name());
  EXPECT_TRUE(fs::is_regular_file(profile / "logs" / "crashes" / marker->find("dumpFile")->text));
}

TEST(PanicHook, PeripheralPanicsLeaveNoDump) {
  testing::TempDir dir;
  init_profile_crash_log(dir / "p");
  record_panic(PanicInfo{"discord-rpc se cayó", "x.cpp", 1, 1, std::string(kDisabledBacktrace)});
  // An absent crashes folder passes too; the entry must be in peripheral.log instead.
  EXPECT_TRUE(dumps(dir / "p" / "logs" / "crashes").empty());
  EXPECT_NE(read_to_string_with_retry(dir / "p" / "logs" / "peripheral.log").value_or("").find("(panic): panicked at"),
            std::string::npos);
}

TEST(PanicHook, PanicThrowsAfterTheHook) {
  testing::TempDir dir;
  init_profile_crash_log(dir / "p");
  EXPECT_THROW(panic("a propósito"), Panic);
  EXPECT_EQ(dumps(dir / "p" / "logs" / "crashes").size(), 1u);
}

TEST(PanicHook, DumpNamesAndTheLogTail) {
  // The timestamp is rendered in UTC: 1738367999 is one second before 1 February 2025.
  EXPECT_EQ(crash_dump_name(1738367999), "20250131T235959.vornix-crash.json");
  testing::TempDir dir;
  const fs::path log = dir / "log.txt";
  set_log_file(log, std::nullopt);
  std::string text;
  for (int i = 0; i < 50; ++i) text += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(write_file_with_retry(log, text));
  auto tail = crash_log_tail(80);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.back(), "line 49");
  EXPECT_EQ(crash_log_tail(3), (std::vector<std::string>{"line 47", "line 48", "line 49"}));
  EXPECT_TRUE(crash_log_tail(0).empty());
  // Bytes that are not valid UTF-8 empty the whole tail, including the readable "ok" line before
  // them.
  ASSERT_TRUE(write_file_with_retry(log, std::string("ok\n\xff\xfe\n")));
  EXPECT_TRUE(crash_log_tail(10).empty());
}

} // namespace
} // namespace vornix
