#pragma once

// Chromaprint fingerprints from the fpcalc program, their stored text ("cp:" and the words in
// decimal, comma-separated), the bucket that narrows candidate searches, and their comparison.
// Nothing here fails with a message: a missing program, a failed run or unreadable output is no
// fingerprint, and the callers carry on without one. Any thread; no state between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/analysis/analysis_runs.hpp"

namespace vornix {

struct SidecarLookup;
struct Track;

using ChromaprintWords = std::vector<std::uint32_t>;

inline constexpr std::string_view kChromaprintPrefix = "cp:";
inline constexpr std::string_view kLibraryFingerprintLength = "120";
inline constexpr std::uint32_t kLibraryFingerprintSecs = 120;

// What fpcalc's plain output (without -raw) gives: the whole seconds and the compressed text.
struct FpcalcPlainRecord {
  std::uint32_t duration_secs = 0;
  std::string fingerprint;

  friend bool operator==(const FpcalcPlainRecord&, const FpcalcPlainRecord&) = default;
};

// Where fpcalc is: the application's own copy, else the first "fpcalc" file on the search path.
// Never runs it.
[[nodiscard]] std::optional<std::filesystem::path> locate_fpcalc(const SidecarLookup& lookup);

// A file path as a program's argument: relative ones get "./", so that neither an option ("-x") nor
// a protocol ("http:…") can be read from a stored name.
[[nodiscard]] std::string local_path_argument(const std::filesystem::path& p);

// Runs fpcalc under the runner's 90 s limit with "-json -raw -length <length>" on the file. Debian's
// fpcalc exits 3 whenever the file ends before the length, so exit 3 with output that reads is a
// fingerprint; any other unsuccessful exit is none.
[[nodiscard]] std::optional<std::string> fpcalc_fingerprint_text(const SidecarLookup& lookup, const std::filesystem::path& audio,
                                                                 std::string_view length, std::stop_token stop = {});

// The library's fingerprint of a track (length "120"): its file resolved against the music root,
// which must be an existing regular file. Blocks the calling thread, at most the runner's limit;
// the child's process group ends with it.
[[nodiscard]] std::optional<std::string> fingerprint_file_with_fpcalc(const SidecarLookup& lookup,
                                                                      const std::filesystem::path& music_root, const Track& track,
                                                                      std::stop_token stop = {});

// The words of fpcalc's output: the "fingerprint" array of its JSON object, else the first
// "FINGERPRINT=" line with comma-separated numbers. A compressed value (no comma) is never read.
[[nodiscard]] std::optional<ChromaprintWords> parse_fpcalc_output(std::string_view stdout_bytes);
// The last "DURATION=" and the last comma-free "FINGERPRINT=" of fpcalc's plain output.
[[nodiscard]] std::optional<FpcalcPlainRecord> parse_fpcalc_plain_output(std::string_view text);

[[nodiscard]] std::string format_chromaprint_text(std::span<const std::uint32_t> words);
// The words of a "cp:" text; pieces that do not read are skipped; none read: nothing.
[[nodiscard]] std::optional<ChromaprintWords> parse_chromaprint_text(std::string_view text);
// The first word's upper 16 bits as four lower-case hex digits; an empty sequence has "0000".
[[nodiscard]] std::string chromaprint_bucket_key(std::span<const std::uint32_t> words);
// 1 - (differing bits over the shorter length) / (32 * that length), position against position;
// nothing when either sequence is empty.
[[nodiscard]] std::optional<float> chromaprint_similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

} // namespace vornix
