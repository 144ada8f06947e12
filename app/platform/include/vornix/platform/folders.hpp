#pragma once

// The user's folders on Linux, resolved from HOME and the XDG variables at each call (so tests can
// point them at temporary folders). Relative XDG values are ignored, as the XDG rules ask.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix::platform {

// The application's folder name under the data and state homes.
inline constexpr std::string_view kAppIdentifier = "com.lumdo.vornix";

// $HOME, else the password database's home of the current user.
[[nodiscard]] Result<std::filesystem::path> home_dir();
// $XDG_DATA_HOME/com.lumdo.vornix, default ~/.local/share/com.lumdo.vornix: the data directory.
[[nodiscard]] Result<std::filesystem::path> data_dir();
// $XDG_STATE_HOME/com.lumdo.vornix, default ~/.local/state/com.lumdo.vornix: machine-local state
// (instance lock, device key) that does not travel with the user's data.
[[nodiscard]] Result<std::filesystem::path> local_state_dir();

// What the check of a private folder reads of an entry (lstat: a link is not followed).
struct FolderStatus {
  bool is_folder = false; // a folder itself, not a link to one
  std::uint32_t owner = 0;
  std::uint32_t mode = 0; // permission bits
};
// Nothing when there is no entry. The real one is lstat; tests give another.
using FolderStatusFn = std::function<std::optional<FolderStatus>(const std::filesystem::path&)>;

// Creates the folder (and missing parents) with mode 0700 and narrows a folder of this user that is
// open to others to 0700. Refuses a link, something that is no folder, and a folder of another user
// ("carpeta privada no segura: <path>").
[[nodiscard]] Status ensure_private_folder(const std::filesystem::path& folder, const FolderStatusFn& status = {});
// local_state_dir made private; without a home, "<temp>/com.lumdo.vornix-<uid>", private too (a
// shared temporary folder where another user may have made the name first).
[[nodiscard]] Result<std::filesystem::path> ensure_local_state_dir(const FolderStatusFn& status = {});
// Where the window's web data lives: "webview" in the private state folder; when that is not safely
// ours, "<temp>/com.lumdo.vornix-<uid>-webview", private too. An error when neither is: the window then
// keeps its web data in memory only.
[[nodiscard]] Result<std::filesystem::path> ensure_webview_data_dir(const FolderStatusFn& status = {});
// The user's music folder: $XDG_MUSIC_DIR, else XDG_MUSIC_DIR of $XDG_CONFIG_HOME/user-dirs.dirs,
// else ~/Music when it is a folder, else the home folder itself.
[[nodiscard]] Result<std::filesystem::path> music_dir();

// The XDG_MUSIC_DIR entry of a user-dirs.dirs text ("$HOME/…" or an absolute path), if any.
[[nodiscard]] std::optional<std::filesystem::path> parse_user_dirs_music(std::string_view text,
                                                                         const std::filesystem::path &home);

// The machine-wide folder of a data directory: global.json, the crash log before a profile is
// active, the switch journal and the machine-wide ingest queue live there.
[[nodiscard]] std::filesystem::path core_dir(const std::filesystem::path &data_dir);

} // namespace vornix::platform

namespace vornix {

inline constexpr std::string_view kMusicFolderUnresolved = "no se pudo resolver carpeta de música";

// The music folder joined with "Vornix", created with its missing parents. Fails with
// "no se pudo resolver carpeta de música" when no music or home folder is known, or with the
// error of the folder creation.
[[nodiscard]] Result<std::filesystem::path> default_music_root();

} // namespace vornix
