#pragma once

// The wallpaper store of a data directory: files in its "wallpaper" folder, named "<uuid>.<ext>", the
// history (ui.wallpaper_history, newest first, at most 24 entries) and the active wallpaper
// (theme.wallpaper_path) in vornix_config.json. Each change is one update_config, so concurrent commands
// never undo each other. Every operation blocks its thread; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/ui_config.hpp"

namespace vornix {

inline constexpr std::size_t kWallpaperHistoryLimit = 24;
inline constexpr std::string_view kWallpaperFolder = "wallpaper";
// save_wallpaper's refusal of bytes that are no picture and no video (an empty list among them).
inline constexpr std::string_view kNotAWallpaperText = "El archivo no es un fondo válido (imagen, GIF o video MP4/WebM)";

// The extension and media type that the first bytes show: gif, mp4, webm, png, jpg, webp; png for anything else.
struct WallpaperKind {
  std::string_view extension;
  std::string_view media_type; // "image", "gif" or "video"
};
[[nodiscard]] WallpaperKind sniff_wallpaper(std::span<const std::uint8_t> bytes);

struct NewWallpaper {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> palette;
  std::optional<std::string> media_type; // "image", "gif" or "video" in any case and spacing; else sniffed
};

// Writes the file, makes it the active wallpaper and puts its entry first in the history; entries past
// the limit go, with their files (unless active). Returns the stored entry (its path absolute). When the
// configuration cannot be saved the file stays, unreferenced, and the error comes back. Bytes that are no
// picture and no video are refused with kNotAWallpaperText, and nothing is written.
[[nodiscard]] Result<WallpaperHistoryEntry> save_wallpaper(const std::filesystem::path& data_dir, const NewWallpaper& input,
                                                           SysTime now);

// Deletes the file a stored reference resolves to, only when it lies in the data directory's wallpaper
// folder (canonical folders compared; a link is removed itself, never what it points at). True when a
// file went.
bool delete_wallpaper_file(const std::filesystem::path& data_dir, std::string_view reference);

// Deletes the active wallpaper's file (by the rule above), drops its history entries and clears it.
[[nodiscard]] Status clear_wallpaper(const std::filesystem::path& data_dir);

// Takes the entry with this exact id out of the history and deletes its file; an active one hands over to
// the newest remaining entry (or none). No such entry: nothing is written.
[[nodiscard]] Status remove_wallpaper_entry(const std::filesystem::path& data_dir, std::string_view id);

// The history with entries whose file is gone dropped and paths made absolute; the active reference is
// repaired the same way (falling back to the newest entry). Changes are saved; a failed save is ignored
// and the stored history, repaired in memory, is returned.
[[nodiscard]] std::vector<WallpaperHistoryEntry> repaired_wallpaper_history(const std::filesystem::path& data_dir);

// The active wallpaper's file, when one is set and exists.
[[nodiscard]] std::optional<std::filesystem::path> active_wallpaper_file(const std::filesystem::path& data_dir);

} // namespace vornix
