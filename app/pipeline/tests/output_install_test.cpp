/*
 * Exercises the end of an ingest on real files: the download and the finished audio are checked,
 * then the result is moved into the library without overwriting what belongs to another track. A
 * new track takes the first free name, while a replacement sets the track's old file aside as a
 * backup and puts it back if the move fails. File contents are read back after each step to show
 * which file ended up where. FaultyFileOps takes the place of the file operations where a rename
 * or a copy has to fail.
 */
#include "vornix/pipeline/output_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Pads the head with zero bytes up to an exact length, so a file can start like a given container
// and still sit right on a size limit. A head longer than the size would be cut.
std::string sized(std::string_view head, std::size_t size) {
  std::string s(head);
  s.resize(size, '\0');
  return s;
}

TEST(IngestOutputChecks, DownloadedSize) {
  TempDir dir;
  // One file is a byte under the limit and the other exactly on it, so 4096 bytes must pass.
  write_file(dir / "small", std::string(4095, 'x'));
  write_file(dir / "enough", std::string(4096, 'x'));
  auto small = check_downloaded_size(dir / "small");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "archivo de audio demasiado pequeño (4095 bytes); la descarga puede estar incompleta");
  // A download that is too small is reported but stays on disk, unlike a finished file that
  // validate_output_audio refuses.
  EXPECT_TRUE(fs::exists(dir / "small"));
  EXPECT_TRUE(check_downloaded_size(dir / "enough"));
  // A file that cannot be read has its own message, so it is not mistaken for an incomplete
  // download.
  auto missing = check_downloaded_size(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "leer archivo descargado");
}

TEST(IngestOutputChecks, ValidateOutputAudio) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view expected;
    std::string error; // empty: passes
  };
  const std::string mismatch = "contenedor de audio inconsistente: se esperaba {}, se detectó {}. Archivo descartado para no "
                               "romper la reproducción.";
  // The 1023-byte file fails on its size alone, since its head is right. Opus, m4a and flac insist
  // on their own container, mp3 also passes when the content is not recognised, and a format
  // without a rule accepts the Ogg file. The MP4 head needs its length of 12 because it starts
  // with NUL bytes, where a plain literal would end. Its literal is split after \x20 because the f
  // of ftyp would otherwise be read as one more hex digit.
  const Case cases[] = {
      {"1023 bytes", sized("OggS", 1023), "opus", "archivo de salida vacío o inválido (1023 bytes)"},
      {"1024 bytes ogg", sized("OggS", 1024), "opus", ""},
      {"mp4 as opus",
       sized(std::string_view("\0\0\0\x20"
                              "ftypM4A ",
                              12),
             2000),
       "opus",
       "contenedor de audio inconsistente: se esperaba opus, se detectó Mp4. Archivo descartado para no romper la "
       "reproducción."},
      {"unknown as mp3", sized("abcdefghijkl", 2000), "mp3", ""},
      {"frame sync as mp3", sized("\xFF\xFB\x90", 2000), "mp3", ""},
      {"unknown as m4a", sized("abcdefghijkl", 2000), "m4a",
       "contenedor de audio inconsistente: se esperaba m4a, se detectó Unknown. Archivo descartado para no romper la "
       "reproducción."},
      {"flac as flac", sized("fLaC", 2000), "flac", ""},
      {"wav as flac", sized("RIFF", 2000), "flac",
       "contenedor de audio inconsistente: se esperaba flac, se detectó Wav. Archivo descartado para no romper la "
       "reproducción."},
      {"id3 as opus", sized("ID3\x04", 2000), "opus",
       "contenedor de audio inconsistente: se esperaba opus, se detectó Mp3. Archivo descartado para no romper la "
       "reproducción."},
      {"any container for other formats", sized("OggS", 2000), "xyz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder, since the rows share the file name out and a refused file is
    // deleted.
    TempDir dir;
    write_file(dir / "out", c.content);
    auto s = validate_output_audio(dir / "out", c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().to_string();
      EXPECT_TRUE(fs::exists(dir / "out"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.error);
      EXPECT_FALSE(fs::exists(dir / "out")); // an unusable file never stays behind
    }
  }
  TempDir dir;
  // A folder in the output's place is answered as if nothing had been generated, and it is left
  // alone. Deleting is for a written file that does not hold up.
  fs::create_directories(dir / "folder");
  auto folder = validate_output_audio(dir / "folder", "opus");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "archivo de salida no generado");
  EXPECT_TRUE(fs::exists(dir / "folder"));
  EXPECT_FALSE(validate_output_audio(dir / "missing", "opus"));
}

TEST(IngestOutputChecks, HasAudioStream) {
  TempDir dir;
  const auto lookup = SidecarLookup::for_this_process();
  testing::make_audio(dir / "tone.m4a", "sine=frequency=440:duration=1");
  // A video without sound: ten frames of 64 by 64 pixels and no audio input. The probe has to
  // answer false for it, which is different from failing.
  ASSERT_EQ(testing::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1",
                                  "-c:v", "mpeg4", (dir / "silent.mp4").string()}),
            0);
  // The answer has three outcomes, true, false or an error, so comparing with true also checks
  // that the probe itself worked.
  EXPECT_EQ(has_audio_stream(lookup, dir / "tone.m4a"), true);
  EXPECT_EQ(has_audio_stream(lookup, dir / "silent.mp4"), false);
  // The byte 0xFF never occurs in UTF-8, so this path cannot be handled as text. The error names
  // the path as invalid and does not speak of a missing file.
  auto bad = has_audio_stream(lookup, fs::path("/tmp/\xff.m4a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "ruta de origen inválida");
  auto missing = has_audio_stream(SidecarLookup{}, dir / "tone.m4a");
  EXPECT_FALSE(missing); // no ffmpeg anywhere: the runner's error
}

TEST(IngestInstall, ReplacementKeepsOrRestoresTheOldFile) {
  TempDir dir;
  // The suffix goes after the whole name, extension included. A name without an extension gets
  // .bak in that position first.
  EXPECT_EQ(replacement_backup_path("/m/song.opus"), fs::path("/m/song.opus.vornix-bak"));
  EXPECT_EQ(replacement_backup_path("/m/song"), fs::path("/m/song.bak.vornix-bak"));

  // No old file: moved, no backup.
  write_file(dir / "new1", "new-one");
  // The arguments are the new file, the track's present file and the wanted target. The lib folder
  // does not exist yet, so the install has to create it.
  auto r = install_replacement_audio(dir / "new1", dir / "lib" / "a.opus", dir / "lib" / "a.opus");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(dir / "lib" / "a.opus"), "new-one");
  EXPECT_FALSE(fs::exists(dir / "new1"));
  EXPECT_FALSE(fs::exists(dir / "lib" / "a.opus.vornix-bak"));

  // Old file replaced; the leftover backup of an earlier crash goes too.
  write_file(dir / "lib" / "a.opus.vornix-bak", "stale");
  write_file(dir / "new2", "new-two");
  // A backup name that is already taken must not stop the install.
  ASSERT_TRUE(install_replacement_audio(dir / "new2", dir / "lib" / "a.opus", dir / "lib" / "a.opus"));
  EXPECT_EQ(read_file(dir / "lib" / "a.opus"), "new-two");
  EXPECT_FALSE(fs::exists(dir / "lib" / "a.opus.vornix-bak"));

  // Onto itself: nothing happens.
  auto same = install_replacement_audio(dir / "lib" / "a.opus", dir / "lib" / "a.opus", dir / "lib" / "." / "a.opus");
  ASSERT_TRUE(same);
  EXPECT_EQ(read_file(dir / "lib" / "a.opus"), "new-two");

  // The old file will not rename: it is copied to its backup, and a failed move puts it back.
  {
    FaultyFileOps faulty;
    // With -1 the renames keep failing, where a count of 1 fails just the first. Both setting the
    // old file aside and moving the new one in are therefore hit.
    faulty.fail(FileOp::Rename, EIO, -1);
    write_file(dir / "new3", "new-three");
    auto failed = install_replacement_audio(dir / "new3", dir / "lib" / "a.opus", dir / "lib" / "a.opus",
                                            FileEnv{.ops = &faulty});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("no se pudo instalar audio replace: ")) << failed.error().to_string();
    EXPECT_EQ(read_file(dir / "lib" / "a.opus"), "new-two");
    EXPECT_EQ(read_file(dir / "new3"), "new-three");
    // The one copy is the one that made the backup. The failed move is not tried again as a copy
    // after this kind of error.
    EXPECT_EQ(faulty.calls(FileOp::Copy), 1);
  }
  // Neither rename nor copy makes a backup: nothing is deleted and the install fails.
  {
    FaultyFileOps faulty;
    // One failure of each kind is enough. Once the old file cannot be set aside either way, the
    // install stops before it moves the new one.
    faulty.fail(FileOp::Rename, EIO, 1);
    faulty.fail(FileOp::Copy, EIO, 1);
    auto failed = install_replacement_audio(dir / "new3", dir / "lib" / "a.opus", dir / "lib" / "a.opus",
                                            FileEnv{.ops = &faulty});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "no se pudo liberar path canónico para replace");
    EXPECT_EQ(read_file(dir / "lib" / "a.opus"), "new-two");
    EXPECT_EQ(read_file(dir / "new3"), "new-three");
    // The failed copy leaves no partial backup behind.
    EXPECT_FALSE(fs::exists(dir / "lib" / "a.opus.vornix-bak"));
  }
  // The backup made by copy gives way to the new file once the move succeeds.
  {
    FaultyFileOps faulty;
    // Only the first rename fails, the one that would set the old file aside. The later rename
    // that brings the new file in goes through.
    faulty.fail(FileOp::Rename, EIO, 1);
    ASSERT_TRUE(install_replacement_audio(dir / "new3", dir / "lib" / "a.opus", dir / "lib" / "a.opus", FileEnv{.ops = &faulty}));
    EXPECT_EQ(read_file(dir / "lib" / "a.opus"), "new-three");
    EXPECT_FALSE(fs::exists(dir / "lib" / "a.opus.vornix-bak"));
  }

  // With no new file to install, the old one must come through untouched. It still holds what the
  // block above put there.
  auto none = install_replacement_audio(dir / "absent", dir / "lib" / "a.opus", dir / "lib" / "a.opus");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "archivo de salida no generado");
  EXPECT_EQ(read_file(dir / "lib" / "a.opus"), "new-three");
}

// New media for one track never replaces another track's file: a target that is not the track's own
// file takes a free name beside it.
TEST(IngestInstall, ReplacementNeverTakesAnotherTracksFile) {
  TempDir dir;
  const auto lib = dir / "Music" / "Grupo" / "Singles";
  write_file(lib / "Tema.m4a", "the other track");
  write_file(lib / "Tema (2).m4a", "this track, old");
  write_file(dir / "work" / "output.m4a", "this track, new");
  // The second argument is the track's own file and the third is where it should go. Tema belongs
  // to another track and Tema (2) is still occupied by the old audio, so the first free name is
  // Tema (3).
  auto installed = install_replacement_audio(dir / "work" / "output.m4a", lib / "Tema (2).m4a", lib / "Tema.m4a");
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, lib / "Tema (3).m4a");
  EXPECT_EQ(read_file(lib / "Tema.m4a"), "the other track");
  EXPECT_EQ(read_file(lib / "Tema (2).m4a"), "this track, old"); // the caller lets it go once the row moved
  EXPECT_EQ(read_file(lib / "Tema (3).m4a"), "this track, new");
  EXPECT_FALSE(fs::exists(lib / "Tema.m4a.vornix-bak"));

  // Its own file is replaced in place.
  write_file(dir / "work" / "output.m4a", "this track, newer");
  // Now the target is the track's own file, so an existing file there does not count as a taken
  // name and no further number is tried.
  installed = install_replacement_audio(dir / "work" / "output.m4a", lib / "Tema (2).m4a", lib / "Tema (2).m4a");
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, lib / "Tema (2).m4a");
  EXPECT_EQ(read_file(lib / "Tema (2).m4a"), "this track, newer");
  EXPECT_EQ(read_file(lib / "Tema.m4a"), "the other track");
}

TEST(IngestInstall, NewTrackNeverReplacesAName) {
  TempDir dir;
  const auto lib = dir / "Music" / "Artist" / "Album";
  // The pending name lies in the target's own folder, so the last step onto the final name stays
  // within one file system. The leading dot hides it and the extension stays at the end.
  EXPECT_EQ(pending_install_path(lib / "Song.opus"), lib / ".Song.vornix-new.opus");

  write_file(dir / "work" / "out1.opus", "first");
  // None of the folders above the target exist yet, and the install creates them.
  auto first = install_new_audio(dir / "work" / "out1.opus", lib / "Song.opus");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, lib / "Song.opus");
  EXPECT_FALSE(fs::exists(dir / "work" / "out1.opus"));

  // This file was not put there by an install, so numbering has to look at what is on disk: Song
  // and Song (2) are taken, and the next track becomes Song (3).
  write_file(lib / "Song (2).opus", "someone else's");
  write_file(dir / "work" / "out2.opus", "second");
  auto second = install_new_audio(dir / "work" / "out2.opus", lib / "Song.opus");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, lib / "Song (3).opus");
  EXPECT_EQ(read_file(lib / "Song.opus"), "first");
  EXPECT_EQ(read_file(lib / "Song (2).opus"), "someone else's");
  EXPECT_EQ(read_file(lib / "Song (3).opus"), "second");
  EXPECT_FALSE(fs::exists(lib / ".Song.vornix-new.opus"));

  // A link planted under the pending name is replaced, never written through.
  write_file(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", lib / ".Song.vornix-new.opus");
  write_file(dir / "work" / "out3.opus", "third");
  ASSERT_TRUE(install_new_audio(dir / "work" / "out3.opus", lib / "Song.opus"));
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
  // The steps above have used the names up to Song (3), so this one gets (4).
  EXPECT_EQ(read_file(lib / "Song (4).opus"), "third");

  EXPECT_FALSE(install_new_audio(dir / "work" / "absent.opus", lib / "Song.opus"));
}

TEST(IngestInstall, AcrossFileSystemsTheCopyWaitsUnderTheHiddenName) {
  // /dev/shm is another file system than the temporary folder on most machines; when it is not, the
  // same path runs as a rename and the outcome is the same.
  std::error_code ec;
  ASSERT_TRUE(fs::is_directory("/dev/shm", ec)) << "no /dev/shm";
  TempDir lib;
  // /dev/shm is shared by the whole machine, so the process id keeps test runs that overlap out of
  // each other's folder.
  const auto work = fs::path("/dev/shm") / ("vornix-install-" + std::to_string(::getpid()));
  fs::create_directories(work);
  write_file(work / "out.flac", std::string(5000, 'f'));
  write_file(lib / "Song.flac", "old");
  auto r = install_new_audio(work / "out.flac", lib / "Song.flac");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, lib / "Song (2).flac");
  EXPECT_EQ(read_file(lib / "Song (2).flac"), std::string(5000, 'f'));
  EXPECT_EQ(read_file(lib / "Song.flac"), "old");
  // Copying to another file system does not take the source away, as a rename would, so the
  // install has to delete it afterwards.
  EXPECT_FALSE(fs::exists(work / "out.flac"));
  fs::remove_all(work, ec);
}

} // namespace
} // namespace vornix
