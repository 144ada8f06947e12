/*
 * Looks up stored front-end files by path and unpacks them with Brotli. find makes a single probe
 * into a seeded hash table, get decompresses what it finds, and policy_hashes gathers the hashes
 * that apply to a page. A missing file and a damaged one both reach the caller of get as an empty
 * optional.
 */
#include "vornix/assets/frontend.hpp"

#include <brotli/decode.h>

#include "vornix/assets/path_index.hpp"

namespace vornix::assets {

const StoredFile* FrontendFileTable::find(std::string_view path) const {
  if (data_.slots.empty()) return nullptr;
  // The mask stands in for a modulo, which holds only when the number of slots is a power of two.
  const auto slot = data_.slots[path_hash(data_.seed, path) & (data_.slots.size() - 1)];
  if (slot < 0 || static_cast<std::size_t>(slot) >= data_.files.size()) return nullptr;
  const auto& file = data_.files[static_cast<std::size_t>(slot)];
  // An unknown path can land on a used slot, so the stored path has to be compared.
  return file.path == path ? &file : nullptr;
}

std::optional<std::string> FrontendFileTable::get(std::string_view path) const {
  const auto* file = find(path);
  if (!file) return std::nullopt;
  return brotli_decompress(file->brotli, file->size);
}

std::vector<PolicyHash> FrontendFileTable::policy_hashes(std::string_view page) const {
  std::vector<PolicyHash> out(data_.global_hashes.begin(), data_.global_hashes.end());
  for (const auto& p : data_.pages) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

// The size hint only sets the first buffer size; a wrong or zero hint costs extra rounds, not
// correctness.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size_hint) {
  struct Decoder {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    ~Decoder() { BrotliDecoderDestroyInstance(s); }
  } dec;
  if (!dec.s) return std::nullopt;
  std::string out;
  out.resize(std::max<std::size_t>(size_hint, stream.size()) + 16);
  std::size_t produced = 0;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    // Resizing may move the buffer, so the output pointer is worked out afresh in each round.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    std::size_t avail_out = out.size() - produced;
    const auto r = BrotliDecoderDecompressStream(dec.s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt; // bytes after the end of the stream
      out.resize(produced);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt; // damaged, or the stream ended early
  }
}

} // namespace vornix::assets
