#include "vornix/metadata_clean/metadata_clean.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/track_source.hpp"

namespace vornix {
namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchFree>;

// Compiled once; library titles may hold ill-formed bytes, which then simply never match.
Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
  if (code) (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

const pcre2_code* tag_pattern() {
  static const Code code = compile(R"(\[[^\]]*\])");
  return code.get();
}
const pcre2_code* remark_pattern() {
  static const Code code = compile(R"(\([^)]*(?:official|video|audio|lyric|hd|4k|visualizer)[^)]*\))");
  return code.get();
}

// Every non-overlapping match, left to right, removed.
std::string remove_matches(const pcre2_code* code, std::string_view text) {
  thread_local MatchData data(pcre2_match_data_create(1, nullptr));
  std::string out;
  std::size_t copied = 0, at = 0;
  while (at <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    out.append(text.substr(copied, ov[0] - copied));
    copied = ov[1];
    at = ov[1] > ov[0] ? ov[1] : ov[1] + 1; // neither pattern matches empty text; guard anyway
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::string upper_first(std::string_view ch) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(ch.data(), static_cast<std::int32_t>(ch.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

} // namespace

std::string clean_metadata_text(std::string_view text) {
  std::string s(text);
  if (s.find('[') != std::string::npos) s = remove_matches(tag_pattern(), s);
  if (s.find('(') != std::string::npos) s = remove_matches(remark_pattern(), s);
  std::string halved;
  halved.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    halved += s[i];
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') ++i;
  }
  return std::string(trim_white_space(halved));
}

std::string title_case_words(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Skip white space; an ill-formed byte counts as part of a word.
    while (!rest.empty()) {
      const auto c = utf8_decode(rest);
      if (c.size == 0 || !is_white_space(c.code_point)) break;
      rest.remove_prefix(c.size);
    }
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size()) {
      const auto c = utf8_decode(rest.substr(end));
      if (c.size != 0 && is_white_space(c.code_point)) break;
      end += c.size == 0 ? 1 : c.size;
    }
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!out.empty()) out += ' ';
    const std::size_t first = std::max<std::size_t>(utf8_sequence_length(word), 1);
    out += upper_first(word.substr(0, first));
    out += unicode_lower(word.substr(first));
  }
  return out;
}

Result<MetadataCleanCounts> batch_clean_metadata(Guarded<Database>& guarded, bool title_case) {
  auto db = TRY(guarded.lock());
  const auto tracks = TRY(list_library_tracks(*db));
  MetadataCleanCounts counts;
  for (const auto& track : tracks) {
    if (is_tiktok_source(track)) continue;
    std::string title = clean_metadata_text(track.title);
    std::string artist = clean_metadata_text(track.artist.str());
    if (title_case) {
      if (!title.empty()) title = title_case_words(title);
      if (!artist.empty()) artist = title_case_words(artist);
    }
    std::optional<std::string> new_title, new_artist;
    if (!title.empty() && title != track.title) new_title = std::move(title);
    if (!artist.empty() && artist != track.artist.str()) new_artist = std::move(artist);
    if (!new_title && !new_artist) continue;
    TRY(update_track_title_artist(*db, track.id, new_title, new_artist));
    ++counts.tracks_updated;
    if (new_title) ++counts.titles_cleaned;
    if (new_artist) ++counts.artists_cleaned;
  }
  return counts;
}

} // namespace vornix
