/*
 * Checks ZipWriter and ZipReader against each other, against raw archive bytes and against the
 * external `zip` and `unzip` programs. The write tests add entries, finish the archive, then parse
 * its central directory by hand or reopen it with the reader. The read tests feed the reader
 * archives made by `zip`, built byte by byte, or written by ZipWriter and then altered. The byte
 * helpers share the Zip layout's fixed offsets, so a patch offset in a test is valid only while it
 * matches the header layout that stored_archive spells out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads n little-endian bytes by starting at the highest one and shifting down: 50 4b 05 06 gives
// 0x06054b50. The at() call throws when the read leaves the buffer.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

// One central-directory record as the archive's bytes hold it.
struct CentralRecord {
  std::size_t at = 0; // offset of the record
  std::uint16_t flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t size = 0, external = 0, local_offset = 0;
  std::uint8_t made_by_os = 0;
  std::string name;
};

std::vector<CentralRecord> central_records(const std::vector<std::uint8_t>& b) {
  // The end record takes 22 bytes when it has no comment, so the search starts there and steps
  // back a byte at a time over a possible comment. The input must hold such a record.
  std::size_t eocd = b.size() - 22;
  while (le(b, eocd, 4) != 0x06054b50) --eocd;
  // Bytes 16 to 19 of the end record hold the offset at which the central directory starts.
  std::size_t at = le(b, eocd + 16, 4);
  std::vector<CentralRecord> out;
  // 46 is the length of a record's fixed part. The signature test ends the walk when it reaches
  // what follows the directory, normally the end record.
  while (at + 46 <= b.size() && le(b, at, 4) == 0x02014b50) {
    CentralRecord r;
    r.at = at;
    // The "made by" field is two bytes at offset 4; its high byte names the system, hence the 5.
    r.made_by_os = b[at + 5];
    r.flags = static_cast<std::uint16_t>(le(b, at + 8, 2));
    r.method = static_cast<std::uint16_t>(le(b, at + 10, 2));
    r.time = static_cast<std::uint16_t>(le(b, at + 12, 2));
    r.date = static_cast<std::uint16_t>(le(b, at + 14, 2));
    r.size = le(b, at + 24, 4);
    r.external = le(b, at + 38, 4);
    r.local_offset = le(b, at + 42, 4);
    const std::size_t name_len = le(b, at + 28, 2);
    r.name.assign(b.begin() + static_cast<long>(at) + 46, b.begin() + static_cast<long>(at + 46 + name_len));
    out.push_back(r);
    // Name, extra field and comment follow the fixed part, each with its own length, and all three
    // must be skipped to land on the next signature.
    at += 46 + name_len + le(b, at + 30, 2) + le(b, at + 32, 2);
  }
  return out;
}

// Bitwise CRC-32 as Zip uses it, kept apart from the library so that the expected value does not
// depend on the code under test. Empty data gives ~0xffffffff, which is 0.
std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // The subtraction turns the low bit into a mask: 1 becomes all ones and applies the
    // polynomial, 0 becomes 0 and leaves a plain shift.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A stored (method 0) one-entry archive, byte by byte, with the given raw name and general flags.
std::vector<std::uint8_t> stored_archive(std::string_view raw_name, std::string_view content, std::uint16_t flags = 0) {
  const std::uint32_t crc = crc32_of(content);
  std::vector<std::uint8_t> b;
  // Low byte first, as Zip stores numbers: 0x21 is appended as 21 00.
  auto u16 = [&](std::uint32_t v) {
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
  };
  // Low half first, so 0x04034b50 comes out as 50 4b 03 04, the bytes "PK" 3 4.
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto raw = [&](std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
  // The local header, 30 bytes before the name: signature, version, flags (at 6), method (at 8),
  // time, date, CRC, both sizes (the second at 22), name length and extra length. Tests patch
  // these offsets directly.
  u32(0x04034b50);
  u16(20);
  u16(flags);
  u16(0);
  u16(0);
  u16(0x21);
  u32(crc);
  // Compressed and plain size are equal because a stored entry holds its content unchanged.
  u32(static_cast<std::uint32_t>(content.size()));
  u32(static_cast<std::uint32_t>(content.size()));
  u16(static_cast<std::uint32_t>(raw_name.size()));
  u16(0);
  raw(raw_name);
  raw(content);
  // The end record needs the directory's offset, taken here before the first directory byte:
  // "a.txt" holding "hello" gives 30 + 5 + 5 = 40.
  const auto cd = static_cast<std::uint32_t>(b.size());
  // The central record repeats the local fields after an extra "made by" field, which shifts them
  // by two: the method is at 10 here and the second size at 24.
  u32(0x02014b50);
  u16(20);
  u16(20);
  u16(flags);
  u16(0);
  u16(0);
  u16(0x21);
  u32(crc);
  u32(static_cast<std::uint32_t>(content.size()));
  u32(static_cast<std::uint32_t>(content.size()));
  u16(static_cast<std::uint32_t>(raw_name.size()));
  u16(0);
  u16(0);
  u16(0);
  u16(0);
  u32(0);
  // Offset of the local header: 0, because the single entry opens the archive.
  u32(0);
  raw(raw_name);
  // Record plus name, 46 + 5 = 51 bytes for "a.txt"; it must be taken before the end record is
  // appended.
  const auto cd_size = static_cast<std::uint32_t>(b.size()) - cd;
  u32(0x06054b50);
  u16(0);
  u16(0);
  // The entry count appears twice, once for this disk and once for the whole archive.
  u16(1);
  u16(1);
  u32(cd_size);
  u32(cd);
  u16(0);
  return b;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failure the test goes on with an empty vector.
std::vector<std::uint8_t> finish(ZipWriter& zip) {
  auto bytes = zip.finish();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Returns the status from std::system, which is 0 when the shell command succeeded; a tool that is
// not installed therefore shows up as nonzero.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(ZipWrite, EntriesCarryTheFixedOptions) {
  auto zip = ZipWriter::in_memory();
  ASSERT_TRUE(zip.has_value());
  ASSERT_TRUE(zip_add_file(*zip, "manifest.json", R"({"version":1})"));
  ASSERT_TRUE(zip_add_file(*zip, "data/profile/canción.txt", std::string(5000, 'z')));
  ASSERT_TRUE(zip_add_file(*zip, "empty", ""));
  const auto archive = finish(*zip);

  const auto records = central_records(archive);
  ASSERT_EQ(records.size(), 3u);
  const std::string names[] = {"manifest.json", "data/profile/canción.txt", "empty"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.name, names[i]);
    EXPECT_EQ(r.method, 8);
    EXPECT_EQ(r.time, 0);
    // The DOS date packs year since 1980, month and day as 7, 4 and 5 bits: (0 << 9) | (1 << 5) |
    // 1 = 0x21.
    EXPECT_EQ(r.date, 0x21); // 1980-01-01
    // Archives made on Unix keep the file mode in the upper 16 bits: a regular file, rw-r--r--.
    EXPECT_EQ(r.external >> 16, 0100644u);
    EXPECT_EQ(r.made_by_os, 3); // Unix
    EXPECT_EQ(r.flags & 1, 0);  // not encrypted
    // The UTF-8 flag marks the one name that is not ASCII.
    EXPECT_EQ((r.flags & 0x800) != 0, i == 1);
  }

  auto reader = ZipReader::from_bytes(archive);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  ASSERT_EQ(reader->entry_count(), 3u);
  EXPECT_EQ(reader->entry(1)->name, "data/profile/canción.txt");
  EXPECT_EQ(text_of(*reader->read_all(0, 1 << 20)), R"({"version":1})");
  EXPECT_EQ(text_of(*reader->read_all(1, 1 << 20)), std::string(5000, 'z'));
  // A limit of 0 still admits an empty entry, so the limit is the largest size allowed and not the
  // first one refused.
  EXPECT_TRUE(reader->read_all(2, 0)->empty());
}

TEST(ZipWrite, RepeatedNamesAndFinishedWritersFail) {
  auto zip = ZipWriter::in_memory();
  ASSERT_TRUE(zip.has_value());
  ASSERT_TRUE(zip_add_file(*zip, "a", "1"));
  auto again = zip_add_file(*zip, "a", "2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "File already exists");
  // The explicit length 3 keeps the NUL inside the name; built from the bare literal, the view
  // would end at "a" and test the repeated name again.
  EXPECT_FALSE(zip_add_file(*zip, std::string_view("a\0b", 3), "x").has_value());
  const auto archive = finish(*zip);
  // Neither refused add left an entry behind, and the writer could still be finished afterwards.
  EXPECT_EQ(ZipReader::from_bytes(archive)->entry_count(), 1u);
  EXPECT_TRUE(zip->is_finished());
  EXPECT_FALSE(zip_add_file(*zip, "b", "x").has_value());
  EXPECT_FALSE(zip->finish().has_value());
}

TEST(ZipWrite, EmptyArchivesAreValid) {
  testing::TempDir dir;
  auto memory = ZipWriter::in_memory();
  const auto bytes = finish(*memory);
  // An archive without entries is the end record alone.
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_EQ(ZipReader::from_bytes(bytes)->entry_count(), 0u);
  auto file = ZipWriter::to_file(dir / "empty.zip");
  ASSERT_TRUE(file.has_value());
  finish(*file);
  EXPECT_EQ(ZipReader::open(dir / "empty.zip")->entry_count(), 0u);
}

TEST(ZipWrite, FilesFromDiskFollowTheirRules) {
  testing::TempDir dir;
  write_file(dir / "real.txt", "real content");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  fs::create_symlink(dir / "gone", dir / "dangling");

  auto zip = ZipWriter::in_memory();
  // The five adds up to "dangling" all report success, but just the first two store something: a
  // link is followed to its content, while a missing path, a folder and a link to nothing are
  // skipped.
  ASSERT_TRUE(zip_add_file_from_disk(*zip, dir / "real.txt", "real"));
  ASSERT_TRUE(zip_add_file_from_disk(*zip, dir / "link.txt", "linked"));
  ASSERT_TRUE(zip_add_file_from_disk(*zip, dir / "missing", "missing"));
  ASSERT_TRUE(zip_add_file_from_disk(*zip, dir / "folder", "folder"));
  ASSERT_TRUE(zip_add_file_from_disk(*zip, dir / "dangling", "dangling"));
  // A file the system will not read (reading this one at offset 0 fails even for root).
  auto unreadable = zip_add_file_from_disk(*zip, "/proc/self/mem", "mem");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "no se pudo leer /proc/self/mem");
  // The chain must hold a cause beneath the Spanish text, so the system's reason is not lost.
  EXPECT_GE(unreadable.error().chain().size(), 2u);

  auto reader = ZipReader::from_bytes(finish(*zip));
  // "real" and "linked"; the failed read of "mem" added no entry.
  ASSERT_EQ(reader->entry_count(), 2u);
  EXPECT_EQ(reader->entry(0)->name, "real");
  EXPECT_EQ(text_of(*reader->read_all(1, 100)), "real content");
}

TEST(ZipWrite, FileArchivesAppearWholeAndPrivate) {
  testing::TempDir dir;
  write_file(dir / "src" / "a.txt", std::string(100000, 'a'));
  write_file(dir / "src" / "covers" / "a b.png", "png");
  fs::create_directories(dir / "src" / "empty");
  write_file(dir / "backup.zip", "old archive");

  {
    auto zip = ZipWriter::to_file(dir / "backup.zip");
    ASSERT_TRUE(zip.has_value());
    ASSERT_TRUE(zip_add_file(*zip, "manifest.json", "{}"));
    ASSERT_TRUE(zip_add_folder_tree(*zip, dir / "src", "data/profile"));
    EXPECT_EQ(read_file(dir / "backup.zip"), "old archive"); // untouched until finished
    // Abandoned: nothing changes and the work folder goes.
  }
  EXPECT_EQ(read_file(dir / "backup.zip"), "old archive");
  // The folder "src" and the old archive. A third entry would be a work folder left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  auto zip = ZipWriter::to_file(dir / "backup.zip");
  ASSERT_TRUE(zip_add_file(*zip, "manifest.json", "{}"));
  ASSERT_TRUE(zip_add_folder_tree(*zip, dir / "src", "data/profile"));
  // A source folder that does not exist counts as success and adds nothing, as the name list below
  // confirms.
  ASSERT_TRUE(zip_add_folder_tree(*zip, dir / "no such folder", "x"));
  finish(*zip);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "backup.zip").c_str(), &st), 0);
  // Readable and writable by the owner alone, although an older file stood under the same name.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  auto reader = ZipReader::open(dir / "backup.zip");
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) names.push_back(reader->entry(i)->name);
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  // The folder "empty" leaves no trace: the tree walk stores files, not folders.
  EXPECT_EQ(names, (std::vector<std::string>{"data/profile/a.txt", "data/profile/covers/a b.png", "manifest.json"}));
  // Another tool agrees with the archive.
  EXPECT_EQ(run("unzip -t '" + (dir / "backup.zip").string() + "'"), 0);
}

TEST(ZipRead, ForeignArchivesAndTheirNames) {
  testing::TempDir dir;
  write_file(dir / "in" / "plain.txt", std::string(3000, 'p'));
  // The cd makes the stored name "plain.txt" without a path. The next command forces Zip64
  // structures with -fz, and the third encrypts the entry.
  ASSERT_EQ(run("cd '" + (dir / "in").string() + "' && zip -q -X ../plain.zip plain.txt"), 0);
  ASSERT_EQ(run("cd '" + (dir / "in").string() + "' && zip -q -X -fz ../zip64.zip plain.txt"), 0);
  ASSERT_EQ(run("cd '" + (dir / "in").string() + "' && zip -q -X -P secret ../locked.zip plain.txt"), 0);

  for (const char* name : {"plain.zip", "zip64.zip"}) {
    SCOPED_TRACE(name);
    auto reader = ZipReader::open(dir / name);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(reader->entry(0)->name, "plain.txt");
    EXPECT_EQ(text_of(*reader->read_all(0, 1 << 20)), std::string(3000, 'p'));
  }
  auto locked = ZipReader::open(dir / "locked.zip");
  // Opening an archive with an encrypted entry works, since its directory can be read; the refusal
  // comes when the content is asked for.
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(locked->entry(0)->encrypted);
  EXPECT_EQ(locked->read_all(0, 1 << 20).error().message(), kZipEncryptedEntry);

  // Without the UTF-8 flag a name is code page 437: 0x81 is "ü".
  auto cp437 = ZipReader::from_bytes(stored_archive("m\x81sica.txt", "x"));
  EXPECT_EQ(cp437->entry(0)->name, "müsica.txt");
  auto utf8 = ZipReader::from_bytes(stored_archive("música.txt", "x", 0x800));
  EXPECT_EQ(utf8->entry(0)->name, "música.txt");
  // A name ending in a slash is a folder, and so is one ending in a backslash.
  EXPECT_TRUE(ZipReader::from_bytes(stored_archive("d/", ""))->entry(0)->is_folder());
  EXPECT_TRUE(ZipReader::from_bytes(stored_archive("a\\", ""))->entry(0)->is_folder());
}

TEST(ZipRead, DamagedAndHostileArchivesAreRefused) {
  testing::TempDir dir;
  auto zip = ZipWriter::in_memory();
  std::string noise;
  // Produces 251 different byte values before the pattern repeats, so deflate has to spell out a
  // long run of literals. That keeps the stream longer than the 200 bytes that the flip below
  // reaches into.
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>((i * 7919) % 251);
  ASSERT_TRUE(zip_add_file(*zip, "noise", noise));
  const auto good = finish(*zip);

  auto missing = ZipReader::open(dir / "absent.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());

  EXPECT_EQ(ZipReader::from_bytes(text_bytes("not a zip at all")).error().message(), "invalid Zip archive: Could not find EOCD");
  auto truncated = good;
  // Cutting the second half takes the end record away, without which the directory cannot be
  // found.
  truncated.resize(good.size() / 2);
  EXPECT_FALSE(ZipReader::from_bytes(truncated).has_value());

  // A flipped byte in the deflate stream: the read fails (bad data or CRC), never returns content.
  auto flipped = good;
  flipped[30 + 5 + 200] ^= 0x55; // local header (30) + name ("noise") + into the data
  auto reader = ZipReader::from_bytes(flipped);
  // The directory is undamaged, so opening succeeds and the fault appears only on reading.
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->read_all(0, 1 << 20).has_value());

  // A stored entry whose bytes no longer match its CRC.
  auto crc_bad = stored_archive("a.txt", "hello");
  // Offset 35 is the first content byte, turning "hello" into "jello" under the old CRC.
  crc_bad[30 + 5] = 'j';
  EXPECT_EQ(ZipReader::from_bytes(crc_bad)->read_all(0, 100).error().message(), kZipBadChecksum);

  // Method 12 (bzip2) is not read.
  auto bzip = stored_archive("a.txt", "hello");
  // The method is changed in the local header and in the central record, so the two agree and the
  // refusal is about the method, not a mismatch.
  put_le(bzip, 8, 12, 2);
  put_le(bzip, central_records(bzip)[0].at + 10, 12, 2);
  EXPECT_EQ(ZipReader::from_bytes(bzip)->read_all(0, 100).error().message(), kZipUnsupportedMethod);
}

TEST(ZipRead, InflationIsCapped) {
  auto zip = ZipWriter::in_memory();
  ASSERT_TRUE(zip_add_file(*zip, "bomb", std::string(8 << 20, '\0')));
  const auto bomb = finish(*zip);
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto reader = ZipReader::from_bytes(bomb);
  EXPECT_EQ(reader->read_all(0, 1 << 20).error().message(), kZipEntryTooLarge);
  // A limit equal to the entry's size is enough.
  EXPECT_EQ(reader->read_all(0, 8 << 20)->size(), std::size_t{8} << 20);

  // A declared size of 100 bytes that inflates to 8 MiB stops right past the declared size.
  auto under = bomb;
  const auto record = central_records(under)[0];
  // Lowers the plain size in both headers and leaves the compressed data alone, so the lie shows
  // only while inflating.
  put_le(under, record.at + 24, 100, 4);
  put_le(under, record.local_offset + 22, 100, 4);
  std::uint64_t fed = 0;
  // The 16 MiB limit is above the real 8 MiB, so the caller's limit cannot be what stops this
  // read.
  auto r = ZipReader::from_bytes(under)->read(0, 16 << 20, [&](std::span<const std::uint8_t> piece) -> Status {
    fed += piece.size();
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kZipEntryOverDeclared);
  // The sink received nothing, not even the 100 bytes that the entry declares.
  EXPECT_EQ(fed, 0u);
}

} // namespace
} // namespace vornix
