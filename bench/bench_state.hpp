#pragma once

// An application state around an opened library database in a benchmark's folder (the data folder, with
// its "music" folder as the music root).

#include <filesystem>
#include <memory>
#include <utility>

#include "bench_util.hpp"
#include "vornix/core/event_bus.hpp"
#include "vornix/core/flight_recorder.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/database.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix::bench {

inline std::shared_ptr<AppState> make_bench_state(const std::filesystem::path& dir, Database db) {
  auto bus = must(create_event_bus(16), "event bus");
  return std::make_shared<AppState>(AppStateInit{
      .db = share_database(std::move(db)),
      .db_path = dir / "vornix.db",
      .data_dir = dir,
      .current_data_dir = dir,
      .profile_manager = std::make_shared<ProfileManager>(dir),
      .music_root = dir / "music",
      .event_bus = std::move(bus),
      .flight_recorder = std::make_shared<FlightRecorder>(10),
      .path_guard = create_path_guard(dir, dir / "music"),
      .output_backend = nullptr,
      .node_id = "00000000-0000-4000-8000-000000000000",
      .safe_mode = false,
  });
}

} // namespace vornix::bench
