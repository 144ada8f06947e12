#pragma once
// An application state over a real library file in a temporary home, its music root "data/music" made,
// and tracks stored by the track store.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::cover_test {

class CoverFixture : public ::testing::Test {
protected:
  void SetUp() override {
    state = testing::make_app_state(home.home() / "data");
    ASSERT_TRUE(state);
    root = state->data_dir / "music";
    std::filesystem::create_directories(root);
  }
  void TearDown() override { invalidate_library_caches(); }

  void add(const std::string& id, const std::filesystem::path& file, std::string album = "Album") {
    Track t;
    t.id = id;
    t.title = "Title";
    t.artist = "Artist";
    t.album = std::move(album);
    t.file_path = file.native();
    t.created_at = "2024-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }

  testing::TempHome home;
  std::shared_ptr<AppState> state;
  std::filesystem::path root;
};

} // namespace vornix::cover_test
