#pragma once
// A track row for the health tests: a title, artist and album, a genre and a tempo, and the file.

#include <filesystem>
#include <string>

#include "vornix/db/track.hpp"

namespace vornix::testing {

inline Track health_track(std::string id, const std::filesystem::path& file) {
  Track t;
  t.id = std::move(id);
  t.title = "Song";
  t.artist = "Artist";
  t.album = "Album";
  t.file_path = file.string();
  t.created_at = "2024-01-01T00:00:00Z";
  t.genre = SharedText("Rock");
  t.bpm = 120.0;
  return t;
}

} // namespace vornix::testing
