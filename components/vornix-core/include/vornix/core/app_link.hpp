#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

enum class AppRoute : std::uint8_t { Track, TrackCover, Playlist, Album, Artist, Library, Data, Unrecognised };

// A parsed "vornix://" link. The argument is exactly as written (no unescaping); it is absent for
// Library and Unrecognised.
struct AppLink {
  AppRoute route = AppRoute::Unrecognised;
  std::optional<std::string> argument;
  std::string raw; // the whole link, trimmed
  friend bool operator==(const AppLink &, const AppLink &) = default;
};

struct AppLinkError {
  enum class Kind : std::uint8_t { Empty, OtherScheme };
  Kind kind = Kind::Empty;
  // "URI vacia" or "esquema invalido: se esperaba vornix://".
  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const AppLinkError &, const AppLinkError &) = default;
};

inline constexpr std::string_view kAppScheme = "vornix://";

[[nodiscard]] std::expected<AppLink, AppLinkError> parse_app_link(std::string_view text);

// The name the link resolvers use for the same parser.
[[nodiscard]] inline std::expected<AppLink, AppLinkError> parse_vornix_uri(std::string_view text) { return parse_app_link(text); }

// "vornix://data/<relative>" when `file` lies inside `base` (whole components, links resolved as far
// as they exist), nothing otherwise.
[[nodiscard]] std::optional<std::string> data_link_under(const std::filesystem::path &base, const std::filesystem::path &file);

// "vornix://data/<relative>" for an existing file inside `base` (links resolved), the trimmed text
// itself when it already is a "vornix://" link, nothing otherwise. Never fails. Texts stored with
// Windows separators name the same file.
[[nodiscard]] std::optional<std::string> resolve_stored_path(const std::filesystem::path &base, std::string_view stored);

} // namespace vornix
