#pragma once

// Audio files a start was handed (a file manager's "Open with Vornix", the desktop entry's %U), or a later
// start handed over: added to the library as the page's own import of chosen files adds them, with its
// progress events, on a worker thread the application keeps until it ends. The outcome goes to the log.

#include <filesystem>
#include <vector>

namespace vornix {

class Application;

// Any thread; nothing happens for an empty list or before the application's state exists (logged).
void open_audio_files(Application& app, std::vector<std::filesystem::path> files);

} // namespace vornix
