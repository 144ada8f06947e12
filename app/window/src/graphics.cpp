#include "graphics.hpp"

#include <glib.h>

#include <system_error>

namespace vornix::window {
namespace fs = std::filesystem;

namespace {
bool g_software = false; // written once before the display opens, read on the main thread
} // namespace

bool has_render_node(const fs::path& dri_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void choose_rendering() {
  g_software = !has_render_node("/dev/dri");
  // GDK 3 on X11 looks for GL visuals when it opens the display, which loads Mesa and LLVM (tens of
  // MB and a large part of a second) just to find that only software GL is there.
  if (g_software) g_setenv("GDK_GL", "disable", FALSE);
}

bool software_rendering() { return g_software; }

} // namespace vornix::window
