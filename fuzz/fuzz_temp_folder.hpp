#pragma once

// A folder of the run's own below the system's temporary folder, for targets that write files.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

// "<tmp>/<prefix>XXXXXX", made on first use (later calls give the same folder whatever they pass) and removed at
// exit; never destroyed before the removal runs.
inline const std::filesystem::path& fuzz_temp_folder(std::string_view prefix) {
  namespace fs = std::filesystem;
  static const fs::path* dir = [&] {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "mkdtemp: %s\n", pattern.c_str());
      std::abort();
    }
    auto* made = new fs::path(pattern);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fuzz_temp_folder({}), ec);
    });
    return made;
  }();
  return *dir;
}
