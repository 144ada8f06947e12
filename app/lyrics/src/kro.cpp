#include "vornix/lyrics/kro.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "lyrics_patterns.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/lyrics/autosync.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/lyrics/validator.hpp"

namespace vornix {
namespace {

double digits_value(std::optional<std::string_view> digits) {
  if (!digits || digits->empty()) return 0;
  long long value = 0;
  const auto* end = digits->data() + digits->size();
  auto [ptr, ec] = std::from_chars(digits->data(), end, value);
  return ec == std::errc() && ptr == end ? static_cast<double>(value) : 0;
}

double stamp(const Regex::Match& m) { return parse_lrc_time(m.group(1), m.group(2), m.group(3)); }

bool has_enhanced_cue(const std::vector<LyricCue>& cues) {
  return std::ranges::any_of(cues, [](const LyricCue& c) { return c.words.size() >= 2; });
}

std::vector<LyricCue> untimed_cues(std::string_view text) {
  std::vector<LyricCue> cues;
  for (const auto line : lyrics_lines(text)) {
    if (cues.size() == kMaxLyricCues) break;
    if (const auto t = trim_white_space(line); !t.empty())
      cues.push_back({.time = -1, .text = SharedText(std::string(t)), .words = {}});
  }
  return cues;
}

// A ladder 0, 1, 2, … of whole seconds: an index, not timing.
bool is_placeholder_ladder(const std::vector<LyricCue>& cues) {
  if (cues.front().time != 0) return false;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const double t = cues[i].time;
    if (std::abs(t - std::round(t)) > 0.001) return false;
    if (i > 0 && std::abs(t - (cues[i - 1].time + 1)) > 0.001) return false;
  }
  return true;
}

// The offset tag's milliseconds as seconds: the first tag that reads counts; none, 0.
double lyrics_offset_secs(const std::vector<std::string_view>& lines, const LyricsPatterns& p) {
  for (const auto raw : lines) {
    const auto m = p.offset_tag.find(trim_white_space(raw));
    if (!m) continue;
    long long ms = 0;
    const auto g = m->group(1).value_or("");
    // from_chars takes no "+"; the pattern allows one.
    const auto digits = g.starts_with('+') ? g.substr(1) : g;
    const auto* end = digits.data() + digits.size();
    if (auto [ptr, ec] = std::from_chars(digits.data(), end, ms); ec == std::errc() && ptr == end)
      return static_cast<double>(ms) / 1000;
  }
  return 0;
}

// One lyrics line read: its word stamps ("<mm:ss.xx>word"), its line stamps ("[mm:ss.xx]", offset applied) and
// its text without either.
struct StampedLine {
  std::vector<LyricWord> words; // offset not yet applied
  std::vector<Regex::Match> line_stamps;
  std::vector<double> times;
  std::string clean;
};
StampedLine read_stamped_line(std::string_view line, double offset, const LyricsPatterns& p) {
  StampedLine out;
  for (const auto& m : p.word_stamp.find_all(line)) {
    const auto word = trim_white_space(m.group(4).value_or(""));
    if (!word.empty()) out.words.push_back({stamp(m), std::string(word)});
  }
  out.line_stamps = p.line_stamp.find_all(line);
  for (const auto& m : out.line_stamps) out.times.push_back(stamp(m) + offset);
  out.clean = std::string(trim_white_space(p.line_stamp.remove_all(p.word_stamp.replace_all(line, "$4"))));
  return out;
}

// Stamps between words time each piece that follows them.
std::vector<LyricWord> stamped_pieces(std::string_view line, const StampedLine& read) {
  std::vector<LyricWord> pieces;
  for (std::size_t i = 0; i < read.line_stamps.size(); ++i) {
    const std::size_t from = read.line_stamps[i].end;
    const std::size_t to = i + 1 < read.line_stamps.size() ? read.line_stamps[i + 1].begin : line.size();
    const auto piece = trim_white_space(line.substr(from, to - from));
    if (!piece.empty()) pieces.push_back({read.times[i], std::string(piece)});
  }
  return pieces;
}

std::string joined_words(const std::vector<LyricWord>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w.text;
  return joined;
}

// The cues as they are gathered. A line stamped many times is shown once per stamp, every cue sharing the line's one
// text; the cues' count and the text they carry into the answer are capped, so that a crafted line (thousands of
// stamps on a long text) costs no more than a long song.
class CueGather {
public:
  [[nodiscard]] bool full() const { return cues_.size() >= kMaxLyricCues; }
  [[nodiscard]] bool empty() const { return cues_.empty(); }
  [[nodiscard]] double last_time() const { return cues_.back().time; }

  // One cue with its words; nothing when its text no longer fits.
  void add_words(double at, const std::string& shown, std::vector<LyricWord> words) {
    if (fits(shown.size())) (void)add({.time = at, .text = shared_text(shown), .words = std::move(words)});
  }
  // The cues of one text at each time, the text shared; none when the text no longer fits.
  void add_at(const std::vector<double>& at, const std::string& clean) {
    if (!fits(clean.size())) return;
    const SharedText shared = shared_text(clean);
    for (const double t : at)
      if (!add({.time = t, .text = shared, .words = {}})) break;
  }
  std::vector<LyricCue> take() { return std::move(cues_); }

private:
  [[nodiscard]] bool fits(std::size_t bytes) const {
    return cues_.size() < kMaxLyricCues && text_bytes_ + bytes <= kMaxLyricCueTextBytes;
  }
  bool add(LyricCue cue) {
    std::size_t bytes = cue.text.str().size();
    for (const auto& w : cue.words) bytes += w.text.size();
    if (!fits(bytes)) return false;
    text_bytes_ += bytes;
    cues_.push_back(std::move(cue));
    return true;
  }
  // One text per distinct line shown: a line stamped again, or repeated as a chorus, shares the text it had. Only
  // texts that fit the caps are kept, so the table is bounded by them too.
  SharedText shared_text(const std::string& clean) {
    if (auto it = texts_.find(clean); it != texts_.end()) return it->second;
    SharedText made(clean);
    texts_.emplace(made.str(), made); // the key views the shared text itself
    return made;
  }

  std::vector<LyricCue> cues_;
  std::size_t text_bytes_ = 0;
  std::unordered_map<std::string_view, SharedText> texts_;
};

// In time order (equal or unordered times by text), a cue repeated at the same time once.
void order_cues(std::vector<LyricCue>& cues) {
  if (cues.size() < 2) return;
  std::ranges::stable_sort(cues, [](const LyricCue& a, const LyricCue& b) {
    if (a.time < b.time) return true;
    if (b.time < a.time) return false;
    return a.text < b.text; // equal or unordered times
  });
  std::vector<LyricCue> kept;
  kept.reserve(cues.size());
  for (auto& c : cues) {
    if (!kept.empty() && kept.back().text == c.text &&
        std::abs(kept.back().time - c.time) < std::numeric_limits<double>::epsilon())
      continue;
    kept.push_back(std::move(c));
  }
  cues = std::move(kept);
}

} // namespace

double parse_lrc_time(std::optional<std::string_view> minutes, std::optional<std::string_view> seconds,
                      std::optional<std::string_view> fraction) {
  double frac = 0;
  if (fraction && !fraction->empty()) {
    if (fraction->size() == 1) {
      frac = digits_value(fraction) / 10;
    } else if (fraction->size() == 2) {
      frac = digits_value(fraction) / 100;
    } else {
      frac = digits_value(fraction->substr(0, 3)) / 1000;
    }
  }
  return digits_value(minutes) * 60 + digits_value(seconds) + frac;
}

std::vector<LyricCue> parse_kro_lyrics(std::string_view text) {
  const auto& p = lyrics_patterns();
  const auto lines = lyrics_lines(text);
  const double offset = lyrics_offset_secs(lines, p);

  CueGather cues;
  std::vector<double> pending; // stamps of lines without text, for the next line of text
  for (const auto raw : lines) {
    if (cues.full()) break; // nothing more can be shown
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || p.metadata_line.matches(line) || p.offset_tag.matches(line)) continue;
    StampedLine read = read_stamped_line(line, offset, p);

    // Word by word: the line's first stamp, else its first word's, times the cue.
    if (read.words.size() >= 2) {
      for (auto& w : read.words) w.time += offset;
      const double at = read.times.empty() ? read.words.front().time : read.times.front();
      const std::string shown = read.clean.empty() ? joined_words(read.words) : read.clean;
      cues.add_words(at, shown, std::move(read.words));
      pending.clear();
      continue;
    }
    if (read.times.size() >= 2 && !read.clean.empty()) {
      if (auto pieces = stamped_pieces(line, read); pieces.size() >= 2) {
        const std::string shown = joined_words(pieces);
        cues.add_words(read.times.front(), shown, std::move(pieces));
        pending.clear();
        continue;
      }
    }
    if (!read.times.empty() && !read.clean.empty()) {
      cues.add_at(read.times, read.clean);
      pending.clear();
    } else if (read.times.size() == 1) {
      pending.push_back(read.times.front());
    } else if (read.times.empty() && !read.clean.empty()) {
      // A line of text alone takes the stamps waiting for it, else follows the last cue.
      if (!pending.empty()) {
        cues.add_at(pending, read.clean);
        pending.clear();
      } else if (!cues.empty()) {
        cues.add_at({cues.last_time() + 0.001}, read.clean);
      }
    }
  }
  auto out = cues.take();
  order_cues(out);
  return out;
}

std::vector<LyricCue> cues_from_plain_lyrics(std::string_view text, double duration_secs, double lead_trim_secs) {
  if (auto timed = auto_sync_plain_lyrics(text, duration_secs, lead_trim_secs)) return parse_kro_lyrics(*timed);
  return untimed_cues(text);
}

void build_lyric_cues(TrackLyrics& lyrics, double duration_secs, double lead_trim_secs) {
  const auto& synced = lyrics.synced_lyrics;
  const auto& plain = lyrics.plain_lyrics;
  if (!is_blank_text(synced)) {
    if (!has_placeholder_timing(*synced)) {
      auto cues = parse_kro_lyrics(*synced);
      if (cues.size() >= 2 && !is_placeholder_ladder(cues) && (cues[1].time > 0.12 || cues.back().time > 1.5)) {
        lyrics.enhanced = has_enhanced_cue(cues);
        lyrics.cues = std::move(cues);
        return;
      }
    }
    const std::optional<std::string> text = !is_blank_text(plain) ? plain : strip_lrc_stamps(*synced);
    if (text && duration_secs > 8) {
      lyrics.cues = cues_from_plain_lyrics(*text, duration_secs, lead_trim_secs);
      lyrics.enhanced = false;
      return;
    }
    auto cues = parse_kro_lyrics(*synced);
    if (!cues.empty()) {
      lyrics.enhanced = has_enhanced_cue(cues);
      lyrics.cues = std::move(cues);
      return;
    }
  }
  lyrics.enhanced = false;
  if (is_blank_text(plain)) {
    lyrics.cues.clear();
  } else if (duration_secs > 8) {
    lyrics.cues = cues_from_plain_lyrics(*plain, duration_secs, lead_trim_secs);
  } else {
    lyrics.cues = untimed_cues(*plain);
  }
}

} // namespace vornix
