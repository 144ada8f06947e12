#pragma once

// Files dropped on the window. WebKit gives the page a dropped file's name and bytes, never its path, so the
// program takes a drop of local files itself, before WebKit sees it, and opens them as a file manager's
// "Open with" does: added to the library and played. Every other drop (text, a web address, a picture for the
// page's cover editor) goes on to the page as WebKit would have given it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "vornix/commands/open_files.hpp"

using WebKitWebView = struct _WebKitWebView;

namespace vornix::window {

// A local file:// URI (no host, or "localhost") as the path it names, its escapes decoded; none for any other
// text, a file:// URI of another host included.
[[nodiscard]] std::optional<std::filesystem::path> local_path_from_uri(std::string_view uri);

inline constexpr std::string_view kDroppedNotAFile = "no es un archivo de este equipo";

struct DropPlan {
  // The program's: the files are opened. Otherwise the drop is the page's and nothing here is used.
  bool take = false;
  // Local files and folders, absolute, in the order dropped.
  std::vector<std::filesystem::path> files;
  // What was dropped beside them and names no local file (a web address), with kDroppedNotAFile.
  std::vector<OpenedSkip> left_out;
};

// A text/uri-list as a drop brings it (one URI a line, CRLF or LF, "#" lines are comments). The program takes
// it when it names a local folder, or a local file that is no picture: a drop of pictures alone is the
// page's, whose cover editor reads a dropped picture's bytes.
[[nodiscard]] DropPlan plan_file_drop(std::string_view uri_list);

// From now on the drags over the view that offer a URI list are decided here first: one whose list the
// program takes (plan_file_drop) is accepted as a copy and handed to `open` when dropped; any other reaches
// WebKit's own handlers just as it came. Call once, right after the view is made and before anything else
// connects to its drag signals. Main thread. Without WebKit's handlers where they are expected, the drops stay
// WebKit's (logged).
void take_file_drops(WebKitWebView* view, std::function<void(DropPlan)> open);

} // namespace vornix::window
