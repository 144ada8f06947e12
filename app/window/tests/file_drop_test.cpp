/*
 * Checks how a desktop drop becomes files for the program, in two layers: the decoding of one URI
 * to a local path, then the plan made from a whole list of them. Both tests walk a table and name
 * the running case in the trace. The second builds its URIs on a temporary folder, where one real
 * folder bears a picture's name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_drop.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::window {
namespace {
namespace fs = std::filesystem;
using vornix::testing::TempDir;

TEST(FileDrop, LocalUrisAreDecodedAndOthersAreNoFiles) {
  struct Case {
    std::string_view uri;
    std::optional<fs::path> path;
  };
  // Each escape is decoded once: "%25" gives a plain "%", and "%C3%91" gives the two UTF-8 bytes
  // of "Ñ". An escape cut short, as in "roto%2", refuses the whole URI.
  const Case cases[] = {
      {"file:///home/ana/M%C3%BAsica/%C3%91u%20abierto.flac", fs::path("/home/ana/Música/Ñu abierto.flac")},
      {"file://localhost/tmp/a%23b.ogg", fs::path("/tmp/a#b.ogg")},
      {"file:///tmp/100%25.mp3", fs::path("/tmp/100%.mp3")},
      {"file://otra-maquina/tmp/a.flac", std::nullopt},
      {"file:relativo.flac", std::nullopt},
      {"file:///tmp/roto%2", std::nullopt},
      {"https://ejemplo.test/a.flac", std::nullopt},
      {"/tmp/a.flac", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri));
    EXPECT_EQ(local_path_from_uri(c.uri), c.path);
  }
}

// What a drop brings, and whose it is: local files and folders are the program's, pictures alone, web addresses
// and text the page's.
TEST(FileDrop, TheProgramTakesLocalFilesAndFoldersAndLeavesTheRestToThePage) {
  TempDir dir;
  fs::create_directories(dir / "Disco.jpg"); // a folder whatever its name
  const std::string base = "file://" + dir.path().string();
  // Expected without a last slash though its URI has one: the two spellings are unequal as
  // fs::path values.
  const fs::path album = dir / "Disco.jpg";
  struct Case {
    std::string_view name;
    std::string list;
    bool take;
    std::vector<fs::path> files;
    std::vector<std::string> left_out;
  };
  // Only the folder is created on disk, so the plan must list tracks and pictures without asking
  // whether they exist.
  const std::vector<Case> cases = {
      {"one file, CRLF as the type asks", base + "/%C3%91u%20abierto.flac\r\n", true, {dir / "Ñu abierto.flac"}, {}},
      {"two files, LF and no last line end", base + "/a.flac\n" + base + "/b.ogg", true, {dir / "a.flac", dir / "b.ogg"}, {}},
      {"a folder", base + "/Disco.jpg/\r\n", true, {album}, {}},
      {"comments and blank lines", "# de Archivos\r\n\r\n" + base + "/a.flac\r\n", true, {dir / "a.flac"}, {}},
      {"a web address beside a file",
       base + "/a.flac\r\nhttps://ejemplo.test/\r\n",
       true,
       {dir / "a.flac"},
       {"https://ejemplo.test/"}},
      {"a picture and a track",
       base + "/portada.png\r\n" + base + "/a.flac\r\n",
       true,
       {dir / "portada.png", dir / "a.flac"},
       {}},
      {"pictures alone", base + "/portada.JPG\r\n" + base + "/b.webp\r\n", false, {dir / "portada.JPG", dir / "b.webp"}, {}},
      {"a web address alone", "https://ejemplo.test/pista\r\n", false, {}, {"https://ejemplo.test/pista"}},
      {"another machine's file", "file://otra/tmp/a.flac\r\n", false, {}, {"file://otra/tmp/a.flac"}},
      {"dots in the path", base + "/x/../a.flac\r\n", true, {dir / "a.flac"}, {}},
      {"nothing", "", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const DropPlan plan = plan_file_drop(c.list);
    EXPECT_EQ(plan.take, c.take);
    // Filled even when the drop is not taken: two pictures alone give take = false and both paths.
    EXPECT_EQ(plan.files, c.files);
    std::vector<std::string> left;
    for (const auto& l : plan.left_out) {
      EXPECT_EQ(l.reason, kDroppedNotAFile);
      left.push_back(l.path);
    }
    EXPECT_EQ(left, c.left_out);
  }
}

} // namespace
} // namespace vornix::window
