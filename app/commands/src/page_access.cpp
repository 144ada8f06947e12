#include "vornix/commands/page_access.hpp"

#include "vornix/base/text.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/records.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace fs = std::filesystem;

assets::PageFileRules page_file_rules(AppState& state, std::optional<fs::path> also_picked) {
  return assets::PageFileRules(assets::PageFileSources{
      .base_data_dir = state.data_dir,
      .active_data_dir = active_data_dir(state),
      .music_root = music_root(state).value_or(fs::path()),
      .state_dir = platform::find_local_state_dir().value_or(fs::path()),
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
          [&state, also = std::move(also_picked)](const fs::path& path, PickKind kind) {
            // A folder the user typed in full counts, for this request, as one picked in the folder dialog.
            if (also && path == *also && kind == PickKind::Folder) return true;
            auto guard = state.path_guard.lock();
            return guard && (**guard).holds_pick(path, kind);
          },
  });
}

std::string_view page_refusal_text(assets::PageUse use) {
  using enum assets::PageUse;
  switch (use) {
  case WriteText:
  case Save:
  case Folder: return kProtectedWriteText;
  case View:
  case ReadText:
  case Open:
  case Source: break;
  }
  return kProtectedReadText;
}

namespace {

using Refusal = std::unexpected<std::string>;

bool is_handle(std::string_view text) { return text.starts_with("fh_") || text.starts_with("trk_"); }

// What the text names, before the rule is asked: a dialog's path as given, a handle's or a reference's file, or a
// relative path taken from the data folder (for a write, a file that may be new in an existing folder).
std::expected<fs::path, std::string> resolve_page_reference(AppState& state, std::string_view text, bool writes) {
  if (is_physical_path(text)) return fs::path(std::string(text));
  if (writes && !is_handle(text) && !text.starts_with(kAppScheme)) {
    auto guard = state.path_guard.lock();
    if (!guard) return Refusal(std::string(kPoisonedLock));
    auto checked = check_frontend_path(**guard, text, PathCheck{.allow_new_file = true});
    if (!checked) return Refusal(path_guard_error_text(checked.error()));
    return std::move(*checked);
  }
  auto resolved = resolve_file_reference(state, text);
  if (!resolved) return Refusal(resolved.error().to_string());
  return fs::path(std::move(*resolved));
}

} // namespace

std::expected<fs::path, std::string> page_path(AppState& state, std::string_view reference, assets::PageUse use) {
  const std::string_view text = trim_white_space(reference);
  auto found = resolve_page_reference(state, text, use == assets::PageUse::WriteText || use == assets::PageUse::Save);
  if (!found) return found;
  auto admitted = page_file_rules(state).admit(*found, use);
  if (!admitted) return Refusal(std::string(page_refusal_text(use)));
  return use == assets::PageUse::View ? std::move(*found) : std::move(*admitted);
}

std::expected<fs::path, std::string> page_typed_folder(AppState& state, std::string_view typed) {
  const std::string_view text = trim_white_space(typed);
  const fs::path asked{std::string(text)};
  // Only a folder named in full: a relative text would be taken from wherever the program runs.
  if (text.empty() || !asked.is_absolute()) return page_path(state, text, assets::PageUse::Source);
  std::error_code ec;
  const fs::path folder = fs::canonical(asked, ec);
  if (ec || !fs::is_directory(folder, ec)) return page_path(state, text, assets::PageUse::Source);
  auto admitted = page_file_rules(state, folder).admit(asked, assets::PageUse::Source);
  if (!admitted) return Refusal(std::string(page_refusal_text(assets::PageUse::Source)));
  return std::move(*admitted);
}

std::expected<void, std::string> page_may_view(AppState& state, const fs::path& file) {
  if (!page_file_rules(state).admit(file, assets::PageUse::View)) return Refusal(std::string(kProtectedReadText));
  return {};
}

std::expected<void, std::string> page_view_value(AppState& state, std::string_view value) {
  const std::string_view text = trim_white_space(value);
  if (text.empty()) return {};
  auto found = resolve_page_reference(state, text, /*writes=*/false);
  std::error_code ec;
  // Text that names no file is the command's to judge.
  if (!found || !fs::exists(fs::symlink_status(*found, ec))) return {};
  return page_may_view(state, *found);
}

bool page_text_names_nothing(std::string_view reference) {
  const std::string_view text = trim_white_space(reference);
  if (text.starts_with(kAppScheme) || text.starts_with("fh_") || text.starts_with("trk_")) return false;
  const fs::path path{std::string(text)};
  std::error_code ec;
  return !path.is_absolute() || !fs::exists(fs::symlink_status(path, ec));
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
