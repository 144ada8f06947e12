#pragma once

// Release versions: the running one, parsing and order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornix::update {

// The running program's version, fixed when it is built (a generated source of its own).
extern const std::string_view CURRENT_VERSION;

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<std::string> pre; // everything after the first hyphen, verbatim

  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// "v0.1.86", " 0.1.86-rc.1 " parse; "V0.1.86", "0.1", "0.1.86.1", "0.1.86+build" do not.
[[nodiscard]] std::optional<ReleaseVersion> parse_release_version(std::string_view text);
// rc 80, beta 50, dev 10, none 100, anything else (the empty text too) 30; prefixes match with case.
[[nodiscard]] int pre_release_rank(const std::optional<std::string>& pre);
// True only when both parse and the candidate comes strictly after the current one.
[[nodiscard]] bool is_newer_version(std::string_view current, std::string_view candidate);
// Surrounding white space and leading lower-case v's removed.
[[nodiscard]] std::string normalize_release_version_text(std::string_view text);
[[nodiscard]] bool is_current_version(std::string_view text);

} // namespace vornix::update
