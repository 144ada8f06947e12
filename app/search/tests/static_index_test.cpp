// The built-in index text and how a text becomes entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vornix/search/engine.hpp"
#include "vornix/search/static_index.hpp"

namespace vornix {
namespace {

// Keeps the order and any repeated id, so comparing the result checks the sequence as well as the
// content.
std::vector<std::string> ids(const std::vector<StaticIndexEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The order is part of what is pinned: 23 settings at indexes 0 to 22, then 14 commands at 23 to
// 36. Adding, removing or moving an entry in the built-in text means updating the id list, the
// total, the boundary 23 and the indexes of the spot checks below.
TEST(StaticIndex, BuiltInTextHoldsTheSettingsThenTheCommands) {
  const auto entries = read_static_index(builtin_index_text());
  // Stops the test on a wrong count, because the checks below read entries by fixed index, up to
  // 36.
  ASSERT_EQ(entries.size(), 37u);
  const std::vector<std::string> want = {"free-space",
                                         "max-quality",
                                         "workers",
                                         "party",
                                         "vault",
                                         "support",
                                         "update",
                                         "monitor",
                                         "eq",
                                         "language",
                                         "health",
                                         "optimize",
                                         "wallpaper",
                                         "game-mode",
                                         "focus",
                                         "scenarios",
                                         "nav-general",
                                         "nav-visual",
                                         "nav-playback",
                                         "nav-engine",
                                         "nav-fidelity",
                                         "nav-connectivity",
                                         "nav-settings",
                                         "playPause",
                                         "nextTrack",
                                         "previousTrack",
                                         "nowPlayingImmersive",
                                         "nowPlayingLyrics",
                                         "nowPlayingFlow",
                                         "gameModeToggle",
                                         "incognitoToggle",
                                         "homeStyleBento",
                                         "homeStyleClassic",
                                         "setVolume50",
                                         "setVolume0",
                                         "setVolume100",
                                         "openSettings"};
  EXPECT_EQ(ids(entries), want);
  std::set<std::string> sections;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].id);
    // A section is what sets the two kinds apart after reading: each setting has one, no command
    // does.
    EXPECT_EQ(entries[i].section.has_value(), i < 23);
    if (entries[i].section) sections.insert(*entries[i].section);
  }
  // The set drops repeats, so the 23 settings come down to these 12 sections; a misspelt section
  // would show up as an extra name.
  EXPECT_EQ(sections, (std::set<std::string>{"engine", "ingestion", "connectivity", "sovereignty", "support", "update",
                                             "fidelity", "general", "visual", "productivity", "scenarios", "playback"}));
  // Spot checks of literal texts, keywords with spaces included.
  EXPECT_EQ(entries[0].hint_es, "Sistema y rendimiento → Vaciar caché");
  // Index 20 is "nav-fidelity". Its last keyword holds a space and has to stay one keyword, not
  // become two.
  EXPECT_EQ(entries[20].keywords, (std::vector<std::string>{"audiófilo", "fidelity", "audio", "bit perfect"}));
  EXPECT_EQ(entries[29].hint_en, "Autonomous limiter — no toggle");
  EXPECT_EQ(entries[36].label_es, "Abrir ajustes");
}

// Compares the titles alone, the first half of the pair; the hints of these entries may differ
// between the languages.
TEST(StaticIndex, SameLabelInBothLanguagesShowsTheSameTitle) {
  const auto entries = read_static_index(builtin_index_text());
  for (const std::string id : {"party", "vault", "update", "optimize", "game-mode", "nav-general", "nav-visual"}) {
    SCOPED_TRACE(id);
    auto e = std::ranges::find(entries, id, &StaticIndexEntry::id);
    // Must come before the dereference below: an id that is not found leaves e at the end of the
    // list.
    ASSERT_NE(e, entries.end());
    EXPECT_EQ(localized_texts(*e, "en").first, localized_texts(*e, "es").first);
  }
}

// The language code is matched whole and by case, with Spanish as the fallback. So "en-US", "EN"
// and " en" with its leading space give the Spanish texts, just as an empty or unknown code does.
TEST(StaticIndex, OnlyExactlyEnSelectsEnglish) {
  const StaticIndexEntry e{
      .id = "x", .label_es = "ES", .label_en = "EN", .hint_es = "hs", .hint_en = "he", .keywords = {}, .section = std::nullopt};
  EXPECT_EQ(localized_texts(e, "en"), (std::pair<std::string_view, std::string_view>{"EN", "he"}));
  for (const std::string lang : {"EN", "en-US", "es", "", "fr", " en"}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(localized_texts(e, lang), (std::pair<std::string_view, std::string_view>{"ES", "hs"}));
  }
}

// Reading is all or nothing: one bad entry or a missing list empties the whole result, and the
// caller gets an empty list instead of an error.
TEST(StaticIndex, UnreadableTextGivesNoEntries) {
  // The two valid building blocks of the cases. They differ in shape only by "section", which a
  // setting must have; that is why the same command text is accepted under "commands" and refused
  // under "settings".
  const std::string setting =
      R"({"id":"a","section":"s","labelEs":"A","labelEn":"A","hintEs":"h","hintEn":"h","keywords":["k"]})";
  const std::string command = R"({"id":"c","labelEs":"C","labelEn":"C","hintEs":"h","hintEn":"h","keywords":[]})";
  struct Case {
    std::string name;
    std::string text;
    std::size_t entries;
  };
  // Both lists must be present, each exactly once, though either may be empty; other top-level
  // keys are ignored. "commands missing" shows the strictness: its one setting is well formed, yet
  // the result is 0 entries, not 1.
  const Case cases[] = {
      {"well formed", R"({"settings":[)" + setting + R"(],"commands":[)" + command + "]}", 2},
      {"other keys skipped", R"({"version":3,"settings":[)" + setting + R"(],"commands":[],"x":{}})", 1},
      {"not JSON", "{settings:", 0},
      {"commands missing", R"({"settings":[)" + setting + "]}", 0},
      {"settings twice", R"({"settings":[],"settings":[],"commands":[]})", 0},
      {"a field missing", R"({"settings":[{"id":"a"}],"commands":[]})", 0},
      {"a command without section is no setting", R"({"settings":[)" + command + R"(],"commands":[]})", 0},
      {"wrong type",
       R"({"settings":[],"commands":[{"id":1,"labelEs":"C","labelEn":"C","hintEs":"h","hintEn":"h","keywords":[]}]})", 0},
      {"keywords not texts",
       R"({"settings":[],"commands":[{"id":"c","labelEs":"C","labelEn":"C","hintEs":"h","hintEn":"h","keywords":[1]}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = read_static_index(c.text);
    // Not an ASSERT, so a wrong count in one case still lets the remaining cases run.
    EXPECT_EQ(entries.size(), c.entries);
    // Just the well-formed case expects 2 entries, one of each kind, so it can also show that the
    // setting comes first and that the command's section stays empty.
    if (c.entries == 2) {
      EXPECT_EQ(entries[0].section, "s");
      EXPECT_FALSE(entries[1].section);
    }
  }
  // Without entries the index is only its root.
  const auto index = build_static_index(read_static_index("[]"));
  // "[]" is valid JSON but not an object with the two lists, so it reads as no entries, and
  // building an index from none has to work.
  EXPECT_TRUE(index.entries.empty());
  // The one node is the root, which a trie has before any word is inserted.
  EXPECT_EQ(index.trie.nodes().size(), 1u);
}

} // namespace
} // namespace vornix
