/*
 * Checks how account bundles are built, exported and imported, using real library files and
 * identity documents in temporary directories. An Install plays one machine: a test usually
 * exports from one, imports into another, then reads back the library and the identity to see what
 * changed. Small helpers strip the signature footer and read the ZIP inside. The last tests swap
 * in their own turns, or add database triggers, to delete a track between steps or to refuse a
 * write halfway. Guards are kept in short scopes, since the Install helpers lock the library
 * themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "vornix/config/pictures.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/bundle.hpp"
#include "vornix/identity/container.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/recovery.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// One installation: its data directory and library file, made by the code under test.
struct Install {
  // Declared before db, so it is destroyed after it: the database goes first and its directory
  // last.
  TempDir dir;
  SharedDatabase db;

  Install() {
    auto opened = open_database(dir / "vornix.db");
    EXPECT_TRUE(opened) << opened.error().to_string();
    db = share_database(std::move(*opened));
  }
  const fs::path& data() const { return dir.path(); }
  DbGuard lock() { return std::move(*lock_db(db)); }

  // The same arguments on two installs give tracks with equal metadata and equal file content,
  // differing only in file_path. The import tests count on this to have a track from one install
  // recognised on the other.
  void add_track(const std::string& id, const std::string& title, std::size_t size) {
    const fs::path file = dir / "music" / (id + ".mp3");
    fs::create_directories(file.parent_path());
    testing::write_file(file, std::string(size, 'a'));
    Track t;
    t.id = id;
    t.title = title;
    t.artist = "Artista";
    t.album = "Disco";
    t.duration_secs = 200.25;
    t.bitrate = 320;
    t.file_path = file.string();
    t.created_at = "2024-01-01 00:00:00";
    auto g = lock();
    ASSERT_TRUE(upsert_track(*g, t));
  }
  std::string add_playlist(const std::string& name, const std::vector<std::string>& tracks) {
    auto g = lock();
    auto p = insert_playlist(*g, CreatePlaylistInput{.name = name});
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, so it does not
    // compile in a function that returns a string.
    EXPECT_TRUE(p);
    for (const auto& t : tracks) EXPECT_TRUE(add_playlist_track(*g, p->id, t));
    return p->id;
  }
  void make_profile(const std::string& name) {
    auto g = lock();
    ASSERT_TRUE(create_local_profile(*g, CreateProfileInput{.display_name = name}));
  }
  // The list is returned by value and the guard ends with the call, so callers can lock again
  // straight away. Calling this while already holding a guard would ask for the same lock twice.
  std::vector<Playlist> playlists() {
    auto g = lock();
    return *list_playlists(*g);
  }
};

// Names come in the order the entries are stored, so the comparisons below fix the order of the
// entries as well as their presence.
std::vector<std::string> entry_names(const std::vector<std::uint8_t>& signed_bundle) {
  auto split = split_signature_footer(signed_bundle);
  EXPECT_TRUE(split);
  auto zip = ZipReader::from_bytes(split->content);
  EXPECT_TRUE(zip);
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < zip->entry_count(); ++i) names.push_back(zip->entry(i)->name);
  return names;
}

// A missing entry is recorded as a failure and then read as empty text, so the calling test goes
// on to its other checks.
std::string entry_text(const std::vector<std::uint8_t>& signed_bundle, std::string_view name) {
  auto split = split_signature_footer(signed_bundle);
  auto zip = ZipReader::from_bytes(split->content);
  auto bytes = read_bundle_entry(*zip, name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(AccountBundle, BuilderMessagesAndMinimalEntries) {
  Install a;
  TempDir out;
  {
    auto g = a.lock();
    // Neither an identity nor a profile exists yet, and the identity is the one reported. The
    // export words the same gap differently, as advice to the user.
    EXPECT_EQ(build_account_bundle(a.data(), *g, std::nullopt).error().message(), "identidad no encontrada");
    EXPECT_EQ(export_account(a.data(), *g, out / "new" / "x.vornix-account", std::nullopt, std::nullopt).error().message(),
              "crea tu identidad Vornix primero");
  }
  // The refused export had already made the destination's folder.
  EXPECT_TRUE(fs::is_directory(out / "new"));
  ASSERT_TRUE(ensure_identity(a.data(), "Ana"));
  // Keeps the file's exact bytes, to show further down that a build which fails for want of a
  // profile does not rewrite the identity.
  const std::string before = testing::read_file(identity_file_path(a.data()));
  {
    auto g = a.lock();
    EXPECT_EQ(build_account_bundle(a.data(), *g, std::nullopt).error().message(), "perfil no encontrado");
  }
  EXPECT_EQ(testing::read_file(identity_file_path(a.data())), before);
  a.make_profile("Ana");
  auto g = a.lock();
  auto bundle = build_account_bundle(a.data(), *g, std::nullopt);
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  // No settings.json here, because the settings argument was nullopt. The profile has no pictures
  // and the library no playlists, so there are no assets either.
  EXPECT_EQ(entry_names(*bundle),
            (std::vector<std::string>{"manifest.json", "identity.json", "profile.json", "sync/payload.json"}));
  // The first star opens the Result, the second the optional document inside it. The document is
  // copied out, so it outlives the temporary.
  const auto doc = **load_identity(a.data());
  const std::string manifest = entry_text(*bundle, "manifest.json");
  // Compared as text and not parsed, so the indentation and the order of the first members are
  // part of the check.
  EXPECT_TRUE(manifest.starts_with("{\n  \"format\": 1,\n  \"kind\": \"vornix_account\",\n  \"created_by\": \"Vornix "));
  EXPECT_EQ(manifest.find("content_sha256"), std::string::npos);
  EXPECT_NE(manifest.find("\"signer_public_key\": \"" + doc.public_key + "\""), std::string::npos);
  const auto identity = parse_identity_document(entry_text(*bundle, "identity.json"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->private_key, "");
  EXPECT_EQ(identity->public_key, doc.public_key);
  EXPECT_NE(entry_text(*bundle, "profile.json").find("\"bio\": null"), std::string::npos);
  // With an empty library the lists and totals are still written out, and total_hours keeps its
  // decimal as 0.0.
  EXPECT_EQ(entry_text(*bundle, "sync/payload.json"), "{\n  \"playlists\": [],\n  \"pinned_fingerprints\": [],\n"
                                                      "  \"listen_summary\": {\n    \"total_listens\": 0,\n"
                                                      "    \"total_hours\": 0.0,\n    \"weekly_listens\": 0\n  }\n}");
  // Building stamps nothing.
  EXPECT_FALSE((**load_identity(a.data())).last_exported_at);
}

TEST(AccountBundle, PicturesOnlyFromTheAppsOwnFolders) {
  Install a;
  a.make_profile("Ana");
  ASSERT_TRUE(ensure_identity(a.data(), "Ana"));
  a.add_track("t1", "Uno", 10);
  const std::string pid = a.add_playlist("Rock", {"t1"});
  // This playlist gets no picture file, and the expected list of entries has none for it: a
  // missing cover is no error.
  a.add_playlist("Sin portada", {});
  fs::create_directories(a.dir / "playlists");
  // The cover is found by the playlist's id, and travels as assets/playlist_ followed by that same
  // file name.
  testing::write_file(a.dir / "playlists" / (pid + ".jpg"), "jpeg");
  auto avatar = save_profile_avatar_file(a.data(), std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(avatar);
  testing::write_file(a.dir / "secret.txt", "do not ship");
  {
    auto g = a.lock();
    // The banner points to a file that exists and even lies in the data directory, but outside the
    // picture folders. The build succeeds and simply has no banner entry.
    ASSERT_TRUE(
        update_local_profile(*g, UpdateProfileInput{.avatar_path = *avatar, .banner_path = (a.dir / "secret.txt").string()}));
    // A settings argument that is present gives a settings.json entry, where nullopt gives none.
    auto bundle = build_account_bundle(a.data(), *g, std::string());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(entry_names(*bundle),
              (std::vector<std::string>{"manifest.json", "identity.json", "profile.json", "settings.json", "sync/payload.json",
                                        "assets/avatar", "assets/playlist_" + pid + ".jpg"}));
    EXPECT_EQ(entry_text(*bundle, "settings.json"), "");
  }
}

TEST(AccountBundle, ManifestForms) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::uint32_t> format; // nothing: the read fails
    std::string_view created_by;
  };
  // How format is settled: version 1 with no format reads as 1, version 3 beside format 1 reads as
  // 1 because format wins, and with neither it is 0. A member the reader does not know, such as
  // extra, is ignored, but a missing kind fails the read.
  const Case cases[] = {
      {"current",
       R"({"format":1,"kind":"vornix_account","created_by":"Vornix 0.1.86","exported_at":"t","identity_id":"i","encrypted":false,"signed":true})",
       1, "Vornix 0.1.86"},
      {"no created_by is legacy",
       R"({"format":1,"kind":"vornix_account","exported_at":"t","identity_id":"i","encrypted":false,"signed":true,"signer_public_key":"k"})",
       1, "Vornix (legacy)"},
      {"legacy version 1", R"({"version":1,"kind":"vornix_account","exported_at":"t","identity_id":"i","encrypted":false})", 1,
       "Vornix (legacy)"},
      {"legacy version 3 format 1",
       R"({"version":3,"format":1,"kind":"vornix_account","exported_at":"t","identity_id":"i","encrypted":true})", 1,
       "Vornix (legacy)"},
      {"legacy neither", R"({"kind":"vornix_account","exported_at":"t","identity_id":"i","encrypted":false,"extra":[1]})", 0,
       "Vornix (legacy)"},
      {"no kind", R"({"exported_at":"t","identity_id":"i","encrypted":false})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_account_manifest(bytes(c.text));
    ASSERT_EQ(m.has_value(), c.format.has_value()) << (m ? "" : m.error().to_string());
    if (!m) {
      EXPECT_NE(m.error().to_string().find("missing field `kind`"), std::string::npos) << m.error().to_string();
      continue;
    }
    EXPECT_EQ(m->format, *c.format);
    EXPECT_EQ(m->created_by, c.created_by);
    // The second case says it is signed and names a signer, yet both must come back unset: without
    // created_by a manifest counts as legacy and its signature claims are dropped.
    if (c.created_by == "Vornix (legacy)") {
      EXPECT_FALSE(m->signed_);
      EXPECT_FALSE(m->signer_public_key);
    }
    // Every form that can be read is also accepted, including the legacy one whose format came out
    // as 0.
    EXPECT_TRUE(accept_account_manifest(*m));
  }
  // The kind is wrong too, but the format is checked first, so a newer bundle asks for an update
  // instead of being called invalid.
  EXPECT_EQ(accept_account_manifest(AccountManifest{.format = 2, .kind = "other"}).error().message(),
            "formato de bundle Vornix Account v2 no soportado (actualiza Vornix)");
  // Only the capital V differs from the right kind: the comparison is case-sensitive.
  EXPECT_EQ(accept_account_manifest(AccountManifest{.format = 1, .kind = "Vornix_account"}).error().message(),
            "archivo no es una cuenta Vornix válida");
}

// A has a profile, an identity, three playlists and a pin. B has the same three tracks and one
// more, two playlists, and neither profile nor identity. A refused import must leave B just so,
// which is why the tests look for no identity and a playlist count of 2.
class AccountTransfer : public ::testing::Test {
protected:
  Install a, b;
  TempDir out;
  std::string rock_id;

  void SetUp() override {
    a.make_profile("Ana");
    // A fatal failure during SetUp keeps gtest from running the test body, so no test starts from
    // a half-made account.
    ASSERT_TRUE(ensure_identity(a.data(), "Ana"));
    for (Install* i : {&a, &b}) {
      i->add_track("t1", "Uno", 100);
      i->add_track("t2", "Dos", 200);
      i->add_track("t3", "Tres", 300);
    }
    b.add_track("t4", "Solo en B", 400);
    rock_id = a.add_playlist("Rock", {"t1", "t2"});
    a.add_playlist("Chill", {"t3"});
    a.add_playlist("Vacía", {});
    {
      auto g = a.lock();
      ASSERT_TRUE(pin_track(*g, "t2"));
    }
    // Differs from A's "Rock" only in case, and shares t2 with it, so the merge has to match names
    // without regard to case and must not add t2 twice.
    b.add_playlist("rock", {"t2"});
    b.add_playlist("ROCK", {"t4"}); // newer: the older "rock" takes the merge
  }

  // The path is fixed, so a second call within one test exports over the first file. The parent
  // folder is left for the export to make.
  fs::path export_from_a(const std::optional<std::string>& password, std::optional<std::string> settings = std::nullopt) {
    const fs::path file = out / "exports" / "cuenta.vornix-account";
    auto st = export_vornix_account(a.data(), a.db, file, settings, password);
    EXPECT_TRUE(st) << st.error().to_string();
    return file;
  }
  Result<AccountImportResult> import_to_b(const fs::path& file, AccountImportOptions options = {}) {
    return import_vornix_account(b.data(), b.db, file, options);
  }
};

TEST_F(AccountTransfer, ExportStampsAndImportMerges) {
  {
    auto g = a.lock();
    // Raises the change counter first, so that the zero read after the export shows a reset and
    // not just a starting value.
    ASSERT_TRUE(mark_identity_changed(a.data(), IdentityChangeReason::PlaylistModified));
  }
  const fs::path file = export_from_a(std::nullopt, std::string(R"({"theme":"dark"})"));
  auto stamped = **load_identity(a.data());
  EXPECT_EQ(stamped.change_counter, 0u);
  EXPECT_EQ(stamped.last_exported_at, stamped.last_synced_at);
  const std::string bytes = testing::read_file(file);
  // PK opens a ZIP. Without a password the bundle is written as it is, with the signature footer
  // at the end, where it leaves the first bytes alone.
  EXPECT_TRUE(bytes.starts_with("PK"));

  auto r = import_to_b(file, {.merge_settings = true, .peer_label = "Portátil de Ana"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->identity_id, stamped.id);
  EXPECT_EQ(r->signature_status, "valid");
  // Chill and Vacía are new on B, which makes 2 imported, and Rock goes into the existing rock,
  // which makes 1 merged. Its t1 and t2 and Chill's t3 are all found on B, so 3 are linked and
  // none is missing.
  EXPECT_EQ(r->playlists_imported, 2u);
  EXPECT_EQ(r->playlists_merged, 1u);
  EXPECT_EQ(r->tracks_linked, 3u);
  EXPECT_EQ(r->tracks_missing, 0u);
  EXPECT_EQ(r->pinned_linked, 1u);
  EXPECT_EQ(r->settings_json, R"({"theme":"dark"})");

  // Keyed by the exact name, which keeps "rock" and "ROCK" apart.
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& p : b.playlists()) lists[p.name] = p.track_ids;
  // B's own order stays in front: it had t2, A brings t1 and t2, and only t1 is appended.
  EXPECT_EQ(lists["rock"], (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(lists["ROCK"], (std::vector<std::string>{"t4"}));
  EXPECT_EQ(lists["Chill"], (std::vector<std::string>{"t3"}));
  EXPECT_EQ(lists["Vacía"], (std::vector<std::string>{}));
  {
    auto g = b.lock();
    EXPECT_EQ(*list_pinned_track_ids(*g), (std::vector<std::string>{"t2"}));
    auto profile = *get_local_profile(*g);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->display_name, "Ana");
  }
  // B takes A's identity with keys of its own: the private key never travels.
  auto on_b = **load_identity(b.data());
  EXPECT_EQ(on_b.id, stamped.id);
  EXPECT_EQ(on_b.name, "Ana");
  EXPECT_FALSE(on_b.private_key.empty());
  EXPECT_NE(on_b.private_key, stamped.private_key);
  EXPECT_NE(on_b.public_key, stamped.public_key);
  EXPECT_EQ(on_b.last_peer_name, "Portátil de Ana");
  EXPECT_EQ(on_b.change_counter, 0u);

  // A second import of the same file merges everything into what is there.
  auto again = import_to_b(file);
  ASSERT_TRUE(again);
  // All three of A's playlists now have a namesake on B, so none is imported as new. The file
  // still holds the settings, but the default options do not hand them back.
  EXPECT_EQ(again->playlists_merged, 3u);
  EXPECT_FALSE(again->settings_json);
}

TEST_F(AccountTransfer, SignatureStatusesAndRefusals) {
  const fs::path file = export_from_a(std::nullopt);
  std::string bytes = testing::read_file(file);
  // Back on A, signed by A's current key.
  {
    auto g = a.lock();
    auto own = import_account_bundle(a.data(), *g, file, {});
    ASSERT_TRUE(own);
    // The signer is this installation's own key, which gives another status than the "valid" B
    // reports for a good signature by a key that is not its own.
    EXPECT_EQ(own->signature_status, "trusted");
  }
  // A flipped byte inside the ZIP: reported, or refused when the source asks for a signature.
  std::string flipped = bytes;
  // Byte 40 falls in the first entry's name: a ZIP local header takes 30 bytes and manifest.json
  // follows it. The signed content changes while the footer stays whole.
  flipped[40] ^= 0x01;
  const fs::path bad = b.dir / "flipped.vornix-account";
  testing::write_file(bad, flipped);
  auto refused = import_to_b(bad, {.require_signature = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bundle sin firma válida");
  // The refusal comes before any write: B still has no identity, and its two playlists are all
  // there is.
  EXPECT_FALSE(*load_identity(b.data()));
  EXPECT_EQ(b.playlists().size(), 2u);
  // Without its footer: "missing".
  const std::string zip_only = bytes.substr(0, bytes.size() - 112);
  // The guard is a temporary that lives to the end of the full expression, so the library stays
  // locked for the whole import and is free again on the next line.
  auto unsigned_import = import_account_bundle_bytes(b.data(), *b.lock(),
                                                     std::vector<std::uint8_t>(zip_only.begin(), zip_only.end()),
                                                     {.require_signature = true});
  ASSERT_FALSE(unsigned_import);
  EXPECT_EQ(unsigned_import.error().message(), "bundle sin firma válida");
  // The signature itself holds here, so the refusal comes only from comparing the signer with the
  // expected one.
  auto wrong_signer = import_to_b(file, {.expected_signer = std::string(44, 'A')});
  ASSERT_FALSE(wrong_signer);
  EXPECT_EQ(wrong_signer.error().message(), "bundle firmado por otra clave");
  // The bytes refused above are taken once no signature is required, and the result reports the
  // status instead. It runs last because it is the import that does write to B.
  auto missing = import_account_bundle_bytes(b.data(), *b.lock(), std::vector<std::uint8_t>(zip_only.begin(), zip_only.end()),
                                             {});
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(missing->signature_status, "missing");
}

TEST_F(AccountTransfer, ProtectedExportOpensWithPasswordOrRecoveryKeyElsewhere) {
  auto rk = setup_identity_export_encryption(a.data(), "secreto");
  ASSERT_TRUE(rk);
  {
    const fs::path refused = out / "exports" / "mala.vornix-account";
    auto st = export_vornix_account(a.data(), a.db, refused, std::nullopt, std::string("otra"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("descifrado: "));
    // The password is checked before the destination is written, so a wrong one leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(refused));
  }
  const fs::path file = export_from_a(std::string("secreto"));
  const std::string bytes = testing::read_file(file);
  // A protected export begins with the container's own mark in place of the ZIP's.
  ASSERT_TRUE(bytes.starts_with("QUOB"));
  // A wrong password changes nothing on B.
  auto wrong = import_to_b(file, {.password = "mala"});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("descifrado: "));
  EXPECT_FALSE(*load_identity(b.data()));
  EXPECT_EQ(b.playlists().size(), 2u);
  // B has no identity at this point, so the file and the recovery key together must be enough to
  // open it, with nothing looked up on the importing side.
  auto by_key = import_to_b(file, {.recovery_key = *rk});
  ASSERT_TRUE(by_key) << by_key.error().to_string();
  EXPECT_EQ(by_key->signature_status, "valid");
  auto by_password = import_to_b(file, {.password = "secreto"});
  ASSERT_TRUE(by_password) << by_password.error().to_string();
  // The identity that travelled carries no wraps: the export key stays with A.
  EXPECT_EQ((**load_identity(b.data())).recovery, IdentityRecoveryState{});
}

TEST_F(AccountTransfer, ExportTargetsThatAreRefused) {
  const std::string db_before = testing::read_file(a.dir / "vornix.db");
  auto over_db = export_vornix_account(a.data(), a.db, a.dir / "vornix.db", std::nullopt, std::nullopt);
  ASSERT_FALSE(over_db);
  // The library is open while the export is aimed at its file. It must be refused, and the bytes
  // must be those read before the attempt.
  EXPECT_EQ(testing::read_file(a.dir / "vornix.db"), db_before);
  const fs::path target = b.dir / "elsewhere.txt";
  testing::write_file(target, "keep me");
  // Needed because no export has run yet to make this folder, and the link has to stand in it
  // beforehand.
  fs::create_directories(out / "exports");
  fs::create_symlink(target, out / "exports" / "link.vornix-account");
  auto through_link = export_vornix_account(a.data(), a.db, out / "exports" / "link.vornix-account", std::nullopt, std::nullopt);
  // A link is refused and not followed, otherwise the export would replace the file it points to.
  ASSERT_FALSE(through_link);
  EXPECT_EQ(testing::read_file(target), "keep me");
  // Over an earlier export: replaced whole.
  const fs::path file = export_from_a(std::nullopt);
  testing::write_file(file, "old");
  export_from_a(std::nullopt);
  EXPECT_TRUE(testing::read_file(file).starts_with("PK"));
}

TEST_F(AccountTransfer, BadBundlesWriteNothing) {
  // Makes a bundle with a real signature by A around any manifest and payload, so a refusal can
  // only be about the content. The signature covers the ZIP alone and is computed before the
  // footer is appended and the bytes are moved away.
  auto signed_bundle = [&](const AccountManifest& manifest, const std::string& payload_text) {
    auto doc = **load_identity(a.data());
    auto g = a.lock();
    auto profile = **get_local_profile(*g);
    auto zip = ZipWriter::in_memory();
    EXPECT_TRUE(zip_add_file(*zip, "manifest.json", json::to_text(manifest)));
    EXPECT_TRUE(zip_add_file(*zip, "identity.json", serialize_identity_document(doc)));
    EXPECT_TRUE(zip_add_file(*zip, "profile.json", json::to_text(profile)));
    EXPECT_TRUE(zip_add_file(*zip, "sync/payload.json", payload_text));
    auto bytes = *zip->finish();
    auto sig = *sign_with_identity_key(bytes, doc.private_key);
    return *append_signature_footer(std::move(bytes), sig, doc.public_key);
  };
  const std::string good_payload =
      R"({"playlists":[],"pinned_fingerprints":[],"listen_summary":{"total_listens":0,"total_hours":0,"weekly_listens":0}})";
  struct Case {
    std::string_view name;
    AccountManifest manifest;
    std::string payload;
    std::string_view message_part;
  };
  // The first case is wrong twice, and the message about the format wins. The third leaves the
  // manifest at its defaults, which pass the manifest check, so its error comes from the track
  // reference in the payload.
  const Case cases[] = {
      {"format 2 with a wrong kind", {.format = 2, .kind = "x"}, good_payload, "v2 no soportado"},
      {"wrong kind", {.format = 1, .kind = "otra"}, good_payload, "archivo no es una cuenta Vornix válida"},
      {"payload without fingerprint_version",
       {},
       R"({"playlists":[{"id":"p","name":"n","created_at":"c","track_refs":[{"fingerprint":"f","title":"t","artist":"a","album":"b","duration_secs":1}]}],"pinned_fingerprints":[],"listen_summary":[0,0,0]})",
       "missing field `fingerprint_version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = signed_bundle(c.manifest, c.payload);
    auto r = import_account_bundle_bytes(b.data(), *b.lock(), bytes, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.message_part), std::string::npos) << r.error().to_string();
    // All cases share one B, so a write that slipped through in one would show in the next as
    // well.
    EXPECT_FALSE(*load_identity(b.data()));
    EXPECT_EQ(b.playlists().size(), 2u);
  }
}

// Turns that let another command delete a track just before the n-th step, as one can between two turns;
// `steps` counts the steps run.
LibraryTurns deleting_before_step(const SharedDatabase& db, int n, int& steps) {
  // The count goes up before it is compared, so the first step is 1 and n = 0 deletes nothing and
  // only counts. steps is held by reference and must outlive the returned function.
  return [db, n, &steps, inner = library_turns(db)](const LibraryStep& step) -> Status {
    // A statement of its own, so the deletion's guard is gone before inner takes its turn on the
    // same library.
    if (++steps == n) TRY(delete_track(*TRY(lock_db(db)), "t2"));
    return inner(step);
  };
}

TEST(AccountTurns, ATrackDeletedBetweenTurnsIsLeftOutAndNothingFails) {
  const auto library = [](Install& i) {
    i.add_track("t1", "Uno", 100);
    i.add_track("t2", "Dos", 200);
    i.add_track("t3", "Tres", 300);
  };
  const auto account = [&](Install& i) {
    i.make_profile("Ana");
    ASSERT_TRUE(ensure_identity(i.data(), "Ana"));
    library(i);
    i.add_playlist("Rock", {"t1", "t2", "t3"});
    auto g = i.lock();
    ASSERT_TRUE(pin_track(*g, "t2"));
  };
  std::vector<std::uint8_t> bundle;
  int export_steps = 0;
  {
    Install a;
    account(a);
    // A run with no deletion tells how many steps an export takes, so the loop below covers each
    // one even if that number changes. Its bundle, with all three tracks, also feeds the imports.
    bundle = *build_account_bundle(a.data(), deleting_before_step(a.db, 0, export_steps), std::nullopt);
  }
  // The deletion lands before each step in turn.
  for (int n = 1; n <= export_steps; ++n) {
    SCOPED_TRACE("export, deleted before step " + std::to_string(n));
    // A fresh install for each n, since the deletion is permanent and would otherwise carry over
    // to the next round.
    Install a;
    account(a);
    int steps = 0;
    auto built = build_account_bundle(a.data(), deleting_before_step(a.db, n, steps), std::nullopt);
    ASSERT_TRUE(built) << built.error().to_string();
    const std::string text = entry_text(*built, "sync/payload.json");
    const auto payload = parse_sync_payload(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(payload);
    // Read before its deletion the track travels with its pin; read after, neither does.
    ASSERT_EQ(payload->playlists.size(), 1u);
    // Read before the deletion: 3 references and 1 pin, and 3 = 1 + 2. Read after it: 2 references
    // and no pin, and 2 = 0 + 2. A track without its pin, or a pin without its track, breaks the
    // equation.
    EXPECT_EQ(payload->playlists[0].track_refs.size(), payload->pinned_fingerprints.size() + 2);
  }

  int import_steps = 0;
  {
    Install b;
    library(b);
    ASSERT_TRUE(import_account_bundle_bytes(b.data(), deleting_before_step(b.db, 0, import_steps), bundle, {}));
  }
  for (int n = 1; n <= import_steps; ++n) {
    SCOPED_TRACE("import, deleted before step " + std::to_string(n));
    Install b;
    library(b);
    int steps = 0;
    auto r = import_account_bundle_bytes(b.data(), deleting_before_step(b.db, n, steps), bundle, {});
    ASSERT_TRUE(r) << r.error().to_string();
    // The bundle names three tracks, and each must be counted once, as linked or as missing,
    // whenever t2 disappears.
    EXPECT_EQ(r->tracks_linked + r->tracks_missing, 3u);
    const auto rock = b.playlists().at(0);
    // A deletion after the playlist's write takes the track out of it again.
    EXPECT_LE(rock.track_ids.size(), r->tracks_linked);
    EXPECT_GE(rock.track_ids.size(), 2u);
    auto g = b.lock();
    for (const auto& id : rock.track_ids) EXPECT_TRUE(*track_exists(*g, id)) << id;
    // Kept in a name: a range over the value of a temporary Result would outlive it.
    const auto pinned = list_pinned_track_ids(*g);
    ASSERT_TRUE(pinned);
    for (const auto& id : *pinned) EXPECT_TRUE(*track_exists(*g, id)) << id;
    // The reported count has to agree with the pins left in the library: 1 if t2 survived long
    // enough, otherwise 0.
    EXPECT_EQ(r->pinned_linked, pinned->size());
  }
}

// A write refused in the middle of a turn takes the whole turn back: no playlist made empty, no pins in part.
TEST(AccountTurns, ARefusedWriteUndoesItsWholeTurn) {
  Install a;
  a.make_profile("Ana");
  ASSERT_TRUE(ensure_identity(a.data(), "Ana"));
  for (const auto* id : {"t1", "t2", "t3"}) a.add_track(id, id, 100);
  a.add_playlist("Rock", {"t1", "t2", "t3"});
  {
    auto g = a.lock();
    ASSERT_TRUE(pin_track(*g, "t1"));
    // Two pins are needed, so that one can be written before the trigger refuses the other.
    ASSERT_TRUE(pin_track(*g, "t3"));
  }
  auto bundle = build_account_bundle(a.data(), library_turns(a.db), std::nullopt);
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  struct Case {
    std::string_view name;
    std::string_view trigger;
    std::size_t playlists_left;
  };
  // In the first case the playlist is inserted and then the update of its list is refused, so the
  // insert is undone too and 0 remain. In the second the playlist's turn has already finished and
  // stays, leaving 1, while the pin written before the refused one is taken back.
  const Case cases[] = {
      {"the playlist's list", "BEFORE UPDATE OF track_ids_json ON playlists", 0},
      {"the second pin", "BEFORE INSERT ON pinned_tracks WHEN (SELECT COUNT(*) FROM pinned_tracks) >= 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install b;
    for (const auto* id : {"t1", "t2", "t3"}) b.add_track(id, id, 100);
    {
      auto g = b.lock();
      // In SQLite, ABORT undoes only the statement that failed and leaves the transaction open.
      // Earlier writes of the same turn vanish only if the turn itself rolls back, which is what
      // this test is after.
      ASSERT_TRUE(g->writer.execute_batch("CREATE TRIGGER refuse " + std::string(c.trigger) +
                                          " BEGIN SELECT RAISE(ABORT, 'disco lleno'); END"));
    }
    auto r = import_account_bundle_bytes(b.data(), library_turns(b.db), *bundle, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("disco lleno"), std::string::npos) << r.error().to_string();
    // Asked before the guard below is taken, because playlists() locks the library itself.
    EXPECT_EQ(b.playlists().size(), c.playlists_left);
    auto g = b.lock();
    EXPECT_TRUE(list_pinned_track_ids(*g)->empty());
  }
}

} // namespace
} // namespace vornix
