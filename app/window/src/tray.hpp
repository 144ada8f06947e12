#pragma once

// The tray icon (AppIndicator) with the shell's menu. AppIndicator has no tooltip and no click on
// the icon itself: the menu is all there is, and the title stands in for the tooltip. The menu also
// carries four of the media buttons (favourite, shuffle, repeat, add-to-playlist) with their drawn
// icons and their tooltips as labels; they stay hidden until the media buttons are installed.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "vornix/media_controls/media_controls.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix::window {

struct Tray {
  std::shared_ptr<TrayIcon> icon;
  // The media items, as a carrier of the media buttons' state.
  std::shared_ptr<MediaControlsBackend> media;
};

// Main thread. Fails when the session bus has no tray host (StatusNotifierWatcher). The media items go
// before "tray-show"; a press on one calls `on_media` with its button id. `icon_file` gives the icon's file,
// asked only once a tray host is there.
[[nodiscard]] Result<Tray> create_tray(std::span<const TrayMenuItem> items, std::function<void(std::string_view id)> on_item,
                                       std::function<void(int button_id)> on_media,
                                       const std::function<std::filesystem::path()>& icon_file);

// Makes the file hold these bytes: written (atomically) only when it is missing or holds anything else.
[[nodiscard]] Status keep_file_content(const std::filesystem::path& file, std::string_view bytes);

} // namespace vornix::window
