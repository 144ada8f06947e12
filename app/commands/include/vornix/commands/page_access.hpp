#pragma once
// The page's file rule over the running state, as every door asks it: the window's asset scheme, the test
// bridge's file route and the text-file commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vornix/assets/local_files.hpp"

namespace vornix {

struct AppState;

// The rule for this moment: the base and active data folders as they are now, the active library's rows and the
// files picked in dialogs. It refers to `state`, so it lives no longer than one request.
[[nodiscard]] assets::PageFileRules page_file_rules(AppState& state);

// A file the page may view. A library file (a track's audio or cover) has passed the vault's door rule: refused
// while the locked vault hides its track, and a sealed one comes opened in `opened` (the door serves those bytes,
// never the file's).
struct PageAsset {
  std::filesystem::path file;
  std::optional<std::vector<std::uint8_t>> opened;
};
[[nodiscard]] std::optional<PageAsset> page_asset(AppState& state, std::string_view url_path);

// The file an asset address names ("/" + the percent-encoded absolute path, as the window's asset scheme and the
// bridge's file route take it) when the rule and the vault let the page view it; nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> page_asset_file(AppState& state, std::string_view url_path);

} // namespace vornix
