#include "vornix/commands/page_access.hpp"

#include "vornix/db/track_store.hpp"
#include "vornix/library/records.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;

assets::PageFileRules page_file_rules(AppState& state) {
  return assets::PageFileRules(assets::PageFileSources{
      .base_data_dir = state.data_dir,
      .active_data_dir = active_data_dir(state),
      // A database that cannot be asked names nothing.
      .named_by_library =
          [db = state.db](const fs::path& path) {
            if (!db) return false;
            auto locked = lock_db(db);
            if (!locked) return false;
            auto named = library_names_file(**locked, path.native());
            return named && *named;
          },
      .picked_by_user =
          [&state](const fs::path& path) {
            auto guard = state.path_guard.lock();
            return guard && (**guard).holds_path(path);
          },
  });
}

std::optional<PageAsset> page_asset(AppState& state, std::string_view url_path) {
  const auto wanted = assets::asset_request_path(url_path);
  if (!wanted) return std::nullopt;
  auto file = page_file_rules(state).admit(*wanted, assets::PageUse::View);
  if (!file) return std::nullopt;
  auto db = lock_db(state.db);
  if (!db) return std::nullopt;
  // Rows may name the file as the page asked for it or by its canonical path.
  auto ids = track_ids_naming_file(**db, file->native());
  if (!ids) return std::nullopt;
  if (*wanted != *file) {
    auto more = track_ids_naming_file(**db, wanted->native());
    if (!more) return std::nullopt;
    ids->insert(ids->end(), more->begin(), more->end());
  }
  auto opened = open_track_file_through_vault(state, **db, *ids, *file);
  if (!opened) return std::nullopt;
  return PageAsset{.file = std::move(*file), .opened = std::move(*opened)};
}

std::optional<fs::path> page_asset_file(AppState& state, std::string_view url_path) {
  auto asset = page_asset(state, url_path);
  if (!asset) return std::nullopt;
  return std::move(asset->file);
}

} // namespace vornix
