#include "vornix/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
  EXPECT_EQ(e.chain().size(), 3u);
  EXPECT_NE(e.to_string().find("os error 2"), std::string::npos);
}

TEST(Error, WithContextLeavesValuesAlone) {
  Result<int> ok = 4;
  EXPECT_EQ(*with_context(ok, "x"), 4);
  Result<int> bad = fail("causa");
  EXPECT_EQ(with_context(bad, "contexto").error().to_string(), "contexto: causa");
}

} // namespace vornix
