#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "vornix/backup/backup.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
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
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    void* copy = std::malloc(e.content.size() + 1);
    std::memcpy(copy, e.content.data(), e.content.size());
    zip_source_t* src = zip_source_buffer(za, copy, e.content.size(), 1);
    ASSERT_GE(zip_file_add(za, e.name.c_str(), src, e.name_flags), 0) << e.name;
  }
  ASSERT_EQ(zip_close(za), 0);
}

// A stored-only archive built byte by byte, for what libzip refuses to write: repeated names, control
// characters and NUL in names, sizes that lie. `declared` overrides an entry's recorded size.
struct RawEntry {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> declared;
  bool utf8_flag = true; // without it the name is code page 437
};

std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void make_raw_archive(const fs::path& path, const std::vector<RawEntry>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, std::uint32_t v) { s.push_back(char(v & 0xff)), s.push_back(char((v >> 8) & 0xff)); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.content.size()));
    const std::uint32_t crc = crc32_of(e.content);
    const std::uint32_t flags = e.utf8_flag ? 0x0800 : 0;
    u32(out, 0x04034b50), u16(out, 20), u16(out, flags), u16(out, 0), u16(out, 0), u16(out, 0x21);
    u32(out, crc), u32(out, size), u32(out, size), u16(out, static_cast<std::uint32_t>(e.name.size())), u16(out, 0);
    out += e.name;
    out += e.content;
    u32(central, 0x02014b50), u16(central, 0x031e), u16(central, 20), u16(central, flags), u16(central, 0);
    u16(central, 0), u16(central, 0x21), u32(central, crc), u32(central, size), u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size())), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, 0100644u << 16), u32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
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
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr);
  std::vector<ArchiveEntry> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    ArchiveEntry e{.name = st.name, .method = st.comp_method, .mtime = st.mtime};
    zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
    e.content.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (st.size > 0) {
      EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

// A data folder with a live library (a row only in its write-ahead log), settings, vault and profile files.
struct DataFolder {
  TempDir dir;
  const std::string config_text = config_to_text(default_config());
  std::optional<Database> db;

  DataFolder() {
    auto opened = open_database(dir / "vornix.db");
    EXPECT_TRUE(opened) << opened.error().to_string();
    db.emplace(std::move(*opened));
    EXPECT_TRUE(db->writer.execute_batch("PRAGMA wal_autocheckpoint=0; CREATE TABLE marker(v TEXT); "
                                         "INSERT INTO marker VALUES('en el registro');"));
    write_file(dir / "vornix_config.json", config_text);
    write_file(dir / "vault.json", R"({"pin_hash":"x"})");
    write_file(dir / "profile/covers/a b.png", "png bytes");
    write_file(dir / "profile/ñandú.txt", "texto");
    fs::create_directories(dir / "profile/empty");
  }
};

TEST(BackupExport, WritesTheLayoutWithOneSetOfEntryOptionsAndAConsistentDatabase) {
  DataFolder data;
  TempDir out;
  const fs::path dest = out / "new folder/backup.zip";
  ASSERT_TRUE(fs::file_size(data.dir / "vornix.db-wal") > 0);
  auto done = export_full_backup(data.dir.path(), dest, std::string());
  ASSERT_TRUE(done) << done.error().to_string();

  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& item : fs::directory_iterator(dest.parent_path()))
    EXPECT_EQ(item.path().filename(), "backup.zip") << "work folder left behind";

  const auto entries = read_archive(dest);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  ASSERT_GE(names.size(), 9u);
  const std::vector<std::string> head = {"manifest.json",      "data/vornix.db",          "data/vornix.db-wal",
                                         "data/vornix.db-shm", "data/vornix_config.json", "data/vault.json"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), head);
  std::vector<std::string> profile(names.begin() + 6, names.end() - 1);
  std::sort(profile.begin(), profile.end());
  EXPECT_EQ(profile, (std::vector<std::string>{"data/profile/covers/a b.png", "data/profile/ñandú.txt"}));
  EXPECT_EQ(names.back(), "vornix-settings.json");
  EXPECT_EQ(entries.back().content, "");

  std::tm y1980{};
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
  EXPECT_EQ(entries[0].content.substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_NE(entries[0].content.find("\"app\": \"vornix\"\n}"), std::string::npos);
  EXPECT_EQ(entries[2].content, ""); // the snapshot needs no log
  EXPECT_EQ(entries[4].content, data.config_text);

  // The archived database holds the row that so far lives only in the live log.
  TempDir check;
  write_file(check / "copy.db", entries[1].content);
  auto copy = sql::Connection::open(check / "copy.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->query_text("SELECT v FROM marker"), "en el registro");
}

TEST(BackupExport, AnEmptyFolderGivesTheManifestAloneAndAFailureLeavesTheDestinationAlone) {
  TempDir data, out;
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
  ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  write_file(out / "b.zip", "old archive");
  auto failed = export_full_backup(data.path(), out / "b.zip", std::nullopt);
  ::close(sock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no se pudo leer " + socket_path.string()); // what the command shows
  EXPECT_EQ(read_file(out / "b.zip"), "old archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 2); // a.zip, b.zip
}

TEST(BackupRestore, RoundTripStagesTheDatabaseAndListsWhatItWrote) {
  DataFolder data;
  TempDir out, target_root;
  ASSERT_TRUE(export_full_backup(data.dir.path(), out / "b.zip", std::string(R"({"ui":1})")));
  const fs::path target = target_root / "fresh/data";
  write_file(target / "vornix.db.restore-shm", "stale leftover");
  auto restored = restore_full_backup(target, out / "b.zip");
  ASSERT_TRUE(restored) << restored.error().to_string();
  ASSERT_EQ(restored->restored_files.size(), 6u);
  EXPECT_EQ(restored->restored_files[0], "data/vornix_config.json");
  EXPECT_EQ(restored->restored_files[1], "data/vault.json");
  EXPECT_EQ(restored->restored_files[4], "vornix-settings.json");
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
  EXPECT_FALSE(fs::exists(target / "vornix.db"));
  for (const auto& item : fs::directory_iterator(target))
    EXPECT_FALSE(item.path().filename().string().starts_with(".restore-")) << "work folder left behind";

  // The JSON form keeps the keys as they stand.
  EXPECT_EQ(json::to_text(RestoreResult{.settings_json = std::nullopt, .requires_restart = false, .restored_files = {"a"}}),
            R"({"settings_json":null,"requires_restart":false,"restored_files":["a"]})");
}

// What a refused or partly skipped restore leaves in the data folder besides the folders it made.
std::vector<std::string> written_files(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (!item.is_directory()) out.push_back(item.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BackupRestore, HostileAndDamagedArchivesAreRefusedBeforeAnythingMovesIn) {
  TempDir work;
  const std::string manifest1 = R"({"version":1,"exported_at":"x","app":"vornix"})";
  const std::string manifest2 = R"({"version":2,"exported_at":"x","app":"vornix"})";
  std::string deflatable(50'000, 'a');
  std::string sound_database;
  {
    auto made = sql::Connection::open(work / "sound.db", sql::OpenMode::Default);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->execute_batch("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('x');"));
  }
  sound_database = read_file(work / "sound.db");

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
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
         make_archive(p, {{"data/vault.json", "{not json"}});
       },
       "respaldo: data/vault.json"},
      {"configuration its reader refuses",
       [&](const fs::path& p) {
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
         make_raw_archive(p, {{"data/vornix.db", sound_database}, {"data/vault.json", "{}"}, {"data/vornix.db", deflatable}});
       },
       "respaldo: data/vornix.db"},
      {"settings not UTF-8",
       [&](const fs::path& p) {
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
         make_raw_archive(p, {{"data/vault.json", "{}"}, {std::string("data/profile/a\0b", 15), "x"}});
       },
       "respaldo: nombre de entrada no válido"},
      {"under-declared size",
       [&](const fs::path& p) {
         make_raw_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a", "twelve bytes", 4}});
       },
       ""},
      {"manifest 2 after a good one",
       [&](const fs::path& p) {
         make_raw_archive(p, {{"manifest.json", manifest1}, {"data/vault.json", "{}"}, {"manifest.json", manifest2}});
       },
       "versión de respaldo incompatible (2)"},
      {"bomb",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vault.json", "{}"}, {"data/profile/big", std::string(3 << 20, '\0')}});
       },
       "respaldo demasiado grande", RestoreLimits{.max_entry_bytes = 1 << 20}},
      {"bomb across entries",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a", deflatable}, {"data/profile/b", deflatable}});
       },
       "respaldo demasiado grande", RestoreLimits{.max_total_bytes = 60'000}},
      {"too many entries",
       [&](const fs::path& p) {
         std::vector<Entry> many;
         for (int i = 0; i < 11; ++i) many.push_back({"data/profile/f" + std::to_string(i), "x"});
         make_archive(p, many);
       },
       "respaldo con demasiadas entradas (11)", RestoreLimits{.max_entries = 10}},
      {"flipped deflate byte in an ignored entry",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vault.json", "{}"}, {"other/ignored.bin", deflatable + "tail"}});
         std::string bytes = read_file(p);
         const auto at = bytes.find("other/ignored.bin") + 17 + 20; // inside its deflate data
         bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
         write_file(p, bytes);
       },
       ""},
      {"truncated",
       [&](const fs::path& p) {
         make_archive(p, {{"data/vault.json", "{}"}, {"data/profile/a", deflatable}});
         std::string bytes = read_file(p);
         write_file(p, bytes.substr(0, bytes.size() - 30));
       },
       ""},
      {"encrypted entry",
       [&](const fs::path& p) {
         write_file(work / "plain/secret.txt", "secret");
         const std::string cmd = "cd '" + (work / "plain").string() + "' && zip -q -P pw '" + p.string() + "' secret.txt";
         ASSERT_EQ(std::system(cmd.c_str()), 0);
       },
       "unsupported Zip archive: Password required to decrypt file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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
  make_raw_archive(work / "slip.zip", {{"data/profile/../vault.json", "{\"evil\":1}"},
                                       {"data/profile//x", "abs"},
                                       {"data/profile/C:x", "drive"},
                                       {"data/profile/a\\..\\..\\y", "back"},
                                       {"data/profile/", ""},
                                       {"data/profile/covers/", ""},
                                       {"data/profile/covers/a.png", "ok"},
                                       {"data/profile/caf\x82.txt", "cp437", std::nullopt, false},
                                       {"vornix-settings.json", "first"},
                                       {"vornix-settings.json", "second"},
                                       {"../outside", "ignored"}});
  const fs::path target = work / "data";
  auto r = restore_full_backup(target, work / "slip.zip");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->restored_files, (std::vector<std::string>{"data/profile/covers/a.png", "data/profile/café.txt",
                                                         "vornix-settings.json", "vornix-settings.json"}));
  EXPECT_EQ(r->settings_json, std::optional<std::string>("second"));
  EXPECT_FALSE(r->requires_restart);
  EXPECT_EQ(written_files(target), (std::vector<std::string>{"profile/café.txt", "profile/covers/a.png"}));
  EXPECT_FALSE(fs::exists(work / "outside"));

  // A link planted inside the profile folder is never followed by a write.
  const fs::path linked = work / "linked";
  fs::create_directories(linked / "profile");
  fs::create_directories(work / "elsewhere");
  fs::create_directory_symlink(work / "elsewhere", linked / "profile/covers");
  auto refused = restore_full_backup(linked, work / "slip.zip");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("enlace"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
  EXPECT_FALSE(fs::exists(linked / "vornix.db.restore"));
}

TEST(BackupRestore, ReadsArchivesOfTheZipProgramWithZip64Records) {
  TempDir work;
  write_file(work / "src/data/vault.json", "{}");
  write_file(work / "src/data/profile/p.txt", "profile file");
  const std::string cmd = "cd '" + (work / "src").string() + "' && zip -q -r -fz '" + (work / "z64.zip").string() + "' data";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = restore_full_backup(work / "data", work / "z64.zip");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(work / "data/profile/p.txt"), "profile file");
  EXPECT_EQ(read_file(work / "data/vault.json"), "{}");
}

} // namespace
} // namespace vornix
