#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "system_font.hpp"

namespace {

using vornix::window::system_font_style_sheet;
using vornix::window::system_ui_family;

// The family name sits inside one CSS string whatever it holds: nothing in it can end the string,
// the rule or the sheet.
TEST(SystemFont, TheSheetHoldsTheFamilyAsOneQuotedString) {
  struct Case {
    const char* name;
    std::string family;
    std::optional<std::string> sheet;
  };
  const Case cases[] = {
      {"plain", "DejaVu Sans", R"(:root{--vornix-system-ui:"DejaVu Sans"})"},
      {"quote", "A\"B", R"(:root{--vornix-system-ui:"A\22 B"})"},
      {"backslash", "A\\B", R"(:root{--vornix-system-ui:"A\5c B"})"},
      {"line break", "A\nB}", R"(:root{--vornix-system-ui:"A\a B}"})"},
      {"closing the string and the rule", "x\"}body{color:red", R"(:root{--vornix-system-ui:"x\22 }body{color:red"})"},
      {"delete", std::string("A\x7f"), R"(:root{--vornix-system-ui:"A\7f "})"},
      {"not ASCII", "Noto Sans 日本語", R"(:root{--vornix-system-ui:"Noto Sans 日本語"})"},
      {"empty", "", std::nullopt},
      {"not UTF-8", std::string("Bad\xff"), std::nullopt},
      {"a NUL byte", std::string("A\0B", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_font_style_sheet(c.family), c.sheet);
  }
}

// The family is fontconfig's own answer for system-ui, as its command-line matcher gives it.
TEST(SystemFont, TheFamilyIsFontconfigsMatchForSystemUi) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen("fc-match -f '%{family[0]}' system-ui", "r"), &pclose);
  ASSERT_TRUE(pipe) << "fc-match could not be started";
  std::string expected;
  std::array<char, 256> buffer{};
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) expected.append(buffer.data(), n);
  ASSERT_FALSE(expected.empty()) << "fc-match names no family for system-ui on this machine";
  EXPECT_EQ(system_ui_family(), expected);
}

} // namespace
