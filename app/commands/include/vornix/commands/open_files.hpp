#pragma once

// Audio files a start was handed (a file manager's "Open with Vornix", the desktop entry's %U), a later start
// handed over, or files dropped on the window: added to the library as the page's own import of chosen files
// adds them, with its progress events, on a worker thread the application keeps until it ends. Opening means
// playing: each batch's tracks, in the order handed (files already in the library too), wait in the
// opened-files store for the page, which is told by "vornix-files-opened" and takes them with
// take_opened_files_cmd.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

class Application;

inline constexpr std::string_view kFilesOpenedEvent = "vornix-files-opened";

// A handed file that brought no track, shown by its name.
struct OpenedSkip {
  std::string path;
  std::string reason;

  friend bool operator==(const OpenedSkip&, const OpenedSkip&) = default;
};

// One opening: its tracks in the order handed, what the import did, and the files left out; or, when the
// import failed, why.
struct OpenedBatch {
  std::vector<std::string> track_ids;
  std::uint64_t handed = 0;
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  std::vector<OpenedSkip> skipped_files;
  std::optional<std::string> error;

  friend bool operator==(const OpenedBatch&, const OpenedBatch&) = default;
};

// Batches the page has not taken yet. A page that never takes them keeps only the newest few.
class OpenedFilesStore {
public:
  static constexpr std::size_t kMaxPending = 16;

  void put(OpenedBatch batch);
  // The pending batches, oldest first; the store is empty afterwards.
  [[nodiscard]] std::vector<OpenedBatch> take();

private:
  std::mutex mutex_;
  std::vector<OpenedBatch> pending_;
};

// The process's one store, which open_audio_files fills and take_opened_files_cmd empties.
[[nodiscard]] OpenedFilesStore& opened_files();

// Any thread; nothing happens for an empty list or before the application's state exists (logged). A handed
// folder brings every audio file below it. `left_out` names what was handed with the files but is no file
// here (a web address dropped beside them): counted and shown as skipped.
void open_audio_files(Application& app, std::vector<std::filesystem::path> files, std::vector<OpenedSkip> left_out = {});

} // namespace vornix
