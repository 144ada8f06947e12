#include "graphics.hpp"

#include <glib.h>

#include <system_error>

namespace vornix::window {
namespace fs = std::filesystem;

namespace {
bool g_software = false;                                // written once before the display opens, read on the main thread
constexpr const char* kAbsentRenderNode = "renderD128"; // the first render node, absent without a GPU
} // namespace

bool has_render_node(const fs::path& dri_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void choose_rendering(const fs::path& dri_dir) {
  g_software = !has_render_node(dri_dir);
  if (!g_software) return;
  // GDK 3 on X11 looks for GL visuals when it opens the display, which loads Mesa and LLVM (tens of
  // MB and a large part of a second) just to find that only software GL is there.
  g_setenv("GDK_GL", "disable", FALSE);
  // WebKit probes EGL for its DMA-BUF renderer as the web context is made, before the window and the
  // page's process exist, and again pays Mesa and LLVM for it; the view draws without compositing
  // here anyway.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // And it asks EGL for the render node when it starts the page's process, Mesa and LLVM once more in
  // this process. Named here, it is not looked for; it does not exist, so the page's process finds no
  // device there and draws without one, as it would anyway.
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", (dri_dir / kAbsentRenderNode).c_str(), FALSE);
}

bool software_rendering() { return g_software; }

} // namespace vornix::window
