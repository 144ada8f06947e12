/*
 * Tests the bsdiff maker, reader and file commands against fixed byte layouts, hand-built patches
 * and the bsdiff and bspatch programs. Generated inputs go through diff_triples or make_patch, and
 * the outcome is compared with known triples or applied back to the old bytes. For the reader,
 * patches are built in layers: triples become 24-byte records, records a bzip2 stream, and three
 * streams follow a 32-byte header, so one part can be spoiled while the rest stays valid.
 */
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "update_test_util.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/update/bsdiff.hpp"

using namespace vornix;
using namespace vornix::update;
using namespace vornix::update::testing;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;

namespace {

// `len` goes in as the buffer's capacity and comes back as the bytes used, so the buffer starts
// larger than the input and is cut afterwards. Block size 6 means 600,000-byte blocks. Empty input
// still gives a valid stream, of 14 bytes.
Bytes bz(std::string_view data) {
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
  Bytes out(len);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 6, 0, 30),
            BZ_OK);
  out.resize(len);
  return out;
}

std::string triples_text(std::initializer_list<ControlTriple> ts) {
  std::string s;
  for (const auto& t : ts) {
    std::uint8_t raw[24];
    encode_offt(t.add, raw);
    encode_offt(t.copy, raw + 8);
    encode_offt(t.seek, raw + 16);
    s.append(reinterpret_cast<const char*>(raw), 24);
  }
  return s;
}

// A patch assembled by hand from three block byte strings.
Bytes assemble(const Bytes& control, const Bytes& diff, const Bytes& extra, std::int64_t new_size) {
  // Magic at 0, control length at 8, diff length at 16, new size at 24. The extra block has no
  // length field: it is whatever follows the other two.
  Bytes p(32);
  std::memcpy(p.data(), "BSDIFF40", 8);
  encode_offt(static_cast<std::int64_t>(control.size()), p.data() + 8);
  encode_offt(static_cast<std::int64_t>(diff.size()), p.data() + 16);
  encode_offt(new_size, p.data() + 24);
  p.insert(p.end(), control.begin(), control.end());
  p.insert(p.end(), diff.begin(), diff.end());
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// A new file made from the old one by edits, an insert and a moved block.
Bytes edited(const Bytes& old, std::uint32_t seed) {
  Bytes n(old);
  std::mt19937 gen(seed);
  // The empty check keeps the modulo from dividing by zero. Flips keep the length; only the larger
  // inputs below grow, by 777 bytes.
  for (int i = 0; i < 40 && !n.empty(); ++i) n[gen() % n.size()] ^= 0x5a;
  if (n.size() > 4000) {
    const Bytes ins = random_bytes_seeded(777, seed + 1);
    n.insert(n.begin() + static_cast<std::ptrdiff_t>(n.size() / 3), ins.begin(), ins.end());
    // Copied out before the erase shifts what follows. Put back near the end, these 1000 bytes
    // match the old file out of order.
    Bytes moved(n.begin() + 100, n.begin() + 1100);
    n.erase(n.begin() + 100, n.begin() + 1100);
    n.insert(n.end() - 50, moved.begin(), moved.end());
  }
  return n;
}

} // namespace

// The top bit of the last byte is the sign and the rest is a little-endian magnitude. So -1 ends
// in 0x80 after a plain 1, where two's complement would give eight 0xff bytes. The last value
// needs more than 32 bits.
TEST(BsdiffFormat, IntegersAreSignAndMagnitude) {
  std::uint8_t raw[8];
  encode_offt(1, raw);
  EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  encode_offt(-1, raw);
  EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{1, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(decode_offt(raw), -1);
  encode_offt(-300000000000, raw);
  EXPECT_EQ(decode_offt(raw), -300000000000);
}

// The single-threaded patch is the reference, and 3 and 8 threads must give the same bytes. Only
// the reference is applied, because equality covers the others.
TEST(BsdiffMake, PatchesApplyAndDoNotDependOnThreads) {
  const Bytes base = random_bytes_seeded(700'000, 7);
  // base, and then more of the same bytes: a new file that spans three sections is cut from this, not from base.
  const Bytes longer_base = random_bytes_seeded(2 * kSectionSize + 1, 7);
  struct Case {
    const char* name;
    Bytes old_bytes;
    Bytes new_bytes;
  };
  // The three-section case has 2 * kSectionSize + 1 + 777 bytes, which leaves 778 for the third
  // section.
  const Case cases[] = {
      {"edits", base, edited(base, 1)},
      {"identical", base, base},
      {"empty old", {}, random_bytes_seeded(600'000, 3)},
      {"empty new", base, {}},
      {"one section exactly", base, Bytes(base.begin(), base.begin() + kSectionSize)},
      {"three sections", base, edited(longer_base, 2)},
      {"small", as_bytes("hello world, hello bsdiff"), as_bytes("hello there world, hello bsdiff!")},
      {"unrelated", random_bytes_seeded(5000, 11), random_bytes_seeded(9000, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto one = make_patch(c.old_bytes, c.new_bytes, {.threads = 1});
    ASSERT_TRUE(one) << one.error().to_string();
    for (unsigned threads : {3u, 8u}) {
      const auto many = make_patch(c.old_bytes, c.new_bytes, {.threads = threads});
      ASSERT_TRUE(many);
      EXPECT_EQ(*many, *one) << threads << " threads";
    }
    const auto applied = apply_patch(c.old_bytes, *one);
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_TRUE(*applied == c.new_bytes);
  }
}

// When the new file needs more than one section, each section ends with a triple that adds and
// copies nothing and seeks the old position back to 0, where the next one starts. A file that fits
// one section gets no such triple.
TEST(BsdiffMake, SectionsEndWithTheirReturnTriple) {
  const Bytes old = random_bytes_seeded(300'000, 5);
  const Bytes exact = random_bytes_seeded(kSectionSize, 6);
  auto t = diff_triples(old, exact);
  ASSERT_TRUE(t);
  // A return triple at position p seeks by -p, which is never positive. A positive seek is let
  // through, as it can be an ordinary jump to a first match.
  for (const auto& x : *t) EXPECT_FALSE(x.add == 0 && x.copy == 0 && x.seek <= 0);

  const Bytes longer = random_bytes_seeded(kSectionSize + 1, 6);
  t = diff_triples(old, longer);
  ASSERT_TRUE(t);
  int closers = 0;
  std::int64_t p = 0;
  for (const auto& x : *t) {
    if (x.add == 0 && x.copy == 0) {
      ++closers;
      EXPECT_EQ(p + x.seek, 0);
    }
    // Follows the old position as an applier does: add and seek move it, copy does not. A triple
    // {300, 20, 50} moves it by 350, and a return triple right after that must seek by -350.
    p += x.add + x.seek;
  }
  EXPECT_EQ(closers, 2);
  EXPECT_EQ(t->back().add, 0);
  EXPECT_EQ(t->back().copy, 0);
}

// With no old bytes to add to, each section travels as one copy. The two-section case still has
// its return triples, with a seek of 0 because the old position never moved.
TEST(BsdiffMake, EmptyOldSendsEverythingToTheExtraBlock) {
  const Bytes small = random_bytes_seeded(1000, 1);
  auto t = diff_triples({}, small);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<ControlTriple>{{0, 1000, 0}}));
  const Bytes big = random_bytes_seeded(kSectionSize + 10, 1);
  t = diff_triples({}, big);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<ControlTriple>{{0, static_cast<std::int64_t>(kSectionSize), 0}, {0, 0, 0}, {0, 10, 0}, {0, 0, 0}}));
}

// The header takes 32 bytes and each empty bzip2 stream 14, so 32 + 3 * 14 = 74. The extra
// stream's length is not in the header; it follows from the total: 74 - 32 - 14 - 14 = 14.
TEST(BsdiffMake, EmptyNewGivesThe74BytePatch) {
  const auto p = make_patch(random_bytes_seeded(100, 1), {});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 74u);
  const auto h = parse_patch_header(*p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->control_length, 14);
  EXPECT_EQ(h->diff_length, 14);
  EXPECT_EQ(h->new_size, 0);
}

// One add over the whole length pairs each byte with itself, so the differences are all zero and
// nothing goes to the extra block.
TEST(BsdiffMake, IdenticalFilesGiveOnlyZeroDifferences) {
  const Bytes b = random_bytes_seeded(200'000, 9);
  auto t = diff_triples(b, b);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].add, 200'000);
  EXPECT_EQ((*t)[0].copy, 0);
}

TEST(BsdiffApply, ReaderFailuresAndEdgeRules) {
  const Bytes old = as_bytes("0123456789abcdef");
  // A valid stream without content, which reads as a control list with no triples. A block of no
  // bytes at all, written {} in the table, is a decompression error instead.
  const Bytes empty_stream = bz("");
  struct Case {
    const char* name;
    Bytes patch;
    std::string expected; // result bytes, or "!" + error text
  };
  Bytes bad_magic = assemble(bz(""), bz(""), bz(""), 0);
  bad_magic[7] = '1';
  Bytes lower_magic = assemble(bz(""), bz(""), bz(""), 0);
  lower_magic[0] = 'b';
  Bytes too_long = assemble(bz(""), bz(""), bz(""), 0);
  // The three empty streams leave 42 bytes after the header, so a control length of 1000 runs past
  // the end.
  encode_offt(1000, too_long.data() + 8);
  Bytes negative_len = assemble(bz(""), bz(""), bz(""), 0);
  encode_offt(-1, negative_len.data() + 16);
  Bytes damaged = bz(triples_text({{0, 3, 0}}));
  damaged[damaged.size() / 2] ^= 0xff;
  // In the difference case, {3, 1, 5} adds 1 to each of "012" for "123", copies "!", and seeks
  // from 3 to 8; {2, 0, 0} then adds zeros to "89". A seek past the end is no error in itself: a
  // copy reads no old bytes, so it still works at position 100. The triples alone set the result's
  // length, so declared sizes of 5, 1 << 62 and -5 change nothing. The cut control stream keeps 30
  // bytes, one whole triple and 6 bytes of the next.
  const Case cases[] = {
      {"empty file", {}, "!not a valid patch"},
      {"31 bytes", Bytes(31, 'B'), "!not a valid patch"},
      {"another magic", bad_magic, "!not a valid patch"},
      {"magic letter case", lower_magic, "!not a valid patch"},
      {"control past the end", too_long, "!patch corrupted"},
      {"negative diff length", negative_len, "!patch corrupted"},
      {"no triples", assemble(empty_stream, empty_stream, empty_stream, 5), ""},
      {"zero-length control block", assemble({}, empty_stream, empty_stream, 0), "!decompression not finished but EOF reached"},
      {"control block not bzip2", assemble(as_bytes("hello world"), empty_stream, empty_stream, 0), "!bzip2: bz2 header missing"},
      {"damaged control stream", assemble(damaged, empty_stream, bz("xyz"), 3), "!bzip2: invalid data"},
      {"control ends inside a triple", assemble(bz(triples_text({{0, 1, 0}, {0, 0, 0}}).substr(0, 30)), empty_stream, bz("x"), 1),
       "!failed to fill whole buffer"},
      {"add past the old end", assemble(bz(triples_text({{17, 0, 0}})), bz(std::string(17, '\0')), empty_stream, 17),
       "!failed to fill whole buffer"},
      {"diff stream too short", assemble(bz(triples_text({{4, 0, 0}})), bz(std::string(3, '\0')), empty_stream, 4),
       "!failed to fill whole buffer"},
      {"extra stream too short", assemble(bz(triples_text({{0, 4, 0}})), empty_stream, bz("abc"), 4),
       "!failed to fill whole buffer"},
      {"seek below zero", assemble(bz(triples_text({{0, 0, -1}, {0, 1, 0}})), empty_stream, bz("x"), 1),
       "!invalid seek to a negative or overflowing position"},
      {"seek past the end then copy", assemble(bz(triples_text({{0, 0, 100}, {0, 2, 0}})), empty_stream, bz("ok"), 2), "ok"},
      {"add with difference", assemble(bz(triples_text({{3, 1, 5}, {2, 0, 0}})), bz(std::string("\1\1\1\0\0", 5)), bz("!"), 6),
       "123!89"},
      {"negative add length", assemble(bz(triples_text({{-2, 0, 0}})), empty_stream, empty_stream, 0),
       "!failed to fill whole buffer"},
      {"huge declared size", assemble(bz(triples_text({{0, 2, 0}})), empty_stream, bz("hi"), (1ll << 62)), "hi"},
      {"negative declared size", assemble(bz(triples_text({{0, 2, 0}})), empty_stream, bz("hi"), -5), "hi"},
      {"bytes after the last triple ignored", assemble(bz(triples_text({{0, 1, 0}})), bz("zzz"), bz("abc"), 1), "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = apply_patch(old, c.patch);
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(as_text(*r), c.expected);
    }
  }
}

// What a reader that decompresses no more than it is asked for gives for the first n bytes of a stream:
// the bytes, or "!" when the stream fails first.
std::string first_bytes(const Bytes& stream, std::size_t n) {
  bz_stream z{};
  EXPECT_EQ(BZ2_bzDecompressInit(&z, 0, 0), BZ_OK);
  std::string out(n, '\0');
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
  z.avail_in = static_cast<unsigned>(stream.size());
  z.next_out = out.data();
  // Offering room for exactly n bytes is what stops bzip2 early, before it reaches damage further
  // on.
  z.avail_out = static_cast<unsigned>(n);
  int rc = BZ_OK;
  while (z.avail_out > 0 && rc == BZ_OK) rc = BZ2_bzDecompress(&z);
  BZ2_bzDecompressEnd(&z);
  // A stream that ends early gives fewer than n bytes. An error gives "!" even when some bytes had
  // already come out.
  return rc == BZ_OK || rc == BZ_STREAM_END ? out.substr(0, n - z.avail_out) : "!";
}

// The diff and extra streams are decompressed ahead of the applier, yet a patch applies exactly as with
// a reader that decompresses only what the triples ask for. Bytes that cannot be compressed, in three
// bzip2 blocks, the second one damaged: bzip2 finds the damage only at that block's end, so the bytes
// before it still come out and a patch that stops there applies.
TEST(BsdiffApply, DamageIsReachedOnlyWhereTheTriplesRead) {
  std::string data(1'500'000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    // A xorshift generator with a fixed start gives the same bytes on each run, and bzip2 finds
    // nothing in them to shrink.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  Bytes damaged = bz(data);
  // Proves that the data did not compress. Each full block then takes about 600,000 compressed
  // bytes, so offset 900,000 lies inside the second.
  ASSERT_GT(damaged.size(), 1'200'000u);
  for (std::size_t i = 0; i < 64; ++i) damaged[900'000 + i] ^= 0x5a;
  // Adding to zeros gives the diff bytes unchanged, so one expected text serves both streams. The
  // length matches the data, so no add here overruns the old file.
  const Bytes old(data.size(), 0);
  const Bytes empty = bz("");
  for (const bool in_diff : {true, false}) {
    // 10 stops in the first block, 1,100,000 late in the second but before its end, and the full
    // length has to pass the damage.
    for (const std::size_t length : {std::size_t{10}, std::size_t{1'100'000}, data.size()}) {
      SCOPED_TRACE(std::string(in_diff ? "diff" : "extra") + " stream, " + std::to_string(length) + " bytes");
      const std::string want = first_bytes(damaged, length);
      const auto n = static_cast<std::int64_t>(length);
      const ControlTriple t = in_diff ? ControlTriple{n, 0, 0} : ControlTriple{0, n, 0};
      const auto r = apply_patch(old, assemble(bz(triples_text({t})), in_diff ? damaged : empty, in_diff ? empty : damaged, n));
      if (want == "!") {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "bzip2: invalid data");
      } else {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(as_text(*r) == want) << "the applied bytes differ from the stream's";
      }
    }
  }
  // The cases above are the ones meant: the first two lengths come out, the whole stream does not.
  EXPECT_EQ(first_bytes(damaged, 10), data.substr(0, 10));
  EXPECT_NE(first_bytes(damaged, 1'100'000), "!");
  EXPECT_EQ(first_bytes(damaged, data.size()), "!");
}

TEST(BsdiffFiles, MakeWritesReportsAndRefusesOversizedOld) {
  TempDir dir;
  const Bytes old = random_bytes_seeded(100'000, 1), nw = edited(old, 2);
  write_file(dir / "old.bin", as_text(old));
  write_file(dir / "new.bin", as_text(nw));
  write_file(dir / "out" / "deep" / "p.bsdiff", "stale");
  std::ostringstream out;
  const std::string patch_path = (dir / "out" / "deep" / "p.bsdiff").string();
  ASSERT_TRUE(make_bsdiff_patch((dir / "old.bin").string(), (dir / "new.bin").string(), patch_path, out));
  const std::string patch = read_file(patch_path);
  EXPECT_EQ(out.str(), "Parche " + std::to_string(patch.size()) + " bytes (" + (dir / "old.bin").string() + " \u2192 " +
                           (dir / "new.bin").string() + ")\nSHA256 salida: " + sha256_hex(as_text(nw)) + "\n");
  std::ostringstream verified;
  ASSERT_TRUE(verify_bsdiff_patch((dir / "old.bin").string(), patch_path, (dir / "new.bin").string(), verified));

  // A sparse old file one byte over the limit is refused before it is read, and nothing is written.
  const auto huge = dir / "huge.bin";
  const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length without writing any data, so the size of the limit costs no writing time.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxOldSize + 1)), 0);
  ::close(fd);
  std::ostringstream none;
  const auto r = make_bsdiff_patch(huge.string(), (dir / "new.bin").string(), (dir / "never.bsdiff").string(), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "leer " + huge.string() + ": source data is too large to be indexed");
  EXPECT_FALSE(std::filesystem::exists(dir / "never.bsdiff"));
  EXPECT_TRUE(none.str().empty());
}

TEST(BsdiffFiles, VerificationFailures) {
  TempDir dir;
  const Bytes old = random_bytes_seeded(50'000, 1), nw = edited(old, 3);
  write_file(dir / "old", as_text(old));
  write_file(dir / "new", as_text(nw));
  std::ostringstream sink;
  ASSERT_TRUE(make_bsdiff_patch((dir / "old").string(), (dir / "new").string(), (dir / "p").string(), sink));
  Bytes changed = nw;
  changed[10] ^= 1;
  write_file(dir / "changed", as_text(changed));
  write_file(dir / "longer", as_text(nw) + "x");
  write_file(dir / "empty_patch", "");
  write_file(dir / "short_old", as_text(Bytes(old.begin(), old.begin() + 1000)));
  // Reduces one verification to "ok" or its error text, and checks on the way that a report is
  // written exactly when verification succeeds.
  auto verify = [&](const std::string& o, const std::string& p, const std::string& n) {
    std::ostringstream out;
    auto r = verify_bsdiff_patch((dir / o).string(), (dir / p).string(), (dir / n).string(), out);
    EXPECT_EQ(out.str().empty(), !r);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(verify("old", "p", "changed"), "verificación delta falló: SHA256 parcheado=" + sha256_hex(as_text(nw)) +
                                               " esperado=" + sha256_hex(as_text(changed)) + " (" + std::to_string(nw.size()) +
                                               " vs " + std::to_string(nw.size()) + " bytes)");
  EXPECT_NE(verify("old", "p", "longer").find(" vs " + std::to_string(nw.size() + 1) + " bytes)"), std::string::npos);
  // The prefix names the stage that failed: "parsear" for the header, "aplicar" for the triples.
  // With only 1000 of the 50,000 old bytes left, the patch still parses and then an add runs out
  // of input.
  EXPECT_EQ(verify("old", "empty_patch", "new"), "parsear parche bsdiff: not a valid patch");
  EXPECT_EQ(verify("short_old", "p", "new"), "aplicar parche bsdiff: failed to fill whole buffer");
  EXPECT_EQ(verify("old", "p", "missing"), "leer " + (dir / "missing").string() + ": No such file or directory (os error 2)");
  // Old file and patch are both missing here, and the error has to name the old file.
  EXPECT_EQ(verify("missing", "alsomissing", "new"),
            "leer " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// Debian's bsdiff 4.3 as the oracle: our patches apply with its bspatch, and its patches pass ours.
TEST(BsdiffOracle, CrossChecksWithDebianBsdiff) {
  ASSERT_TRUE(vornix::testing::installed("bspatch"));
  ASSERT_TRUE(vornix::testing::installed("bsdiff"));
  TempDir dir;
  // The new file has 1,500,777 bytes, more than one section, so bspatch has to follow the return
  // triples too.
  const Bytes old = random_bytes_seeded(1'500'000, 21), nw = edited(old, 22);
  write_file(dir / "old", as_text(old));
  write_file(dir / "new", as_text(nw));
  std::ostringstream sink;
  ASSERT_TRUE(make_bsdiff_patch((dir / "old").string(), (dir / "new").string(), (dir / "ours").string(), sink));
  const RunResult applied = run({"bspatch", (dir / "old").string(), (dir / "out").string(), (dir / "ours").string()}, dir.path());
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_TRUE(read_file(dir / "out") == as_text(nw));
  // This patch is judged by the file it produces and not compared with ours, since different
  // triples can describe the same new file.
  const RunResult made = run({"bsdiff", (dir / "old").string(), (dir / "new").string(), (dir / "theirs").string()}, dir.path());
  ASSERT_EQ(made.code, 0) << made.err;
  std::ostringstream out;
  EXPECT_TRUE(verify_bsdiff_patch((dir / "old").string(), (dir / "theirs").string(), (dir / "new").string(), out));
}
