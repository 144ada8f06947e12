/*
 * Gives brain tests one temporary folder holding both the library behind an AppState and the brain
 * database, opened anew for each test. Tests write tracks through the helpers, then run brain code
 * against state and brain.
 */
#pragma once
// A profile folder with a real library, an application state over it and the brain beside it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vornix/brain/brain_db.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::testing {

class BrainLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    state = make_app_state(dir.path());
    auto b = open_brain_db(dir.path());
    ASSERT_TRUE(b) << b.error().to_string();
    brain = std::move(*b);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value. The default path is
  // only text: no audio file is created there.
  Track add_track(const std::string& id, std::string artist = "Artist", std::optional<std::string> genre = std::nullopt,
                  std::string file_path = {}, std::string created_at = "2024-01-01T00:00:00Z") {
    Track t;
    t.id = id;
    t.title = "Title " + id;
    t.artist = std::move(artist);
    t.album = "Album";
    if (genre) t.genre = SharedText(*genre);
    t.file_path = file_path.empty() ? (dir / "music" / (id + ".flac")).string() : std::move(file_path);
    t.created_at = std::move(created_at);
    t.duration_secs = 200;
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    EXPECT_TRUE(upsert_track(**db, t));
    return t;
  }

  void put(const Track& t) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }

  // Declared first and so destroyed last, after the brain and the state that use files in it.
  TempDir dir;
  std::shared_ptr<AppState> state;
  BrainDb brain;
};

} // namespace vornix::testing
