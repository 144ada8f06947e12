#include "vornix/logging/blackbox_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The last 120 lines of `text` (line feeds at its end left out), each ending in a line feed, then `line`.
std::string expected_cut(std::string text, const std::string& line) {
  while (text.ends_with('\n')) text.pop_back();
  std::vector<std::string> lines;
  for (std::size_t start = 0; !text.empty();) {
    const auto lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > kBlackboxKeptLines ? lines.size() - kBlackboxKeptLines : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out + line + "\n";
}

std::string numbered(int from, int count, std::size_t width) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    std::string line = "linea " + std::to_string(i) + " ";
    line.resize(std::max(width, line.size()), 'x');
    out += line + "\n";
  }
  return out;
}

// The cut reads the file from its end in blocks: lines longer than a block, lines across the blocks' edges,
// feeds at the end, bytes that are not UTF-8, and fewer lines than are kept.
TEST(BlackboxFile, ACutKeepsTheLastLinesWholeWithTheModeAndNothingBeside) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"short lines", numbered(0, 6000, 50)},
      {"lines longer than a read block", numbered(0, 200, 30) + numbered(200, 6, 70'000) + numbered(206, 117, 90)},
      {"line feeds at the end", numbered(0, 5000, 60) + "\n\n\n"},
      {"bytes that are not UTF-8", numbered(0, 5000, 60) + "\xff\xfe roto\n" + numbered(5000, 10, 60)},
      {"fewer lines than are kept", numbered(0, 5, 60'000)},
      {"an empty line among the kept", numbered(0, 5000, 60) + "\n" + numbered(5000, 50, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.text.size(), kBlackboxRotateBytes);
    TempDir dir;
    const fs::path log = dir / std::string(kBlackboxLogFileName);
    write_file(log, c.text);
    ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
    append_blackbox_file_line(dir.path(), "{\"message\":\"nueva\"}");
    const std::string got = read_file(log);
    const std::string want = expected_cut(c.text, "{\"message\":\"nueva\"}");
    // Compared whole, reported by size: the texts run to hundreds of KiB.
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(kBlackboxLogFileName)});
  }
}

// Within the limit nothing is cut: the line is appended to what is there.
TEST(BlackboxFile, AFileWithinTheLimitIsAppendedTo) {
  TempDir dir;
  const fs::path log = dir / std::string(kBlackboxLogFileName);
  const std::string text(kBlackboxRotateBytes, '\n');
  write_file(log, text);
  append_blackbox_file_line(dir.path(), "uno");
  EXPECT_EQ(read_file(log), text + "uno\n");
  fs::remove(log);
  append_blackbox_file_line(dir.path(), "dos");
  EXPECT_EQ(read_file(log), "dos\n");
}

} // namespace
} // namespace vornix
