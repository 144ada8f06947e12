/*
 * Exercises sealing of private audio files on a real temporary folder and library database. The
 * fixture opens the database and a vault over the same folder. Tests write audio, register it as
 * tracks, name secure folders, set a PIN and turn encryption on, in that order, because encryption
 * is refused until a PIN exists. The private list is then passed to batches that seal or open
 * files and return counts, and the bytes on disk are compared with the originals. Links, files
 * moved during a batch, leftovers of a killed batch and damaged seals are covered too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "vornix/base/file_ops.hpp"
#include "vornix/db/database.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/encryption.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The content is a pure function of seed and index, so a test can rebuild or compare it byte by
// byte. With seed 1 it begins 7, 138, 18, the last being 269 % 251. With the small seeds the tests
// pass, the first byte is never 'V', so plain audio cannot be mistaken for a sealed file.
std::string audio_bytes(int seed, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7) % 251);
  return out;
}

// The library and the vault share one folder, but the vault does not own the database: calls that
// need tracks take `library` as an argument.
class VaultEncryption : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(dir / "vornix.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    library = share_database(std::move(*opened));
    auto v = Vault::open(dir.path(), clock);
    ASSERT_TRUE(v.has_value());
    vault = *v;
  }
  // The row is inserted whether or not the file exists, which lets tests register links and
  // missing files. Every row gets the same created_at, so a test that depends on order must insert
  // its own rows.
  void add_track(const std::string& id, const fs::path& file) {
    ASSERT_TRUE(lock_db(library).value()->writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES (?, 't', 'a', 'b', ?, 'now')", id,
        file.string()));
  }
  // A helper that returns a value cannot use ASSERT, so a failed listing is recorded with EXPECT
  // and an empty list is returned instead of dereferencing the error.
  std::vector<PrivateFile> private_files() {
    auto files = list_private_files(*vault, library);
    EXPECT_TRUE(files.has_value());
    return files ? *files : std::vector<PrivateFile>{};
  }
  std::vector<std::string> private_paths() {
    std::vector<std::string> paths;
    for (auto& f : private_files()) paths.push_back(std::move(f.path));
    return paths;
  }

  // Members are destroyed in reverse order, so the folder is declared first and removed last,
  // after the vault and the database have let go of their files. The clock stands before the vault
  // for the same reason: the vault goes on reading it after it is opened.
  testing::TempDir dir;
  ManualClock clock;
  SharedDatabase library;
  std::shared_ptr<Vault> vault;
};

// The refusals come in a fixed order: a vault without a PIN is told so even when one is supplied,
// then a missing PIN is reported, then a wrong one. None of them may leave the setting on or a key
// in memory.
TEST_F(VaultEncryption, TurningOnNeedsTheVaultsPin) {
  EXPECT_EQ(set_vault_encryption(*vault, true, std::string_view("1234")).error().message(), kEncryptionNeedsPinText);
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  EXPECT_EQ(set_vault_encryption(*vault, true, std::nullopt).error().message(), kCurrentPinRequiredText);
  EXPECT_EQ(set_vault_encryption(*vault, true, std::string_view("9999")).error().message(), kEncryptionPinWrongText);
  EXPECT_FALSE(vault->settings().encryption_enabled);
  EXPECT_FALSE(current_vault_key(*vault).has_value());

  ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
  const auto salt = vault->settings().kdf_salt;
  ASSERT_TRUE(salt.has_value());
  // The PIN given to turn encryption on also yields the key at once, without a separate unlock.
  EXPECT_TRUE(current_vault_key(*vault).has_value());
  // Off and on again keeps the salt, so files sealed before still open.
  ASSERT_TRUE(set_vault_encryption(*vault, false, std::nullopt));
  ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
  EXPECT_EQ(vault->settings().kdf_salt, salt);
}

TEST_F(VaultEncryption, OnlyWholeFoldersAreSealedAndTheBytesComeBack) {
  const fs::path priv = dir / "music" / "Priv";
  struct File {
    std::string id;
    fs::path path;
    std::string content;
    bool is_private;
  };
  // Three files lie under Priv, one of them in a subfolder. "Private Collection" starts with the
  // same letters but is another folder, so sealing must compare whole path components. Hiding is
  // looser: there a plain prefix is enough, as the vault's filter tests show.
  const std::vector<File> files = {
      {"a", priv / "a.flac", audio_bytes(1, 5000), true},
      {"b", priv / "sub" / "b.mp3", audio_bytes(2, 70000), true},
      {"c", priv / "tiny", "ab", true}, // shorter than the magic: plain
      {"d", dir / "music" / "Private Collection" / "d.flac", audio_bytes(4, 900), false},
      {"e", dir / "music" / "Other" / "e.flac", audio_bytes(5, 900), false},
  };
  for (const auto& f : files) {
    write_file(f.path, f.content);
    add_track(f.id, f.path);
  }
  // 0640 is set on purpose so that the later check can tell a mode carried over to the sealed file
  // from one that a newly created file would get by default.
  ASSERT_EQ(::chmod((priv / "a.flac").c_str(), 0640), 0);
  fs::create_symlink(dir / "music" / "Other" / "e.flac", priv / "link.flac");
  // This link lies in the private folder but leads outside it. It is registered as a track so that
  // its absence from the list is the listing's decision and not a missing row.
  add_track("l", priv / "link.flac");
  add_track("gone", priv / "missing.flac");

  ASSERT_TRUE(set_secure_folders(*vault, {{(dir / "music" / "Priv").string(), ""}}));
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
  const auto list = private_files();
  EXPECT_EQ(list.size(), 3u); // neither the link, the missing file nor "Private Collection"
  // The counts read as sealed, plain, total. Before the first batch that is 0 sealed and 3 plain
  // out of 3.
  EXPECT_EQ(*private_library_stats(list), (PrivateStats{0, 3, 3}));

  // The last argument caps how many files one call converts, while the returned counts describe
  // the whole list. A cap of 2 gives {2, 1, 3}, a cap of 0 converts nothing and reports the same,
  // and 32 finishes the remaining file.
  auto first = encrypt_private_library(*vault, list, 2);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, (PrivateStats{2, 1, 3}));
  EXPECT_EQ(*encrypt_private_library(*vault, list, 0), (PrivateStats{2, 1, 3}));
  EXPECT_EQ(*encrypt_private_library(*vault, list, 32), (PrivateStats{3, 0, 3}));

  for (const auto& f : files) {
    SCOPED_TRACE(f.path.string());
    const std::string on_disk = read_file(f.path);
    EXPECT_EQ(on_disk.starts_with("VRNX"), f.is_private);
    // Sealing adds 44 bytes: the 4-byte magic, a 24-byte nonce and a 16-byte authentication tag.
    // The 2-byte file therefore grows to 46 and the 5000-byte one to 5044.
    if (f.is_private) {
      EXPECT_EQ(on_disk.size(), f.content.size() + 44);
    }
    // This runs for the plain files as well: the reader returns unsealed content unchanged, so a
    // caller need not know which kind it has.
    auto bytes = read_track_bytes_decrypted(*vault, f.path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), f.content);
  }
  struct stat st {};
  ASSERT_EQ(::stat((priv / "a.flac").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);                                        // the mode is kept
  EXPECT_EQ(read_file(dir / "music" / "Other" / "e.flac"), files[4].content); // the link's target untouched
  for (const auto& e : fs::recursive_directory_iterator(dir / "music"))
    EXPECT_EQ(e.path().string().find("vornix_enc_tmp"), std::string::npos);
  EXPECT_TRUE(*any_private_file_sealed(*vault, library));

  // Locking drops the key. A sealed file can then no longer be read, and batches refuse to run in
  // either direction, with the vault's general locked message.
  ASSERT_TRUE(seal_vault(*vault));
  EXPECT_EQ(read_track_bytes_decrypted(*vault, priv / "a.flac").error().message(), kSealedNeedsUnlockText);
  EXPECT_EQ(encrypt_private_library(*vault, list, 32).error().message(), kVaultLockedText);
  EXPECT_EQ(decrypt_private_library(*vault, list, 32).error().message(), kVaultLockedText);

  ASSERT_TRUE(*verify_vault_pin(*vault, "1234"));
  // Opening follows the same cap: one file out of three sealed leaves {2, 1, 3}, and the next call
  // brings the sealed count to 0.
  EXPECT_EQ(*decrypt_private_library(*vault, list, 1), (PrivateStats{2, 1, 3}));
  EXPECT_EQ(*decrypt_private_library(*vault, list, 32), (PrivateStats{0, 3, 3}));
  for (const auto& f : files) EXPECT_EQ(read_file(f.path), f.content) << f.path;
  EXPECT_FALSE(*any_private_file_sealed(*vault, library));
}

// A private track whose path is a link is sealed where the link leads, when that lies in a private
// folder too: the link stays a link and every read through it opens the sealed file.
TEST_F(VaultEncryption, ALinkedPrivateTrackIsSealedWhereItLeadsAndStaysALink) {
  const fs::path priv = dir / "music" / "Priv";
  const std::string content = audio_bytes(3, 3000);
  write_file(priv / "real" / "x.flac", content);
  ASSERT_EQ(::chmod((priv / "real" / "x.flac").c_str(), 0640), 0);
  fs::create_symlink(priv / "real" / "x.flac", priv / "link.flac");
  add_track("l", priv / "link.flac");
  ASSERT_TRUE(set_secure_folders(*vault, {{priv.string(), ""}}));
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
  const auto list = private_files();
  // The list keeps the link's own path, as the track stores it. Following the link is left to the
  // batch, so the library row stays valid.
  ASSERT_EQ(list, (std::vector<PrivateFile>{{"l", (priv / "link.flac").string()}}));

  ASSERT_EQ(*encrypt_private_library(*vault, list, 32), (PrivateStats{1, 0, 1}));
  EXPECT_TRUE(fs::is_symlink(priv / "link.flac"));
  // Had the sealed copy been renamed over the link's path, the link would have become a regular
  // file and the real audio would have stayed plain beside it.
  EXPECT_TRUE(read_file(priv / "real" / "x.flac").starts_with("VRNX"));
  struct stat st {};
  ASSERT_EQ(::stat((priv / "real" / "x.flac").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto bytes = read_track_bytes_decrypted(*vault, priv / "link.flac");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  EXPECT_TRUE(*any_library_file_sealed(*vault, library)); // a PIN change waits for it too
  for (const auto& e : fs::recursive_directory_iterator(dir / "music"))
    EXPECT_EQ(e.path().string().find("vornix_enc_tmp"), std::string::npos);

  ASSERT_EQ(*decrypt_private_library(*vault, list, 32), (PrivateStats{0, 1, 1}));
  EXPECT_TRUE(fs::is_symlink(priv / "link.flac"));
  EXPECT_EQ(read_file(priv / "real" / "x.flac"), content);

  // A link that leads out of the private folders is never replaced nor followed, even when a batch is
  // handed it (a list made before the file became a link).
  const std::string other = audio_bytes(8, 900);
  write_file(dir / "music" / "Other" / "e.flac", other);
  fs::create_symlink(dir / "music" / "Other" / "e.flac", priv / "out.flac");
  // The entry is handed over directly, without a library row, to bypass the listing's own filter.
  // The batch must repeat the check: it counts the file as plain and reports no error.
  EXPECT_EQ(*encrypt_private_library(*vault, {{"o", (priv / "out.flac").string()}}, 32), (PrivateStats{0, 1, 1}));
  EXPECT_TRUE(fs::is_symlink(priv / "out.flac"));
  EXPECT_EQ(read_file(dir / "music" / "Other" / "e.flac"), other);
}

// Each file is sealed in its track's turn: while the organiser (or a tag edit) holds it, the file
// stays as it is, and a file moved meanwhile is left for the next list, never written at its old place.
TEST_F(VaultEncryption, EachFileIsSealedInItsTracksTurn) {
  const fs::path priv = dir / "music" / "Priv";
  const std::string content = audio_bytes(6, 4000);
  write_file(priv / "a.flac", content);
  add_track("a", priv / "a.flac");
  ASSERT_TRUE(set_secure_folders(*vault, {{priv.string(), ""}}));
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
  const auto list = private_files();
  ASSERT_EQ(list.size(), 1u);

  // The future is declared outside the block because one made by std::async waits in its
  // destructor. Inside the block, after the turn, it would be destroyed first and wait for a batch
  // that is itself waiting for that turn.
  std::future<Result<PrivateStats>> batch;
  {
    const TrackTurn organiser = take_track_turn("a");
    batch = std::async(std::launch::async, [&] { return encrypt_private_library(*vault, list, 32); });
    // The pause gives the batch time to reach the turn. If the thread starts later than that, the
    // checks still hold, since the file has moved by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(priv / "a.flac"), content);
    fs::create_directories(priv / "moved");
    fs::rename(priv / "a.flac", priv / "moved" / "a.flac");
  }
  const auto stats = batch.get();
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  // The moved file counts as not sealed, and the batch succeeds. Treating a vanished path as an
  // error would make an ordinary move fail the whole run.
  EXPECT_EQ(*stats, (PrivateStats{0, 1, 1}));
  EXPECT_FALSE(fs::exists(priv / "a.flac"));
  EXPECT_EQ(read_file(priv / "moved" / "a.flac"), content);
}

// What a killed batch left beside a private file goes (the opened copy is plain audio of a sealed
// file), unless a batch is writing it right now.
TEST_F(VaultEncryption, WhatAKilledBatchLeftBesideAPrivateFileIsSwept) {
  const fs::path priv = dir / "music" / "Priv";
  // Fixed text stands in for sealed and plain audio, and no PIN is set: the sweep goes by file
  // name and location, not by content or key.
  write_file(priv / "a.flac", "VRNX sealed");
  write_file(priv / "a.vornix_dec_tmp", "plain audio");
  write_file(priv / "b.flac", "plain");
  write_file(priv / "b.vornix_enc_tmp", "VRNX half");
  write_file(dir / "music" / "Other" / "c.vornix_dec_tmp", "not beside a private track");
  add_track("a", priv / "a.flac");
  add_track("b", priv / "b.flac");
  ASSERT_TRUE(set_secure_folders(*vault, {{priv.string(), ""}}));
  {
    // The turn is taken on the canonical path because the temporary folder itself may be reached
    // through a link, and the turn must name the same file the sweep will ask about.
    const auto writing = take_file_turn(fs::canonical(priv) / "b.vornix_enc_tmp");
    // Of the two leftovers beside private tracks, one is held, so one is removed. Once the block
    // ends, the second sweep can take the other.
    EXPECT_EQ(*sweep_sealing_leftovers(*vault, library), 1u);
  }
  EXPECT_FALSE(fs::exists(priv / "a.vornix_dec_tmp"));
  EXPECT_TRUE(fs::exists(priv / "b.vornix_enc_tmp"));
  EXPECT_EQ(*sweep_sealing_leftovers(*vault, library), 1u);
  EXPECT_FALSE(fs::exists(priv / "b.vornix_enc_tmp"));
  EXPECT_EQ(read_file(priv / "a.flac"), "VRNX sealed");
  EXPECT_EQ(read_file(priv / "b.flac"), "plain");
  EXPECT_TRUE(fs::exists(dir / "music" / "Other" / "c.vornix_dec_tmp"));
}

TEST_F(VaultEncryption, DamagedOrForeignSealsFailWithoutTouchingTheFile) {
  const fs::path priv = dir / "music" / "Priv";
  // 4 + 60 = 64 bytes, above the 44 that the smallest seal takes, so the file passes for sealed by
  // its looks. Shorter data with the magic would count as plain.
  std::string fake = "VRNX" + audio_bytes(9, 60); // begins with the magic but was never sealed
  write_file(priv / "fake.flac", fake);
  add_track("f", priv / "fake.flac");
  ASSERT_TRUE(set_secure_folders(*vault, {{priv.string(), ""}}));
  ASSERT_TRUE(set_vault_pin(*vault, "1234", std::nullopt));
  ASSERT_TRUE(set_vault_encryption(*vault, true, std::string_view("1234")));
  const auto list = private_files();
  EXPECT_EQ(*encrypt_private_library(*vault, list, 32), (PrivateStats{1, 0, 1})); // counts as sealed
  auto opened = decrypt_private_library(*vault, list, 32);
  // Authentication fails before anything is written, so the error reaches the caller and the file
  // keeps its bytes.
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("descifrado: "));
  EXPECT_EQ(read_file(priv / "fake.flac"), fake);
  EXPECT_EQ(is_file_encrypted(priv / "absent").error().message(), "leer " + (priv / "absent").string());
}

TEST_F(VaultEncryption, ThePrivateListCoversTheWholeLibraryNewestFirst) {
  // Rows far apart and on both sides of each slice the list reads in one turn of the library lock.
  const fs::path priv = dir / "Música" / "PRIV";
  struct Row {
    std::int64_t rowid;
    std::string name;
    std::string created_at;
    bool is_private;
  };
  // The two public rows carry dates newer than some private ones, so a listing that failed to
  // filter them would show them near the top. Rowids 4095 to 4097 and 8192 to 8193 sit next to
  // each other, with a wide gap before 20000.
  const std::vector<Row> rows = {{1, "first.flac", "2026-01-01", true},        {4095, "a.flac", "2026-03-01", true},
                                 {4096, "b.flac", "2026-03-01", true},         {4097, "c.flac", "2026-02-01", true},
                                 {4098, "open.flac", "2026-05-01", false},     {8192, "d.flac", "2026-04-01", true},
                                 {8193, "e.flac", "2026-01-15", true},         {20'000, "last.flac", "2026-06-01", true},
                                 {20'001, "outside.flac", "2026-07-01", false}};
  for (const auto& r : rows) {
    // PRIVATE2 shares its first letters with PRIV, so these files also check that the folder is
    // matched as a whole name.
    const fs::path file = (r.is_private ? priv : dir / "Música" / "PRIVATE2") / r.name;
    write_file(file, audio_bytes(static_cast<int>(r.rowid), 64));
    ASSERT_TRUE(lock_db(library).value()->writer.execute(
        "INSERT INTO tracks (rowid, id, title, artist, album, file_path, created_at) VALUES (?, ?, 't', 'a', 'b', ?, ?)", r.rowid,
        "t" + std::to_string(r.rowid), file.string(), r.created_at));
  }
  // The folder as the user typed it: another case, the other separator.
  ASSERT_TRUE(set_secure_folders(*vault, {{(dir / "MÚSICA").string() + "\\priv", ""}}));
  std::vector<std::string> expected;
  // The order is by date, newest first. a.flac and b.flac share 2026-03-01, and the higher rowid,
  // 4096, comes before 4095. Since the rows come from different slices, sorting within a slice
  // would not be enough.
  for (const std::string_view name : {"last.flac", "d.flac", "b.flac", "a.flac", "c.flac", "e.flac", "first.flac"})
    expected.push_back((priv / name).string());
  EXPECT_EQ(private_paths(), expected);
}

} // namespace
} // namespace vornix
