#pragma once

// BSDIFF40 binary patches: the one format of the system's patches. The header is "BSDIFF40", the
// compressed control and diff block lengths and the new size (8 bytes each, little-endian sign and
// magnitude), then three bzip2 streams: control triples (add, copy, seek), difference bytes and
// literal bytes.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::update {

using Bytes = std::vector<std::uint8_t>;

struct ControlTriple {
  std::int64_t add = 0;
  std::int64_t copy = 0;
  std::int64_t seek = 0;
  friend bool operator==(const ControlTriple&, const ControlTriple&) = default;
};

// The integer form of the header and the triples.
void encode_offt(std::int64_t v, std::uint8_t out[8]);
[[nodiscard]] std::int64_t decode_offt(const std::uint8_t in[8]);

struct PatchHeader {
  std::int64_t control_length = 0;
  std::int64_t diff_length = 0;
  std::int64_t new_size = 0;
};

// "not a valid patch" / "patch corrupted".
[[nodiscard]] Result<PatchHeader> parse_patch_header(std::span<const std::uint8_t> patch);

// Applies a patch to the old bytes in memory, in one forward pass over the three streams. The
// header's new size only reserves room (at most max_reserve); the triples decide the length.
inline constexpr std::uint64_t kMaxReserve = 1ull << 30;
[[nodiscard]] Result<Bytes> apply_patch(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> patch,
                                        std::uint64_t max_reserve = kMaxReserve);

// ---- making ---------------------------------------------------------------------------------

// Old files past this cannot be indexed by 32-bit suffix entries.
inline constexpr std::uint64_t kMaxOldSize = 2'147'483'646;
// New files longer than this are scanned in sections of this size, side by side.
inline constexpr std::size_t kSectionSize = 524'288;

struct MakeOptions {
  unsigned threads = 0; // 0: one per logical processor
};

// The triples of the difference search (sections closed by (0, 0, -S)); the patch does not depend on
// the number of threads.
[[nodiscard]] Result<std::vector<ControlTriple>> diff_triples(std::span<const std::uint8_t> old_bytes,
                                                              std::span<const std::uint8_t> new_bytes,
                                                              const MakeOptions& options = {});
// Encodes triples into a patch (bzip2 block size 6, work factor 30).
[[nodiscard]] Result<Bytes> encode_patch(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes,
                                         std::span<const ControlTriple> triples);
[[nodiscard]] Result<Bytes> make_patch(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes,
                                       const MakeOptions& options = {});

// ---- the delta tool's commands --------------------------------------------------------------

// Reads both files, makes the patch, writes it through a temporary file renamed over the path, and
// prints "Parche {size} bytes ({old} → {new})" and "SHA256 salida: {digest}".
[[nodiscard]] Status make_bsdiff_patch(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                                       std::ostream& out, const MakeOptions& options = {});
// Applies the patch in memory and compares with the expected file byte for byte.
[[nodiscard]] Status verify_bsdiff_patch(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                                         std::ostream& out);

} // namespace vornix::update
