#pragma once

// The library's health census: how many tracks, how many whose files, covers, genre, tempo or
// loudness are missing, and whether the library needs relinking to a new music root. It reads the
// tracks once, asks the file system about each file, cover and the root, and writes nothing. The
// application's library-health command and the command-line tool share it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
class FileStatusProbe;

struct LibraryHealthReport {
  std::string configured_root;
  bool root_exists = false;
  std::uint64_t total_tracks = 0;
  std::uint64_t accessible_tracks = 0;
  std::uint64_t missing_tracks = 0;
  std::uint64_t inconsistent_metadata = 0;
  bool needs_relink = false;
  std::uint64_t missing_covers = 0;
  std::uint64_t missing_genre = 0;
  std::uint64_t missing_bpm = 0;
  std::uint64_t missing_loudness = 0;
  std::uint64_t audio_corrupt = 0;
};

// A path exists when its metadata can be read through links; `probe` is the real file system when null.
[[nodiscard]] Result<LibraryHealthReport> compute_library_health(Database& db, const std::filesystem::path& root,
                                                                 const FileStatusProbe* probe = nullptr);

} // namespace vornix
