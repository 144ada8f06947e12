#pragma once

// Regular expressions on PCRE2 with Unicode semantics: \d, \s and \w are Unicode classes, (?i) folds
// Unicode case, and "$" is the end of the whole text. Ill-formed UTF-8 in a subject is not an error:
// it simply never matches a character. A compiled pattern is read-only and may be shared by threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

class Regex {
public:
  // One match: group 0 is the whole match; a group that took no part is absent.
  struct Match {
    std::size_t begin = 0, end = 0;
    std::vector<std::optional<std::string_view>> groups;
    [[nodiscard]] std::optional<std::string_view> group(std::size_t i) const {
      return i < groups.size() ? groups[i] : std::nullopt;
    }
  };

  // Compiles the pattern; an invalid one gives an empty Regex (`valid()` false) whose matches are none.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  [[nodiscard]] bool valid() const { return code_ != nullptr; }
  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match, left to right.
  [[nodiscard]] std::vector<Match> find_all(std::string_view text) const;
  // Replacement texts use $n for group n (a group that took no part gives nothing).
  [[nodiscard]] std::string replace_all(std::string_view text, std::string_view replacement) const;
  [[nodiscard]] std::string replace_first(std::string_view text, std::string_view replacement) const;
  [[nodiscard]] std::string remove_all(std::string_view text) const { return replace_all(text, {}); }
  [[nodiscard]] std::string remove_first(std::string_view text) const { return replace_first(text, {}); }

private:
  struct Code;
  std::string replace(std::string_view text, std::string_view replacement, bool all) const;
  std::unique_ptr<Code> code_;
};

} // namespace vornix
