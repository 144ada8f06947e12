/*
 * Runs full backup export and restore on temporary folders, then compares files, archive entries
 * and database rows. Well-formed archives are written through libzip and irregular ones byte by
 * byte, while DataFolder supplies a live library to export. Refusal tests look at the target
 * folder afterwards and expect nothing written or nothing changed. Failures are brought about by
 * FaultyFileOps inside the process, or by strace killing a helper process at a chosen rename. Some
 * tests need the zip, strace and sqlite3 programs on the machine.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "vornix/backup/backup.hpp"
#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/config/config.hpp"
#include "vornix/curator/insights_db.hpp"
#include "vornix/db/database.hpp"
#include "vornix/fs_util/staging.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Entry {
  std::string name;
  std::string content;
  zip_flags_t name_flags = ZIP_FL_ENC_UTF_8;
};

// An archive written by libzip with exactly these names, deflated.
void make_archive(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // An ASSERT leaves this helper but not the test that called it; the test goes on and fails later
  // on the absent archive.
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    // One byte more than the content, since malloc(0) may return null and empty entries are
    // allowed.
    void* copy = std::malloc(e.content.size() + 1);
    std::memcpy(copy, e.content.data(), e.content.size());
    // libzip reads its sources in zip_close, so each entry needs a buffer that lives until then.
    // The final 1 hands the buffer to libzip, which releases it with free; that is why it comes
    // from malloc.
    zip_source_t* src = zip_source_buffer(za, copy, e.content.size(), 1);
    ASSERT_GE(zip_file_add(za, e.name.c_str(), src, e.name_flags), 0) << e.name;
  }
  // The archive is written to disk at this point, so errors in compressing or writing show up here
  // and not in the loop.
  ASSERT_EQ(zip_close(za), 0);
}

// A stored-only archive built byte by byte, for what libzip refuses to write: repeated names, control
// characters and NUL in names, sizes that lie. `declared` overrides an entry's recorded size.
struct RawEntry {
  std::string name;
  std::string content;
  // Goes into both headers as the compressed and the uncompressed size, while the content is still
  // written whole. A declared 4 for "twelve bytes" leaves eight bytes that no header accounts for.
  std::optional<std::uint32_t> declared;
  bool utf8_flag = true; // without it the name is code page 437
};

// The CRC-32 that zip records use, computed bit by bit: it starts from all ones and is inverted at
// the end. Empty data gives 0.
std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero when it is not, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Local headers and contents go straight into out, while the matching directory records gather in
// central and are appended after the last entry. Names and sizes are written as given, without
// checks. Offsets and sizes are 32-bit, so this suits small archives.
void make_raw_archive(const fs::path& path, const std::vector<RawEntry>& entries) {
  std::string out, central;
  // Zip numbers are little-endian. The signature 0x04034b50 is split into 0x4b50 and 0x0403 and
  // comes out as the bytes 50 4b 03 04, the letters PK followed by 3 and 4.
  auto u16 = [](std::string& s, std::uint32_t v) { s.push_back(char(v & 0xff)), s.push_back(char((v >> 8) & 0xff)); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  for (const auto& e : entries) {
    // Noted before the local header is appended, because the directory record must point at the
    // start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.content.size()));
    // Taken over the real content even when declared gives another size, so a reader that stops at
    // the declared size gets a checksum mismatch.
    const std::uint32_t crc = crc32_of(e.content);
    // Bit 11 of the flags marks the name as UTF-8.
    const std::uint32_t flags = e.utf8_flag ? 0x0800 : 0;
    // Local header: signature, version needed, flags, method 0 for stored, time and date. Stored
    // data is why the next line can write one size twice.
    u32(out, 0x04034b50), u16(out, 20), u16(out, flags), u16(out, 0), u16(out, 0), u16(out, 0x21);
    u32(out, crc), u32(out, size), u32(out, size), u16(out, static_cast<std::uint32_t>(e.name.size())), u16(out, 0);
    out += e.name;
    out += e.content;
    // The directory record repeats the local header's fields with the same values. The high byte 3
    // of 0x031e names Unix as the host system, which makes the upper half of the external
    // attributes a file mode.
    u32(central, 0x02014b50), u16(central, 0x031e), u16(central, 20), u16(central, flags), u16(central, 0);
    u16(central, 0), u16(central, 0x21), u32(central, crc), u32(central, size), u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size())), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    // 0100644 is a regular file that its owner may write and others may read; the shift puts it in
    // the upper 16 bits.
    u32(central, 0100644u << 16), u32(central, offset);
    central += e.name;
  }
  // The directory starts where the last entry ends, so the offset must be read before central is
  // appended.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // The end record holds the entry count twice, for this disk and for the whole archive. They are
  // equal because the archive is a single file.
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size())), u32(out, static_cast<std::uint32_t>(central.size())), u32(out, cd_offset);
  u16(out, 0);
  write_file(path, out);
}

struct ArchiveEntry {
  std::string name;
  std::string content;
  std::uint16_t method = 0;
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;
  std::time_t mtime = 0;
};

std::vector<ArchiveEntry> read_archive(const fs::path& path) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip compare the headers with the directory on opening, so an archive
  // whose records disagree fails here.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // A function that returns a value cannot use ASSERT, so the failure is recorded and the null
  // handle is handled by the early return below.
  EXPECT_NE(za, nullptr);
  std::vector<ArchiveEntry> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    ArchiveEntry e{.name = st.name, .method = st.comp_method, .mtime = st.mtime};
    // Host system and attributes come from the directory record; zip_stat does not report them.
    zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
    e.content.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (st.size > 0) {
      EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  // Closes the archive without writing anything back.
  zip_discard(za);
  return out;
}

// The bytes of a small, sound SQLite database.
std::string sound_database_bytes(const fs::path& work) {
  auto made = sql::Connection::open(work / "sound.db", sql::OpenMode::Default);
  EXPECT_TRUE(made);
  if (made) {
    EXPECT_TRUE(made->execute_batch("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('x');"));
  }
  return read_file(work / "sound.db");
}

// A data folder with a live library (a row only in its write-ahead log), settings, vault and profile files.
struct DataFolder {
  // Declared before db, so on destruction the database is closed before the folder object goes.
  TempDir dir;
  const std::string config_text = config_to_text(default_config());
  std::optional<Database> db;

  DataFolder() {
    auto opened = open_database(dir / "vornix.db");
    EXPECT_TRUE(opened) << opened.error().to_string();
    db.emplace(std::move(*opened));
    // With automatic checkpoints off, the row stays in the log while the database is open. An
    // export that copied just the main file would lose it, and the tests look for exactly this
    // row.
    EXPECT_TRUE(db->writer.execute_batch("PRAGMA wal_autocheckpoint=0; CREATE TABLE marker(v TEXT); "
                                         "INSERT INTO marker VALUES('en el registro');"));
    write_file(dir / "vornix_config.json", config_text);
    write_file(dir / "vault.json", R"({"pin_hash":"x"})");
    write_file(dir / "profile/covers/a b.png", "png bytes");
    // A name outside ASCII, to show that names survive both the archive and the file system.
    write_file(dir / "profile/ñandú.txt", "texto");
    // Holds no file, so the export test expects no trace of it in the archive.
    fs::create_directories(dir / "profile/empty");
  }
};

TEST(BackupExport, WritesTheLayoutWithOneSetOfEntryOptionsAndAConsistentDatabase) {
  DataFolder data;
  TempDir out;
  // The parent folder does not exist yet, so the export has to create it.
  const fs::path dest = out / "new folder/backup.zip";
  // Checks the fixture: with an empty log, the row could not prove that the export takes the log
  // into account.
  ASSERT_TRUE(fs::file_size(data.dir / "vornix.db-wal") > 0);
  auto done = export_full_backup(data.dir.path(), dest, std::string());
  ASSERT_TRUE(done) << done.error().to_string();

  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Readable by the owner alone, since the archive carries the vault settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& item : fs::directory_iterator(dest.parent_path()))
    EXPECT_EQ(item.path().filename(), "backup.zip") << "work folder left behind";

  const auto entries = read_archive(dest);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Six fixed entries, two profile files and the page settings make nine. An ASSERT, because the
  // iterator arithmetic below needs that many.
  ASSERT_GE(names.size(), 9u);
  const std::vector<std::string> head = {"manifest.json",      "data/vornix.db",          "data/vornix.db-wal",
                                         "data/vornix.db-shm", "data/vornix_config.json", "data/vault.json"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), head);
  std::vector<std::string> profile(names.begin() + 6, names.end() - 1);
  // Folder iteration has no fixed order, so the profile names are sorted before they are compared.
  // The fixed entries around them are compared in place.
  std::sort(profile.begin(), profile.end());
  EXPECT_EQ(profile, (std::vector<std::string>{"data/profile/covers/a b.png", "data/profile/ñandú.txt"}));
  EXPECT_EQ(names.back(), "vornix-settings.json");
  // An empty settings string still gets its entry; the next test passes nullopt and gets none.
  EXPECT_EQ(entries.back().content, "");

  std::tm y1980{};
  // tm_year counts from 1900 and tm_mon stays 0 for January. With tm_isdst at -1, mktime works out
  // daylight saving itself, and it reads the fields as local time, as libzip does with the
  // zoneless times in an archive.
  y1980.tm_year = 80;
  y1980.tm_mday = 1;
  y1980.tm_isdst = -1;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(e.attributes, 0100644u << 16);
    EXPECT_EQ(e.mtime, std::mktime(&y1980));
  }
  // These seventeen characters pin the two-space indent and the version as the first key.
  EXPECT_EQ(entries[0].content.substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_NE(entries[0].content.find("\"app\": \"vornix\"\n}"), std::string::npos);
  EXPECT_EQ(entries[2].content, ""); // the snapshot needs no log
  EXPECT_EQ(entries[4].content, data.config_text);

  // The archived database holds the row that so far lives only in the live log.
  TempDir check;
  // Just the main database entry is written out, without its log, so a row found in this copy must
  // be in the main file.
  write_file(check / "copy.db", entries[1].content);
  auto copy = sql::Connection::open(check / "copy.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->query_text("SELECT v FROM marker"), "en el registro");
}

TEST(BackupExport, AnEmptyFolderGivesTheManifestAloneAndAFailureLeavesTheDestinationAlone) {
  TempDir data, out;
  // The source folder itself does not exist, which counts as nothing to back up and not as an
  // error.
  ASSERT_TRUE(export_full_backup(data / "nothing", out / "a.zip", std::nullopt));
  const auto entries = read_archive(out / "a.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "manifest.json");

  // A source that exists but cannot be opened (a socket; as root no file mode can refuse a read) fails the
  // export; the earlier archive at the destination stays whole and no work folder is left.
  const fs::path socket_path = data / "vornix_config.json";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its final NUL must fit in sun_path. A long temporary folder stops the test here,
  // before the strcpy.
  ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  // bind creates the socket file at the path of the settings. The file stays after close, and
  // opening it as a regular file fails.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Something recognisable at the destination, so that a failed export which had already replaced
  // or emptied it would show.
  write_file(out / "b.zip", "old archive");
  auto failed = export_full_backup(data.path(), out / "b.zip", std::nullopt);
  ::close(sock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no se pudo leer " + socket_path.string()); // what the command shows
  EXPECT_EQ(read_file(out / "b.zip"), "old archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 2); // a.zip, b.zip
}

// Exports a folder, restores it elsewhere and checks both the report and the files. Databases
// arrive under a .restore name and wait there for the next start; the other files are in place at
// once.
TEST(BackupRestore, RoundTripStagesTheDatabaseAndListsWhatItWrote) {
  DataFolder data;
  TempDir out, target_root;
  ASSERT_TRUE(export_full_backup(data.dir.path(), out / "b.zip", std::string(R"({"ui":1})")));
  const fs::path target = target_root / "fresh/data";
  // A companion file of an earlier staging. Left alone, it would sit beside a staged database it
  // does not belong to.
  write_file(target / "vornix.db.restore-shm", "stale leftover");
  auto restored = restore_full_backup(target, out / "b.zip");
  ASSERT_TRUE(restored) << restored.error().to_string();
  // Settings, vault, two profile files, page settings and the library make six. The library's log
  // and shared-memory entries are not listed by themselves. Positions 2 and 3 are the profile
  // files, whose order is not fixed and so is not checked.
  ASSERT_EQ(restored->restored_files.size(), 6u);
  EXPECT_EQ(restored->restored_files[0], "data/vornix_config.json");
  EXPECT_EQ(restored->restored_files[1], "data/vault.json");
  EXPECT_EQ(restored->restored_files[4], "vornix-settings.json");
  // Last in the list although the library is second in the archive: databases are reported after
  // the files that are already in place.
  EXPECT_EQ(restored->restored_files[5], "data/vornix.db (pendiente)");
  EXPECT_TRUE(restored->requires_restart);
  EXPECT_EQ(restored->settings_json, std::optional<std::string>(R"({"ui":1})"));
  EXPECT_EQ(read_file(target / "vault.json"), R"({"pin_hash":"x"})");
  EXPECT_EQ(read_file(target / "profile/covers/a b.png"), "png bytes");
  EXPECT_EQ(read_file(target / "profile/ñandú.txt"), "texto");
  EXPECT_EQ(fs::file_size(target / "vornix.db.restore-shm"), 0u); // this archive's, not the leftover
  auto staged = sql::Connection::open(target / "vornix.db.restore", sql::OpenMode::ReadOnly);
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged->query_text("SELECT v FROM marker"), "en el registro");
  // The live name must stay free, since the library is swapped in at the next start.
  EXPECT_FALSE(fs::exists(target / "vornix.db"));
  for (const auto& item : fs::directory_iterator(target))
    EXPECT_FALSE(item.path().filename().string().starts_with(".restore-")) << "work folder left behind";

  // The JSON form keeps the keys as they stand.
  EXPECT_EQ(json::to_text(RestoreResult{.settings_json = std::nullopt, .requires_restart = false, .restored_files = {"a"}}),
            R"({"settings_json":null,"requires_restart":false,"restored_files":["a"],"replaced_kept_in":null})");
}

// What a refused or partly skipped restore leaves in the data folder besides the folders it made.
std::vector<std::string> written_files(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (!item.is_directory()) out.push_back(item.path().lexically_relative(root).string());
  // Sorted, because the order of a folder walk is not fixed and callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Each case builds one archive and restores it into a folder that does not exist yet. The restore
// must fail, give the expected message and leave no file in the target, even when the bad entry
// comes after good ones.
TEST(BackupRestore, HostileAndDamagedArchivesAreRefusedBeforeAnythingMovesIn) {
  TempDir work;
  const std::string manifest1 = R"({"version":1,"exported_at":"x","app":"vornix"})";
  const std::string manifest2 = R"({"version":2,"exported_at":"x","app":"vornix"})";
  // Serves twice: it compresses to almost nothing, and it is no valid database.
  std::string deflatable(50'000, 'a');
  const std::string sound_database = sound_database_bytes(work.path());

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Looked for anywhere in the message, not just at its start. An empty text matches any
    // message, for cases where the refusal alone matters.
    std::string error_prefix;
    RestoreLimits limits{};
  };
  const std::vector<Case> cases = {
      {"not a zip", [](const fs::path& p) { write_file(p, "just text, no archive"); },
       "invalid Zip archive: Could not find EOCD"},
      {"manifest 2 first",
       [&](const fs::path& p) {
         make_archive(p, {{"manifest.json", manifest2}, {"data/vault.json", "{}"}});
       },
       "versión de respaldo incompatible (2)"},
      {"manifest 2 last",
       [&](const fs::path& p) {
         // The manifest is last here, so the refusal comes after the other entries have been read
         // and must still keep them out.
         make_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a", "a"}, {"manifest.json", manifest2}});
       },
       "versión de respaldo incompatible (2)"},
      {"manifest without app",
       [&](const fs::path& p) {
         make_archive(p, {{"manifest.json", R"({"version":1,"exported_at":"x"})"}});
       },
       "missing field `app`"},
      {"damaged vault settings",
       [&](const fs::path& p) {
         // This archive has no manifest, and the error is expected to be about the vault. A
         // missing manifest is no reason to refuse; the archive of skipped names below restores
         // without one.
         make_archive(p, {{"data/vault.json", "{not json"}});
       },
       "respaldo: data/vault.json"},
      {"configuration its reader refuses",
       [&](const fs::path& p) {
         // Sound JSON with content the configuration reader rejects, so a check of the syntax
         // alone would let it pass.
         make_archive(p, {{"data/vault.json", "{}"}, {"data/vornix_config.json", R"({"theme":"dark"})"}});
       },
       "respaldo: data/vornix_config.json"},
      {"damaged database",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vault.json", "{}"}, {"data/vornix.db", deflatable}});
       },
       "respaldo: data/vornix.db"},
      // The database is checked while later entries land: its verdict still stops the restore.
      {"damaged database before other entries",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vornix.db", deflatable}, {"data/vault.json", "{}"}, {"data/profile/a", deflatable}});
       },
       "respaldo: data/vornix.db"},
      {"a sound database, then a damaged one",
       [&](const fs::path& p) {
         // The same name twice, which needs the raw writer. The good verdict on the first database
         // must not stand for the second.
         make_raw_archive(p, {{"data/vornix.db", sound_database}, {"data/vault.json", "{}"}, {"data/vornix.db", deflatable}});
       },
       "respaldo: data/vornix.db"},
      {"settings not UTF-8",
       [&](const fs::path& p) {
         // The bytes ff and fe do not occur in UTF-8.
         make_archive(p, {{"data/vault.json", "{}"}, {"vornix-settings.json", "\xff\xfe"}});
       },
       "vornix-settings.json"},
      {"control character in a name",
       [&](const fs::path& p) {
         make_raw_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a\x01", "x"}});
       },
       "respaldo: nombre de entrada no válido"},
      {"NUL in a name",
       [&](const fs::path& p) {
         // The length is spelled out because a plain literal would end at the NUL. The first 15
         // characters are the 14 up to the letter a and the NUL itself.
         make_raw_archive(p, {{"data/vault.json", "{}"}, {std::string("data/profile/a\0b", 15), "x"}});
       },
       "respaldo: nombre de entrada no válido"},
      {"under-declared size",
       [&](const fs::path& p) {
         // Four bytes are declared and twelve are stored. The checksum was taken over all twelve,
         // so the four that the headers admit cannot match it.
         make_raw_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a", "twelve bytes", 4}});
       },
       ""},
      {"manifest 2 after a good one",
       [&](const fs::path& p) {
         // A good first manifest must not end the checking: the second one counts as well.
         make_raw_archive(p, {{"manifest.json", manifest1}, {"data/vault.json", "{}"}, {"manifest.json", manifest2}});
       },
       "versión de respaldo incompatible (2)"},
      {"bomb",
       [&](const fs::path& p) {
         // 3 << 20 zero bytes are 3 MiB and the limit is 1 << 20, or 1 MiB. Zeros compress to a
         // few kilobytes, so the size of the archive file gives no hint.
         make_archive(p, {{"data/vault.json", "{}"}, {"data/profile/big", std::string(3 << 20, '\0')}});
       },
       "respaldo demasiado grande", RestoreLimits{.max_entry_bytes = 1 << 20}},
      {"bomb across entries",
       [&](const fs::path& p) {
         // Each file of 50,000 bytes stays below the limit of 60,000, and the two together pass
         // it. The total must therefore be counted across entries.
         make_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a", deflatable}, {"data/profile/b", deflatable}});
       },
       "respaldo demasiado grande", RestoreLimits{.max_total_bytes = 60'000}},
      {"too many entries",
       [&](const fs::path& p) {
         std::vector<Entry> many;
         // Eleven entries, one above the limit of ten; the message reports the archive's count and
         // not the limit.
         for (int i = 0; i < 11; ++i) many.push_back({"data/profile/f" + std::to_string(i), "x"});
         make_archive(p, many);
       },
       "respaldo con demasiadas entradas (11)", RestoreLimits{.max_entries = 10}},
      {"flipped deflate byte in an ignored entry",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vault.json", "{}"}, {"other/ignored.bin", deflatable + "tail"}});
         std::string bytes = read_file(p);
         // Adds the 17 letters of the name and then 20 bytes. find stops at the first match, the
         // local header, because the directory with its copy of the name stands at the end of the
         // archive.
         const auto at = bytes.find("other/ignored.bin") + 17 + 20; // inside its deflate data
         // XOR with a non-zero value is certain to change the byte. The entry is not one a restore
         // would write, yet its damage must refuse the whole archive.
         bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
         write_file(p, bytes);
       },
       ""},
      {"truncated",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a", deflatable}});
         std::string bytes = read_file(p);
         // The end record takes 22 bytes when there is no comment, so cutting 30 removes it
         // together with the tail of the directory.
         write_file(p, bytes.substr(0, bytes.size() - 30));
       },
       ""},
      {"encrypted entry",
       [&](const fs::path& p) {
         write_file(work / "plain/secret.txt", "secret");
         // The zip program encrypts the entry with the password given after -P. Running it inside
         // the folder keeps the stored name free of the temporary path.
         const std::string cmd = "cd '" + (work / "plain").string() + "' && zip -q -P pw '" + p.string() + "' secret.txt";
         ASSERT_EQ(std::system(cmd.c_str()), 0);
       },
       "unsupported Zip archive: Password required to decrypt file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Own archive and target for each case, so what one leaves behind cannot affect the next.
    const fs::path archive = work / ("case" + std::to_string(++n) + ".zip");
    c.make(archive);
    const fs::path target = work / ("target" + std::to_string(n));
    auto r = restore_full_backup(target, archive, c.limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error_prefix), std::string::npos) << r.error().to_string();
    EXPECT_EQ(written_files(target), std::vector<std::string>{});
  }
}

TEST(BackupRestore, NamesThatWouldLeaveTheProfileFolderAreSkippedAndLinksAreNeverWrittenThrough) {
  TempDir work;
  // Of these thirteen entries four are restored. Names with dot-dot, an empty part, a drive letter
  // or backslash steps are skipped, and so are folder entries and names with nothing left after
  // the dots. The byte 0x82 comes without the UTF-8 flag and is é in code page 437. The settings
  // appear twice to show which copy counts.
  make_raw_archive(work / "slip.zip", {{"data/profile/../vault.json", "{\"evil\":1}"},
                                       {"data/profile//x", "abs"},
                                       {"data/profile/C:x", "drive"},
                                       {"data/profile/a\\..\\..\\y", "back"},
                                       {"data/profile/", ""},
                                       {"data/profile/.", "no name left"},
                                       {"data/profile/.\\.", "no name left"},
                                       {"data/profile/covers/", ""},
                                       {"data/profile/covers/a.png", "ok"},
                                       {"data/profile/caf\x82.txt", "cp437", std::nullopt, false},
                                       {"vornix-settings.json", "first"},
                                       {"vornix-settings.json", "second"},
                                       {"../outside", "ignored"}});
  const fs::path target = work / "data";
  auto r = restore_full_backup(target, work / "slip.zip");
  ASSERT_TRUE(r) << r.error().to_string();
  // Both settings entries are listed, although the next check shows that the later content wins.
  EXPECT_EQ(r->restored_files, (std::vector<std::string>{"data/profile/covers/a.png", "data/profile/café.txt",
                                                         "vornix-settings.json", "vornix-settings.json"}));
  EXPECT_EQ(r->settings_json, std::optional<std::string>("second"));
  // A restart is needed for staged databases, and this archive has none.
  EXPECT_FALSE(r->requires_restart);
  EXPECT_EQ(written_files(target), (std::vector<std::string>{"profile/café.txt", "profile/covers/a.png"}));
  EXPECT_FALSE(fs::exists(work / "outside"));
  // The question asked before the restore counts the same files.
  const auto summary = read_backup_summary(work / "slip.zip");
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->profile_files, 2u);
  EXPECT_TRUE(summary->page_settings);

  // A link planted inside the profile folder is never followed by a write.
  const fs::path linked = work / "linked";
  fs::create_directories(linked / "profile");
  fs::create_directories(work / "elsewhere");
  // Writing covers/a.png through this link would put the file in elsewhere, outside the data
  // folder.
  fs::create_directory_symlink(work / "elsewhere", linked / "profile/covers");
  auto refused = restore_full_backup(linked, work / "slip.zip");
  ASSERT_FALSE(refused);
  // The message has to name the link ("enlace"), so a failure for some other reason does not pass
  // for this one.
  EXPECT_NE(refused.error().to_string().find("enlace"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
  EXPECT_FALSE(fs::exists(linked / "vornix.db.restore"));
}

TEST(BackupRestore, ReadsArchivesOfTheZipProgramWithZip64Records) {
  TempDir work;
  write_file(work / "src/data/vault.json", "{}");
  write_file(work / "src/data/profile/p.txt", "profile file");
  // -fz forces zip64 records even for files this small. With -r the program also stores entries
  // for the folders themselves, which the restore has to pass over.
  const std::string cmd = "cd '" + (work / "src").string() + "' && zip -q -r -fz '" + (work / "z64.zip").string() + "' data";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = restore_full_backup(work / "data", work / "z64.zip");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(work / "data/profile/p.txt"), "profile file");
  EXPECT_EQ(read_file(work / "data/vault.json"), "{}");
}

// Every file below a folder with its content (links as "-> target"), to tell whether a refused restore changed
// anything at all.
std::map<std::string, std::string> folder_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  // The walk does not descend into linked folders, so what lies behind a link is not mixed into
  // the result.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as a folder. Folder names get a closing slash, so an empty folder that appears
    // or disappears also shows.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel + "/"] = "";
    else out[rel] = read_file(it->path());
  }
  return out;
}

// The data folder a user has before a restore: settings, vault, profile files and an earlier restore never applied.
void fill_data_folder(const fs::path& dir) {
  write_file(dir / "vornix_config.json", config_to_text(default_config()));
  write_file(dir / "vault.json", R"({"pin_hash":"old"})");
  write_file(dir / "profile/avatar.png", "old avatar");
  // The exported DataFolder has no such cover, so a restore of its archive should leave this file
  // alone.
  write_file(dir / "profile/covers/c.png", "old cover");
  // Plain text and not a database: the tests compare its bytes and do not open it.
  write_file(dir / "vornix.db.restore", "an earlier restore, never applied");
}

// A clash between two names, or between a name and what the data folder holds, is found while staging: the old
// code replaced vault.json and the settings first and then stopped on "Not a directory" halfway.
TEST(BackupRestore, EveryClashIsFoundBeforeTheDataFolderChanges) {
  TempDir work;
  const std::string config = config_to_text(default_config());
  const std::string sound_database = sound_database_bytes(work.path());
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    // Shapes the filled data folder into the clash before the restore runs.
    std::function<void(const fs::path&)> prepare;
    std::string error;
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"a file and a folder of one name in the archive",
       {{"data/vault.json", "{}"}, {"data/vornix_config.json", config}, {"data/profile/a", "x"}, {"data/profile/a/b", "y"}},
       nothing,
       "respaldo: data/profile/a/b necesita una carpeta donde data/profile/a es un archivo"},
      {"the data folder has a folder where the archive has a file",
       {{"data/vault.json", "{}"}, {"data/vornix_config.json", config}, {"data/profile/covers", "x"}},
       nothing,
       "respaldo: data/profile/covers choca con una carpeta de la carpeta de datos"},
      {"the data folder has a file where the archive needs a folder",
       {{"data/vault.json", "{}"}, {"data/vornix_config.json", config}, {"data/profile/avatar.png/x", "y"}},
       nothing,
       "respaldo: data/profile/avatar.png/x necesita una carpeta donde la carpeta de datos tiene un archivo"},
      {"the vault settings are a folder",
       {{"data/vornix_config.json", config}, {"data/vault.json", "{}"}},
       [](const fs::path& d) {
         // The file goes first, since a folder of the same name cannot be created while it exists.
         fs::remove(d / "vault.json");
         write_file(d / "vault.json/inside", "z");
       },
       "respaldo: data/vault.json choca con una carpeta"},
      {"a staged database's place is a folder",
       {{"data/vault.json", "{}"}, {"data/vornix.db", sound_database}},
       [](const fs::path& d) {
         // Same swap for the place where the library would be staged.
         fs::remove(d / "vornix.db.restore");
         write_file(d / "vornix.db.restore/inside", "z");
       },
       "respaldo: data/vornix.db choca con una carpeta"},
      {"an old staged companion is a folder",
       {{"data/vault.json", "{}"}},
       [](const fs::path& d) { write_file(d / "vornix-brain.db.restore-wal/inside", "z"); },
       "es una carpeta en la carpeta de datos"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = work / ("clash" + std::to_string(++n) + ".zip");
    make_archive(archive, c.entries);
    const fs::path target = work / ("data" + std::to_string(n));
    fill_data_folder(target);
    c.prepare(target);
    // Taken after prepare, so the case's own changes belong to the state that must be kept.
    const auto before = folder_state(target);
    auto r = restore_full_backup(target, archive);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // Compares contents, links and folders, so even an empty folder left behind by the refused
    // restore fails the case.
    EXPECT_EQ(folder_state(target), before);
  }
}

// A rename that still fails while moving in (here the first, the second, … of them, in turn) puts every file
// moved before it back: the data folder is as it was, the earlier staged database included.
TEST(BackupRestore, AMoveThatFailsPutsEveryFileBack) {
  DataFolder source;
  // Gives the archive a profile file that also exists in the target, so the moves include a
  // replacement inside a subfolder.
  write_file(source.dir / "profile/avatar.png", "new avatar");
  TempDir work;
  ASSERT_TRUE(export_full_backup(source.dir.path(), work / "b.zip", std::string("{}")));
  // Files with .replaced- in their name are left out of the comparison. The map is passed by
  // value, so the caller's copy stays whole.
  const auto without_kept_copies = [](std::map<std::string, std::string> state) {
    std::erase_if(state, [](const auto& item) { return item.first.find(".replaced-") != std::string::npos; });
    return state;
  };
  bool finished = false;
  // Round 0 fails the first rename, round 1 the second, and so on until a restore meets no
  // failure. The cap of 40 stops a loop that would not end, and the check of finished after it
  // reports that.
  for (int passing = 0; passing < 40 && !finished; ++passing) {
    SCOPED_TRACE("renames before the failure: " + std::to_string(passing));
    const fs::path target = work / ("data" + std::to_string(passing));
    // Filled anew in each round, so a fault in undoing one restore cannot carry over into the
    // next.
    fill_data_folder(target);
    const auto before = folder_state(target);
    FaultyFileOps files;
    // A single failure, so the renames that put the files back go through.
    files.fail_after(FileOp::Rename, passing, EIO, 1);
    auto r = restore_full_backup(target, work / "b.zip", RestoreOptions{.files = &files});
    // The restore made fewer renames than the failure was waiting for. This round therefore checks
    // the complete result instead of the undoing.
    if (r) {
      finished = true;
      EXPECT_GT(passing, 6); // one per file moved in, one per file it replaced
      EXPECT_EQ(read_file(target / "profile/avatar.png"), "new avatar");
      EXPECT_EQ(read_file(target / "vault.json"), R"({"pin_hash":"x"})");
      EXPECT_EQ(read_file(target / "vornix_config.json"), source.config_text);
      EXPECT_EQ(read_file(target / "profile/covers/c.png"), "old cover"); // not in the archive: untouched
      continue;
    }
    // The prefix says the restore was undone. A refusal at the staging stage would not carry it,
    // so this also shows that the failure struck during the move.
    EXPECT_TRUE(r.error().message().starts_with("respaldo deshecho: ")) << r.error().message();
    EXPECT_EQ(without_kept_copies(folder_state(target)), before);
  }
  EXPECT_TRUE(finished);
}

// The staged archive must fit on the data folder's disk with room to spare: a small disk (under root, only the
// space seam can make one) refuses before anything is written. (The reader never inflates past a declared size.)
TEST(BackupRestore, TheSpaceItNeedsIsCheckedBeforeStagingAndBoundsWhatInflates) {
  TempDir work;
  std::string big(200'000, 'a');
  make_archive(work / "big.zip", {{"data/vault.json", "{}"}, {"data/profile/big", big}});
  struct Case {
    const char* what;
    std::string archive;
    std::uint64_t available;
    std::string error;
    bool restored;
  };
  // The archive declares 200,002 bytes: 200,000 for the big file and 2 for the vault. With 100,000
  // bytes beyond 32u << 20 they do not fit, with 300,000 they do. The middle case has less free
  // space than must be left over, so its room is zero and must not wrap round to a huge number.
  const Case cases[] = {
      {"declared sizes past the free space", "big.zip", (32u << 20) + 100'000, "espacio insuficiente para restaurar el respaldo",
       false},
      {"the free space all taken by the reserve", "big.zip", 1000, "espacio insuficiente para restaurar el respaldo", false},
      {"room enough", "big.zip", (32u << 20) + 300'000, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = work / ("data" + std::to_string(++n));
    FaultyFileOps files;
    // Changes what the file layer reports as free; the real disk is not filled.
    files.limit_available_bytes(c.available);
    auto r = restore_full_backup(target, work / c.archive, RestoreOptions{.files = &files});
    if (c.restored) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(read_file(target / "profile/big"), big);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(written_files(target), std::vector<std::string>{});
  }
  // The export's database snapshot likewise.
  DataFolder data;
  FaultyFileOps small;
  // 1000 bytes cannot hold a snapshot of the library.
  small.limit_available_bytes(1000);
  auto refused = export_full_backup(data.dir.path(), work / "out/b.zip", std::nullopt, ExportOptions{.files = &small});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("espacio insuficiente para el respaldo")) << refused.error().message();
  // The folder has been created by then, but neither the snapshot nor a half-written archive may
  // remain in it.
  EXPECT_TRUE(fs::is_empty(work / "out"));
}

// What a killed restore or export left (staged, often private, data) goes at the next run of the same operation in
// the same place, and at the next start, from every place the start-up record names.
TEST(BackupStaging, WhatAKilledRunLeftIsSweptByTheNextRunAndTheNextStart) {
  DataFolder data;
  TempDir work;
  const fs::path target = work / "data";
  const fs::path picked = work / "Documentos";
  // The leftovers imitate the names of real work folders: .restore- inside a data folder,
  // .vornix-snapshot- beside an archive, and a dot, the archive's name and .zip- for the archive
  // in the making. For b.zip that last prefix is ".b.zip.zip-".
  write_file(target / ".restore-k1ll3d/e3", "plaintext private data");
  write_file(picked / ".vornix-snapshot-k1ll3d/vornix.db", "a snapshot");
  write_file(picked / ".b.zip.zip-k1ll3d/archive.zip", "half an archive");
  write_file(picked / ".other.zip.zip-k1ll3d/archive.zip", "another target's");

  ASSERT_TRUE(export_full_backup(data.dir.path(), picked / "b.zip", std::nullopt));
  EXPECT_FALSE(fs::exists(picked / ".vornix-snapshot-k1ll3d"));
  EXPECT_FALSE(fs::exists(picked / ".b.zip.zip-k1ll3d"));
  EXPECT_TRUE(fs::exists(picked / ".other.zip.zip-k1ll3d")); // another export's, swept by its own next run
  // The target already holds a leftover but no data, and the restore must remove the one while
  // filling in the other.
  ASSERT_TRUE(restore_full_backup(target, picked / "b.zip"));
  EXPECT_FALSE(fs::exists(target / ".restore-k1ll3d"));

  // At start: the record leads to the export's place, and both data folders are looked at.
  const fs::path base = work / "base";
  const fs::path active = base / "profiles/p1";
  write_file(base / ".restore-a/e1", "x");
  write_file(active / ".restore-b/e1", "y");
  // One record in the form the start reads: a folder and the prefix of the work folders in it.
  // picked lies outside both data folders, so without this record the sweep could not find the
  // leftover there.
  write_file(base / std::string(kStagingRecordFile), R"([{"folder":")" + picked.string() + R"(","prefix":".other.zip.zip-"}])");
  // The staging record is process-wide. This guard resets it when the test ends, on a failed
  // ASSERT too, so later tests do not write to a folder that is gone.
  struct Reset {
    ~Reset() { set_staging_record({}); }
  } reset;
  // Three work folders: the one the record leads to, .restore-a in the base and .restore-b in the
  // active profile.
  EXPECT_EQ(sweep_backup_leftovers(base, active), 3u);
  EXPECT_FALSE(fs::exists(picked / ".other.zip.zip-k1ll3d"));
  EXPECT_FALSE(fs::exists(base / ".restore-a"));
  EXPECT_FALSE(fs::exists(active / ".restore-b"));
  // From now on each work folder's place is noted for the start after this one.
  ASSERT_TRUE(export_full_backup(data.dir.path(), picked / "c.zip", std::nullopt));
  EXPECT_NE(read_file(base / std::string(kStagingRecordFile)).find(".c.zip.zip-"), std::string::npos);
}

// Every row of every table of the listening brain's two databases, field by field, in a database of the restored
// folder after the start applied the staged copies.
std::map<std::string, std::vector<std::vector<std::string>>> database_rows(const fs::path& file) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  // Opened read-only, so looking at the rows cannot change the database being compared.
  auto conn = sql::Connection::open(file, sql::OpenMode::ReadOnly);
  EXPECT_TRUE(conn) << file;
  if (!conn) return out;
  auto tables = conn->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_TRUE(tables);
  std::vector<std::string> names;
  while (*tables->step()) names.push_back(*tables->text(0));
  for (const auto& name : names) {
    // Each field as SQL would write it back (quote): type and value both compared.
    auto columns = conn->prepare("SELECT name FROM pragma_table_info(?1)");
    EXPECT_TRUE(columns);
    EXPECT_TRUE(columns->bind(1, name));
    // Becomes the column list of the query: columns a and b give quote("a"), quote("b"). Double
    // quotes keep column names that are also SQL words usable.
    std::string select;
    while (*columns->step()) select += (select.empty() ? "quote(\"" : ", quote(\"") + *columns->text(0) + "\")";
    // Ordering by rowid gives both databases the same row order, so plain equality of the lists is
    // enough.
    auto rows = conn->prepare("SELECT " + select + " FROM \"" + name + "\" ORDER BY rowid");
    EXPECT_TRUE(rows) << name;
    if (!rows) continue;
    auto& kept = out[name];
    while (*rows->step()) {
      std::vector<std::string> fields;
      // quote returns text even for NULL, as the word NULL, so each field can be read as text.
      for (int i = 0; i < rows->column_count(); ++i) fields.push_back(*rows->text(i));
      kept.push_back(std::move(fields));
    }
  }
  return out;
}

TEST(BackupRoundTrip, TheListeningBrainTravelsFieldByField) {
  DataFolder data;
  {
    // The inner block keeps both connections open during the export, as in a running program, so
    // the brain's rows are still in its log when the copy is made.
    auto brain = open_brain_db(data.dir.path());
    ASSERT_TRUE(brain) << brain.error().to_string();
    // Checkpoints are off for the same reason as in DataFolder. The values cover what a careless
    // copy would lose: fractions, NULL, quotes inside JSON and a letter outside ASCII.
    ASSERT_TRUE(brain->conn.execute_batch(
        "PRAGMA wal_autocheckpoint=0;"
        "INSERT INTO skip_events VALUES ('t1', 'ana|uno', 12.5, 3, 11.25, 2);"
        "INSERT INTO album_skip_stats VALUES ('ana|uno', 'Ana', 'Uno', 40, 7, 0.175);"
        "INSERT INTO track_affinities VALUES ('t2', 'Ana', 0.8125, 0.5, 0.125, '{\"hora\":22}', '2026-03-01T10:00:00+00:00');"
        "INSERT INTO track_crossfade_analysis VALUES ('t2', 0.0312, NULL, '2026-03-01T10:00:00+00:00');"
        "INSERT INTO listening_patterns (day_of_week, hour_of_day, genre, artist, weight, last_seen) "
        "VALUES (5, 22, 'jazz', 'Ana', 2.5, '2026-03-01');"
        "INSERT INTO prefetch_cache VALUES ('t3', '/m/ñ.flac', 4, NULL);"
        "INSERT INTO brain_meta VALUES ('last_processed', '2026-03-01T10:00:00+00:00');"));
    auto insights = open_insights_db(data.dir.path());
    ASSERT_TRUE(insights) << insights.error().to_string();
    ASSERT_TRUE(insights->conn.execute_batch(
        "INSERT INTO monthly_summary VALUES (2026, 2, 'Ana', 'a1', 'jazz', 36000.5, 42, 118.25, '2026-03-01');"
        "INSERT INTO anchor_moments (event_type, target_id, target_label, secondary_label, moment_at, narrative_es, "
        "narrative_en, computed_at) VALUES ('artist_discovery', 'a1', 'Ana', NULL, '2026-02-03', 'Descubriste a Ana', "
        "'You found Ana', '2026-03-01');"
        "INSERT INTO insight_meta VALUES ('last_computed_at', '2026-03-01');"));
    // Rows still only in the brain's log travel too.
    ASSERT_GT(fs::file_size(data.dir / "vornix-brain.db-wal"), 0u);
    // Read from the live files before the export, as the standard the restored databases are held
    // to.
    const auto brain_rows = database_rows(data.dir / "vornix-brain.db");
    const auto insight_rows = database_rows(data.dir / "vornix-insights.db");
    // Guards against a hollow success, where two empty sets of rows would compare equal.
    ASSERT_EQ(brain_rows.at("track_affinities").size(), 1u);

    TempDir out, fresh_home;
    ASSERT_TRUE(export_full_backup(data.dir.path(), out / "b.zip", std::nullopt));
    const fs::path fresh = fresh_home / "data";
    auto restored = restore_full_backup(fresh, out / "b.zip");
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_TRUE(restored->requires_restart);
    // Databases stand at the end of the list, so the last three entries are the pending ones.
    const std::vector<std::string> pending(restored->restored_files.end() - 3, restored->restored_files.end());
    EXPECT_EQ(pending, (std::vector<std::string>{"data/vornix.db (pendiente)", "data/vornix-brain.db (pendiente)",
                                                 "data/vornix-insights.db (pendiente)"}));
    // Performs the step that the next start would do. Until then the databases have just their
    // .restore names, and the comparisons below need the live ones.
    ASSERT_TRUE(apply_pending_database_restore(fresh));
    EXPECT_FALSE(fs::exists(fresh / "vornix-brain.db.restore"));
    EXPECT_EQ(database_rows(fresh / "vornix-brain.db"), brain_rows);
    EXPECT_EQ(database_rows(fresh / "vornix-insights.db"), insight_rows);
    // And the brain opens them as its own.
    auto reopened = open_brain_db(fresh);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(*reopened->conn.query_text("SELECT context_json FROM track_affinities WHERE track_id = 't2'"), "{\"hora\":22}");
  }
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// The helper process, killed by strace at its n-th rename (n 0: not at all). Its exit: 0, 1, or 137 for the kill.
int run_child(const std::vector<std::string>& args, int kill_at_rename = 0) {
  // The command runs through the shell. Each argument is wrapped in single quotes, so it may hold
  // spaces but not a single quote.
  std::string cmd;
  if (kill_at_rename > 0)
    cmd = std::string(VORNIX_STRACE) +
          " -qq -f -o /dev/null -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:signal=KILL:when=" +
          std::to_string(kill_at_rename) + " -- ";
  cmd += "'" + std::string(VORNIX_RESTORE_CHILD) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  const int status = std::system(cmd.c_str());
  // A kill can arrive in two forms. If the shell was replaced by the command, the status carries
  // the signal and 128 + 9 gives 137; if the shell stayed in between, it exits with 137 itself.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The folder's files without the keeping folder; an apply note is known by where it sends the old library, whose
// name holds the folder and the time.
std::map<std::string, std::string> without_keeping(std::map<std::string, std::string> state) {
  // The keeping folder's name differs from run to run, so its files would spoil a comparison; the
  // tests look into it separately.
  std::erase_if(state, [](const auto& item) { return item.first.starts_with(kRestoreKeptPrefix); });
  for (auto& [name, content] : state)
    if (name.ends_with(kDatabaseApplySuffix)) content = content.find(kRestoreKeptPrefix) != std::string::npos ? "nota" : content;
  return state;
}

// What the next start does first: a move killed on the way is settled, then the work folders go.
void next_start(const fs::path& dir) { ASSERT_EQ(run_child({"settle", dir.string()}), 0); }

// Asks the sqlite3 program, so the answer does not depend on the code under test. Error output
// goes into the same file and then fails the comparison as a wrong answer. The query stands in
// double quotes for the shell and must not contain any.
std::string sqlite_answer(const fs::path& db, const std::string& query) {
  const fs::path out = db.parent_path() / "answer.txt";
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + query + "\" > '" + out.string() + "' 2>&1";
  (void)std::system(cmd.c_str());
  std::string text = read_file(out);
  // Removed at once, so the answer file does not turn up among the database's neighbours.
  fs::remove(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A kill at any rename of a restore leaves, once the next start has settled it, the data folder as it was before the
// restore, or as the restore makes it with everything it replaced kept together: never the archive's vault beside
// the old profile files, never a replaced original swept away with the work folder.
TEST(BackupRestoreKill, AKillAtEachRenameIsSettledWholeAtTheNextStart) {
  ASSERT_TRUE(testing::installed(VORNIX_STRACE));
  DataFolder source;
  write_file(source.dir / "profile/avatar.png", "new avatar");
  TempDir work;
  ASSERT_TRUE(export_full_backup(source.dir.path(), work / "b.zip", std::string("{}")));
  const fs::path clean = work / "clean";
  fill_data_folder(clean);
  const auto before = folder_state(clean);
  // An undisturbed restore supplies the second of the two allowed outcomes; the picture taken
  // before it is the first.
  ASSERT_TRUE(restore_full_backup(clean, work / "b.zip"));
  const auto after = without_keeping(folder_state(clean));
  // The originals that the archive overwrites, by their path in the data folder. The old cover is
  // missing here because the archive has no file of that name.
  const std::map<std::string, std::string> replaced = {{"vault.json", R"({"pin_hash":"old"})"},
                                                       {"profile/avatar.png", "old avatar"},
                                                       {"vornix_config.json", before.at("vornix_config.json")}};
  int kills = 0;
  int restored_after_a_kill = 0;
  bool finished = false;
  // Each round kills one rename later than the round before. A run that exits with 0 made fewer
  // than n renames, which means every kill point has been tried.
  for (int n = 1; n <= 80 && !finished; ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    const fs::path target = work / ("data" + std::to_string(n));
    fill_data_folder(target);
    const int rc = run_child({"restore", target.string(), (work / "b.zip").string()}, n);
    if (rc == 0) {
      finished = true; // past its last rename
      EXPECT_EQ(without_keeping(folder_state(target)), after);
      continue;
    }
    ASSERT_EQ(rc, 128 + SIGKILL);
    ++kills;
    // Settling happens in a new process, as after a real crash, so nothing from the killed run's
    // memory can help.
    next_start(target);
    const auto state = folder_state(target);
    for (const auto& [name, content] : state) EXPECT_FALSE(name.starts_with(".restore-")) << name;
    const auto seen = without_keeping(state);
    // The first allowed outcome: the restore did not take effect. Whatever differs from it must
    // equal the finished restore, so a mixture of old and new files fails.
    if (seen == before) continue;
    EXPECT_EQ(seen, after);
    ++restored_after_a_kill;
    // The restore had finished: what it replaced is kept, as it was.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(target))
      if (e.path().filename().string().starts_with(kRestoreKeptPrefix)) kept.push_back(e.path());
    // One keeping folder, so the replaced files are together. It must be an ASSERT, because
    // front() on an empty list is undefined.
    ASSERT_EQ(kept.size(), 1u);
    for (const auto& [name, content] : replaced) EXPECT_EQ(read_file(kept.front() / name), content) << name;
  }
  EXPECT_TRUE(finished);
  // Makes sure the kills really happened; if strace did not strike, the first round would end the
  // loop with nothing tested.
  EXPECT_GT(kills, 6);
  EXPECT_GT(restored_after_a_kill, 0); // some kills land after the move was done
}

// The staged library takes the live one's place whole after a kill at any rename: the next start finishes the apply,
// the new database opens with its own log, and the old one is kept with its log (a row only in it included).
TEST(BackupRestoreKill, AStagedLibraryIsAppliedWholeAfterAKillAtEachRename) {
  ASSERT_TRUE(testing::installed(VORNIX_STRACE));
  ASSERT_TRUE(testing::installed("sqlite3"));
  TempDir work;
  const fs::path staged_from = work / "staged";
  fs::create_directories(staged_from);
  auto fresh = open_database(staged_from / "vornix.db");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  // The new row stays in the staged log, so an apply that moved the main file without its log
  // would lose it.
  ASSERT_TRUE(fresh->writer.execute_batch(
      "PRAGMA wal_autocheckpoint=0; CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES('nuevo');"));
  bool finished = false;
  int kills = 0;
  for (int n = 1; n <= 40 && !finished; ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    // A new live library for each round, because the apply before it has replaced the old one.
    DataFolder live; // its row lives only in its log
    const fs::path dir = live.dir.path();
    // The database and its log are staged as a pair. The shared-memory file is not needed: SQLite
    // rebuilds it from the log.
    fs::copy_file(staged_from / "vornix.db", dir / "vornix.db.restore");
    fs::copy_file(staged_from / "vornix.db-wal", dir / "vornix.db.restore-wal");
    live.db.reset(); // the program is not running: nothing holds the library
    const int rc = run_child({"apply", dir.string()}, n);
    if (rc == 0) finished = true;
    else {
      ASSERT_EQ(rc, 128 + SIGKILL);
      ++kills;
      // Run without a kill this time; it has to recognise the half-done apply and carry it to its
      // end.
      ASSERT_EQ(run_child({"apply", dir.string()}), 0); // the next start
    }
    // Neither the staged file nor the note of the apply may remain, or the following start would
    // find work to do again.
    EXPECT_FALSE(fs::exists(dir / "vornix.db.restore"));
    EXPECT_FALSE(fs::exists(dir / "vornix.db.restore-apply.json"));
    EXPECT_EQ(sqlite_answer(dir / "vornix.db", "SELECT v FROM marker"), "nuevo");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(kRestoreKeptPrefix)) kept.push_back(e.path());
    // One keeping folder even when the apply took two runs: the second must go on with the first
    // one's folder and not begin another.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(sqlite_answer(kept.front() / "vornix.db", "SELECT v FROM marker"), "en el registro");
  }
  EXPECT_TRUE(finished);
  // At least four kill points, so the test cannot pass on a run that was hardly interrupted.
  EXPECT_GT(kills, 3);
}

} // namespace
} // namespace vornix
