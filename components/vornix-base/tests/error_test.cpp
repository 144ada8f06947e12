/*
 * Checks the error type and the TRY macros that pass it along. The first tests build an error,
 * wrap it in context and read it back as one text, as its parts and as an operating system code.
 * The last test runs a small chain of fallible helpers, in which a counter set between the steps
 * tells where a failure left.
 */
#include "vornix/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace vornix {

TEST(Error, ContextChainPrintsOutermostFirst) {
  Error e = Error("archivo no encontrado").context("parse JSON").context("leer manifest");
  EXPECT_EQ(e.to_string(), "leer manifest: parse JSON: archivo no encontrado");
  EXPECT_EQ(e.message(), "leer manifest");
  EXPECT_EQ(e.root(), "archivo no encontrado");
}

TEST(Error, KeepsTheOperatingSystemCodeThroughContext) {
  Error e = Error::from_errno(ENOENT, "abrir vornix.db").context("abrir biblioteca");
  EXPECT_TRUE(e.not_found());
  EXPECT_EQ(e.code().value(), ENOENT);
  // Three links: the context, the phrase given to from_errno and the text for the code itself.
  EXPECT_EQ(e.chain().size(), 3u);
  EXPECT_NE(e.to_string().find("os error 2"), std::string::npos);
}

TEST(Error, WithContextLeavesValuesAlone) {
  Result<int> ok = 4;
  EXPECT_EQ(*with_context(ok, "x"), 4);
  Result<int> bad = fail("causa");
  EXPECT_EQ(with_context(bad, "contexto").error().to_string(), "contexto: causa");
}

namespace {

Result<std::unique_ptr<int>> boxed(int v) {
  if (v < 0) return fail("negativo");
  return std::make_unique<int>(v);
}

Status checked(int v) {
  if (v > 9) return fail("demasiado grande");
  return {};
}

// Nested, move-only, Status and context in one chain; `reached` shows where a failure left.
Result<int> sum_of(int a, int b, int& reached) {
  reached = 0;
  std::unique_ptr<int> x = TRY(boxed(a));
  reached = 1;
  TRY_CTX("comprobar b", checked(b));
  reached = 2;
  Result<int> kept = *TRY(boxed(b)) + 0;
  // Each TRY stands inside a larger expression here, so it must yield a value. For a = 2, b = 3
  // this adds 2 and 3.
  const int inner = TRY(Result<int>(*TRY(boxed(*x)) + TRY(std::move(kept))));
  reached = 3;
  return inner;
}

} // namespace

TEST(Error, TryPassesValuesOnAndReturnsTheFirstError) {
  struct Case {
    std::string_view name;
    int a, b;
    std::string error; // empty: success with a + b
    int reached;
  };
  // For a = 2, b = -5 the check passes, since -5 is not above 9, and boxed(b) then fails while
  // reached is still 2.
  const Case cases[] = {
      {"both good", 2, 3, "", 3},
      {"first fails", -1, 3, "negativo", 0},
      {"check fails with its phrase", 2, 10, "comprobar b: demasiado grande", 1},
      {"nested fails", 2, -5, "negativo", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reached = -1;
    auto r = sum_of(c.a, c.b, reached);
    EXPECT_EQ(reached, c.reached);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.a + c.b);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

} // namespace vornix
