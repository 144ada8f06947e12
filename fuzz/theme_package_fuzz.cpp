// Theme packages on any bytes: no crash, and whatever installs stays inside its theme's folder as plain
// files, with a refused package leaving nothing behind.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz_driver.hpp"
#include "vornix/themes/install.hpp"

namespace {
namespace fs = std::filesystem;

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.400s\n", what, text.c_str());
  std::abort();
}

// Made once and removed at exit; never destroyed before the removal runs.
const fs::path& base() {
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "vornix-theme-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) broken("mkdtemp", pattern);
    auto* made = new fs::path(pattern);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(base(), ec);
    });
    return made;
  }();
  return *dir;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  const vornix::ThemeLimits limits{.max_entries = 64, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20};
  auto theme = install_theme_zip(base(), std::span(data, size), limits);
  std::error_code ec;
  const fs::path themes = base() / "themes";
  if (theme) {
    const fs::path dir = themes / theme->id;
    if (fs::path(theme->install_dir) != fs::absolute(dir)) broken("install dir", theme->install_dir);
    for (const auto& entry : fs::recursive_directory_iterator(themes, ec)) {
      if (!entry.is_symlink() && entry.is_regular_file() && entry.path().parent_path() == dir) continue;
      if (entry.path() == dir) continue;
      broken("unexpected entry", entry.path().string());
    }
  } else if (fs::exists(themes) && !fs::is_empty(themes, ec)) {
    broken("refused package left", theme.error().to_string());
  }
  fs::remove_all(themes, ec);
  return 0;
}
