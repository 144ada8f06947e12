// Backup restore on any archive bytes, into a fresh data folder each time: the summary shown before it, the
// directory and name checks, the staging and checks of every entry, the move in. No crash; a refused archive
// leaves no file in the data folder; a restore that went through leaves only plain files and folders there.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_driver.hpp"
#include "vornix/backup/backup.hpp"

namespace {
namespace fs = std::filesystem;

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.400s\n", what, text.c_str());
  std::abort();
}

// Made once and removed at exit; never destroyed before the removal runs.
const fs::path& base() {
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "vornix-restore-fuzz-XXXXXX").string();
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
  const fs::path archive = base() / "in.zip";
  const fs::path data_dir = base() / "data";
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  fs::create_directories(data_dir);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (auto summary = read_backup_summary(archive)) (void)restore_question_text(*summary);

  const RestoreOptions limits{.max_entries = 64, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20, .keep_free_bytes = 0};
  const auto restored = restore_full_backup(data_dir, archive, limits);
  for (const auto& entry : fs::recursive_directory_iterator(data_dir, ec)) {
    if (entry.is_symlink()) broken("a link in the data folder", entry.path().string());
    if (entry.is_directory()) continue;
    if (!restored) broken("a refused archive left a file", entry.path().string() + " (" + restored.error().to_string() + ")");
    if (!entry.is_regular_file()) broken("not a plain file", entry.path().string());
  }
  return 0;
}
