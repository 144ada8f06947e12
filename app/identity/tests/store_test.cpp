/*
 * Checks how an identity document is kept in a directory: sealing of the private key, file modes,
 * schema version, change marks and overlapping updates. A load has three outcomes that the tests
 * keep apart: an error, success without an identity, and success with a document, hence the double
 * dereference. The sealed private key depends on a device key in a second file, and a load fails
 * when that file is gone. The marking calls read, change and save the document themselves, so
 * their effect is looked up with a new load.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Gives an equal document on each call, so a loaded one can be compared with a fresh copy. The
// change counter and stamps keep their defaults, and the counting tests start from there.
VornixIdentityDocument make_doc() {
  VornixIdentityDocument d;
  d.id = "vornix_000001";
  d.name = "Ana";
  d.created = "2026-01-02";
  d.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  d.private_key = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
  return d;
}

TEST(IdentityStore, NoFileMeansNoIdentityAndNoWrites) {
  TempDir dir;
  auto loaded = load_identity(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // Without an identity the marking calls succeed and do nothing. They must not create a file,
  // which a later load would take for an identity.
  EXPECT_TRUE(mark_identity_changed(dir.path(), IdentityChangeReason::PlaylistModified));
  EXPECT_TRUE(mark_identity_exported(dir.path()));
  EXPECT_TRUE(mark_identity_imported(dir.path(), "peer"));
  EXPECT_TRUE(bump_identity_change_counter(dir.path(), 5, std::nullopt));
  EXPECT_FALSE(fs::exists(identity_file_path(dir.path())));
  // Puts a directory where the file belongs; this too counts as no identity rather than as a read
  // error.
  fs::create_directories(identity_file_path(dir.path()));
  auto folder = load_identity(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
}

TEST(IdentityStore, PrivateKeyIsSealedOnDiskAndFileIsPrivate) {
  TempDir dir;
  auto doc = make_doc();
  // A file holding the plain key reads unchanged...
  testing::write_file(identity_file_path(dir.path()), serialize_identity_document(doc));
  auto plain = load_identity(dir.path());
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->private_key, doc.private_key);
  // ...and the next save seals it.
  ASSERT_TRUE(save_identity(dir.path(), **plain));
  const std::string text = testing::read_file(identity_file_path(dir.path()));
  // The key must be absent from the whole file, not just from its own field.
  EXPECT_EQ(text.find(doc.private_key), std::string::npos);
  EXPECT_NE(text.find("\"private_key\": \"vxk1:"), std::string::npos);
  auto again = load_identity(dir.path());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, doc);
  struct stat st {};
  ASSERT_EQ(::stat(identity_file_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The device key is what opens the sealed private key, so it needs the same owner-only mode as
  // the document.
  ASSERT_EQ(::stat((dir.path() / kIdentityDeviceKeyName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An identity and a device key an older version left open to others are the user's alone once read.
TEST(IdentityStore, FilesLeftOpenToOthersAreMadePrivateWhenRead) {
  TempDir dir;
  ASSERT_TRUE(save_identity(dir.path(), make_doc()));
  const fs::path files[] = {identity_file_path(dir.path()), dir.path() / kIdentityDeviceKeyName};
  // Widened after the save, so the load below is the only step that can narrow the modes again.
  for (const auto& f : files) fs::permissions(f, fs::perms(0644));
  auto loaded = load_identity(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, make_doc());
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(IdentityStore, SealedKeyWithoutDeviceKeyFailsAndNeverMakesANewIdentity) {
  TempDir dir;
  ASSERT_TRUE(save_identity(dir.path(), make_doc()));
  const std::string before = testing::read_file(identity_file_path(dir.path()));
  // The document stays intact, but its private key can no longer be opened.
  fs::remove(dir.path() / kIdentityDeviceKeyName);
  auto loaded = load_identity(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "parse identity");
  // An identity that cannot be read is not a missing one. If it were taken as missing, a new
  // identity would overwrite the old file, which might still be recovered by restoring the device
  // key.
  auto ensured = ensure_identity(dir.path(), "Otro");
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), "parse identity");
  EXPECT_EQ(testing::read_file(identity_file_path(dir.path())), before);
}

// Versions 0 and 1 load as 2, while 5 stays 5: the number is raised to the minimum and never
// lowered.
TEST(IdentityStore, SchemaVersionRaisedToTwoOnly) {
  struct Case {
    std::uint32_t stored, loaded;
  };
  for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{5, 5}}) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    auto d = make_doc();
    d.schema_version = c.stored;
    // Written without save_identity, so the stored number and the plain key reach the disk exactly
    // as given.
    testing::write_file(identity_file_path(dir.path()), serialize_identity_document(d));
    auto loaded = load_identity(dir.path());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->schema_version, c.loaded);
  }
}

TEST(IdentityStore, ParseFailuresKeepTheFile) {
  TempDir dir;
  const auto path = identity_file_path(dir.path());
  // Whitespace after the document is accepted; a second JSON value, as in the next write, is not.
  testing::write_file(path, serialize_identity_document(make_doc()) + "\n  ");
  EXPECT_TRUE(load_identity(dir.path()));
  testing::write_file(path, serialize_identity_document(make_doc()) + "{}");
  auto r = load_identity(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse identity");
  testing::write_file(path, "{not json");
  // A bump has to load before it saves, so a file that does not parse gives an error and keeps its
  // bytes.
  auto bump = bump_identity_change_counter(dir.path(), std::nullopt, std::string("scene_changed"));
  ASSERT_FALSE(bump);
  EXPECT_EQ(bump.error().message(), "parse identity");
  EXPECT_EQ(testing::read_file(path), "{not json");
  // These two bytes are not UTF-8, so the failure belongs to reading rather than parsing, and the
  // message names the path.
  testing::write_file(path, std::string("\xff\xfe", 2));
  auto bad = load_identity(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "leer " + path.string());
}

TEST(IdentityStore, ChangeMarksAndStamps) {
  TempDir dir;
  auto d = make_doc();
  // The largest 64-bit value. One more would wrap to 0, the value an export leaves behind, so the
  // counter stays put while the reason is still updated.
  d.change_counter = 18446744073709551615ull;
  ASSERT_TRUE(save_identity(dir.path(), d));
  ASSERT_TRUE(mark_identity_changed(dir.path(), IdentityChangeReason::TrackImported));
  auto sat = load_identity(dir.path());
  EXPECT_EQ((*sat)->change_counter, 18446744073709551615ull);
  EXPECT_EQ((*sat)->last_change_reason, "track_imported");

  d.change_counter = 4;
  ASSERT_TRUE(save_identity(dir.path(), d));
  // Three marks raise 4 to 7, and the last reason replaces the earlier ones.
  for (auto r : {IdentityChangeReason::PlaylistModified, IdentityChangeReason::TrackImported, IdentityChangeReason::ThemeChanged})
    ASSERT_TRUE(mark_identity_changed(dir.path(), r));
  auto three = **load_identity(dir.path());
  EXPECT_EQ(three.change_counter, 7u);
  EXPECT_EQ(three.last_change_reason, "theme_changed");
  ASSERT_TRUE(mark_identity_exported(dir.path()));
  auto exported = **load_identity(dir.path());
  // An export clears the pending changes and their reason, and writes one and the same time to
  // both stamps.
  EXPECT_EQ(exported.change_counter, 0u);
  EXPECT_FALSE(exported.last_change_reason);
  ASSERT_TRUE(exported.last_exported_at);
  EXPECT_EQ(exported.last_exported_at, exported.last_synced_at);
  EXPECT_TRUE(exported.last_exported_at->ends_with("+00:00"));

  ASSERT_TRUE(mark_identity_imported(dir.path(), "Portátil"));
  // An empty or absent peer name keeps the one stored before, so the name from the first of the
  // three imports survives.
  ASSERT_TRUE(mark_identity_imported(dir.path(), ""));
  ASSERT_TRUE(mark_identity_imported(dir.path(), std::nullopt));
  auto imported = **load_identity(dir.path());
  EXPECT_EQ(imported.last_peer_name, "Portátil");
  EXPECT_EQ(imported.last_import_at, imported.last_synced_at);
}

// A delta counts only when there is no usable reason, and is capped at 100. A delta of 0 changes
// nothing, not even the reason. A known or custom reason counts 1, so 7 with "scene_changed" adds
// 1. A blank reason is treated as none, so its delta of 2 applies. Custom text is stored
// untrimmed, leading space included.
TEST(IdentityStore, BumpCommandRules) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> delta;
    std::optional<std::string> reason;
    std::uint64_t raised;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"delta 5", 5, std::nullopt, 5, "settings_changed"},
      {"delta 1000 capped", 1000, std::nullopt, 100, "settings_changed"},
      {"delta 0", 0, std::nullopt, 0, std::nullopt},
      {"no delta", std::nullopt, std::nullopt, 1, "settings_changed"},
      {"known reason ignores delta", 7, "scene_changed", 1, "scene_changed"},
      {"leading space is custom", std::nullopt, " theme_changed", 1, " theme_changed"},
      {"blank reason", 2, "   ", 2, "settings_changed"},
      {"custom reason", std::nullopt, "mi cambio", 1, "mi cambio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(save_identity(dir.path(), make_doc()));
    ASSERT_TRUE(bump_identity_change_counter(dir.path(), c.delta, c.reason));
    auto d = **load_identity(dir.path());
    EXPECT_EQ(d.change_counter, c.raised);
    EXPECT_EQ(d.last_change_reason, c.stored);
  }
}

// Each mark is a load, an increment and a save. If two of them interleaved, one increment would be
// lost and the total would fall below 4 * 10 = 40.
TEST(IdentityStore, OverlappingChangesAreAllCounted) {
  TempDir dir;
  ASSERT_TRUE(save_identity(dir.path(), make_doc()));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) (void)mark_identity_changed(dir.path(), IdentityChangeReason::PlaylistModified);
    });
  // Destroying a jthread joins it, so all marks are done before the count is read.
  threads.clear();
  EXPECT_EQ((**load_identity(dir.path())).change_counter, 40u);
}

TEST(IdentityStore, TimestampsUseOffsetNotZ) {
  const std::string t = identity_timestamp();
  EXPECT_TRUE(t.ends_with("+00:00")) << t;
  // Index 10 follows the ten characters of a date such as 2026-01-02.
  EXPECT_EQ(t[10], 'T');
}

} // namespace
} // namespace vornix
