/*
 * Reads and writes the JSON of shared crates and listening contexts, and hashes files in pieces.
 * Both parsers go through one reader that accepts a JSON object and nothing else. A share document
 * must then pass the version, filter and hash checks in that order, and the first one that fails
 * decides the message. No state is kept between calls; failures travel back as Result errors.
 */
#include "vornix/backup/share_document.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "vornix/base/ids.hpp"

namespace vornix {
namespace {

constexpr std::string_view kJsonInvalid = "JSON invalido: ";

// T needs a json::Codec, whose expecting() supplies the wording of the error when the text is
// sound JSON but not an object, such as an array.
template <class T>
Result<T> read_object_text(std::string_view text) {
  // The general parser skips a byte-order mark; a shared document may not begin with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  const auto value = TRY(json::parse(text));
  if (!value.is_object()) return std::unexpected(json::to_error(json::invalid_type(value, json::Codec<T>::expecting())));
  return json::read<T>(value);
}

} // namespace

bool share_filter_is_empty(const SmartCrateFilter& f) {
  return !f.bpm_min && !f.bpm_max && !f.lufs_min && !f.lufs_max && f.keys.empty() && f.semantic_tags.empty() &&
         f.format_tags.empty() && !f.missing_replaygain && !f.incomplete_metadata && !f.high_skip && !f.exclude_high_skip;
}

std::string compute_compatibility_hash(const SmartCrateFilter& filter) {
  // The hash is taken over the serialized filter, so a change in how filters serialize makes
  // parse_share_document refuse documents that carry the earlier hash.
  return sha256_hex(serialize_smart_crate_filter(filter));
}

Result<VornixShareDocument> parse_share_document(std::string_view text) {
  auto doc = read_object_text<VornixShareDocument>(text);
  if (!doc) return fail(std::string(kJsonInvalid) + doc.error().to_string());
  if (doc->version != kShareDocumentVersion) return fail("Version no soportada: " + doc->version);
  if (share_filter_is_empty(doc->crate.filter)) return fail("El crate no tiene filtros");
  // Computed from the parsed filter, not from the received text, so spacing in the JSON has no
  // influence on it.
  if (compute_compatibility_hash(doc->crate.filter) != doc->compatibility_hash) return fail("Hash de compatibilidad invalido");
  return doc;
}

std::string share_document_to_json(const VornixShareDocument& doc) { return json::to_text(doc, json::Style::Pretty); }

std::string share_signing_text(const VornixShareDocument& doc) {
  VornixShareDocument unsigned_doc = doc;
  // A signature cannot cover itself. With the field cleared, a document gives the same text before
  // and after it is signed.
  unsigned_doc.metadata.signature.reset();
  return json::to_text(unsigned_doc);
}

std::string listening_context_to_json(const ListeningContextPayload& payload) { return json::to_text(payload); }

Result<ListeningContextPayload> parse_listening_context(std::string_view text) {
  return read_object_text<ListeningContextPayload>(text);
}

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return fail(std::strerror(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> piece(64 * 1024);
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
    if (n > 0) crypto_hash_sha256_update(&state, piece.data(), n);
    // A short count means the end or an error, and ferror tells which. A file of exactly 64 KiB
    // takes a second read, which returns 0 and ends the loop.
    if (n < piece.size()) {
      if (std::ferror(file.get())) return fail(std::strerror(errno));
      break;
    }
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return hex_lower(digest);
}

} // namespace vornix
