#pragma once
// A real library database in a temporary folder, tracks stored through the track store, and the
// tags of a file read back with ffprobe.

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::testing {

struct LibraryFolder {
  LibraryFolder() {
    auto opened = open_database(dir / "vornix.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db = share_database(std::move(*opened));
  }

  Track add(std::string id, const std::filesystem::path& file, std::string title = "Title", std::string artist = "Artist",
            std::string album = "Album") {
    Track t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.file_path = file.string();
    t.created_at = "2026-01-01T00:00:00Z";
    return store(std::move(t));
  }

  Track store(Track t) {
    auto locked = db->lock();
    EXPECT_TRUE(locked);
    auto stored = upsert_track(**locked, t);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return t;
  }

  Track get(std::string_view id) {
    auto locked = db->lock();
    auto t = get_track_by_id(**locked, id);
    if (!t || !*t) throw std::runtime_error("track not stored");
    return **t;
  }

  TempDir dir;
  SharedDatabase db;
  SidecarLookup lookup = SidecarLookup::for_this_process();
};

// The container's tags, lower-cased names (for streams that carry them, such as Ogg, the stream's tags too).
inline std::map<std::string, std::string> probe_tags(const std::filesystem::path& file) { return probe_file_tags(file); }

} // namespace vornix::testing
