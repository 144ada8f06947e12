/*
 * Checks what an import takes from disk and what it reads for a track: audio extensions, folder
 * walks, hand-picked paths, cover images and lyrics text. The tests that need files build a small
 * tree in a TempDir, and the path lists are compared relative to a root, so the expectations hold
 * wherever that directory lies. FolderLookups is given no expected values of its own: its answers
 * are compared with those of the file-by-file functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vornix/library/import.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Works on the path text without following links, so root/x.mp3 comes out as "x.mp3" even when the
// link points to a file outside the root.
std::vector<std::string> names_under(const fs::path& root, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(IsAudioFilePath, DecidesByTheExtensionAlone) {
  struct Case {
    std::string_view path;
    bool audio;
  };
  // The last dot decides, so "song.mp3.part" is judged by ".part", and a dot that opens the name
  // starts no extension, which leaves ".mp3" out. A byte that is not valid UTF-8 must give a plain
  // false.
  const Case cases[] = {
      {"Song.MP3", true},
      {"a.Flac", true},
      {"/m/x.alac", true},
      {"x.opus", true},
      {"x.aac", true},
      {"x.wav", true},
      {"x.ogg", true},
      {"x.m4a", true},
      {".mp3", false},
      {"song.", false},
      {"song.mp3.part", false},
      {"song", false},
      {"..", false},
      {"/m/", false},
      {"x.mp\xff", false},
      // Every other type the engine plays is music too.
      {"song.webm", true},
      {"song.wma", true},
      {"a.AIFF", true},
      {"a.aif", true},
      {"a.wv", true},
      {"a.mka", true},
      {"a.mkv", true},
      {"a.oga", true},
      {"a.ape", true},
      {"a.tta", true},
      {"a.m4b", true},
      {"cover.jpg", false},
      {"a.lrc", false},
      {"a.pdf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_audio_file_path(c.path), c.audio);
  }
}

TEST(CollectAudioFiles, WalksEveryFolderButWorkFoldersAndLinkedFolders) {
  TempDir t;
  const fs::path root = t / "music";
  write_file(root / "a.mp3", "x");
  write_file(root / "notes.txt", "x");
  write_file(root / ".hidden" / "h.flac", "x");
  write_file(root / ".work" / "w.mp3", "x");
  // This folder differs from the skipped .work above in letter case and in depth, and its file
  // must still be found.
  write_file(root / "Art" / ".Work" / "kept.ogg", "x");
  write_file(root / "Art" / "Alb" / "CD1" / "deep.m4a", "x");
  write_file(t / "outside" / "o.mp3", "x");
  // The walk must not enter this link, so linked/o.mp3 is missing from the expected list. Links to
  // single files are listed under their own names, even when the target does not exist.
  fs::create_directory_symlink(t / "outside", root / "linked");
  fs::create_symlink(t / "outside" / "o.mp3", root / "x.mp3");
  fs::create_symlink(t / "nowhere.mp3", root / "dangling.mp3");

  // Both sides are sorted, so the order of the walk is left open.
  EXPECT_EQ(sorted(names_under(root, collect_audio_files(root))),
            sorted({"a.mp3", ".hidden/h.flac", "Art/.Work/kept.ogg", "Art/Alb/CD1/deep.m4a", "x.mp3", "dangling.mp3"}));

  // What is not music is named, pictures, lyrics, notes and hidden files aside.
  write_file(root / "Art" / "Alb" / "booklet.pdf", "x");
  write_file(root / "Art" / "Alb" / "cover.JPG", "x");
  write_file(root / "Art" / "Alb" / "deep.lrc", "x");
  write_file(root / "Art" / "Alb" / ".DS_Store", "x");
  EXPECT_EQ(names_under(root, walk_library_folder(root).not_taken), (std::vector<std::string>{"Art/Alb/booklet.pdf"}));

  // A root that is itself a work folder, a plain file or missing gives an empty list.
  EXPECT_TRUE(collect_audio_files(root / ".work").empty());
  EXPECT_TRUE(collect_audio_files(root / "a.mp3").empty());
  EXPECT_TRUE(collect_audio_files(t / "missing").empty());
}

TEST(CollectImportAudioFiles, TakesEachFileOnceInFirstSeenOrder) {
  TempDir t;
  write_file(t / "f" / "one.mp3", "x");
  write_file(t / "single.flac", "x");
  write_file(t / "readme.txt", "x");
  // Seven picks give two files: f brings in one.mp3 before it is picked by name, and the path
  // through "." is the same single.flac spelled differently.
  const std::vector<fs::path> picks = {t / "single.flac", t / "f",           t / "f" / "one.mp3",    t / "f",
                                       t / "readme.txt",  t / "missing.mp3", t / "." / "single.flac"};
  EXPECT_EQ(names_under(t.path(), collect_import_audio_files(picks)), (std::vector<std::string>{"single.flac", "f/one.mp3"}));
  // A file picked by name that is not music is given back, even one that would go unsaid inside a folder.
  write_file(t / "f" / "scan.pdf", "x");
  std::vector<fs::path> not_taken;
  (void)collect_import_audio_files(picks, &not_taken);
  // Only the taken files are made unique. The folder f is picked twice, so scan.pdf is reported
  // twice, and missing.mp3 is in neither list.
  EXPECT_EQ(names_under(t.path(), not_taken), (std::vector<std::string>{"f/scan.pdf", "f/scan.pdf", "readme.txt"}));
}

TEST(FindCoverBesideFile, TriesTheStemImagesThenCoverJpg) {
  TempDir t;
  const fs::path m = t / "m";
  fs::create_directories(m);
  // Only the last extension is cut off, so the stem to look for is "a.b".
  const fs::path song = m / "a.b.flac";
  EXPECT_EQ(find_cover_beside_file(song), std::nullopt);
  // Listed from weakest to strongest. Earlier images stay on disk, so each new one has to win over
  // those before it: a.b.png is found while a.b.webp and cover.jpg are still there.
  const char* order[] = {"cover.jpg", "a.b.webp", "a.b.png", "a.b.jpeg", "a.b.jpg"};
  for (const char* name : order) {
    SCOPED_TRACE(name);
    write_file(m / name, "x");
    EXPECT_EQ(find_cover_beside_file(song), m / name);
  }
}

// A batch's folder-at-once answers are the file-by-file ones, for plain files, links to files and to folders,
// covers that are links (one leading nowhere) and a folder that cannot be listed.
TEST(FolderLookups, AnswerAsTheLookOfEachFileDoes) {
  TempDir t;
  const fs::path album = t / "Band" / "Album";
  fs::create_directories(album);
  write_file(album / "1 uno.flac", "x");
  write_file(album / "2 dos.flac", "x");
  write_file(album / "2 dos.png", "x");
  write_file(album / "cover.jpg", "x");
  fs::create_symlink("1 uno.flac", album / "3 enlace.flac");
  fs::create_symlink("no-existe.jpg", album / "3 enlace.jpg");
  const fs::path other = t / "Otra";
  fs::create_directories(other);
  write_file(other / "4 cuatro.mp3", "x");
  fs::create_symlink("nada.jpg", other / "cover.jpg");
  fs::create_directory_symlink(album, t / "Atajo");
  // Some entries reach Album by another spelling, through the Atajo link or through "..", so
  // whatever is kept for one spelling must not spoil the answer for another.
  const fs::path files[] = {album / "1 uno.flac",       album / "2 dos.flac",
                            album / "3 enlace.flac",    other / "4 cuatro.mp3",
                            t / "Atajo" / "2 dos.flac", t / "Band" / ".." / "Band" / "Album" / "1 uno.flac",
                            t / "falta" / "5.mp3"};
  // One object serves both rounds; made inside the loop, it would have nothing kept for the
  // second.
  FolderLookups lookups;
  for (int round = 0; round < 2; ++round) // the second round answers from what the first read
    for (const fs::path& f : files) {
      SCOPED_TRACE(f.string());
      EXPECT_EQ(lookups.cover_beside(f), find_cover_beside_file(f));
      EXPECT_EQ(lookups.real_path_if_other(f), real_path_if_other(f));
    }
}

TEST(NormalizeLyricsText, UnescapesAndTellsSyncedFromPlain) {
  // The input holds a backslash followed by a letter, not real control characters. The escaped \r
  // disappears, \n and \t become a line break and a tab, and the outer blanks go.
  const TrackLyrics plain = normalize_lyrics_text("t1", "  one\\ntwo\\r\\tthree  ");
  EXPECT_EQ(plain.track_id, "t1");
  EXPECT_EQ(plain.source, "embedded");
  EXPECT_EQ(plain.plain_lyrics, "one\ntwo\tthree");
  EXPECT_FALSE(plain.synced);
  EXPECT_FALSE(plain.synced_lyrics.has_value());

  // The last line has a stamp but no words: it stays in the synced text and adds no line to the
  // plain one, so three lines become two.
  const TrackLyrics synced = normalize_lyrics_text("t2", "[00:01.50] first\\n[1:05]second\\n[00:09]");
  EXPECT_TRUE(synced.synced);
  EXPECT_EQ(synced.synced_lyrics, "[00:01.50] first\n[1:05]second\n[00:09]");
  EXPECT_EQ(synced.plain_lyrics, "first\nsecond");

  EXPECT_FALSE(normalize_lyrics_text("t3", "[001:05] not a stamp").synced);
  // Stamps without any words give no value at all, not an empty string.
  EXPECT_EQ(synced_to_plain_lyrics("[00:01]\n[00:02]  "), std::nullopt);
}

} // namespace
} // namespace vornix
