/*
 * Gives the library tests a fresh application state in a temporary folder and, after each test,
 * puts back the process-wide prefetch hooks, vault filter, clock and caches so that nothing
 * reaches the next one. SetUp puts the eco tier in force, under which no prefetch thread starts,
 * so a test that wants threads sets its own hooks afterwards. Tracks go in through add, which
 * takes and releases the library lock on each call.
 */
#pragma once
// An application state over a real library file in a temporary folder and tracks stored by the track
// store.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vornix/db/database.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/testing/vault_stand_in.hpp"

namespace vornix::library_test {

inline Track make_track(std::string id, std::string artist, std::string album, int n) {
  Track t;
  t.id = std::move(id);
  t.title = fmt::format("Title {}", n);
  t.artist = std::move(artist);
  t.album = std::move(album);
  // Built from t.id, since the id argument has already been moved from.
  t.file_path = fmt::format("/music/{}.flac", t.id);
  // Seconds wrap at 60, so tracks 5 and 65 share one creation time.
  t.created_at = fmt::format("2024-01-01T00:00:{:02}Z", n % 60);
  t.format = "flac";
  return t;
}

inline std::shared_ptr<AppState> make_state(const std::filesystem::path& data_dir) { return testing::make_app_state(data_dir); }

class LibraryFixture : public ::testing::Test {
protected:
  void SetUp() override {
    state = make_state(home.home() / "data");
    ASSERT_TRUE(state);
    set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = {}});
  }
  void TearDown() override {
    // Running threads are awaited before the hooks and caches are reset under them.
    wait_for_prefetch_threads();
    set_prefetch_hooks({});
    set_vault_filter_source({});
    set_library_cache_clock(nullptr);
    invalidate_library_caches();
  }

  void add(const Track& t) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  static void hide_artist(std::string artist) { vornix::testing::hide_artist_in_vault(std::move(artist)); }

  // Declared before state, so the folder is removed only after the state is destroyed.
  vornix::testing::TempHome home;
  std::shared_ptr<AppState> state;
};

} // namespace vornix::library_test
