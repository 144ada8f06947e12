#include <gtest/gtest.h>

#include "vornix/base/regex.hpp"

namespace vornix {
namespace {

TEST(Regex, UnicodeClassesCaseAndWholeTextEnds) {
  EXPECT_TRUE(Regex(R"(^\d+$)").matches("٣٤"));          // Arabic-Indic digits are \d
  EXPECT_TRUE(Regex(R"(^a\sb$)").matches("a\u00a0b"));   // no-break space is \s
  EXPECT_TRUE(Regex(R"((?i)^ÁRBOL$)").matches("árbol")); // case folded beyond ASCII
  EXPECT_FALSE(Regex(R"(^x$)").matches("x\n"));          // "$" is the end of the text, not before a last feed
  EXPECT_FALSE(Regex(R"(a.b)").matches("a\nb"));
  EXPECT_TRUE(Regex(R"((?s)a.b)").matches("a\nb"));
  EXPECT_TRUE(Regex("b").matches("a\xff"
                                 "b")); // an ill-formed byte is passed over, not an error
  EXPECT_FALSE(Regex("(").valid());
  EXPECT_FALSE(Regex("(").matches("("));
  EXPECT_EQ(Regex("(").replace_all("((", "x"), "((");
}

TEST(Regex, GroupsMatchesAndReplacements) {
  const Regex stamp(R"(\[(\d{1,2}):(\d{2})(?:[.:](\d{1,3}))?\])");
  auto all = stamp.find_all("[01:05]a [1:05.5]b [001:05]");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(1), "01");
  EXPECT_FALSE(all[0].group(3)) << "a group that took no part is absent";
  EXPECT_EQ(all[1].group(3), "5");
  EXPECT_EQ(all[1].begin, 9u);

  const Regex word(R"(<(\d+)>([^<]*))");
  EXPECT_EQ(word.replace_all("<1>Hola <2>mundo", "$2"), "Hola mundo");
  EXPECT_EQ(word.replace_first("<1>Hola <2>mundo", "[$1]"), "[1]<2>mundo");
  EXPECT_EQ(Regex(R"(\s*\(x\))").remove_all("a (x) b (x)"), "a b");
  EXPECT_EQ(Regex("(a)|(b)").replace_all("ab", "[$1$2$12]"), "[a][b]");
  // An empty match still ends the walk and keeps every byte.
  EXPECT_EQ(Regex("x*").replace_all("ab", "-"), "-a-b-");
  EXPECT_EQ(Regex("x*").find_all("ab").size(), 3u);
}

} // namespace
} // namespace vornix
