/*
 * Turns a saved smart crate into a signed share file and reads such a file back for preview or
 * import. Export collects witnesses and an optional sealed listening context, signs the finished
 * document, and only then wraps it in a passphrase envelope if a passphrase was given. Import runs
 * the preview first, stores the crate from its result, and then tries to merge the listening
 * context. Both directions use the same key derivation and frame layout, so a change to one side
 * has to be made on the other. Database work goes through LibraryTurns callbacks, and results are
 * copied out so that hashing files happens between turns.
 */
#include "vornix/backup/crate_files.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "vornix/backup/share_document.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/crates.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/vault/crypto.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// Fixed for the format: 22 ASCII bytes ahead of the author id and the hash.
constexpr std::string_view kListeningContextLabel = "vornix-listening-ctx-1";
// The label is hashed into each listening context key, so editing its text, even at the same
// length, makes contexts sealed with the earlier text impossible to open.
static_assert(kListeningContextLabel.size() == 22);

// A passphrase that is absent, empty or only white space counts as no passphrase. Writer and
// reader both go through here, so "  abc " on export and "abc" on import derive from the same
// text.
std::optional<std::string> prepared_passphrase(const std::optional<std::string>& passphrase) {
  if (!passphrase) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*passphrase);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// "invalid utf-8 sequence of 1 bytes from index 5", naming where decoding stopped.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Stays 1 unless the decoder reports a longer faulty stretch, so the message has a length to
    // name.
    std::size_t good = 1;
    const std::size_t n = utf8_sequence_length(bytes.substr(at), &good);
    if (n == 0) {
      // A fault that reaches the end of the input and spans more than one byte is reported as cut
      // off. With 7 bytes, a fault at index 5 and good equal to 2, 5 + 2 reaches 7, so the text is
      // "incomplete"; a single bad last byte is still "invalid".
      if (at + good >= bytes.size() && good > 1) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
      return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(at);
    }
    at += n;
  }
  return std::nullopt;
}

std::string now_text() { return rfc3339(std::chrono::system_clock::now()); }

} // namespace

// ---- envelope ----

Result<std::string> wrap_crate_envelope(std::string_view document_text, const std::optional<std::string>& passphrase) {
  // Without a usable passphrase the document goes out unchanged as plain text, which
  // read_crate_file accepts too.
  const auto secret = prepared_passphrase(passphrase);
  if (!secret) return std::string(document_text);
  VaultCrateEnvelope envelope{.kind = std::string(kCrateEnvelopeKind),
                              .version = 1,
                              .kdf = "argon2id",
                              .salt = generate_kdf_salt()};
  // The salt is generated for this envelope and stored in it in the clear, because the reader
  // needs the same salt to derive the same key.
  auto key = TRY(derive_kdf_key(*secret, envelope.salt));
  const auto sealed = TRY(encrypt_bytes(std::move(key), text_bytes(document_text)));
  envelope.ciphertext_b64 = base64_encode(sealed);
  return json::to_text(envelope, json::Style::Pretty);
}

// Returns the document text whether or not the file is enveloped. A passphrase given for a plain
// file is ignored, while an envelope without one is an error.
Result<std::string> read_crate_file(const fs::path& path, const std::optional<std::string>& passphrase) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size limit is applied before the file is loaded into memory. If the size can't be read,
  // the check is passed over and the read below reports its own error.
  if (!ec && size > kMaxCrateFileBytes) return fail("archivo de crate demasiado grande");
  auto bytes = TRY(read_file_with_retry(path, FileEnv{.attempts = 1}));
  std::string text(bytes.begin(), bytes.end());

  // Stays empty when the text is not JSON, doesn't fit the envelope type or carries another kind.
  // None of these is an error here: the text is then treated as a plain document, and
  // parse_share_document judges it later.
  std::optional<VaultCrateEnvelope> envelope;
  if (auto value = json::parse(text); value && (value->is_object() || value->is_array()))
    if (auto read = json::read<VaultCrateEnvelope>(*value); read && read->kind == kCrateEnvelopeKind) envelope = std::move(*read);
  if (!envelope) {
    if (auto fault = utf8_fault(text)) return fail(*fault);
    return text;
  }

  const auto secret = prepared_passphrase(passphrase);
  if (!secret) return fail("Esta bóveda criptográfica requiere la contraseña maestra");
  auto key = derive_kdf_key(*secret, envelope->salt);
  if (!key) return fail("No se pudo derivar la llave local");
  const auto sealed = base64_decode(trim_white_space(envelope->ciphertext_b64));
  if (!sealed) return fail("Bóveda corrupta");
  auto plain = decrypt_bytes(std::move(*key), *sealed);
  // One message covers a wrong passphrase and damaged data, since a failed decryption doesn't tell
  // the caller which it was.
  if (!plain) return fail("Contraseña incorrecta o bóveda dañada");
  std::string document(plain->begin(), plain->end());
  // The decrypted buffer is wiped after its copy into document, so the copy has to come first. The
  // returned string itself still holds the text.
  sodium_memzero(plain->data(), plain->size());
  if (!is_valid_utf8(document)) return fail("Bóveda ilegible");
  return document;
}

// ---- sealed listening context ----

std::array<std::uint8_t, 32> derive_listening_context_key(std::string_view author_id, std::string_view compatibility_hash) {
  // SHA-256 over the label, the author id and the hash, in that order. The 32-byte digest is used
  // directly as the cipher key. Both variable parts are fields of the share document, which lets
  // the importer recompute the key without any further exchange.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (std::string_view part : {kListeningContextLabel, author_id, compatibility_hash})
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  std::array<std::uint8_t, 32> key{};
  crypto_hash_sha256_final(&state, key.data());
  return key;
}

// The frame is a 24-byte nonce, then the ciphertext, then a 16-byte tag, all in base64. A 5-byte
// text gives 24 + 5 + 16 = 45 bytes, or 60 base64 characters. open_sealed_frame relies on this
// layout.
Result<std::string> seal_frame(const std::array<std::uint8_t, 32>& key, std::string_view text) {
  if (text.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return fail("cifrado: mensaje demasiado largo");
  std::vector<std::uint8_t> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + text.size() +
                                crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // The nonce must be fresh for each frame, because the same author and filter hash lead to the
  // same key again. It is written in front so the reader can find it.
  randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written,
                                             reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0,
                                             nullptr, out.data(), key.data());
  return base64_encode(out);
}

Result<std::string> open_sealed_frame(const std::array<std::uint8_t, 32>& key, std::string_view sealed) {
  const auto bytes = base64_decode(sealed);
  if (!bytes) return fail("base64 inválido");
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // This has to come before the subtraction below, which would wrap around on an unsigned size.
  // Exactly 40 bytes is the shortest accepted frame and holds an empty text.
  if (bytes->size() < kNonce + crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail(std::string(kShortFrame));
  // Sized to the exact plaintext length: a 45-byte frame leaves 45 - 24 - 16 = 5 bytes.
  std::string plain(bytes->size() - kNonce - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  // A nonzero result means the tag did not verify, through a different key or altered bytes, and
  // plain is then dropped.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                 bytes->data() + kNonce, bytes->size() - kNonce, nullptr, 0, bytes->data(),
                                                 key.data()) != 0)
    return fail("descifrado: etiqueta inválida");
  if (!is_valid_utf8(plain)) return fail("texto descifrado no es UTF-8");
  return plain;
}

// ---- export ----

namespace {

// The first `limit` tracks of the crate, read in one turn; a query that fails gives none, as it always did. The
// tracks `hidden` keeps out are left out.
Result<std::vector<Track>> crate_tracks(const LibraryTurns& library, const SmartCrateFilter& filter, const SkipIds& skip,
                                        std::size_t limit, const TrackFilter* hidden) {
  // The limit applies to the query, before hidden tracks are removed, so the result can be
  // shorter: a page of 20 with 3 hidden tracks gives 17, and the gap is not refilled.
  std::vector<Track> tracks;
  TRY(library([&](Database& db) -> Status {
    if (auto page = query_smart_crate_tracks(db, filter, 0, limit, skip)) tracks = std::move(page->tracks);
    if (hidden == nullptr || tracks.empty()) return {};
    std::vector<std::string> ids;
    for (const auto& t : tracks) ids.push_back(t.id);
    // Unlike a failed page query, a failed visibility lookup fails the whole call, so hidden
    // tracks are not passed on just because the lookup broke.
    const auto out = TRY(list_hidden_among(db, *hidden, ids));
    std::erase_if(tracks, [&](const Track& t) { return out.contains(t.id); });
    return {};
  }));
  return tracks;
}

// Sizes and hashes are taken with the library unlocked.
std::vector<AudioWitness> collect_witnesses(const std::vector<Track>& tracks) {
  // A file whose size or hash can't be read is left out without an error, so one absent file
  // doesn't stop the export.
  std::vector<AudioWitness> out;
  for (const auto& track : tracks) {
    // The cap counts witnesses taken, not tracks looked at.
    if (out.size() >= kMaxWitnesses) break;
    std::error_code ec;
    const auto size = fs::file_size(track.file_path, ec);
    if (ec) continue;
    auto digest = file_sha256_hex(track.file_path);
    if (!digest) continue;
    out.push_back({.title = track.title, .artist = track.artist.str(), .size_bytes = size, .sha256 = std::move(*digest)});
  }
  return out;
}

// Each failure yields nullopt rather than an error, so the export goes on without a listening
// context.
std::optional<std::string> seal_listening_context(const std::vector<Track>& tracks, const fs::path& data_dir,
                                                  std::string_view author_id, std::string_view hash) {
  if (tracks.empty()) return std::nullopt;
  auto brain = open_brain_db(data_dir);
  if (!brain) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& t : tracks) ids.push_back(t.id);
  auto rows = get_track_affinities(*brain, ids);
  if (!rows) return std::nullopt;
  ListeningContextPayload payload;
  for (const auto& row : *rows) {
    // Rows are paired with tracks by id instead of by position, and a row without a track in the
    // list is dropped.
    const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == row.track_id; });
    if (track == tracks.end()) continue;
    // Entries carry title and artist but no track id, because the importer finds its own track by
    // those two. A blank artist in the affinity row is replaced by the track's artist.
    payload.entries.push_back({.title = track->title,
                               .artist = trim_white_space(row.artist).empty() ? track->artist.str() : row.artist,
                               .affinity = row.affinity_score,
                               .skip_penalty = row.skip_penalty,
                               .completion_weight = row.completion_weight});
  }
  if (payload.entries.empty()) return std::nullopt;
  auto sealed = seal_frame(derive_listening_context_key(author_id, hash), listening_context_to_json(payload));
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

} // namespace

Result<CrateExportResult> export_crate(const LibraryTurns& library, const fs::path& data_dir, std::string_view crate_id,
                                       const fs::path& destination, bool include_listening_context,
                                       const std::optional<std::string>& passphrase, const TrackFilter* hidden) {
  // The crate is copied out of the turn so it can be used after the turn ends. Empty means the
  // query worked but found no such crate; a failed query has already returned through TRY.
  std::optional<SmartCrate> found;
  TRY(library([&](Database& db) -> Status {
    found = TRY(get_smart_crate(db, crate_id));
    return {};
  }));
  if (!found) return fail("Smart Crate no encontrado");
  const SmartCrate& crate = *found;
  if (crate.suggested) return fail("Guarda el crate antes de exportarlo");
  auto identity = TRY(load_identity(data_dir));
  // The document needs an author and a private key, so an identity is created on the first export
  // if none exists.
  if (!identity) identity = TRY(ensure_identity(data_dir, "Vornix"));

  VornixShareDocument doc;
  doc.version = std::string(kShareDocumentVersion);
  doc.exported_at = now_text();
  doc.crate = {.name = crate.name, .filter = crate.filter};
  doc.metadata = {.author_id = identity->id,
                  .author_name = identity->name,
                  .signature = std::nullopt,
                  .public_key = identity->public_key};
  // Computed from the filter alone, so renaming a crate doesn't change it. The importer uses it to
  // detect duplicates and, with the author id, to derive the context key.
  doc.compatibility_hash = compute_compatibility_hash(crate.filter);
  // Loaded once and used for the witnesses, the context and the count, so all three leave out the
  // same tracks.
  const SkipIds skip = load_high_skip_track_ids(data_dir, crate.filter.high_skip, crate.filter.exclude_high_skip);
  doc.audio_witnesses = collect_witnesses(TRY(crate_tracks(library, crate.filter, skip, kMaxWitnesses, hidden)));
  if (include_listening_context) {
    const auto tracks = TRY(crate_tracks(library, crate.filter, skip, kMaxContextTracks, hidden));
    doc.listening_context = seal_listening_context(tracks, data_dir, identity->id, doc.compatibility_hash);
  }
  std::uint64_t count = 0;
  TRY(library([&](Database& db) -> Status {
    // The count covers the whole filter and is not held to the witness or context limits.
    count = TRY(count_smart_crate_tracks(db, crate.filter, skip, hidden));
    return {};
  }));

  // Signing waits until the fields above are filled in, because the signed text is built from the
  // document. Changing a field covered by that text afterwards would make the importer's check
  // fail.
  doc.metadata.signature = TRY(sign_with_identity_key(share_signing_text(doc), identity->private_key));
  // The envelope goes around the signed document, so a reader has to decrypt before it can check
  // the signature.
  const std::string file_text = TRY(wrap_crate_envelope(share_document_to_json(doc), passphrase));
  // Written beside the target and renamed in, so an interrupted export never leaves half a file.
  TRY(write_json_atomic(destination, file_text, FileEnv{.attempts = 1}));
  return CrateExportResult{.compatibility_hash = doc.compatibility_hash, .track_count = count};
}

// ---- preview and import ----

namespace {

// Missing means that no local track was found or its file size can't be read. Mismatched means
// that the file is there but its size or hash differs, or it can't be hashed.
enum class WitnessVerdict { Matched, Missing, Mismatched };

// The track is looked up in a turn of its own; its file is read with the library unlocked.
Result<WitnessVerdict> judge_witness(const LibraryTurns& library, const AudioWitness& w) {
  std::optional<std::string> path;
  TRY(library([&](Database& db) -> Status {
    auto id = find_track_id_by_title_artist(db, w.title, w.artist);
    // A failed lookup and a lookup without a match both leave path empty and end as Missing.
    if (!id || !*id) return {};
    if (auto track = get_track_by_id(db, **id); track && *track) path = std::move((*track)->file_path);
    return {};
  }));
  if (!path) return WitnessVerdict::Missing;
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) return WitnessVerdict::Missing;
  // The cheap size comparison comes first, so a file of another length is never hashed.
  if (size != w.size_bytes) return WitnessVerdict::Mismatched;
  auto digest = file_sha256_hex(*path);
  // The shared hash is lowered before the comparison, so a document with upper-case hex still
  // matches.
  if (!digest || digest->size() != w.sha256.size() || ascii_lower(w.sha256) != *digest) return WitnessVerdict::Mismatched;
  return WitnessVerdict::Matched;
}

// Yields "missing", "invalid", "valid" or "trusted". The last one means only that the document's
// public key equals the local identity's key, as when users import their own export.
// apply_listening_context compares these exact strings.
std::string signature_status(const VornixShareDocument& doc, const fs::path& data_dir) {
  const auto& meta = doc.metadata;
  // An empty signature counts as none, while a signature without a public key can't be checked and
  // is "invalid".
  if (!meta.signature || meta.signature->empty()) return "missing";
  if (!meta.public_key) return "invalid";
  auto valid = verify_identity_signature(share_signing_text(doc), *meta.public_key, *meta.signature);
  if (!valid || !*valid) return "invalid";
  // If the local identity is absent or fails to load, a signature that verifies stays "valid".
  auto own = load_identity(data_dir);
  if (own && *own && (**own).public_key == *meta.public_key) return "trusted";
  return "valid";
}

} // namespace

// Stores no crate and no affinities. import_crate runs it as its first step, so both report the
// same counts, duplicate flag and signature status.
Result<CrateImportPreview> preview_crate_import(const LibraryTurns& library, const fs::path& data_dir, const fs::path& file,
                                                const std::optional<std::string>& passphrase) {
  const std::string text = TRY(read_crate_file(file, passphrase));
  const VornixShareDocument doc = TRY(parse_share_document(text));
  CrateImportPreview p;
  p.crate_name = doc.crate.name;
  p.filter = doc.crate.filter;
  p.compatibility_hash = doc.compatibility_hash;
  p.author_id = doc.metadata.author_id;
  p.original_author = doc.metadata.author_name.value_or(doc.metadata.author_id);
  p.signature_status = signature_status(doc, data_dir);
  const SkipIds skip = load_high_skip_track_ids(data_dir, doc.crate.filter.high_skip, doc.crate.filter.exclude_high_skip);
  TRY(library([&](Database& db) -> Status {
    // A duplicate is a local crate found under the same filter hash; the name plays no part.
    p.duplicate = TRY(find_crate_by_share_hash(db, doc.compatibility_hash)).has_value();
    return {};
  }));
  TRY(library([&](Database& db) -> Status {
    p.track_count = TRY(count_smart_crate_tracks(db, doc.crate.filter, skip));
    return {};
  }));
  std::optional<std::string> low_count;
  // Zero, one and two tracks bring this notice. Only one takes the singular verb: 0 and 2 use
  // "cumplen".
  if (p.track_count <= 2)
    low_count = "Solo " + count_words(p.track_count, "pista", "pistas") + " en tu biblioteca " +
                (p.track_count == 1 ? "cumple" : "cumplen") + " este filtro";
  // A new crate called "Jazz" from author X is suggested as "Importado de X · Jazz", while a
  // duplicate keeps the plain name.
  p.suggested_name = p.duplicate ? doc.crate.name : "Importado de " + p.original_author + " \u00B7 " + doc.crate.name;
  for (const auto& w : doc.audio_witnesses) {
    // Only a failed library turn aborts the preview here; an absent or differing file just adds to
    // its counter.
    switch (TRY(judge_witness(library, w))) {
    case WitnessVerdict::Missing: ++p.witness_missing; break;
    case WitnessVerdict::Mismatched: ++p.witness_mismatch; break;
    case WitnessVerdict::Matched: break;
    }
  }
  if (p.witness_missing + p.witness_mismatch != 0) {
    const std::string witness_text = "Testigos de audio: " + count_words(p.witness_missing, "faltante", "faltantes") + ", " +
                                     std::to_string(p.witness_mismatch) +
                                     (p.witness_mismatch == 1 ? " no coincide" : " no coinciden");
    // Both notices are joined with a full stop when both apply. With neither, the message stays
    // empty.
    p.compatibility_message = low_count ? *low_count + ". " + witness_text : witness_text;
  } else {
    p.compatibility_message = low_count;
  }
  // The bound agrees with the notice above for two tracks or fewer. One missing witness is enough
  // to set the flag even with 40 matching tracks. The flag only informs: import_crate passes it on
  // and does not refuse because of it.
  p.low_compatibility = p.track_count < 3 || p.witness_missing > 0 || p.witness_mismatch > 0;
  return p;
}

namespace {

// A shared weight never outweighs what the receiver's own listening builds up.
constexpr double kMaxSharedWeight = 100.0;

// Runs before the values are clamped, because std::clamp hands a NaN back unchanged and it would
// end up in the stored affinities.
bool finite_entry(const ListeningContextEntry& e) {
  return std::isfinite(e.affinity) && std::isfinite(e.skip_penalty) && std::isfinite(e.completion_weight);
}

// Any failure here leaves the affinities as they are; the crate is already stored. Only a document whose
// signature holds may touch the brain, and only within bounds.
void apply_listening_context(const LibraryTurns& library, const fs::path& data_dir, const fs::path& file,
                             const std::optional<std::string>& passphrase, std::string_view signature) {
  // These strings must stay in step with signature_status; a renamed value would silently stop
  // contexts from being applied.
  if (signature != "valid" && signature != "trusted") return;
  auto text = read_crate_file(file, passphrase);
  if (!text) return;
  auto doc = parse_share_document(*text);
  if (!doc || !doc->listening_context || doc->listening_context->empty()) return;
  // The key is derived again from the document's own author id and hash, so a context copied into
  // a document where these differ won't open.
  auto payload_text = open_sealed_frame(derive_listening_context_key(doc->metadata.author_id, doc->compatibility_hash),
                                        *doc->listening_context);
  if (!payload_text) return;
  auto payload = parse_listening_context(*payload_text);
  if (!payload) return;
  auto brain = open_brain_db(data_dir);
  if (!brain) return;
  // One timestamp is taken before the loop, so all rows of this import share it.
  const std::string t = now_text();
  std::size_t taken = 0;
  for (const auto& e : payload->entries) {
    // Skipped entries count towards the limit too, so a long payload can't keep the loop running
    // past kMaxContextTracks entries.
    if (taken++ >= kMaxContextTracks) break;
    if (!finite_entry(e)) continue;
    std::optional<std::string> id;
    (void)library([&](Database& db) -> Status {
      if (auto found = find_track_id_by_title_artist(db, e.title, e.artist); found && *found) id = std::move(*found);
      return {};
    });
    // An entry for a track that this library doesn't have is passed over, and the remaining ones
    // are still applied.
    if (!id) continue;
    (void)upsert_track_affinity(*brain, *id, e.artist, clamp_affinity(e.affinity),
                                std::clamp(e.completion_weight, 0.0, kMaxSharedWeight),
                                std::clamp(e.skip_penalty, 0.0, kMaxSharedWeight), t);
  }
}

} // namespace

// Checks that can refuse the import come before the first write, so a refused import stores no
// crate.
Result<CrateImportResult> import_crate(const LibraryTurns& library, const fs::path& data_dir, const fs::path& file,
                                       bool allow_duplicate, const std::optional<std::string>& passphrase) {
  auto preview = TRY(preview_crate_import(library, data_dir, file, passphrase));
  // With allow_duplicate set, the crate gets a new id below and is stored as a separate crate
  // instead of replacing the existing one.
  if (preview.duplicate && !allow_duplicate) return fail("Ya tienes un crate con este filtro");
  const std::string now = now_text();
  SmartCrate crate{.id = uuid_v4(),
                   .name = preview.suggested_name,
                   .filter = preview.filter,
                   .created_at = now,
                   .updated_at = now,
                   .position = 0,
                   .suggested = false,
                   .original_author = preview.original_author,
                   .share_hash = preview.compatibility_hash};
  // The crate is stored before the listening context is applied, so trouble with the context can't
  // undo or block the import.
  TRY(library([&](Database& db) { return upsert_smart_crate(db, crate); }));
  apply_listening_context(library, data_dir, file, passphrase, preview.signature_status);
  // The crate is moved into the result, so it must not be used after this point.
  return CrateImportResult{.crate_def = std::move(crate),
                           .track_count = preview.track_count,
                           .duplicate = preview.duplicate,
                           .low_compatibility = preview.low_compatibility,
                           .signature_status = preview.signature_status};
}

} // namespace vornix
