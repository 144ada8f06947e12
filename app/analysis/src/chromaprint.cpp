/*
 * Runs fpcalc, reads the Chromaprint words from its output and writes them as a prefixed,
 * comma-separated decimal text that can be parsed back. The same words give a short bucket key and
 * a bitwise similarity score. Reading is lenient about single pieces but yields nothing when no
 * word is left, so an empty list does not pass for a fingerprint.
 */
#include "vornix/analysis/chromaprint.hpp"

#include <sys/stat.h>

#include <bit>
#include <charconv>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/track.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

struct FpcalcJson {
  std::optional<std::vector<std::uint32_t>> fingerprint;
  std::optional<double> duration;
};

} // namespace

// A specialization cannot be declared inside the unnamed namespace, so that one closes above and
// opens again below.
template <>
struct json::Record<FpcalcJson> {
  static constexpr std::string_view name = "FpcalcJson";
  static constexpr auto fields = std::tuple{json::member("fingerprint", &FpcalcJson::fingerprint),
                                            json::member("duration", &FpcalcJson::duration)};
};

namespace {

// Decimal, one optional "+", nothing else; "-" and anything past 2^32 - 1 do not read.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Demanding a digit here also turns away a second sign, as in "+-5".
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12x" stops before the end and 4294967296 is out of range; neither gives a number.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pieces between commas that read, in order.
ChromaprintWords read_word_list(std::string_view value) {
  ChromaprintWords words;
  while (true) {
    const auto comma = value.find(',');
    // A piece that does not read is dropped without a trace: "1,,x,7" gives {1, 7}, so later words
    // move up.
    if (auto w = read_u32(trim_white_space(value.substr(0, comma)))) words.push_back(*w);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return words;
}

// Calls f(line) for each line (split at "\n", a "\r" before it dropped) until f returns true.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line keeps its "\r" when no "\n" follows it; callers that care trim the value
    // themselves.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool is_existing_regular_file(const fs::path& p) {
  // stat follows symbolic links, so a link to a regular file counts; any error reads as no file.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs fpcalc and reads its words. Exit 3 means the file ended before the length.
std::optional<std::string> run_fpcalc_json(const SidecarLookup& lookup, const fs::path& audio, std::string_view length,
                                           std::stop_token stop) {
  const std::vector<std::string> args{"-json", "-raw", "-length", std::string(length), local_path_argument(audio)};
  auto out = run_fpcalc(lookup, args, std::move(stop));
  if (!out || !(out->success || out->exit_code == 3)) return std::nullopt;
  auto words = parse_fpcalc_output(out->stdout_bytes);
  if (!words) return std::nullopt;
  return format_chromaprint_text(*words);
}

} // namespace

// The "./" keeps a relative name that starts with a dash, such as "-a.flac", from being taken for
// an option.
std::string local_path_argument(const fs::path& p) { return p.is_absolute() ? p.native() : "./" + p.native(); }

std::optional<fs::path> locate_fpcalc(const SidecarLookup& lookup) { return find_sidecar_program(lookup, "fpcalc"); }

std::optional<std::string> fpcalc_fingerprint_text(const SidecarLookup& lookup, const fs::path& audio, std::string_view length,
                                                   std::stop_token stop) {
  return run_fpcalc_json(lookup, audio, length, std::move(stop));
}

std::optional<std::string> fingerprint_file_with_fpcalc(const SidecarLookup& lookup, const fs::path& music_root,
                                                        const Track& track, std::stop_token stop) {
  const fs::path file = resolve_track_file(music_root, track.file_path);
  if (!is_existing_regular_file(file)) return std::nullopt;
  // A missing file or program ends the call before any process is started.
  if (!locate_fpcalc(lookup)) return std::nullopt;
  return run_fpcalc_json(lookup, file, kLibraryFingerprintLength, std::move(stop));
}

std::optional<ChromaprintWords> parse_fpcalc_output(std::string_view stdout_bytes) {
  const std::string text = utf8_lossy(stdout_bytes);
  const std::string_view trimmed = trim_white_space(text);
  // JSON is tried first; if it does not parse or holds no words, the search goes on to the line
  // form.
  if (trimmed.starts_with('{')) {
    if (auto obj = json::from_text<FpcalcJson>(trimmed); obj && obj->fingerprint && !obj->fingerprint->empty())
      return std::move(*obj->fingerprint);
  }
  std::optional<ChromaprintWords> found;
  for_each_line(text, [&](std::string_view line) {
    constexpr std::string_view key = "FINGERPRINT=";
    if (!line.starts_with(key)) return false;
    const std::string_view value = line.substr(key.size());
    // A value without a comma is not taken as a raw word list, so a list of one word is passed
    // over in this form. The first line that yields words ends the search.
    if (value.find(',') == std::string_view::npos) return false;
    auto words = read_word_list(value);
    if (words.empty()) return false;
    found = std::move(words);
    return true;
  });
  return found;
}

// The counterpart for output that is not raw: here a fingerprint value must have no comma. Every
// line is visited, so later ones replace earlier ones.
std::optional<FpcalcPlainRecord> parse_fpcalc_plain_output(std::string_view text) {
  bool saw_duration = false;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> fingerprint;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("DURATION=")) {
      saw_duration = true;
      // A later DURATION line that does not read, such as "DURATION=12.5", clears an earlier good
      // value and the whole record is refused; a bad FINGERPRINT line leaves the earlier one in
      // place.
      duration = read_u32(trim_white_space(line.substr(9)));
    } else if (line.starts_with("FINGERPRINT=")) {
      const std::string_view value = trim_white_space(line.substr(12));
      if (!value.empty() && value.find(',') == std::string_view::npos) fingerprint = std::string(value);
    }
    return false;
  });
  if (!saw_duration || !duration || !fingerprint) return std::nullopt;
  return FpcalcPlainRecord{.duration_secs = *duration, .fingerprint = std::move(*fingerprint)};
}

std::string format_chromaprint_text(std::span<const std::uint32_t> words) {
  std::string out(kChromaprintPrefix);
  // Eleven characters a word: at most ten digits for a 32-bit value, and a comma. The 16-byte
  // buffer therefore cannot run out.
  out.reserve(kChromaprintPrefix.size() + words.size() * 11);
  char buf[16];
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.push_back(',');
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, words[i]);
    out.append(buf, end);
  }
  return out;
}

std::optional<ChromaprintWords> parse_chromaprint_text(std::string_view text) {
  // The bare prefix, which formatting an empty list produces, is refused as well.
  if (text.size() <= kChromaprintPrefix.size() || !text.starts_with(kChromaprintPrefix)) return std::nullopt;
  auto words = read_word_list(text.substr(kChromaprintPrefix.size()));
  if (words.empty()) return std::nullopt;
  return words;
}

std::string chromaprint_bucket_key(std::span<const std::uint32_t> words) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The key is the upper 16 bits of the first word: 0x1A2B3C4D gives "1a2b". An empty list gives
  // "0000", the same key as a first word below 65536.
  const std::uint32_t bucket = words.empty() ? 0 : words.front() >> 16;
  std::string key(4, '0');
  // The lowest four bits go into the last character, so the key reads from the highest digit down.
  for (int i = 0; i < 4; ++i) key[3 - i] = kHex[(bucket >> (4 * i)) & 0xF];
  return key;
}

// Compares words at equal positions, trying no shift between the lists, and ignores what the
// longer one has beyond the shorter. Equal words score 1, and words with every bit opposite score
// 0.
std::optional<float> chromaprint_similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return std::nullopt;
  std::uint64_t differing = 0;
  for (std::size_t i = 0; i < n; ++i) differing += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
  // For one word each, 0xF against 0 differs in 4 of 32 bits: the ratio is 0.125 and the result
  // 0.875.
  const double ratio = static_cast<double>(differing) / (32.0 * static_cast<double>(n));
  return 1.0f - static_cast<float>(ratio);
}

} // namespace vornix
