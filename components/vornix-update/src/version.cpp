/*
 * Parses release versions of the form major.minor.patch with an optional pre-release tag, and
 * compares them. Texts pass through strip_v first, so white space around them and leading v
 * letters do not count. A text that does not parse is never newer, while is_current_version falls
 * back to comparing the stripped texts.
 */
#include "vornix/update/version.hpp"

#include <charconv>

#include "vornix/base/text.hpp"

namespace vornix::update {
namespace {

std::string_view strip_v(std::string_view s) {
  s = trim_white_space(s);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

std::optional<std::uint32_t> parse_piece(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  for (char c : p)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  // 4294967296 is one too big for 32 bits and is refused here instead of wrapping.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
  return v;
}

int compare(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Only the kind of tag counts: 1.2.0-rc2 is not newer than 1.2.0-rc1, but 1.2.0 is newer than
  // both.
  int ra = pre_release_rank(a.pre), rb = pre_release_rank(b.pre);
  return ra == rb ? 0 : (ra < rb ? -1 : 1);
}

} // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::string_view rest = strip_v(text);
  ReleaseVersion v;
  std::string_view core = rest;
  // Cut at the first hyphen before the dots are split, so the tag keeps its own: 1.4.0-beta.2
  // gives 1.4.0 and beta.2.
  if (auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
    core = rest.substr(0, hyphen);
    v.pre = std::string(rest.substr(hyphen + 1));
  }
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto piece = parse_piece(core.substr(0, dot));
    if (!piece) return std::nullopt;
    *parts[i] = *piece;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

int pre_release_rank(const std::optional<std::string>& pre) {
  if (!pre) return 100;
  if (pre->starts_with("rc")) return 80;
  if (pre->starts_with("beta")) return 50;
  if (pre->starts_with("dev")) return 10;
  // Any other tag, such as alpha or an empty one, ranks between dev and beta.
  return 30;
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
  auto cur = parse_release_version(current);
  if (!cur) return false;
  auto cand = parse_release_version(candidate);
  if (!cand) return false;
  return compare(*cand, *cur) > 0;
}

std::string normalize_release_version_text(std::string_view text) { return std::string(strip_v(text)); }

bool is_current_version(std::string_view text) {
  auto a = parse_release_version(text);
  auto b = parse_release_version(CURRENT_VERSION);
  if (a && b) return *a == *b;
  return strip_v(text) == strip_v(CURRENT_VERSION);
}

} // namespace vornix::update
