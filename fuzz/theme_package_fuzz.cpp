// Theme packages on any bytes: no crash, and whatever installs stays inside its theme's folder as plain
// files, with a refused package leaving nothing behind.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz_driver.hpp"
#include "fuzz_temp_folder.hpp"
#include "vornix/themes/install.hpp"

namespace {
namespace fs = std::filesystem;

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.400s\n", what, text.c_str());
  std::abort();
}

const fs::path& base() { return fuzz_temp_folder("vornix-theme-fuzz-"); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  // Four entries of the full 1 MiB already reach the 4 MiB total, so the total can be exceeded
  // well before the 64-entry cap.
  const vornix::ThemeLimits limits{.max_entries = 64, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20};
  auto theme = install_theme_zip(base(), std::span(data, size), limits);
  std::error_code ec;
  const fs::path themes = base() / "themes";
  if (theme) {
    const fs::path dir = themes / theme->id;
    if (fs::path(theme->install_dir) != fs::absolute(dir)) broken("install dir", theme->install_dir);
    // The walk starts at the parent of the theme's folder, so a file written beside that folder is
    // found too.
    for (const auto& entry : fs::recursive_directory_iterator(themes, ec)) {
      // The symlink test is needed because is_regular_file follows links; a file in a subfolder
      // fails the parent test.
      if (!entry.is_symlink() && entry.is_regular_file() && entry.path().parent_path() == dir) continue;
      if (entry.path() == dir) continue;
      broken("unexpected entry", entry.path().string());
    }
  } else if (fs::exists(themes) && !fs::is_empty(themes, ec)) {
    broken("refused package left", theme.error().to_string());
  }
  // The next input must start without themes, or this one's files would count as its unexpected
  // entries or leftovers.
  fs::remove_all(themes, ec);
  return 0;
}
