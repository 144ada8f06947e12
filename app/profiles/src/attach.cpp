#include "vornix/profiles/attach.hpp"

#include <system_error>
#include <utility>

#include "vornix/config/config.hpp"
#include "vornix/db/file_moves.hpp"
#include "vornix/db/health.hpp"
#include "vornix/profiles/manager.hpp"

namespace vornix {

namespace fs = std::filesystem;

std::expected<void, std::string> attach_profile_database(AttachSlots& slots, const fs::path& folder) {
  const fs::path db_path = folder / "vornix.db";
  auto opened = open_database(db_path);
  if (!opened) return std::unexpected(std::string(kAttachOpenFailed) + opened.error().message());
  apply_mmap_pragma(opened->writer);
  apply_mmap_pragma(opened->reader);
  // A file move a kill cut short while this profile was active ends before anything reads its library.
  (void)settle_interrupted_file_moves(*opened);

  if (slots.db != nullptr) {
    std::optional<Database> outgoing;
    std::shared_ptr<void> outgoing_readers;
    {
      auto guard = slots.db->try_lock();
      if (!guard) return std::unexpected(std::string(kAttachDbBusy)); // the new handle closes here
      (void)(*guard)->writer.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
      outgoing.emplace(std::exchange(**guard, std::move(*opened)));
      // Before the lock is given up: no read without it may start on the former file after this.
      if (slots.readers != nullptr) outgoing_readers = slots.readers->publish(db_path);
    }
    outgoing.reset(); // both old connections close outside the lock, and the former file's read handles
    outgoing_readers.reset();
  }

  const fs::path music_root(load_config(folder).music_root);
  if (slots.music_root != nullptr) {
    auto guard = slots.music_root->try_lock();
    if (!guard) return std::unexpected(std::string(kAttachMusicRootBusy));
    **guard = music_root;
  }
  if (slots.current_data_dir != nullptr) {
    auto guard = slots.current_data_dir->try_lock();
    if (!guard) return std::unexpected(std::string(kAttachWorkspaceBusy));
    **guard = folder;
  }

  // Even without a music folder now: the former library's folders must not feed this one.
  if (slots.follow_library_roots) slots.follow_library_roots();
  if (slots.init_crash_log) slots.init_crash_log(folder);
  return {};
}

std::expected<void, std::string> attach_root_database(AttachSlots& slots) {
  if (auto attached = attach_profile_database(slots, slots.base_data_dir); !attached) return attached;
  if (slots.switch_vault_profile) return slots.switch_vault_profile(slots.base_data_dir);
  return {};
}

} // namespace vornix
