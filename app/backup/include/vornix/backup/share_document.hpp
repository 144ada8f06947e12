#pragma once

// The shareable crate document: a smart crate's name and filter with the author's identity and
// signature, the filter's compatibility hash, an optional sealed listening context and audio witnesses.
// Two texts come from one document: the document text (pretty, signature included) that a crate file
// holds, and the signing text (compact, never the signature) that is signed and verified. Both are
// rebuilt from the members, so member order, white space and unknown members of a file never change
// what a signature covers. Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/crates_filter.hpp"

namespace vornix {

inline constexpr std::string_view kShareDocumentVersion = "1.0";

struct VornixShareCrate {
  std::string name;
  SmartCrateFilter filter;
};

struct VornixShareMetadata {
  std::string author_id;
  std::optional<std::string> author_name;
  std::optional<std::string> signature; // base64 Ed25519 over the signing text
  std::optional<std::string> public_key;
};

struct AudioWitness {
  std::string title;
  std::string artist;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

struct VornixShareDocument {
  std::string version;
  std::string exported_at;
  VornixShareCrate crate;
  VornixShareMetadata metadata;
  std::string compatibility_hash;
  std::optional<std::string> listening_context; // sealed, opaque here
  std::vector<AudioWitness> audio_witnesses;
};

struct ListeningContextEntry {
  std::string title;
  std::string artist;
  double affinity = 0;
  double skip_penalty = 0;
  double completion_weight = 0;
};

struct ListeningContextPayload {
  std::vector<ListeningContextEntry> entries;
};

// Reads and checks: the JSON form, version "1.0", a filter that selects something, and the hash.
// Errors: "JSON invalido: …", "Version no soportada: …", "El crate no tiene filtros",
// "Hash de compatibilidad invalido". The signature is not verified here.
[[nodiscard]] Result<VornixShareDocument> parse_share_document(std::string_view text);
[[nodiscard]] std::string share_document_to_json(const VornixShareDocument& doc);
[[nodiscard]] std::string share_signing_text(const VornixShareDocument& doc);
// SHA-256 (64 lower-case hex digits) of the filter's canonical compact text.
[[nodiscard]] std::string compute_compatibility_hash(const SmartCrateFilter& filter);
// Whether the filter selects by anything; harmonicMatch and matchAllTags alone do not count.
[[nodiscard]] bool share_filter_is_empty(const SmartCrateFilter& filter);
// The payload's compact text, and its strict reading (the reader's own error message).
[[nodiscard]] std::string listening_context_to_json(const ListeningContextPayload& payload);
[[nodiscard]] Result<ListeningContextPayload> parse_listening_context(std::string_view text);
// SHA-256 of the whole file, read in 64 KiB pieces; the system's error text on failure.
[[nodiscard]] Result<std::string> file_sha256_hex(const std::filesystem::path& path);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::VornixShareCrate> {
  static constexpr std::string_view name = "VornixShareCrate";
  static constexpr auto fields = std::tuple{json::required("name", &VornixShareCrate::name),
                                            json::required("filter", &VornixShareCrate::filter)};
};
template <>
struct vornix::json::Record<vornix::VornixShareMetadata> {
  static constexpr std::string_view name = "VornixShareMetadata";
  static constexpr auto fields = std::tuple{json::required("author_id", &VornixShareMetadata::author_id),
                                            json::member("author_name", &VornixShareMetadata::author_name, json::kOmitEmpty),
                                            json::member("signature", &VornixShareMetadata::signature, json::kOmitEmpty),
                                            json::member("public_key", &VornixShareMetadata::public_key, json::kOmitEmpty)};
};
template <>
struct vornix::json::Record<vornix::AudioWitness> {
  static constexpr std::string_view name = "AudioWitness";
  static constexpr auto fields = std::tuple{json::required("title", &AudioWitness::title),
                                            json::required("artist", &AudioWitness::artist),
                                            json::required("size_bytes", &AudioWitness::size_bytes),
                                            json::required("sha256", &AudioWitness::sha256)};
};
template <>
struct vornix::json::Record<vornix::VornixShareDocument> {
  static constexpr std::string_view name = "VornixShareDocument";
  static constexpr auto fields =
      std::tuple{json::required("version", &VornixShareDocument::version),
                 json::required("exported_at", &VornixShareDocument::exported_at),
                 json::required("crate", &VornixShareDocument::crate),
                 json::required("metadata", &VornixShareDocument::metadata),
                 json::required("compatibility_hash", &VornixShareDocument::compatibility_hash),
                 json::member("listening_context", &VornixShareDocument::listening_context, json::kOmitEmpty),
                 json::member("audio_witnesses", &VornixShareDocument::audio_witnesses, json::kOmitEmpty)};
};
template <>
struct vornix::json::Record<vornix::ListeningContextEntry> {
  static constexpr std::string_view name = "ListeningContextEntry";
  static constexpr auto fields = std::tuple{json::required("title", &ListeningContextEntry::title),
                                            json::required("artist", &ListeningContextEntry::artist),
                                            json::required("affinity", &ListeningContextEntry::affinity),
                                            json::required("skip_penalty", &ListeningContextEntry::skip_penalty),
                                            json::required("completion_weight", &ListeningContextEntry::completion_weight)};
};
template <>
struct vornix::json::Record<vornix::ListeningContextPayload> {
  static constexpr std::string_view name = "ListeningContextPayload";
  static constexpr auto fields = std::tuple{json::required("entries", &ListeningContextPayload::entries)};
};
