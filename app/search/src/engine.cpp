/*
 * Answers a query from two sources: the built-in index of settings and commands, and the tracks of
 * the library. An index entry can be found by a word prefix through the trie, by the whole query
 * as a substring, or by a fuzzy match, and it keeps the highest score that any of these gives it.
 * The index is built from the built-in text on first use and shared by later searches. The answer
 * lists settings, then commands, then tracks; scores order the hits within a group and don't mix
 * the groups.
 */
#include "vornix/search/engine.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "vornix/base/text.hpp"
#include "vornix/db/search.hpp"
#include "vornix/search/fuzzy.hpp"

namespace vornix {
namespace {

// The fixed scores rank the ways to match: the label begins with the query (950), a word begins
// with a query word (900), the query lies anywhere inside (820). The fuzzy bases are added to the
// result of fuzzy_match: "eqz" on the label "Equalizer" gives 60, so 560 in all. That result grows
// with the length of the query, so the bases are no upper limits.
constexpr std::int64_t kScoreWordPrefix = 900;
constexpr std::int64_t kScoreLabelStart = 950;
constexpr std::int64_t kScoreSubstring = 820;
constexpr std::int64_t kFuzzyLabelBase = 500;
constexpr std::int64_t kFuzzyHintBase = 300;
// The first track gets 400 and each later one a point less, which records the library's order in
// the score.
constexpr std::int64_t kTrackTopScore = 400;
// Words shorter than this many bytes are not indexed (single ASCII characters; "→" is three bytes).
constexpr std::size_t kMinWordBytes = 2;

// The words of the entries and those of the query both pass through here, so the trie can compare
// characters exactly. Spaces inside a keyword stay.
std::string normalise_word(std::string_view word) { return unicode_lower(trim_white_space(word)); }

// The whitespace-separated words of a text; ill-formed bytes belong to the words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const Utf8Char c = utf8_decode(text.substr(i));
    // An ill-formed byte decodes with size 0; stepping one byte keeps the loop moving.
    const std::size_t size = c.size == 0 ? 1 : c.size;
    if (c.size != 0 && is_white_space(c.code_point)) {
      // Nothing is added for an empty stretch, so leading or repeated spaces give no empty words.
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + size;
    }
    i += size;
  }
  // The last word has no white space behind it to close it.
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

// Keeps one score per entry, the highest so far, so the order in which the sources are tried
// doesn't matter.
void raise(std::map<std::size_t, std::int64_t>& scores, std::size_t entry, std::int64_t score) {
  auto [it, added] = scores.try_emplace(entry, score);
  if (!added) it->second = std::max(it->second, score);
}

// Joins the label and hint of one language with the keywords, in lower case. The single spaces let
// a query run across neighbours: "eq bass" is found because those two keywords of the equalizer
// follow each other. The id is not part of it.
std::string haystack_of(const StaticIndexEntry& e, std::string_view label, std::string_view hint) {
  std::string text(label);
  text += ' ';
  text += hint;
  text += ' ';
  for (std::size_t i = 0; i < e.keywords.size(); ++i) {
    if (i > 0) text += ' ';
    text += e.keywords[i];
  }
  return unicode_lower(text);
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto spent = std::chrono::steady_clock::now() - start;
  // A negative span would turn into a huge number in the unsigned result. Fractions are cut off,
  // so 1.9 ms counts as 1.
  if (spent.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
}

} // namespace

// Only the exact code "en" selects English; anything else, "EN" included, gives Spanish. The views
// point into the entry, which must outlive them.
std::pair<std::string_view, std::string_view> localized_texts(const StaticIndexEntry& entry, std::string_view lang) {
  if (lang == "en") return {entry.label_en, entry.hint_en};
  return {entry.label_es, entry.hint_es};
}

// Stores in the trie the position of each entry, so the entries must not be reordered, inserted or
// removed afterwards.
StaticSearchIndex build_static_index(std::vector<StaticIndexEntry> entries) {
  StaticSearchIndex index{.entries = std::move(entries), .trie = {}};
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const auto& e = index.entries[i];
    std::vector<std::string_view> words;
    for (std::string_view text :
         {std::string_view(e.label_es), std::string_view(e.label_en), std::string_view(e.hint_es), std::string_view(e.hint_en)}) {
      for (auto w : split_words(text)) words.push_back(w);
    }
    // Keywords are not split, so one of several words is reached in the trie from its beginning
    // only.
    for (const auto& k : e.keywords) words.push_back(k);
    words.push_back(e.id);
    for (auto w : words) {
      const std::string word = normalise_word(w);
      if (word.size() < kMinWordBytes) continue;
      index.trie.insert(word, i);
    }
  }
  return index;
}

StaticSearchIndex build_static_index() { return build_static_index(read_static_index(builtin_index_text())); }

// The language guarantees that the first call builds the index once, even when several threads
// arrive together.
const StaticSearchIndex& static_search_index() {
  // Built once, never changed afterwards: readers need no lock.
  static const StaticSearchIndex index = build_static_index();
  return index;
}

std::vector<GlobalSearchHit> search_static_index(const StaticSearchIndex& index, std::string_view query, std::string_view lang,
                                                 std::uint64_t limit_settings, std::uint64_t limit_commands) {
  // Callers are expected to pass a query that isn't blank. An empty string is found in every text
  // and begins every label, so each entry would score 950; global_search returns before that can
  // happen.
  const std::string_view trimmed = trim_white_space(query);
  std::map<std::size_t, std::int64_t> scores;
  for (auto w : split_words(trimmed)) {
    // Each query word counts on its own, so one matching word is enough for 900.
    for (std::size_t entry : index.trie.collect(normalise_word(w), kWordPassCap)) raise(scores, entry, kScoreWordPrefix);
  }
  // The substring test takes the query as a whole, with its inner spaces, unlike the word pass
  // above.
  const std::string whole = unicode_lower(trimmed);
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const auto& e = index.entries[i];
    const auto [label, hint] = localized_texts(e, lang);
    if (haystack_of(e, label, hint).find(whole) != std::string::npos) {
      raise(scores, i, unicode_lower(label).starts_with(whole) ? kScoreLabelStart : kScoreSubstring);
    }
    // The fuzzy match gets the query with its case kept, because a capital letter there makes the
    // comparison case-sensitive.
    if (auto f = fuzzy_match(trimmed, label)) raise(scores, i, *f + kFuzzyLabelBase);
    if (auto f = fuzzy_match(trimmed, hint)) raise(scores, i, *f + kFuzzyHintBase);
  }
  // The map yields entries in index order, and the stable sort keeps that order among equal
  // scores.
  std::vector<std::pair<std::size_t, std::int64_t>> ranked(scores.begin(), scores.end());
  std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<GlobalSearchHit> settings, commands;
  for (const auto& [entry, score] : ranked) {
    if (settings.size() >= limit_settings && commands.size() >= limit_commands) break;
    const auto& e = index.entries[entry];
    auto& group = e.section ? settings : commands;
    // A full group is skipped rather than ending the loop, since a lower-ranked entry may still
    // fit the other group.
    if (group.size() >= (e.section ? limit_settings : limit_commands)) continue;
    const auto [label, hint] = localized_texts(e, lang);
    group.push_back({.kind = e.section ? SearchHitKind::Setting : SearchHitKind::Command,
                     .id = e.id,
                     .title = std::string(label),
                     .subtitle = std::string(hint),
                     .section = e.section,
                     .score = score,
                     .track = std::nullopt});
  }
  // Commands follow even when one of them outscores a setting.
  settings.insert(settings.end(), std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
  return settings;
}

// The limits apply to each group separately, and a track limit of 0 skips the library query. The
// filter is only handed on to the library search.
Result<GlobalSearchResponse> global_search(Database& db, std::string_view query, std::string_view lang,
                                           std::uint64_t limit_settings, std::uint64_t limit_commands, std::uint64_t limit_tracks,
                                           const TrackFilter* hidden) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view trimmed = trim_white_space(query);
  GlobalSearchResponse response;
  // A blank query returns the default response, before anything is searched or timed.
  if (trimmed.empty()) return response;
  response.results = search_static_index(static_search_index(), trimmed, lang, limit_settings, limit_commands);
  // A failed library search leaves the answer without tracks.
  if (auto page = limit_tracks > 0 ? search_library_tracks(db, trimmed, 0, limit_tracks, hidden) : TracksPage{}) {
    std::int64_t score = kTrackTopScore;
    for (auto& t : page->tracks) {
      // Initialisers in braces run in order, so the id, title and subtitle are read from the track
      // before the last one moves it away.
      GlobalSearchHit hit{.kind = SearchHitKind::Track,
                          .id = t.id,
                          .title = t.title,
                          .subtitle = t.artist.str() + " · " + t.album.str(),
                          .section = std::nullopt,
                          .score = score--,
                          .track = std::move(t)};
      response.results.push_back(std::move(hit));
    }
  }
  response.elapsed_ms = whole_ms_since(start);
  return response;
}

} // namespace vornix
