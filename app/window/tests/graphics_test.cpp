#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "graphics.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;

// Only a render node tells of a GPU the web view can draw with; a card node alone (a display
// controller without render support) or no DRM folder at all means software drawing.
TEST(Graphics, ARenderNodeIsWhatTellsOfAGpu) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    bool gpu;
  };
  const Case cases[] = {
      {"empty folder", {}, false},
      {"card only", {"card0"}, false},
      {"card and render node", {"card0", "renderD128"}, true},
      {"by-path folder only", {"by-path"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vornix::testing::TempDir dir;
    for (const char* entry : c.entries) std::ofstream(dir.path() / entry).put('\n');
    EXPECT_EQ(vornix::window::has_render_node(dir.path()), c.gpu);
  }
  vornix::testing::TempDir dir;
  EXPECT_FALSE(vornix::window::has_render_node(dir.path() / "missing"));
}

// Without a GPU neither GDK nor WebKit may probe GL at start; a value the user set stays as it is,
// and a machine with a GPU keeps the defaults.
TEST(Graphics, WithoutAGpuNothingProbesGlAndTheUsersOwnSettingsStay) {
  struct Case {
    const char* name;
    bool render_node;
    const char* users_dmabuf; // nullptr: not set by the user
    const char* want_gdk_gl;
    const char* want_dmabuf;
    bool want_device; // the render node named, in the DRM folder
  };
  const Case cases[] = {
      {"no GPU", false, nullptr, "disable", "1", true},
      {"no GPU, the user's own renderer setting", false, "0", "disable", "0", true},
      {"GPU", true, nullptr, nullptr, nullptr, false},
  };
  const auto value = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("GDK_GL");
    unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
    if (c.users_dmabuf) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.users_dmabuf, 1);
    vornix::testing::TempDir dri;
    if (c.render_node) std::ofstream(dri.path() / "renderD128").put('\n');
    vornix::window::choose_rendering(dri.path());
    EXPECT_EQ(vornix::window::software_rendering(), !c.render_node);
    EXPECT_EQ(value("GDK_GL"), c.want_gdk_gl ? c.want_gdk_gl : "(unset)");
    EXPECT_EQ(value("WEBKIT_DISABLE_DMABUF_RENDERER"), c.want_dmabuf ? c.want_dmabuf : "(unset)");
    const auto device = value("WEBKIT_WEB_RENDER_DEVICE_FILE");
    if (c.want_device) {
      EXPECT_EQ(fs::path(device).parent_path(), dri.path());
      EXPECT_FALSE(fs::exists(device)) << device;
    } else {
      EXPECT_EQ(device, "(unset)");
    }
  }
  // A device the user named stays.
  setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129", 1);
  vornix::testing::TempDir dri;
  vornix::window::choose_rendering(dri.path());
  EXPECT_EQ(value("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/dri/renderD129");
  unsetenv("GDK_GL");
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
}
