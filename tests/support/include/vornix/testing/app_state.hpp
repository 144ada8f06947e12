#pragma once
// An application state over a real library file in `data_dir` (created), for module tests that need
// one. Header-only: the test links the shell, the database and the profiles itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "vornix/db/database.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix::testing {

inline std::shared_ptr<AppState> make_app_state(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  auto db = open_database(data_dir / "vornix.db");
  EXPECT_TRUE(db) << db.error().to_string();
  auto bus = create_event_bus(16);
  EXPECT_TRUE(bus);
  return std::make_shared<AppState>(AppStateInit{
      .db = share_database(std::move(*db)),
      .data_dir = data_dir,
      .current_data_dir = data_dir,
      .profile_manager = std::make_shared<ProfileManager>(data_dir),
      .music_root = data_dir / "music",
      .event_bus = std::move(*bus),
      .flight_recorder = std::make_shared<FlightRecorder>(10),
      .path_guard = create_path_guard(data_dir, data_dir / "music"),
      .output_backend = nullptr,
      .node_id = "00000000-0000-4000-8000-000000000000",
      .safe_mode = false,
  });
}

} // namespace vornix::testing
