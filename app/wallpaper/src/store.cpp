/*
 * Keeps wallpaper files and the configuration that names them in step. Each changing operation
 * takes the configuration turn, loads, edits and saves within it, and deletes files only after a
 * successful save. A failure can therefore leave a file that nothing names, but does not delete
 * one that the stored configuration still needs. Stored references are resolved and compared
 * through shared helpers, and deletion goes through delete_wallpaper_file, which confines it to
 * the wallpaper folder.
 */
#include "vornix/wallpaper/store.hpp"

#include <algorithm>
#include <system_error>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/pictures.hpp"
#include "vornix/wallpaper/fetch.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  if (bytes.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// A given type counts once trimmed and lowercased: " Video " gives "video". Anything else, such as
// "image/png", falls back to the sniffed type.
std::string chosen_media_type(const std::optional<std::string>& given, std::string_view sniffed) {
  if (given) {
    std::string t = ascii_lower(trim_white_space(*given));
    if (t == "gif" || t == "video" || t == "image") return t;
  }
  return std::string(sniffed);
}

bool same_file(const fs::path& data_dir, std::string_view a, std::string_view b) {
  return same_wallpaper_reference(data_dir, a, b);
}

// Whole components of `inner` begin with those of `outer`.
bool lies_under(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    // Comparing components instead of text keeps /d/wallpaper2 from passing as part of
    // /d/wallpaper.
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

std::vector<WallpaperHistoryEntry> take_history(VornixConfig& config) {
  return config.ui.wallpaper_history.value_or(std::vector<WallpaperHistoryEntry>{});
}

} // namespace

// Has no branch for BMP, which looks_like_image accepts, so such a picture is stored with the
// extension "png".
WallpaperKind sniff_wallpaper(std::span<const std::uint8_t> bytes) {
  if (starts_with_bytes(bytes, 0, "GIF87a") || starts_with_bytes(bytes, 0, "GIF89a")) return {"gif", "gif"};
  if (bytes.size() >= 12 && starts_with_bytes(bytes, 4, "ftyp")) return {"mp4", "video"};
  if (starts_with_bytes(bytes, 0, "\x1A\x45\xDF\xA3")) return {"webm", "video"};
  if (starts_with_bytes(bytes, 0, "\x89PNG")) return {"png", "image"};
  if (starts_with_bytes(bytes, 0, "\xFF\xD8\xFF")) return {"jpg", "image"};
  if (bytes.size() >= 12 && starts_with_bytes(bytes, 0, "RIFF") && starts_with_bytes(bytes, 8, "WEBP")) return {"webp", "image"};
  return {"png", "image"};
}

bool delete_wallpaper_file(const fs::path& data_dir, std::string_view reference) {
  auto file = resolve_wallpaper_reference(data_dir, reference);
  if (!file) return false;
  std::error_code ec;
  // Both sides are made canonical, so a data directory reached through a link still compares equal
  // to its real path.
  const fs::path folder = fs::weakly_canonical(data_dir / kWallpaperFolder, ec);
  if (ec) return false;
  // The folder holding the file is resolved, the file's own name is not: a link in the wallpaper folder
  // goes itself, and whatever it points at stays.
  const fs::path parent = fs::weakly_canonical(fs::absolute(*file, ec).parent_path(), ec);
  // A reference to /home/u/pic.png has the parent /home/u, outside the folder, so the file stays
  // and the result is false.
  if (ec || !lies_under(folder, parent)) return false;
  // fs::remove returns false when nothing was there, so true means that something was really
  // removed.
  return fs::remove(parent / file->filename(), ec) && !ec;
}

Result<WallpaperHistoryEntry> save_wallpaper(const fs::path& data_dir, const NewWallpaper& input, SysTime now) {
  // Only a picture or a video becomes the background; anything else would be made active and never show.
  if (!looks_like_image(input.bytes) && !looks_like_video(input.bytes)) return fail(std::string(kNotAWallpaperText));
  const fs::path folder = data_dir / kWallpaperFolder;
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(folder)));

  const WallpaperKind kind = sniff_wallpaper(input.bytes);
  // The id also becomes the file's name, tying the entry to its file and keeping concurrent saves
  // apart.
  WallpaperHistoryEntry entry{.id = uuid_v4(),
                              .width = input.width,
                              .height = input.height,
                              .palette = input.palette,
                              .media_type = chosen_media_type(input.media_type, kind.media_type),
                              .added_at = rfc3339(now)};
  const fs::path file = fs::absolute(folder / (entry.id + "." + std::string(kind.extension)), ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(folder)));
  // The file is written before the configuration names it; a failed write returns here with the
  // configuration unchanged.
  TRY(write_file_with_retry(file, input.bytes));
  entry.path = path_to_text(file);

  std::vector<std::string> dropped;
  {
    // Held from load to save. Released in between, another command could save a change that this
    // one would then overwrite.
    const auto turn = take_config_turn(data_dir);
    auto config = load_config(data_dir);
    config.theme.wallpaper_path = entry.path;
    auto history = take_history(config);
    std::erase_if(history, [&](const WallpaperHistoryEntry& e) { return same_file(data_dir, e.path, entry.path); });
    history.insert(history.begin(), entry);
    // With 24 entries stored, the new one makes 25 and the last, the oldest, goes. The loop also
    // trims a longer list left in the configuration.
    while (history.size() > kWallpaperHistoryLimit) {
      // Paths are only collected here; the files go after the save and outside the turn.
      if (!same_file(data_dir, history.back().path, entry.path)) dropped.push_back(history.back().path);
      history.pop_back();
    }
    config.ui.wallpaper_history = std::move(history);
    TRY(save_config(data_dir, config));
  }
  // Only once the history no longer names them, so a failed save loses no file.
  for (const auto& old : dropped) delete_wallpaper_file(data_dir, old);
  return entry;
}

Status clear_wallpaper(const fs::path& data_dir) {
  std::optional<std::string> active;
  {
    const auto turn = take_config_turn(data_dir);
    auto config = load_config(data_dir);
    // Copied because the field is reset below, while the path is still needed to delete the file
    // after the save.
    active = config.theme.wallpaper_path;
    if (active && config.ui.wallpaper_history) {
      // Drops every entry that refers to the active file, not just the first.
      std::erase_if(*config.ui.wallpaper_history,
                    [&](const WallpaperHistoryEntry& e) { return same_file(data_dir, e.path, *active); });
    }
    config.theme.wallpaper_path.reset();
    TRY(save_config(data_dir, config));
  }
  if (active) delete_wallpaper_file(data_dir, *active);
  return {};
}

Status remove_wallpaper_entry(const fs::path& data_dir, std::string_view id) {
  std::string removed_path;
  {
    const auto turn = take_config_turn(data_dir);
    auto config = load_config(data_dir);
    if (!config.ui.wallpaper_history) return {};
    auto& history = *config.ui.wallpaper_history;
    auto it = std::ranges::find_if(history, [&](const WallpaperHistoryEntry& e) { return e.id == id; });
    // An unknown id is a success, so removing the same entry twice is harmless.
    if (it == history.end()) return {};
    // Copied before the erase, which destroys the entry that `it` points to.
    removed_path = it->path;
    history.erase(it);
    auto& active = config.theme.wallpaper_path;
    // Compared as references, not as text, since the two may spell the same file differently. The
    // entry is already erased, so front() is the newest one left.
    if (active && same_file(data_dir, *active, removed_path)) {
      if (history.empty()) active.reset();
      else active = history.front().path;
    }
    TRY(save_config(data_dir, config));
  }
  delete_wallpaper_file(data_dir, removed_path);
  return {};
}

std::vector<WallpaperHistoryEntry> repaired_wallpaper_history(const fs::path& data_dir) {
  // Drops entries whose file does not resolve, rewrites the remaining paths and tells whether
  // anything changed. Used on the loaded history and again on the reloaded one after a failed
  // save.
  auto repair = [&](std::vector<WallpaperHistoryEntry>& history) {
    bool changed = false;
    std::vector<WallpaperHistoryEntry> kept;
    for (auto& e : history) {
      auto file = resolve_wallpaper_reference(data_dir, e.path);
      if (!file) {
        changed = true;
        continue;
      }
      // Only a differing text counts as a change, so a history already in order causes no write.
      if (std::string text = path_to_text(*file); text != e.path) {
        e.path = std::move(text);
        changed = true;
      }
      kept.push_back(std::move(e));
    }
    history = std::move(kept);
    return changed;
  };

  const auto turn = take_config_turn(data_dir);
  auto config = load_config(data_dir);
  auto history = take_history(config);
  // Must run before the active reference is repaired, so that the fallback to front() picks an
  // entry whose file was found.
  bool changed = repair(history);
  if (auto& active = config.theme.wallpaper_path) {
    if (auto file = resolve_wallpaper_reference(data_dir, *active)) {
      if (std::string text = path_to_text(*file); text != *active) {
        active = std::move(text);
        changed = true;
      }
    } else {
      if (history.empty()) active.reset();
      else active = history.front().path;
      changed = true;
    }
  }
  if (!changed) return history;
  config.ui.wallpaper_history = history;
  if (save_config(data_dir, config)) return history;
  // The save failed, so the edits held in memory are given up: the stored history is loaded afresh
  // and repaired for the caller alone.
  auto reloaded = load_config(data_dir);
  auto stored = take_history(reloaded);
  repair(stored);
  return stored;
}

std::optional<fs::path> active_wallpaper_file(const fs::path& data_dir) {
  const auto config = load_config(data_dir);
  const auto& active = config.theme.wallpaper_path;
  // A blank path counts as no wallpaper and is never passed on to be resolved.
  if (!active || trim_white_space(*active).empty()) return std::nullopt;
  return resolve_wallpaper_reference(data_dir, *active);
}

} // namespace vornix
