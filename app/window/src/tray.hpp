#pragma once

// The tray icon (AppIndicator) with the shell's menu. AppIndicator has no tooltip and no click on
// the icon itself: the menu is all there is, and the title stands in for the tooltip.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix::window {

// Main thread. Fails when the session bus has no tray host (StatusNotifierWatcher).
[[nodiscard]] Result<std::shared_ptr<TrayIcon>> create_tray(std::span<const TrayMenuItem> items,
                                                            std::function<void(std::string_view id)> on_item,
                                                            const std::filesystem::path& icon_file);

} // namespace vornix::window
