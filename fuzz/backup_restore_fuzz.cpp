// Backup restore on any archive bytes, into a fresh data folder each time: the summary shown before it, the
// directory and name checks, the staging and checks of every entry, the move in. No crash; a refused archive
// leaves no file in the data folder; a restore that went through leaves only plain files and folders there, and
// brought what the summary said it would.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_driver.hpp"
#include "fuzz_temp_folder.hpp"
#include "vornix/backup/backup.hpp"

namespace {
namespace fs = std::filesystem;

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.400s\n", what, text.c_str());
  std::abort();
}

const fs::path& base() { return fuzz_temp_folder("vornix-restore-fuzz-"); }

// What the question before a restore lists is what the restore brought.
void check_summary(const vornix::Result<vornix::BackupSummary>& summary, const vornix::RestoreResult& restored) {
  using namespace vornix;
  if (!summary) broken("an archive that restores has no summary", summary.error().to_string());
  const auto& files = restored.restored_files;
  const auto listed = [&](std::string_view name) { return std::ranges::find(files, name) != files.end(); };
  const auto profile_files = static_cast<std::uint64_t>(
      std::ranges::count_if(files, [](const std::string& f) { return f.starts_with("data/profile/"); }));
  if (summary->profile_files != profile_files)
    broken("profile files counted apart from those restored",
           std::to_string(summary->profile_files) + " vs " + std::to_string(profile_files));
  if (summary->library != listed(kPendingDbEntry)) broken("the library counted apart from the restore", "");
  if (summary->settings != listed("data/vornix_config.json")) broken("the settings counted apart from the restore", "");
  if (summary->vault != listed("data/vault.json")) broken("the vault counted apart from the restore", "");
  if (summary->page_settings != listed(kBackupSettingsEntry)) broken("the page settings counted apart from the restore", "");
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
  const auto summary = read_backup_summary(archive);
  if (summary) (void)restore_question_text(*summary);

  const RestoreOptions limits{.max_entries = 64, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20, .keep_free_bytes = 0};
  const auto restored = restore_full_backup(data_dir, archive, limits);
  for (const auto& entry : fs::recursive_directory_iterator(data_dir, ec)) {
    if (entry.is_symlink()) broken("a link in the data folder", entry.path().string());
    if (entry.is_directory()) continue;
    if (!restored) broken("a refused archive left a file", entry.path().string() + " (" + restored.error().to_string() + ")");
    if (!entry.is_regular_file()) broken("not a plain file", entry.path().string());
  }
  if (restored) check_summary(summary, *restored);
  return 0;
}
