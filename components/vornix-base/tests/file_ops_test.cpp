/*
 * Exercises retried file operations, atomic JSON writes, bounded text reads and the UTF-8 and
 * brace-cutting helpers. The retry tests work on real files in a temporary folder, through a file
 * layer that can be told to fail and a clock that is moved by the waits, so they check exact call
 * counts and total delays without real sleeping. Other tests call the functions with the default
 * environment. A failure is set up before the call it should hit.
 */
#include "vornix/base/file_ops.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include <sys/stat.h>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Real files, fake failures and a clock that only moves when the code under test waits.
struct Harness {
  TempDir dir;
  FaultyFileOps ops;
  ManualClock clock;
  // env points into this same object, so a copied or moved Harness would leave its env using the
  // old one's ops and clock.
  FileEnv env{.ops = &ops, .clock = &clock};

  milliseconds waited() const { return std::chrono::duration_cast<milliseconds>(clock.steady() - start); }
  // Declared after clock, since members are initialised in declaration order and this reads the
  // clock.
  std::chrono::steady_clock::time_point start = clock.steady();
};

TEST(FileRetry, DelayScheduleAndRetryableErrors) {
  // The delay doubles from 40 ms and is capped: 640 would become 1280, but 1200 is returned, and
  // again for the next n.
  const int expected[] = {40, 80, 160, 320, 640, 1200, 1200};
  for (int n = 0; n < 7; ++n)
    EXPECT_EQ(retry_delay(n), milliseconds(expected[n])) << n;

  for (int e : {EACCES, EPERM, EAGAIN, EWOULDBLOCK, ETIMEDOUT, EBUSY, ETXTBSY})
    EXPECT_TRUE(is_retryable_error(std::error_code(e, std::generic_category()))) << e;
  for (int e : {ENOENT, EILSEQ, ENOSPC, EINVAL, ENAMETOOLONG, EXDEV, EISDIR, 0})
    EXPECT_FALSE(is_retryable_error(std::error_code(e, std::generic_category()))) << e;
  EXPECT_TRUE(is_retryable_error(std::error_code(EBUSY, std::system_category())));
  EXPECT_TRUE(is_cross_device_error(std::error_code(EXDEV, std::generic_category())));
}

TEST(FileRetry, TemporaryFileNames) {
  struct Case {
    const char *target;
    const char *temp;
  };
  // The extension is replaced by .json before .tmp is added, so state and state.txt both give
  // state.json.tmp.
  const Case cases[] = {
      {"/d/vornix_config.json", "/d/vornix_config.json.tmp"},
      {"/d/state", "/d/state.json.tmp"},
      {"/d/state.txt", "/d/state.json.tmp"},
      {"/d/.vornix-checkpoint.json", "/d/.vornix-checkpoint.json.tmp"},
      {"update-journal.json", "update-journal.json.tmp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(atomic_temp_path(c.target), fs::path(c.temp));
  }
}

TEST(FileRetry, AtomicWriteCreatesFolderAndLeavesNoTemporaryFile) {
  Harness h;
  const fs::path target = h.dir / "a/b/a.json";
  ASSERT_TRUE(write_json_atomic(target, R"({"x":1})", h.env));
  EXPECT_EQ(read_file(target), R"({"x":1})");
  // One entry means the target alone: a temporary file left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.dir / "a/b"), fs::directory_iterator()), 1);

  ASSERT_TRUE(write_json_atomic(target, "{}", h.env)); // replaces, and a shorter text truncates
  EXPECT_EQ(read_file(target), "{}");

  const fs::path bare = h.dir / "state";
  ASSERT_TRUE(write_json_atomic(bare, "{}", h.env));
  EXPECT_EQ(read_file(bare), "{}");
  for (const auto& e : fs::directory_iterator(h.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("state.json.tmp")) << e.path();
  EXPECT_EQ(h.waited(), milliseconds(0));
}

TEST(FileRetry, TransientFailuresAreRiddenOut) {
  // A file held by another process for half a second: four failures, then success at 600 ms.
  struct Case {
    const char *name;
    FileOp op;
    int errnum;
  };
  const Case cases[] = {
      {"write sharing", FileOp::CreateNew, EACCES},
      {"write busy", FileOp::CreateNew, EBUSY},
      {"rename would block", FileOp::Rename, EAGAIN},
      {"rename timed out", FileOp::Rename, ETIMEDOUT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The first four calls of the chosen operation fail and the fifth goes through, which gives
    // the 5 calls and the 600 ms below.
    h.ops.fail(c.op, c.errnum, 4);
    ASSERT_TRUE(write_json_atomic(h.dir / "s.json", "{\"ok\":true}", h.env));
    EXPECT_EQ(read_file(h.dir / "s.json"), "{\"ok\":true}");
    EXPECT_EQ(h.ops.calls(c.op), 5);
    EXPECT_EQ(h.waited(), milliseconds(40 + 80 + 160 + 320));
  }

  Harness h;
  write_file(h.dir / "r.json", "{}");
  h.ops.fail(FileOp::Read, ETXTBSY, 2);
  auto text = read_to_string_with_retry(h.dir / "r.json", h.env);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
  EXPECT_EQ(h.waited(), milliseconds(120));
}

TEST(FileRetry, ExhaustedAttemptsReturnTheLastErrorAfterTheLastWait) {
  Harness h;
  write_file(h.dir / "t.json", "old");
  // A count of -1 makes every call fail, so the attempts run out.
  h.ops.fail(FileOp::CreateNew, EACCES, -1);
  auto r = write_json_atomic(h.dir / "t.json", "new", h.env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::permission_denied));
  EXPECT_EQ(r.error().chain().size(), 1u) << "no phrase of its own: " << r.error().to_string();
  EXPECT_EQ(h.ops.calls(FileOp::CreateNew), 6);
  // The temporary file never came into being, so no rename was tried and the old text is still in
  // place.
  EXPECT_EQ(h.ops.calls(FileOp::Rename), 0);
  // Six waits for six attempts: 40 + 80 + 160 + 320 + 640 + 1200. The last failure is waited on
  // too, before its error is returned.
  EXPECT_EQ(h.waited(), milliseconds(2440));
  EXPECT_EQ(read_file(h.dir / "t.json"), "old");

  Harness m;
  m.ops.fail(FileOp::Metadata, EBUSY, -1);
  auto meta = file_metadata_with_retry(m.dir.path(), m.env);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().is(std::errc::device_or_resource_busy));
  EXPECT_EQ(m.ops.calls(FileOp::Metadata), 6);
}

TEST(FileRetry, PermanentErrorsFailAtOnceWithoutWaiting) {
  Harness h;
  auto missing = read_file_with_retry(h.dir / "missing.json", h.env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(h.ops.calls(FileOp::Read), 1);

  h.ops.fail(FileOp::Write, ENOSPC, -1);
  auto full = write_file_with_retry(h.dir / "w.bin", "x", h.env);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(std::errc::no_space_on_device));
  EXPECT_EQ(h.ops.calls(FileOp::Write), 1);

  // A failure to create the folder is not retried, even when it is a retryable kind.
  h.ops.fail(FileOp::CreateDirs, EACCES, 1);
  auto denied = write_json_atomic(h.dir / "sub/x.json", "{}", h.env);
  ASSERT_FALSE(denied);
  EXPECT_EQ(h.ops.calls(FileOp::CreateDirs), 1);
  // The clock has counted since the Harness was built, so zero here covers the missing file, the
  // full disk and the denied folder together.
  EXPECT_EQ(h.waited(), milliseconds(0));

  // \xC3 opens a two-byte character, but \x28 is no continuation byte. The bytes can be read, only
  // not as UTF-8, and another try would give the same.
  write_file(h.dir / "bad.txt", "ok \xC3\x28 then");
  auto bad = read_to_string_with_retry(h.dir / "bad.txt", h.env);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(std::errc::illegal_byte_sequence));
  EXPECT_EQ(h.waited(), milliseconds(0));
}

TEST(FileRetry, RenameAcrossFileSystemsFallsBackToCopy) {
  Harness h;
  write_file(h.dir / "src.bin", "payload");
  write_file(h.dir / "out/dst.bin", "older and longer");
  // The cross-device error is final for the rename, hence one call, while the copy that replaces
  // it has retries of its own: one EBUSY, then success, makes two calls.
  h.ops.fail(FileOp::Rename, EXDEV, -1);
  h.ops.fail(FileOp::Copy, EBUSY, 1);
  ASSERT_TRUE(rename_with_retry(h.dir / "src.bin", h.dir / "out/dst.bin", h.env));
  EXPECT_EQ(read_file(h.dir / "out/dst.bin"), "payload");
  EXPECT_FALSE(fs::exists(h.dir / "src.bin"));
  EXPECT_EQ(h.ops.calls(FileOp::Rename), 1);
  EXPECT_EQ(h.ops.calls(FileOp::Copy), 2);

  // A failed copy reports the copy's error and keeps the source; a failed delete is ignored.
  Harness f;
  write_file(f.dir / "src.bin", "keep");
  f.ops.fail(FileOp::Rename, EXDEV, -1);
  f.ops.fail(FileOp::Copy, ENOSPC, -1);
  auto r = rename_with_retry(f.dir / "src.bin", f.dir / "dst.bin", f.env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::no_space_on_device));
  EXPECT_EQ(read_file(f.dir / "src.bin"), "keep");

  Harness d;
  write_file(d.dir / "src.bin", "x");
  d.ops.fail(FileOp::Rename, EXDEV, -1);
  // By now the copy is complete, so a source that cannot be deleted does not turn the move into a
  // failure.
  d.ops.fail(FileOp::Remove, EACCES, -1);
  EXPECT_TRUE(rename_with_retry(d.dir / "src.bin", d.dir / "dst.bin", d.env));
  EXPECT_EQ(read_file(d.dir / "dst.bin"), "x");
}

TEST(FileRetry, RenameReplacesAndCreatesTheTargetFolder) {
  TempDir dir;
  write_file(dir / "a", "new");
  write_file(dir / "deep/b", "old");
  ASSERT_TRUE(rename_with_retry(dir / "a", dir / "deep/b"));
  EXPECT_EQ(read_file(dir / "deep/b"), "new");
  ASSERT_TRUE(fs::exists(dir / "deep/b"));
  write_file(dir / "c", "c");
  // Nothing in the test makes x/y, so the rename has to.
  ASSERT_TRUE(rename_with_retry(dir / "c", dir / "x/y/c"));
  EXPECT_EQ(read_file(dir / "x/y/c"), "c");
}

TEST(FileRetry, MetadataAndAppend) {
  TempDir dir;
  const fs::path log = dir / "l.txt";
  ASSERT_TRUE(append_to_file(log, "one\n"));
  ASSERT_TRUE(append_to_file(log, "two\n"));
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  auto meta = file_metadata_with_retry(log);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 8u);
  EXPECT_TRUE(meta->is_file);
  EXPECT_FALSE(meta->is_directory);
  EXPECT_TRUE(file_metadata_with_retry(dir.path())->is_directory);
  EXPECT_TRUE(file_metadata_with_retry(dir / "none").error().not_found());
  // Appending does not create folders, unlike the atomic write and the rename.
  EXPECT_FALSE(append_to_file(dir / "no/such/folder.txt", "x"));
}

// A FIFO nobody writes to, a folder, a file over the limit: refused at once, never waited on nor read whole.
TEST(SmallTextFile, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir dir;
  write_file(dir / "ok.lrc", "[00:01.00]hola");
  write_file(dir / "limit.lrc", std::string(16, 'a'));
  write_file(dir / "big.lrc", std::string(17, 'a'));
  write_file(dir / "latin1.lrc", "canci\xf3n");
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that opened it in
  // the plain way would hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo.lrc").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo.lrc", dir / "to-fifo.lrc");
  fs::create_directories(dir / "folder.lrc");
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::string error = "";
  };
  const Case cases[] = {
      {"ok.lrc", "[00:01.00]hola"},
      {"limit.lrc", std::string(16, 'a')},
      {"big.lrc", std::nullopt, "el archivo supera 16 bytes"},
      {"latin1.lrc", std::nullopt, "stream did not contain valid UTF-8"},
      {"fifo.lrc", std::nullopt, "no es un archivo normal"},
      {"to-fifo.lrc", std::nullopt, "no es un archivo normal"},
      {"folder.lrc", std::nullopt, "no es un archivo normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 16 is inclusive: limit.lrc has exactly 16 bytes and is read, big.lrc has 17 and
    // is refused. latin1.lrc has 7, so its error is about the encoding.
    auto r = read_small_text_file(dir / c.name, 16);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  EXPECT_TRUE(read_small_text_file(dir / "none.lrc", 16).error().not_found());
  EXPECT_EQ(read_small_text_file(dir / "big.lrc", 1024 * 1024).value(), std::string(17, 'a'));
  write_file(dir / "mib.lrc", std::string(1024 * 1024 + 1, 'a'));
  // One byte past the limit, which is told in MiB here and in bytes above.
  EXPECT_EQ(read_small_text_file(dir / "mib.lrc", 1024 * 1024).error().to_string(), "el archivo supera 1 MiB");
}

TEST(CutJson, KeepsTheTextUpToTheLastBrace) {
  struct Case {
    const char *name;
    std::string_view in;
    std::optional<std::string> out;
  };
  // Only the last brace counts and nothing is parsed: {}} stays as it is, and a second object cut
  // before its brace is dropped with the newline before it. No-break space, ideographic space and
  // line separator are trimmed like ASCII blanks.
  const Case cases[] = {
      {"stray bytes and blanks", "  \n{\"a\":1}garbage\x01 ", "{\"a\":1}"},
      {"no brace", "[1, 2]", std::nullopt},
      {"blank", " \t\n ", std::nullopt},
      {"empty", "", std::nullopt},
      {"doubled brace kept", "{}}", "{}}"},
      {"torn doubled write", "{\"v\":1}\n{\"v\":", "{\"v\":1}"},
      {"unicode blanks", "\xC2\xA0\xE3\x80\x80{}\xE2\x80\xA8", "{}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_json_after_last_brace(c.in), c.out);
  }
}

TEST(CutJson, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("rotación — 🎵"));
  // C0 AF would decode to a slash, ED A0 80 to U+D800 and F4 90 80 80 to U+110000, so looking only
  // at lead and continuation bits would accept them.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));         // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));     // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80")); // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));         // truncated
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

TEST(CutJson, LossyUtf8ReplacesEachIllFormedPart) {
  struct Case {
    const char *name;
    std::string_view in;
    std::string_view out;
  };
  // One U+FFFD stands for each longest prefix that could still have become a character. E2 82 is
  // such a prefix and gives one mark; after ED the byte A0 is not allowed, so ED, A0 and 80 give
  // three.
  const Case cases[] = {
      {"valid kept", "música/🎵", "música/🎵"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"surrogate is three parts", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin-1 name", "caf\xE9.mp3", "caf\xEF\xBF\xBD.mp3"},
      {"cut at end", "x\xF0\x9F\x8E", "x\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
  EXPECT_EQ(path_to_text(std::filesystem::path("/m/caf\xE9")), "/m/caf\xEF\xBF\xBD");
}

} // namespace
} // namespace vornix
