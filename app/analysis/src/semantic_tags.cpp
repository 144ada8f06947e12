/*
 * Turns track texts into category tags and a small JSON context. infer_semantic_tags matches a
 * keyword dictionary against one text, such as one joined by join_tag_texts, and
 * build_track_context_json packs tags and a genre through the json::Record mapping.
 */
#include "vornix/analysis/semantic_tags.hpp"

#include <set>
#include <tuple>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace {

struct TrackContext {
  std::vector<std::string> semantic;
  std::vector<std::string> tags;
};

} // namespace

// This specialization must precede the first json::to_text of a TrackContext, which needs the
// field list.
template <>
struct json::Record<TrackContext> {
  static constexpr std::string_view name = "TrackContext";
  static constexpr auto fields = std::tuple{json::required("semantic", &TrackContext::semantic),
                                            json::required("tags", &TrackContext::tags)};
};

std::string join_tag_texts(std::string_view a, std::string_view b, std::string_view c, const std::optional<std::string>& d,
                           const std::optional<std::string>& e) {
  std::string out;
  // The first three parts keep their separators even when blank, so "a", "", "c" gives "a", two
  // spaces, "c"; only the optional parts are dropped when blank.
  out.append(trim_white_space(a)).append(" ").append(trim_white_space(b)).append(" ").append(trim_white_space(c));
  for (const auto* extra : {&d, &e}) {
    if (!*extra) continue;
    const auto t = trim_white_space(**extra);
    if (!t.empty()) out.append(" ").append(t);
  }
  return out;
}

std::vector<std::string> infer_semantic_tags(std::string_view text,
                                             const std::vector<std::pair<std::string, std::string>>& dictionary) {
  if (dictionary.empty() || trim_white_space(text).empty()) return {};
  const std::string lower = unicode_lower(text);
  std::set<std::string> found;
  for (const auto& [keyword, category] : dictionary) {
    if (keyword.empty()) continue;
    // Plain substring match with both sides lowercased, so "rock" also hits "Rockabilly"; the set
    // merges categories reached by several keywords and returns them sorted.
    if (lower.find(unicode_lower(keyword)) != std::string::npos) found.insert(category);
  }
  return {found.begin(), found.end()};
}

std::optional<std::string> build_track_context_json(const std::optional<std::string>& genre,
                                                    const std::vector<std::string>& semantic_tags) {
  TrackContext context{.semantic = semantic_tags, .tags = {}};
  // A blank genre counts as absent; with no tags either there is nothing to store.
  if (genre && !trim_white_space(*genre).empty()) context.tags.emplace_back(trim_white_space(*genre));
  else if (semantic_tags.empty()) return std::nullopt;
  return json::to_text(context);
}

} // namespace vornix
