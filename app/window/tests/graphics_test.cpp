#include <gtest/gtest.h>

#include <fstream>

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
