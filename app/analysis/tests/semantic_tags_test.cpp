// Semantic tags inferred from a track's texts, and the brain's track context.

#include <gtest/gtest.h>

#include "vornix/analysis/semantic_tags.hpp"

namespace vornix {
namespace {

using Dictionary = std::vector<std::pair<std::string, std::string>>;

// The three leading texts keep their place even when empty, which is why an empty second one
// leaves two spaces and three empty ones give two spaces. The optional texts are dropped when
// absent or blank. Trimming also removes the no-break space U+00A0.
TEST(SemanticTags, JoinKeepsEmptyRequiredTexts) {
  EXPECT_EQ(join_tag_texts("Song", "", "Album", std::nullopt, std::string("live")), "Song  Album live");
  EXPECT_EQ(join_tag_texts(" A ", "\tB", "C\u00a0", std::string("  "), std::string(" e ")), "A B C e");
  EXPECT_EQ(join_tag_texts("", "", ""), "  ");
}

// The tags come back sorted, not in dictionary order: "fiesta" precedes "concentración" in the
// dictionary, yet "focus" comes before "party". Case folding must reach beyond ASCII for "Ó", and
// the empty key must be skipped, since it is a substring of any text.
TEST(SemanticTags, InferBySubstringIgnoringCase) {
  const Dictionary dict = {{"deep work", "focus"}, {"work", "work"},           {"rock", "energy"},
                           {"fiesta", "party"},    {"concentración", "focus"}, {"", "never"}};
  struct Case {
    std::string_view text;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"Deep Work Today", {"focus", "work"}},
      {"Rocket Man", {"energy"}},
      {"FIESTA y CONCENTRACIÓN", {"focus", "party"}},
      {"   \t", {}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(infer_semantic_tags(c.text, dict), c.tags);
  }
  EXPECT_TRUE(infer_semantic_tags("deep work", {}).empty());
}

// A blank text counts as absent, and there is no JSON at all when both sides are empty; otherwise
// both keys are written, the empty one as [].
TEST(SemanticTags, ContextJson) {
  EXPECT_EQ(build_track_context_json(std::string("  Rock "), {"chill"}), R"({"semantic":["chill"],"tags":["Rock"]})");
  EXPECT_EQ(build_track_context_json(std::nullopt, {"focus"}), R"({"semantic":["focus"],"tags":[]})");
  EXPECT_EQ(build_track_context_json(std::string(" "), {}), std::nullopt);
  EXPECT_EQ(build_track_context_json(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(build_track_context_json(std::string("Jazz"), {}), R"({"semantic":[],"tags":["Jazz"]})");
}

} // namespace
} // namespace vornix
