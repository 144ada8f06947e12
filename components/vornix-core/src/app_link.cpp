#include "vornix/core/app_link.hpp"

#include <algorithm>

#include "text.hpp"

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
  const std::string_view link = core_detail::trim_white_space(text);
  if (link.empty()) return std::unexpected(AppLinkError{AppLinkError::Kind::Empty});
  if (!link.starts_with(kAppScheme)) return std::unexpected(AppLinkError{AppLinkError::Kind::OtherScheme});

  std::string_view rest = link.substr(kAppScheme.size());
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));

  AppLink out{.route = AppRoute::Library, .argument = std::nullopt, .raw = std::string(link)};
  if (rest.empty() || rest == "library") return out;

  const std::size_t slash = rest.find('/');
  const std::string_view head = rest.substr(0, slash);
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

} // namespace vornix
