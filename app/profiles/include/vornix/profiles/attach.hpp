#pragma once

// Attaching a folder's data (a profile folder, or the base data folder at the identity gate) to the
// running application: its library database, music root and active data folder replace the ones in
// the application state. Every lock is tried once; a held one ends the attach with a PROFILE_BUSY text.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_read_handles.hpp"

namespace vornix {

inline constexpr std::string_view kAttachOpenFailed = "no se pudo abrir vornix.db del perfil: ";
inline constexpr std::string_view kAttachDbBusy = "PROFILE_BUSY: base de datos ocupada — reintenta";
inline constexpr std::string_view kAttachMusicRootBusy = "PROFILE_BUSY: music_root ocupado — reintenta";
inline constexpr std::string_view kAttachWorkspaceBusy = "PROFILE_BUSY: workspace ocupado — reintenta";

// The parts of the application state an attach replaces, and its neighbours. The state owns them;
// this only points at them. Empty functions are skipped.
struct AttachSlots {
  Guarded<Database>* db = nullptr;                          // the shared library database
  LibraryReadHandles* readers = nullptr;                    // told of the new file under db's lock
  Guarded<std::filesystem::path>* music_root = nullptr;
  Guarded<std::filesystem::path>* current_data_dir = nullptr;
  std::filesystem::path base_data_dir;                      // what attach_root_database attaches
  // The library watcher follows the attached library's roots (its music folder and the folders it keeps).
  std::function<void()> follow_library_roots;
  // {folder}/logs/crash_log.txt becomes the crash log.
  std::function<void(const std::filesystem::path&)> init_crash_log;
  // Points the vault at {folder}/vault.json; its VAULT_BUSY text on failure.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> switch_vault_profile;
};

// Opens {folder}/vornix.db first (creating it when missing), then swaps database, music root and
// active data folder one lock at a time. A busy lock at a later step leaves the earlier ones attached.
[[nodiscard]] std::expected<void, std::string> attach_profile_database(AttachSlots& slots,
                                                                       const std::filesystem::path& folder);
// The base data folder, then the vault pointed at its vault.json.
[[nodiscard]] std::expected<void, std::string> attach_root_database(AttachSlots& slots);

} // namespace vornix
