#pragma once

// Local files for the page (covers, audio, wallpapers, theme style sheets) and the one rule that
// decides which of them the page may reach. The rule is an allow-list of what the page needs: every
// door (the window's asset scheme, the test bridge's file route, the text-file commands) asks it,
// so no door opens what another refuses. Media requests get byte ranges.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/core/path_guard.hpp"

namespace vornix::assets {

inline constexpr std::string_view kAssetScheme = "vornix-asset";

// The application's own state and secret files (configuration, registry, vault, PIN lock-out,
// identity, journals, flags, logs, locks, databases and their companions, temporary and corrupt
// copies of all of these). No door ever opens one, whatever list it would otherwise be on.
[[nodiscard]] bool is_protected_state_file(const std::filesystem::path& path);

// What the page does with a file, or with a folder.
enum class PageUse : std::uint8_t {
  View,      // shown or played: the asset scheme, the bridge's file route, vornix:// resolution
  ReadText,  // read_text_file_cmd, an LRC file to import
  WriteText, // write_text_file_cmd (the file may be new)
  Open,      // a file a command takes in whole: a backup, a shared crate, an account bundle
  Save,      // a file a command writes out: a backup, a crate, an account, a diagnostic archive (may be new)
  Source,    // an audio file or a folder whose audio joins the library (an import, a watched folder)
  Folder,    // a folder a command writes into or makes the music folder (cold storage, sync, a new root)
};

// Where the allowed files come from. The two questions are asked with a canonical path, and again
// with the path as the page named it when only folders above the file are links.
struct PageFileSources {
  std::filesystem::path base_data_dir;   // its playlists/ and themes/
  std::filesystem::path active_data_dir; // its wallpaper/ and profile/ pictures
  std::filesystem::path music_root;      // the library's own folder, which its scan reads anyway
  std::filesystem::path state_dir;       // the machine-local state folder: nothing in it is ever the page's
  // True when a row of the active library names the file (its audio file or its cover).
  std::function<bool(const std::filesystem::path&)> named_by_library;
  // True when the user picked the file in a dialog of that kind (registered with the path guard).
  std::function<bool(const std::filesystem::path&, PickKind)> picked_by_user;
};

// The page's allow-list. A pick keeps its kind: an open or folder pick admits reading, a save pick writing.
//   View:      audio and covers named by library rows; files under the base data folder's
//              playlists/; style sheets under its themes/; pictures (and videos) under the active data
//              folder's wallpaper/, pictures under its profile/, and every profile's avatar pictures (the base folder's
//              profile/, a profile folder's root and profile/), which the identity gate shows before
//              any profile is active; files the user picked to open.
//   ReadText:  style sheets under themes/, and text files picked to open.
//   WriteText: style sheets under themes/ (new ones too), and text files picked in the save dialog (new ones too).
//   Open:      files picked to open; in a data folder only under its backups/ (the program's own backups).
//   Save:      files picked in the save dialog (new ones too).
//   Source:    files picked to open and picked folders, and those inside the music folder.
//   Folder:    picked folders.
// Decided by where the file is, whatever was picked: nothing in the state folder, and in the data folders only the
// places named above: nothing there is ever saved over, worked in or taken in (Save, Folder, Source), and the only
// text written there is the themes' style sheets. Never a
// system file or a state or secret file; a folder only for Source and Folder, and a file never for Folder.
class PageFileRules {
public:
  PageFileRules() = default;
  explicit PageFileRules(PageFileSources sources);
  // The canonical path of `path` when `use` of it is allowed; nothing otherwise. For WriteText a
  // file yet to be created is given as its canonical parent joined with its name.
  [[nodiscard]] std::optional<std::filesystem::path> admit(const std::filesystem::path& path, PageUse use) const;

private:
  [[nodiscard]] bool in_data_folder(const std::filesystem::path& file) const;
  [[nodiscard]] bool in_state_folder(const std::filesystem::path& file) const;

  PageFileSources sources_;
  std::filesystem::path base_;   // canonical, or empty when it does not resolve
  std::filesystem::path active_; // canonical, or empty
  std::filesystem::path music_;  // canonical, or empty
  std::filesystem::path state_;  // canonical, or empty
};

// The file path of an asset URL path: "/" + the percent-encoded absolute path, as the page's client
// writes "vornix-asset://localhost/" + encodeURIComponent(path). Nothing for a relative or empty
// path or a NUL byte.
[[nodiscard]] std::optional<std::filesystem::path> asset_request_path(std::string_view url_path);

// The bytes of a file to send for a request and the status that goes with them.
struct RangePlan {
  int status = 200;             // 200 whole file, 206 a range, 416 unsatisfiable
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> content_range; // "bytes a-b/size" (206) or "bytes */size" (416)
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size` bytes; a header that is not a
// single byte range is ignored (whole file). A 206 answer holds at most `max_chunk` bytes, which a
// media element follows with its next request.
[[nodiscard]] RangePlan plan_range(std::optional<std::string_view> range_header, std::uint64_t size,
                                   std::uint64_t max_chunk = 4u << 20);

// The headers of every answer of the asset scheme, refusals included (so the page reads the status): the app's
// origin may read the file, which a media element loaded in CORS mode needs before it can feed the page's audio
// chain; such an element asks for byte ranges, so a preflight may ask for the Range header and the answer's
// range headers are readable. `content_range` is the plan's, when it has one.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] HeaderList asset_answer_headers(std::string_view app_origin,
                                              const std::optional<std::string>& content_range = std::nullopt);

} // namespace vornix::assets
