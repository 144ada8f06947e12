/*
 * Cleans titles and artist names, scores how alike two of them are, and converts subtitles, timed
 * lyrics and HTML into the text forms the lyrics code stores. clean_title_text is the base of most
 * title rules, and normalize_for_match builds on clean_video_title to give the form that
 * title_similarity compares. build_lyrics_query joins these steps to decide which half of a title
 * names the artist. Nothing is kept between calls except compiled patterns.
 */
#include "vornix/lyrics/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "lyrics_patterns.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

// Trim, strip "-" from both ends, trim again.
std::string tidy(std::string_view text) { return std::string(trim_white_space(trim_chars(trim_white_space(text), "-"))); }

std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  // An empty search text would match at every position and the loop would not end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains the search text is
  // not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Pieces split at runs of Unicode white space, joined by one blank.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    const auto c = utf8_decode(text);
    // A size of 0 marks a byte that does not decode. It is copied as it is, and the step of at
    // least one byte keeps the loop moving.
    const std::size_t n = c.size == 0 ? 1 : c.size;
    if (c.size != 0 && is_white_space(c.code_point)) {
      gap = true;
    } else {
      // The blank is written when a further piece follows, not when the gap is seen, so white
      // space at both ends vanishes: "  a   b " gives "a b".
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// The views point into the given text, which must outlive the set. A repeated word counts once.
std::set<std::string_view> word_set(std::string_view text) {
  std::set<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find(' ', start);
    const auto word = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!word.empty()) words.insert(word);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return words;
}

// A whole number of ASCII digits, else 0.
int whole_number(std::optional<std::string_view> digits) {
  int value = 0;
  if (!digits) return 0;
  const auto* end = digits->data() + digits->size();
  auto [ptr, ec] = std::from_chars(digits->data(), end, value);
  // A number too large for int also reads as 0, because from_chars then reports an error.
  return ec == std::errc() && ptr == end ? value : 0;
}

} // namespace

bool is_blank_text(const std::optional<std::string>& text) { return !text || trim_white_space(*text).empty(); }

// The views point into the given text and leave out the feed and one carriage return before it.
// Empty text gives one empty line and a final feed adds an empty last line, so the result has at
// least one element.
std::vector<std::string_view> lyrics_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

// Bracketed notes go first, so a featuring part after them is then reached: "Song (Official Video)
// - feat. X" becomes "Song - feat. X" and then "Song".
std::string clean_title_text(std::string_view text) {
  static constexpr std::string_view kBracketNoise =
      R"((?i)\s*[\(\[][^\)\]]*(official|video|audio|lyric|mv|hd|4k|visualizer|live|remaster)[^\)\]]*[\)\]])";
  static constexpr std::string_view kFeaturingTail = R"((?i)\s*[-–]\s*(ft\.?|feat\.?)\s+.*$)";
  static constexpr std::string_view kTopic = R"((?i)^\s*-\s*topic\s*$)";
  std::string s = Regex(kBracketNoise).remove_all(text);
  s = Regex(kFeaturingTail).remove_first(s);
  // These two phrases are matched in exact case and outside brackets, unlike the bracket pattern
  // above.
  s = replace_every(std::move(s), "Official Audio", "");
  s = replace_every(std::move(s), "Official Video", "");
  std::string out = tidy(s);
  // If all of the text was noise, as in "(Official Video)", the trimmed input is returned instead,
  // so a title that is not blank does not become empty.
  if (out.empty() || Regex(kTopic).matches(out)) return std::string(trim_white_space(text));
  return out;
}

std::string clean_video_title(std::string_view text) {
  std::string s = clean_title_text(text);
  s = lyrics_patterns().title_noise.remove_all(s);
  s = lyrics_patterns().trailing_noise.remove_all(s);
  // Keeps what stands before the first bar. This can leave an empty text, which title_similarity
  // scores as 0.
  if (const auto bar = s.find('|'); bar != std::string::npos) s.resize(bar);
  return tidy(s);
}

// The list covers notes that clean_title_text leaves in, such as "(Cover)" or "[En Vivo]": "Song
// [En Vivo] | Band" gives "Song". There is no fallback here, so the result may be empty and the
// caller must check.
std::string clean_search_title(std::string_view text) {
  static constexpr std::string_view kPipeTail = R"(\s*\|.*$)";
  static constexpr std::string_view kLyricNoise =
      R"((?i)\s*[\(\[][^\)\]]*(letra|lyrics?|lyric video|homenaje|cover|en vivo|live|vive latino|official)[^\)\]]*[\)\]])";
  std::string s = Regex(kPipeTail).remove_all(text);
  s = Regex(kLyricNoise).remove_all(s);
  return tidy(s);
}

// Rewrites the first featuring credit as a comma and then unifies "and" with "&": "One (feat. Two)
// and Three" becomes "One, Two & Three". The brackets around the credit go with it.
std::string normalize_artist_credit(std::string_view text) {
  static constexpr std::string_view kFeaturingCredit = R"((?i)\s*[\(\[]?\s*(feat\.?|ft\.?|featuring)\s+([^\)\]]+)[\)\]]?)";
  std::string s = clean_title_text(text);
  s = Regex(kFeaturingCredit).replace_first(s, ", $2");
  s = replace_every(std::move(s), " and ", " & ");
  return collapse_white_space(s);
}

std::string normalize_for_match(std::string_view text) {
  // "&" has to become "and" before the loop below, which would drop it as a mark.
  const std::string lower = replace_every(unicode_lower(clean_video_title(text)), "&", "and");
  std::string kept;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto c = utf8_decode(rest);
    const std::size_t n = c.size == 0 ? 1 : c.size;
    // Keeps white space, letters of any script and numeric characters. Dropped marks leave no
    // blank behind, so "a-b" becomes "ab", while "a - b" leaves two blanks that the final collapse
    // joins into one. Accents on letters stay, so "té" and "te" differ.
    if (c.size != 0 &&
        (is_white_space(c.code_point) || u_hasBinaryProperty(static_cast<UChar32>(c.code_point), UCHAR_ALPHABETIC) ||
         u_isdigit(static_cast<UChar32>(c.code_point)) ||
         u_getIntPropertyValue(static_cast<UChar32>(c.code_point), UCHAR_NUMERIC_TYPE) != U_NT_NONE))
      kept.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return collapse_white_space(kept);
}

// Scores from 0 to 1 on the normalized forms. Equal texts give 1, and if either side normalizes to
// nothing the score is 0, so two blank names do not count as a match.
double title_similarity(std::string_view a, std::string_view b) {
  const std::string x = normalize_for_match(a);
  const std::string y = normalize_for_match(b);
  if (x.empty() || y.empty()) return 0;
  if (x == y) return 1;
  const auto& shorter = x.size() <= y.size() ? x : y;
  const auto& longer = x.size() <= y.size() ? y : x;
  // Containment counts only when the lengths, in bytes, are close: "blue moon" in "blue moons" is
  // 9 of 10 and gives 0.88, but "love me" in "love me do" is 7 of 10 and falls through to the word
  // score.
  if (longer.find(shorter) != std::string::npos &&
      static_cast<double>(shorter.size()) / static_cast<double>(longer.size()) >= 0.72)
    return 0.88;
  const auto wx = word_set(x);
  const auto wy = word_set(y);
  std::size_t common = 0;
  for (const auto& w : wx) common += wy.contains(w) ? 1 : 0;
  // Shared words over distinct words of both sides. "love me" and "love me do" share 2, and 2 + 3
  // - 2 = 3, so the score is 2/3.
  const std::size_t all = wx.size() + wy.size() - common;
  return all == 0 ? 0 : static_cast<double>(common) / static_cast<double>(all);
}

bool is_meaningful_artist(std::string_view artist) {
  const std::string lower = ascii_lower(trim_white_space(artist));
  // Compares the whole trimmed name, so a longer name that merely starts with "unknown" still
  // counts as an artist.
  return !(lower.empty() || lower == "unknown" || lower == "desconocido" || lower == "unknown artist" ||
           lower == "artista desconocido");
}

bool is_weak_artist_name(std::string_view artist) {
  const std::string_view t = trim_white_space(artist);
  if (t.empty() || ascii_iequal(t, "artista desconocido")) return true;
  // Tested before the length and blank checks, so "Some Band - Topic" is weak although it contains
  // blanks.
  if (unicode_lower(t).find("topic") != std::string::npos) return true;
  // What remains weak is a single token of at most 28 bytes made of ASCII letters, digits, "." and
  // "_", the shape of a channel handle such as "user_42". A blank or an accented letter makes the
  // name count as a real one.
  if (t.size() > 28 || t.find(' ') != std::string_view::npos) return false;
  return std::ranges::all_of(t, [](char c) {
    // The range check comes before isalnum and the value is unsigned, since isalnum is undefined
    // for a negative char.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '.' || c == '_';
  });
}

bool has_channel_noise_word(std::string_view artist) {
  const std::string lower = unicode_lower(artist);
  static constexpr std::string_view kWords[] = {"music", "letra", "lyric", "vevo", "official", "records", "canciones"};
  // Matches inside words too, so "TheBandVEVO" is caught.
  return std::ranges::any_of(kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Starts from the cleaned track fields. Only when the artist looks weak is a title of the form
// "left - right" split, and the halves then replace both artist and title.
LyricsQuery build_lyrics_query(const Track& track) {
  const std::string_view title = trim_white_space(track.title);
  const std::string_view artist = trim_white_space(track.artist.str());
  LyricsQuery q{.title = clean_title_text(title),
                .artist = clean_title_text(artist),
                .album = clean_title_text(track.album.str()),
                .duration_secs = track.duration_secs};
  const bool weak_by_name = is_weak_artist_name(artist) || has_channel_noise_word(artist) || artist == "artista desconocido" ||
                            artist.empty();
  // The cleaned artist is tested as well as the raw one, but only the raw result, weak_by_name,
  // takes part in the tie-break below.
  const bool weak = weak_by_name || q.artist == "artista desconocido" || q.artist.empty() ||
                    unicode_lower(q.artist).find("topic") != std::string::npos;
  if (weak) {
    const std::string search = clean_search_title(title);
    if (const auto dash = search.find(" - "); dash != std::string::npos) {
      const std::string_view left = trim_white_space(std::string_view(search).substr(0, dash));
      const std::string_view right = trim_white_space(std::string_view(search).substr(dash + 3));
      // Both halves must hold text and stay within their byte limits; otherwise the query keeps
      // the cleaned fields it started with.
      if (!left.empty() && left.size() <= 80 && !right.empty() && right.size() <= 140) {
        const double left_score = title_similarity(artist, clean_title_text(left));
        const double right_score = title_similarity(artist, clean_title_text(right));
        // A half must lead by more than 0.12 to decide. Artist "Solo42" with title "Solo42 - Night
        // Song" scores 1 on the left and 0 on the right, so the left half is the artist. On a
        // closer result, a weak raw name puts the artist on the right, otherwise it is on the
        // left.
        const bool artist_on_right = right_score > left_score + 0.12   ? true
                                     : left_score > right_score + 0.12 ? false
                                                                       : weak_by_name;
        q.artist = clean_title_text(artist_on_right ? right : left);
        q.title = clean_title_text(artist_on_right ? left : right);
      }
    }
  }
  q.title = clean_search_title(q.title);
  // The search cleaning can remove everything; falling back to the cleaned track title leaves the
  // query title empty only if the track's title is blank.
  if (q.title.empty()) q.title = clean_title_text(title);
  return q;
}

std::optional<std::string> strip_lrc_stamps(std::string_view text) {
  // Static, so the pattern is compiled once and shared by later calls.
  static const Regex stamp(R"(\[[\d:.]+\]\s*)");
  std::string out;
  bool any = false;
  std::size_t start = 0;
  for (;;) {
    const auto feed = text.find('\n', start);
    const auto line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    const std::string kept(trim_white_space(stamp.remove_first(line)));
    // Lines left without words are dropped, so a line holding just a stamp leaves no gap in the
    // plain text. If no line has words, the caller gets nothing rather than an empty text.
    if (!kept.empty()) {
      if (any) out.push_back('\n');
      out += kept;
      any = true;
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  if (!any) return std::nullopt;
  return out;
}

// Walks the lines with at most one cue open. A timing line opens it, text lines gather in pending,
// and a blank line, the next timing line or the end of the text closes it through emit, which
// writes one LRC line per cue.
std::optional<std::string> srt_to_lrc(std::string_view text) {
  // Asks for a comma before the milliseconds, so WebVTT timings, which use a dot, do not match and
  // such a file gives nothing.
  static const Regex timing(R"((\d{2}):(\d{2}):(\d{2}),(\d{3})\s*-->\s*(\d{2}):(\d{2}):(\d{2}),(\d{3}))");
  std::vector<std::string> output;
  std::optional<std::string> stamp;
  std::vector<std::string> pending;
  auto emit = [&] {
    if (!stamp) return;
    std::string joined;
    for (const auto& l : pending) {
      const auto t = trim_white_space(l);
      if (t.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(t);
    }
    pending.clear();
    // A cue without words adds no line, but its stamp is still cleared below.
    if (!joined.empty()) output.push_back(fmt::format("[{}]{}", *stamp, joined));
    stamp.reset();
  };
  for (const auto raw : lyrics_lines(text)) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty()) {
      emit();
    } else if (std::ranges::all_of(line, [](char c) { return c >= '0' && c <= '9'; })) {
      // A line of digits alone is taken for a cue number, wherever it stands.
      continue;
    } else if (auto m = timing.find(line)) {
      emit();
      // LRC stamps carry hundredths, and integer division cuts rather than rounds: 00:01:05,259
      // becomes 01:05.25.
      stamp = fmt::format("{:02}:{:02}.{:02}", whole_number(m->group(2)), whole_number(m->group(3)),
                          whole_number(m->group(4)) / 10);
    } else if (stamp) {
      pending.emplace_back(line);
    }
  }
  // The last cue may have no blank line after it.
  emit();
  if (output.empty()) return std::nullopt;
  std::string lrc;
  for (const auto& l : output) {
    if (!lrc.empty()) lrc.push_back('\n');
    lrc += l;
  }
  return lrc;
}

// A lower class sorts first and the first test that matches wins: "subs.es-419.srt" holds ".es"
// and is 0, "subs.en-US.srt" is 2, "subs.fr.srt" is 3.
int subtitle_language_class(const std::filesystem::path& path) {
  const std::string name = unicode_lower(path.filename().string());
  if (name.find(".es") != std::string::npos) return 0;
  if (name.find("es-") != std::string::npos) return 1;
  if (name.find(".en") != std::string::npos) return 2;
  return 3;
}

std::vector<std::filesystem::path> order_subtitle_candidates(std::vector<std::filesystem::path> paths) {
  // Stable, so files of one class keep the order they were listed in.
  std::ranges::stable_sort(paths, {}, [](const std::filesystem::path& p) { return subtitle_language_class(p); });
  return paths;
}

std::string html_to_lyrics_text(std::string_view html) {
  const auto& p = lyrics_patterns();
  std::string s = p.line_break_tag.replace_all(html, "\n");
  // Tags go after line breaks have become feeds, or the lines would run together, and before
  // entities are decoded, or an escaped "&lt;b&gt;" would be removed as a tag.
  s = p.html_tag.remove_all(s);
  for (const auto& [entity, plain] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"},
                                      {"&quot;", "\""},
                                      {"&#x27;", "'"},
                                      {"&lt;", "<"},
                                      {"&gt;", ">"}})
    s = replace_every(std::move(s), entity, plain);
  std::string out;
  for (const auto line : lyrics_lines(s)) {
    const auto t = trim_white_space(line);
    if (t.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(t);
  }
  return out;
}

// A page may hold its lyrics in several containers; their texts are joined by a feed in page
// order. A page without a match gives an empty text.
std::string genius_page_lyrics(std::string_view html) {
  std::string out;
  for (const auto& m : lyrics_patterns().lyrics_container.find_all(html)) {
    const std::string piece = html_to_lyrics_text(m.group(1).value_or(""));
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += piece;
  }
  return out;
}

} // namespace vornix
