#pragma once
// A real application state on a temporary home: a library database, a profile manager and a path guard over a
// fresh data folder, and a synchronous way to call dispatch_command.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vornix/commands/dispatcher.hpp"
#include "vornix/testing/temp_dir.hpp"
#include <future>

#include "vornix/base/json.hpp"
#include "vornix/core/event_bus.hpp"
#include "vornix/db/database.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix::testing {

struct Reply {
  bool handled = false;    // dispatch_command returned true
  bool answered = false;
  bool ok = false;
  std::string json;        // the result value, or the error as a JSON string
  [[nodiscard]] std::string error() const;  // the error text (the JSON string decoded)
};

// Dispatches and waits for the answer (async commands included).
[[nodiscard]] Reply call(const std::shared_ptr<AppState>& state, std::string name, std::string args = "{}",
                         bool bytes_payload = false);

class CommandFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] Reply run(std::string name, std::string args = "{}") { return call(state, std::move(name), std::move(args)); }
  // The user picks `path` in a dialog of `kind` (a file to open or to save, or a folder); gives the path as the page
  // sends it.
  std::string pick(const std::filesystem::path& path, PickKind kind = PickKind::Open) {
    auto guard = state->path_guard.lock();
    EXPECT_TRUE(guard && (**guard).register_picked_path(path, kind).has_value()) << path;
    return path.string();
  }

  TempHome home;
  std::filesystem::path data_dir;
  std::filesystem::path music_dir;
  std::shared_ptr<AppState> state;
  bool safe_mode = false; // set before SetUp for a safe-mode start's state
};


namespace fs = std::filesystem;

inline std::string Reply::error() const {
  auto v = json::parse(json);
  return v && v->is_string() ? v->text : json;
}

// A command as the given caller sends it, waited for.
inline Reply call(const std::shared_ptr<AppState>& state, CommandCall command) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = promise->get_future();
  Reply r;
  r.handled = dispatch_command(state, std::move(command), [promise](bool ok, std::string json) {
    promise->set_value({ok, std::move(json)});
  });
  if (!r.handled) return r;
  auto [ok, json] = answer.get();
  r.answered = true;
  r.ok = ok;
  r.json = std::move(json);
  return r;
}

inline Reply call(const std::shared_ptr<AppState>& state, std::string name, std::string args, bool bytes_payload) {
  return call(state, CommandCall{.name = std::move(name), .args_json = std::move(args), .bytes_payload = bytes_payload});
}

inline void CommandFixture::SetUp() {
  data_dir = home.home() / "data";
  music_dir = home.home() / "Music" / "Vornix";
  fs::create_directories(data_dir);
  fs::create_directories(music_dir);
  auto db = open_database(data_dir / "vornix.db");
  ASSERT_TRUE(db) << db.error().to_string();
  auto bus = create_event_bus(64);
  ASSERT_TRUE(bus);
  AppStateInit init{
      .db = share_database(std::move(*db)),
      .data_dir = data_dir,
      .current_data_dir = data_dir,
      .profile_manager = std::make_shared<ProfileManager>(data_dir),
      .music_root = music_dir,
      .event_bus = std::move(*bus),
      .flight_recorder = std::make_shared<FlightRecorder>(100),
      .path_guard = create_path_guard(data_dir, music_dir),
      .output_backend = nullptr,
      .node_id = "00000000-0000-4000-8000-000000000000",
      .safe_mode = safe_mode,
  };
  state = std::make_shared<AppState>(std::move(init));
}

inline void CommandFixture::TearDown() {
  wait_for_async_commands();
  state.reset();
}

}  // namespace vornix::testing
