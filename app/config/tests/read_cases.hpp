#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix::testing {

// The reader's message for `text` read as T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string() : r.error().to_string();
}

struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::string_view error_part; // empty: the read succeeds
};

// Each text read as T: it reads, or fails with a message holding `error_part`.
template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = read_error<T>(c.text);
    if (c.error_part.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    }
  }
}

} // namespace vornix::testing
