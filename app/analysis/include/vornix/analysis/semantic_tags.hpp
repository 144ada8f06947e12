#pragma once

// Semantic tags: category words inferred from a track's texts by the keywords of the tag dictionary,
// and the small context the listening brain keeps with a track. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix {

// The three texts trimmed (kept even when empty), then the optional ones that are not blank, joined
// by single spaces.
[[nodiscard]] std::string join_tag_texts(std::string_view a, std::string_view b, std::string_view c,
                                         const std::optional<std::string>& d = std::nullopt,
                                         const std::optional<std::string>& e = std::nullopt);

// The distinct categories whose keyword occurs anywhere in the text (case ignored), in byte order.
// `dictionary` holds (keyword, category) pairs.
[[nodiscard]] std::vector<std::string> infer_semantic_tags(std::string_view text,
                                                           const std::vector<std::pair<std::string, std::string>>& dictionary);

// {"semantic":[…],"tags":[genre]} compact, or nothing without a genre and without tags.
[[nodiscard]] std::optional<std::string> build_track_context_json(const std::optional<std::string>& genre,
                                                                  const std::vector<std::string>& semantic_tags);

} // namespace vornix
