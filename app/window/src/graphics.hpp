#pragma once

// How the window draws, decided once before GTK opens the display: a machine without a GPU gets
// software drawing everywhere, so neither GTK nor WebKit loads Mesa's software GL for nothing.

#include <filesystem>

namespace vornix::window {

// True when the folder holds a DRM render node (renderD*), the device a GPU-backed GL needs.
[[nodiscard]] bool has_render_node(const std::filesystem::path& dri_dir);

// Decides from the DRM folder and, without a GPU, keeps GDK and WebKit from probing GL on the
// display. Call before gtk_init; the user's own GDK_GL, WEBKIT_DISABLE_DMABUF_RENDERER and
// WEBKIT_WEB_RENDER_DEVICE_FILE stay in force.
void choose_rendering(const std::filesystem::path& dri_dir = "/dev/dri");

// The decision of choose_rendering: true when the web view must not ask for GPU compositing.
[[nodiscard]] bool software_rendering();

} // namespace vornix::window
