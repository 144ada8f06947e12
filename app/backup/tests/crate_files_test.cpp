/*
 * Drives crate files through sealing, export, preview and import, using real databases, audio
 * files and brains in temporary directories. The first two tests work on the passphrase envelope
 * and the sealed frame alone; the rest share a fixture that holds the sender's library and an
 * empty second directory for a receiver. A typical path exports crate c1 to a file, optionally
 * edits the parsed document and writes it back, then previews or imports it against a library and
 * a user directory. Those two are separate arguments, and the directory decides which identity and
 * brain are used. Expected error texts are compared as literal Spanish strings, so rewording a
 * message breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "vornix/backup/crate_files.hpp"
#include "vornix/backup/share_document.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(CrateEnvelope, SealsUnderTheTrimmedPassphraseAndReportsEachFault) {
  TempDir dir;
  // In UTF-8 this text is 19 bytes, because ñ takes two. 19 + 44 = 63 divides by 3, so the loop
  // below adds one space after the brace and stops at 20, where 64 leaves a remainder of 1. A
  // space there does not change the JSON value.
  std::string doc = "{\"documento\": \"ñ\"}";
  while ((doc.size() + 44) % 3 == 0) doc.insert(1, " "); // the sealed base64 then ends in padding
  // No passphrase, an empty or a blank one: the plain text, which reads back whatever is given.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>{}, std::optional<std::string>(""), std::optional<std::string>(" \u3000\t")}) {
    EXPECT_EQ(*wrap_crate_envelope(doc, none), doc);
  }
  // A plain file ignores the passphrase instead of rejecting it, so callers may pass one without
  // knowing whether the file is sealed.
  write_file(dir / "plain.json", doc);
  EXPECT_EQ(*read_crate_file(dir / "plain.json", std::string("anything")), doc);

  // Sealed with blanks around the passphrase, then opened below both without them and with a tab
  // and newline instead: trimming has to happen on the sealing side and on the reading side alike.
  auto sealed = wrap_crate_envelope(doc, std::string("  clave secreta "));
  ASSERT_TRUE(sealed);
  // Pins the layout as well as the values: two-space indentation, kind first and version second.
  // The expected prefix is exactly 48 characters long.
  EXPECT_EQ(sealed->substr(0, 48), "{\n  \"kind\": \"vornix-vault-crate\",\n  \"version\": 1");
  auto again = wrap_crate_envelope(doc, std::string("clave secreta"));
  EXPECT_NE(*sealed, *again); // fresh salt and nonce
  write_file(dir / "sealed.json", *sealed);
  EXPECT_EQ(*read_crate_file(dir / "sealed.json", std::string("clave secreta")), doc);
  EXPECT_EQ(*read_crate_file(dir / "sealed.json", std::string("\tclave secreta\n")), doc);

  auto envelope = *json::from_text<VaultCrateEnvelope>(*sealed);
  // Applies one change to a fresh copy of the good envelope, so no case inherits another's damage.
  // The file names must differ, because the table below writes all its files while it is being
  // built, before the loop reads the first of them.
  auto with = [&](const char* name, std::function<void(VaultCrateEnvelope&)> change) {
    auto e = envelope;
    change(e);
    write_file(dir / name, json::to_text(e, json::Style::Pretty));
    return dir / name;
  };
  struct Case {
    const char* what;
    fs::path file;
    std::optional<std::string> passphrase;
    // A fragment to look for in the error text, not the whole message.
    std::string error;
  };
  // Swaps one base64 character for another valid one, well before the padding. The text still
  // decodes, so the fault shows up only when the ciphertext is opened, and it gives the same
  // message as a wrong passphrase.
  std::string flipped = envelope.ciphertext_b64;
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  // The messages separate three stages. A salt that does not decode, or that decodes to 7 bytes,
  // fails at key derivation; ciphertext that is not strict base64 is reported as corrupt;
  // ciphertext that decodes but does not open is blamed on the passphrase or on damage.
  const std::vector<Case> cases = {
      {"no passphrase", dir / "sealed.json", std::nullopt, "Esta bóveda criptográfica requiere la contraseña maestra"},
      {"blank passphrase", dir / "sealed.json", std::string("   "), "Esta bóveda criptográfica requiere la contraseña maestra"},
      {"wrong passphrase", dir / "sealed.json", std::string("otra"), "Contraseña incorrecta o bóveda dañada"},
      {"altered ciphertext", with("flipped.json", [&](auto& e) { e.ciphertext_b64 = flipped; }), std::string("clave secreta"),
       "Contraseña incorrecta o bóveda dañada"},
      {"salt not base64", with("salt1.json", [](auto& e) { e.salt = "***"; }), std::string("clave secreta"),
       "No se pudo derivar la llave local"},
      {"salt under 8 bytes", with("salt2.json", [](auto& e) { e.salt = base64_encode(std::string_view("1234567")); }),
       std::string("clave secreta"), "No se pudo derivar la llave local"},
      {"ciphertext missing padding",
       with("pad.json", [](auto& e) { e.ciphertext_b64 = e.ciphertext_b64.substr(0, e.ciphertext_b64.find('=')); }),
       std::string("clave secreta"), "Bóveda corrupta"},
      {"ciphertext stray character", with("stray.json", [](auto& e) { e.ciphertext_b64.insert(4, "!"); }),
       std::string("clave secreta"), "Bóveda corrupta"},
      {"missing file", dir / "nothing.json", std::nullopt, "No such file or directory"},
  };
  // Without a '=' the find call above returns npos and substr keeps the whole text, so the padding
  // case would hold an undamaged envelope that opens normally. This check names that cause
  // directly.
  if (envelope.ciphertext_b64.find('=') == std::string::npos) FAIL() << "the fixture needs padding";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_crate_file(c.file, c.passphrase);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }

  // Spaced ciphertext, another version and kdf text, the array form: all still open.
  for (auto* name : {"spaced.json", "v2.json"}) {
    auto file = with(name, [&](auto& e) {
      e.ciphertext_b64 = "\n  " + e.ciphertext_b64 + " \n";
      // The comma operator puts both assignments under the if, so spaced.json tests the whitespace
      // alone. v2.json opens with the key made for the original envelope, so the kdf text does not
      // select another derivation.
      if (std::string_view(name) == "v2.json") e.version = 2, e.kdf = "scrypt";
    });
    EXPECT_EQ(read_crate_file(file, std::string("clave secreta")).value_or(""), doc) << name;
  }
  // The array carries the members by position: kind, version, kdf, salt, ciphertext.
  write_file(dir / "array.json", "[\"vornix-vault-crate\", 1, \"argon2id\", " + json::quote(envelope.salt) + ", " +
                                     json::quote(envelope.ciphertext_b64) + "]");
  EXPECT_EQ(read_crate_file(dir / "array.json", std::string("clave secreta")).value_or(""), doc);

  // Another kind, or a member missing: not an envelope, so the whole text comes back as a document.
  auto other_kind = with("kind.json", [](auto& e) { e.kind = "Vornix-vault-crate"; });
  // The kind is compared with case, so a capital V is enough to make this an ordinary document. It
  // needs no passphrase, and its text comes back unchanged, ciphertext included.
  EXPECT_EQ(*read_crate_file(other_kind, std::nullopt), read_file(other_kind));
  // The invalid byte 0xff follows the seven bytes {"a":"x and so sits at zero-based index 7, the
  // position the error must name.
  write_file(dir / "bad-utf8.json", std::string("{\"a\":\"x\xff\"}"));
  auto bad = read_crate_file(dir / "bad-utf8.json", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("index 7"), std::string::npos) << bad.error().to_string();
}

TEST(SealedFrame, OpensOnlyWithTheKeyOfItsDocument) {
  // The key depends on two strings, an author id and a 64-character hash. The two failing opens
  // below change one of them at a time.
  const auto key = derive_listening_context_key("vornix_abc", std::string(64, 'a'));
  auto sealed = seal_frame(key, "contexto ñ");
  ASSERT_TRUE(sealed);
  // The text is 11 bytes, as ñ takes two, and the frame adds 40. That makes 51 bytes, (51 + 2) / 3
  // = 17 groups and 68 base64 characters.
  EXPECT_EQ(sealed->size(), 4 * ((std::string("contexto ñ").size() + 40 + 2) / 3));
  EXPECT_EQ(*open_sealed_frame(key, *sealed), "contexto ñ");
  EXPECT_FALSE(open_sealed_frame(derive_listening_context_key("vornix_abd", std::string(64, 'a')), *sealed));
  EXPECT_FALSE(open_sealed_frame(derive_listening_context_key("vornix_abc", std::string(64, 'b')), *sealed));
  // 39 bytes is one less than the 40 a frame adds to its text, so not even an empty text would
  // fit. This gets its own error, separate from a frame that fails to open.
  auto short_frame = open_sealed_frame(key,
                                       base64_encode(std::string_view("0123456789012345678901234567890123456789").substr(0, 39)));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().to_string(), kShortFrame);
}

// A library with real audio files, one kept crate over them and a brain with affinities.
class CrateFiles : public ::testing::Test {
protected:
  // Declared before db_ because members are destroyed in reverse order: the database object goes
  // away while the directory object that holds its file still exists.
  TempDir dir;
  // The receiver's directory. It starts with no identity and no brain rows, so the sender counts
  // as someone else here.
  TempDir other_user;
  // Empty until SetUp has opened the database, so db() may be called only after that point. If
  // SetUp records a fatal failure, GoogleTest does not run the test body.
  std::optional<Database> db_;
  // files[i] is the audio of track "t" + i; the witness checks rely on this order.
  std::vector<fs::path> files;

  Database& db() { return *db_; }

  // Builds tracks t0 to t2 at 120, 121 and 122 bpm, all inside the crate's 100 to 140 filter, so
  // an export counts three. The tones of 300, 400 and 500 Hz give the files different audio. Only
  // t1 gets an affinity, which is why an exported context holds a single entry.
  void SetUp() override {
    auto opened = open_database(dir / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
    for (int i = 0; i < 3; ++i) {
      files.push_back(testing::make_audio(dir / ("music/t" + std::to_string(i) + ".flac"),
                                          "sine=frequency=" + std::to_string(300 + 100 * i) + ":duration=1"));
      add_track("t" + std::to_string(i), "Tema " + std::to_string(i), "Artista", files.back(), 120.0 + i);
    }
    SmartCrate crate{.id = "c1",
                     .name = "Mi crate",
                     .created_at = "2026-01-01T00:00:00+00:00",
                     .updated_at = "2026-01-01T00:00:00+00:00"};
    crate.filter.bpm_min = 100.0;
    crate.filter.bpm_max = 140.0;
    // Computed after both bounds are set; a later change to the filter would leave the stored hash
    // describing a different one.
    crate.share_hash = compute_compatibility_hash(crate.filter);
    ASSERT_TRUE(upsert_smart_crate(db(), crate));
    // The brain lives in the same directory that the tests pass to export_crate, which is how the
    // affinity gets into the exported context.
    auto brain = open_brain_db(dir.path());
    ASSERT_TRUE(brain);
    // The last three numbers are affinity, completion weight and skip penalty, whereas the
    // exported JSON puts the skip penalty before the completion weight.
    ASSERT_TRUE(upsert_track_affinity(*brain, "t1", "Artista", 5.0, 0.8, 0.1, "2026-01-01T00:00:00+00:00"));
  }

  void add_track(const std::string& id, const std::string& title, const std::string& artist, const fs::path& file, double bpm) {
    auto r = db().writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, bpm) "
                                 "VALUES (?1, ?2, ?3, '', 1, ?4, '2026-01-01T00:00:00+00:00', ?5)",
                                 id, title, artist, file.string(), bpm);
    // A failure here returns from add_track only, and SetUp carries on; the recorded fatal failure
    // still keeps the test body from running.
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

TEST_F(CrateFiles, ExportSignsWithANewIdentityAndTheSameUserTrustsIt) {
  auto missing = export_crate(library_turns(db()), dir.path(), "nope", dir / "x.vcrate", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Smart Crate no encontrado");

  auto exported = export_crate(library_turns(db()), dir.path(), "c1", dir / "out/mi.vcrate", true, std::nullopt);
  ASSERT_TRUE(exported) << exported.error().to_string();
  EXPECT_EQ(exported->track_count, 3u);
  auto identity = load_identity(dir.path());
  // Two layers: the outer value says the load succeeded, the inner one that an identity exists.
  // None was created in SetUp, so the export must have made it.
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->name, "Vornix");

  auto doc = parse_share_document(read_file(dir / "out/mi.vcrate"));
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->compatibility_hash, exported->compatibility_hash);
  EXPECT_EQ(doc->metadata.author_id, (*identity)->id);
  ASSERT_EQ(doc->audio_witnesses.size(), 3u);
  EXPECT_EQ(doc->audio_witnesses[0].sha256, *file_sha256_hex(files[0]));
  EXPECT_EQ(doc->audio_witnesses[0].size_bytes, fs::file_size(files[0]));
  ASSERT_TRUE(doc->listening_context);
  // Both key inputs are stored in the document itself, so a reader can derive the key without any
  // further exchange with the author.
  auto payload = open_sealed_frame(derive_listening_context_key(doc->metadata.author_id, doc->compatibility_hash),
                                   *doc->listening_context);
  ASSERT_TRUE(payload);
  // t0 and t2 have no affinity row and are left out. The entry names its track by title and
  // artist, not by id, since ids differ between libraries.
  EXPECT_EQ(*payload,
            R"({"entries":[{"title":"Tema 1","artist":"Artista","affinity":5.0,"skip_penalty":0.1,"completion_weight":0.8}]})");

  // The same user: trusted, a duplicate of the kept crate, every witness matched.
  auto own = preview_crate_import(library_turns(db()), dir.path(), dir / "out/mi.vcrate", std::nullopt);
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(own->signature_status, "trusted");
  EXPECT_TRUE(own->duplicate);
  EXPECT_EQ(own->suggested_name, "Mi crate");
  EXPECT_FALSE(own->low_compatibility);
  EXPECT_FALSE(own->compatibility_message);
  EXPECT_EQ(own->witness_missing + own->witness_mismatch, 0u);

  // A second export reuses the identity.
  ASSERT_TRUE(export_crate(library_turns(db()), dir.path(), "c1", dir / "out/again.vcrate", false, std::nullopt));
  EXPECT_EQ((*load_identity(dir.path()))->id, (*identity)->id);
  // This export passed false as its fifth argument, which leaves the listening context out.
  EXPECT_FALSE(parse_share_document(read_file(dir / "out/again.vcrate"))->listening_context);
}

TEST_F(CrateFiles, PreviewJudgesSignatureWitnessesAndFitForAnotherLibrary) {
  // Sealed with a passphrase here, so the preview and the imports below must supply it too.
  ASSERT_TRUE(export_crate(library_turns(db()), dir.path(), "c1", dir / "mi.vcrate", true, std::string("pase")));
  // The receiving library: one track the same, one re-encoded at another size, one absent.
  auto theirs = open_database(other_user / "vornix.db");
  ASSERT_TRUE(theirs);
  Database& their_db = *theirs;
  // Points at the sender's own file while spelling the title and artist with other case and extra
  // spaces. It must still match its witness, so the names are normalised before comparison.
  ASSERT_TRUE(their_db.writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, bpm) "
                                      "VALUES ('r0', '  tema 0 ', 'ARTISTA', '', 1, ?1, 'x', 120)",
                                      files[0].string()));
  const fs::path reencoded = testing::make_audio(other_user / "r1.flac", "sine=frequency=999:duration=2");
  ASSERT_TRUE(their_db.writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, bpm) "
                                      "VALUES ('r1', 'Tema 1', 'Artista', '', 1, ?1, 'x', 121)",
                                      reencoded.string()));

  auto locked = preview_crate_import(library_turns(their_db), other_user.path(), dir / "mi.vcrate", std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().to_string(), "Esta bóveda criptográfica requiere la contraseña maestra");

  auto p = preview_crate_import(library_turns(their_db), other_user.path(), dir / "mi.vcrate", std::string("pase"));
  ASSERT_TRUE(p) << p.error().to_string();
  // "valid" rather than "trusted": the signature holds, but the author is not the identity of the
  // receiving directory.
  EXPECT_EQ(p->signature_status, "valid");
  EXPECT_FALSE(p->duplicate);
  EXPECT_EQ(p->suggested_name, "Importado de Vornix \u00B7 Mi crate");
  // Both receiver tracks, at 120 and 121 bpm, pass the filter. Of the three witnesses, Tema 0
  // matches, Tema 1 is there with different audio, and Tema 2 is missing.
  EXPECT_EQ(p->track_count, 2u);
  EXPECT_EQ(p->witness_missing, 1u);
  EXPECT_EQ(p->witness_mismatch, 1u);
  EXPECT_TRUE(p->low_compatibility);
  EXPECT_EQ(p->compatibility_message,
            std::optional<std::string>(
                "Solo 2 pistas en tu biblioteca cumplen este filtro. Testigos de audio: 1 faltante, 1 no coincide"));

  // Import: a new crate with the author and share hash, the context raised in the receiver's brain.
  auto imported = import_crate(library_turns(their_db), other_user.path(), dir / "mi.vcrate", false, std::string("pase"));
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_TRUE(is_uuid(imported->crate_def.id));
  EXPECT_EQ(imported->crate_def.name, "Importado de Vornix \u00B7 Mi crate");
  EXPECT_EQ(imported->crate_def.created_at, imported->crate_def.updated_at);
  EXPECT_EQ(imported->crate_def.original_author, std::optional<std::string>("Vornix"));
  EXPECT_EQ(imported->crate_def.share_hash, std::optional<std::string>(p->compatibility_hash));
  auto brain = open_brain_db(other_user.path());
  ASSERT_TRUE(brain);
  // The entry exported for t1 arrives under the local id r1. The audio of r1 did not match its
  // witness, so the affinity follows title and artist and does not depend on the file.
  auto rows = get_track_affinities(*brain, {"r1"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].affinity_score, 5.0);

  // Importing again is a duplicate unless allowed.
  auto again = import_crate(library_turns(their_db), other_user.path(), dir / "mi.vcrate", false, std::string("pase"));
  // The first import stored a crate with this filter, so the second is refused unless the fourth
  // argument allows duplicates.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Ya tienes un crate con este filtro");
  auto allowed = import_crate(library_turns(their_db), other_user.path(), dir / "mi.vcrate", true, std::string("pase"));
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->duplicate);
  // A duplicate keeps the plain crate name, without the "Importado de" prefix the first import
  // received.
  EXPECT_EQ(allowed->crate_def.name, "Mi crate");
}

TEST_F(CrateFiles, TamperingTurnsTheSignatureStatusButNeverBlocksThePreview) {
  ASSERT_TRUE(export_crate(library_turns(db()), dir.path(), "c1", dir / "mi.vcrate", false, std::nullopt));
  const auto original = *parse_share_document(read_file(dir / "mi.vcrate"));
  struct Case {
    const char* what;
    std::function<void(VornixShareDocument&)> change;
    std::string status;
  };
  // A removed or empty signature counts as missing. Once some signature text is present, anything
  // that stops it from verifying counts as invalid, including an absent public key. The edits to
  // the name, date and witness show that the signature covers those fields.
  const std::vector<Case> cases = {
      {"untouched", [](auto&) {}, "valid"},
      {"signature removed", [](auto& d) { d.metadata.signature.reset(); }, "missing"},
      {"signature empty", [](auto& d) { d.metadata.signature = ""; }, "missing"},
      {"public key removed", [](auto& d) { d.metadata.public_key.reset(); }, "invalid"},
      {"name changed", [](auto& d) { d.crate.name = "Otro"; }, "invalid"},
      {"exported_at changed", [](auto& d) { d.exported_at = "2020-01-01T00:00:00+00:00"; }, "invalid"},
      {"witness changed", [](auto& d) { d.audio_witnesses.at(0).size_bytes += 1; }, "invalid"},
      {"signature not base64", [](auto& d) { d.metadata.signature = "***"; }, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = original;
    c.change(d);
    // The untouched case goes through the same parse and rewrite, so it also shows that a
    // signature survives that round trip.
    write_file(dir / "edited.vcrate", share_document_to_json(d));
    // The library is the author's, but the directory is the other user's. Trust follows the
    // directory's identity, so the untouched document is "valid" here and not "trusted".
    auto p = preview_crate_import(library_turns(db()), other_user.path(), dir / "edited.vcrate", std::nullopt);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->signature_status, c.status);
  }
  std::string big(kMaxCrateFileBytes + 1, ' ');
  write_file(dir / "big.vcrate", big);
  // One byte over kMaxCrateFileBytes makes the preview fail outright, whereas the edited documents
  // above still returned a result with a status.
  EXPECT_FALSE(preview_crate_import(library_turns(db()), dir.path(), dir / "big.vcrate", std::nullopt));
}

TEST_F(CrateFiles, AContextReachesTheBrainOnlySignedFiniteAndWithinBounds) {
  ASSERT_TRUE(export_crate(library_turns(db()), dir.path(), "c1", dir / "mi.vcrate", true, std::nullopt));
  auto doc = *parse_share_document(read_file(dir / "mi.vcrate"));
  auto identity = **load_identity(dir.path());
  // The author id and hash stay as exported, so the receiver derives this same key and can open
  // the replaced context.
  const auto key = derive_listening_context_key(doc.metadata.author_id, doc.compatibility_hash);
  // A context the author signed, but with hostile numbers (the JSON reader already refuses non-finite ones).
  doc.listening_context = *seal_frame(
      key, R"({"entries":[{"title":"Tema 0","artist":"Artista","affinity":1e300,"skip_penalty":-5,"completion_weight":1e300},)"
           R"({"title":"Tema 2","artist":"Artista","affinity":2,"skip_penalty":0.5,"completion_weight":3}]})");
  // Signed only after the context has been replaced, with the author's stored private key, so the
  // signature belongs to the document in its final state.
  doc.metadata.signature = *sign_with_identity_key(share_signing_text(doc), identity.private_key);
  write_file(dir / "hostile.vcrate", share_document_to_json(doc));
  // The same document unsigned carries its context to no one.
  auto unsigned_doc = doc;
  unsigned_doc.metadata.signature.reset();
  write_file(dir / "unsigned.vcrate", share_document_to_json(unsigned_doc));

  auto theirs = open_database(other_user / "vornix.db");
  ASSERT_TRUE(theirs);
  // The paths lead to no real file, which is fine because affinities are matched by title and
  // artist.
  for (const char* id : {"r0", "r2"})
    ASSERT_TRUE(theirs->writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, bpm) "
                                       "VALUES (?1, ?2, 'Artista', '', 1, '/nowhere/' || ?1, 'x', 120)",
                                       std::string(id), std::string(id) == "r0" ? "Tema 0" : "Tema 2"));
  // The unsigned document has to go first: the check for no rows would fail once the signed import
  // had written them. Duplicates are allowed because both documents carry the same filter.
  ASSERT_TRUE(import_crate(library_turns(*theirs), other_user.path(), dir / "unsigned.vcrate", true, std::nullopt));
  auto brain = open_brain_db(other_user.path());
  ASSERT_TRUE(brain);
  EXPECT_TRUE(get_track_affinities(*brain, {"r0", "r2"})->empty());

  auto imported = import_crate(library_turns(*theirs), other_user.path(), dir / "hostile.vcrate", true, std::nullopt);
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(imported->signature_status, "valid");
  auto rows = get_track_affinities(*brain, {"r0", "r2"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Sorted by id so the indexes below do not depend on the order of the query: r0 comes first,
  // then r2.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.track_id < b.track_id; });
  // Out-of-range numbers are clamped, not rejected: 1e300 becomes kAffinityMax and 100, and -5
  // becomes 0. The second entry is within bounds, so its 3 and 0.5 arrive unchanged.
  EXPECT_EQ((*rows)[0].affinity_score, kAffinityMax);
  EXPECT_EQ((*rows)[0].completion_weight, 100.0);
  EXPECT_EQ((*rows)[0].skip_penalty, 0.0);
  EXPECT_EQ((*rows)[1].completion_weight, 3.0);
  EXPECT_EQ((*rows)[1].skip_penalty, 0.5);
}

TEST_F(CrateFiles, ASuggestedCrateIsNotExportedAndAMovedContextDoesNotOpen) {
  SmartCrate suggestion{.id = "s1", .name = "Sugerido", .created_at = "x", .updated_at = "x", .suggested = true};
  suggestion.filter.keys = {"8A"};
  ASSERT_TRUE(upsert_smart_crate(db(), suggestion));
  auto refused = export_crate(library_turns(db()), dir.path(), "s1", dir / "s.vcrate", true, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Guarda el crate antes de exportarlo");
  // The refusal comes before any output, so no file is left behind.
  EXPECT_FALSE(fs::exists(dir / "s.vcrate"));

  // A context moved under another author id is dropped; the import still stores the crate.
  ASSERT_TRUE(export_crate(library_turns(db()), dir.path(), "c1", dir / "mi.vcrate", true, std::nullopt));
  auto doc = *parse_share_document(read_file(dir / "mi.vcrate"));
  // One edit has two effects: the signature no longer fits the document, and the key derived from
  // the new id differs from the one that sealed the context.
  doc.metadata.author_id = "vornix_other";
  write_file(dir / "moved.vcrate", share_document_to_json(doc));
  auto theirs = open_database(other_user / "vornix.db");
  ASSERT_TRUE(theirs);
  // This track matches the exported entry by title and artist, so the empty result at the end
  // comes from the dropped context and not from a lack of a matching track.
  ASSERT_TRUE(theirs->writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, bpm) "
                                     "VALUES ('r1', 'Tema 1', 'Artista', '', 1, '/nowhere', 'x', 121)"));
  auto imported = import_crate(library_turns(*theirs), other_user.path(), dir / "moved.vcrate", false, std::nullopt);
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(imported->signature_status, "invalid");
  auto brain = open_brain_db(other_user.path());
  ASSERT_TRUE(brain);
  EXPECT_TRUE(get_track_affinities(*brain, {"r1"})->empty());
}

} // namespace
} // namespace vornix
