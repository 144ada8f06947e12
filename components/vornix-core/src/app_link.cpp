/*
 * Turns link text into a route with its argument, and file paths back into links. Parsing cuts the
 * text in stages: white space, scheme, leading slashes, then the first remaining slash parts the
 * route word from the argument. In the other direction resolve_stored_path finds an existing file
 * for a stored text and hands it to data_link_under, which decides whether it lies inside the base
 * folder.
 */
#include "vornix/core/app_link.hpp"

#include <algorithm>
#include <vector>

#include "vornix/base/text.hpp"

namespace vornix {

std::string_view AppLinkError::text() const {
  switch (kind) {
  case Kind::Empty:
    return "URI vacia";
  case Kind::OtherScheme:
    return "esquema invalido: se esperaba vornix://";
  }
  return "URI vacia";
}

std::expected<AppLink, AppLinkError> parse_app_link(std::string_view text) {
  const std::string_view link = trim_white_space(text);
  if (link.empty()) return std::unexpected(AppLinkError{AppLinkError::Kind::Empty});
  if (!link.starts_with(kAppScheme)) return std::unexpected(AppLinkError{AppLinkError::Kind::OtherScheme});

  std::string_view rest = link.substr(kAppScheme.size());
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));

  AppLink out{.route = AppRoute::Library, .argument = std::nullopt, .raw = std::string(link)};
  if (rest.empty() || rest == "library") return out;

  const std::size_t slash = rest.find('/');
  const std::string_view head = rest.substr(0, slash);
  // Without the npos case, slash + 1 would wrap to 0 and the tail would be the whole text.
  const std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

  auto with = [&](AppRoute route, std::string_view argument) {
    out.route = route;
    out.argument = std::string(argument);
    return out;
  };
  out.route = AppRoute::Unrecognised;
  if (tail.empty()) return out;

  constexpr std::string_view kCover = "/cover";
  if (head == "track") {
    // "track/42/cover" gives TrackCover with "42", "track//cover" has no id and stays
    // Unrecognised, and "track/cover" is a Track named "cover".
    if (tail.ends_with(kCover)) {
      if (tail.size() == kCover.size()) return out;
      return with(AppRoute::TrackCover, tail.substr(0, tail.size() - kCover.size()));
    }
    return with(AppRoute::Track, tail);
  }
  if (head == "album") return with(AppRoute::Album, tail);
  if (head == "artist") return with(AppRoute::Artist, tail);
  if (head == "playlist") return with(AppRoute::Playlist, tail);
  if (head == "data") return with(AppRoute::Data, tail);
  return out;
}

std::optional<std::string> data_link_under(const std::filesystem::path &base, const std::filesystem::path &file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path b = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  const fs::path rel = f.lexically_relative(b);
  // For base /m/data, the file /m/database/x gives "../database/x" and is refused, though the
  // texts share a prefix. The base itself gives "." and is refused too.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return "vornix://data/" + utf8_lossy(rel.generic_string());
}

std::optional<std::string> resolve_stored_path(const std::filesystem::path &base, std::string_view stored) {
  namespace fs = std::filesystem;
  const std::string_view text = trim_white_space(stored);
  if (text.empty()) return std::nullopt;
  if (text.starts_with(kAppScheme)) return std::string(text);

  std::vector<fs::path> candidates;
  const fs::path as_path{std::string(text)};
  if (as_path.is_absolute()) {
    candidates.push_back(as_path);
  } else {
    candidates.push_back(base / as_path);
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // A backslash can be part of a file name on Linux, so the text as written is tried first and
    // the slashed form second.
    if (slashed != text) candidates.push_back(base / slashed);
  }
  std::error_code ec;
  for (const auto &candidate : candidates) {
    // An error also makes this false, so an unreadable candidate is passed over like a missing
    // one.
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (auto link = data_link_under(base, candidate)) return link;
  }
  return std::nullopt;
}

} // namespace vornix
