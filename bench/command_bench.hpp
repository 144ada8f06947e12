#pragma once

// What the benchmarks of front-end commands share: an application state over a seeded synthetic library in a
// folder, and one synchronous command through the dispatcher.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "vornix/commands/command_thread.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/core/event_bus.hpp"
#include "vornix/core/flight_recorder.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix::bench {

// Where a benchmark's events go when nothing reads them.
class NullSink final : public EventSink {
public:
  Status deliver(std::string_view, std::string_view) override { return {}; }
};

// A state over `dir`/vornix.db seeded with `tracks` synthetic tracks, the memory map on.
inline std::shared_ptr<AppState> make_seeded_state(const std::filesystem::path& dir, std::uint64_t tracks) {
  auto db = must(open_database(dir / "vornix.db"), "open");
  const auto start = std::chrono::steady_clock::now();
  must(seed_synthetic_tracks(db, "bench", tracks), "seed");
  fmt::print("seeded {} tracks in {:.0f} ms\n", tracks, ms_since(start));
  apply_mmap_pragma(db);
  auto bus = must(create_event_bus(16), "event bus");
  return std::make_shared<AppState>(AppStateInit{
      .db = share_database(std::move(db)),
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

// One command through the dispatcher, waited for (an async one answers on the runtime); a refusal ends the program.
inline void call(const std::shared_ptr<AppState>& state, const std::string& name, const std::string& args) {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = answer->get_future();
  const bool handled = dispatch_command(state, CommandCall{.name = name, .args_json = args},
                                        [answer](bool success, std::string json) {
                                          answer->set_value({success, std::move(json)});
                                        });
  bool ok = false;
  std::string reply;
  if (handled) std::tie(ok, reply) = answered.get();
  if (!handled || !ok) {
    fmt::print(stderr, "{}: {} {}: {}\n", program, name, args, handled ? reply : "not a command");
    std::exit(2);
  }
}

// Commands as the window sends them: posted to one FIFO command thread of their own and answered through the
// dispatcher (a sync command on that thread, an async one on the runtime). Times run from the post to the answer.
class WindowCommands {
public:
  using Done = std::function<void(double ms, bool ok, const std::string& json)>;

  explicit WindowCommands(std::shared_ptr<AppState> state)
      : state_(std::move(state)), thread_(must(CommandThread::start("bench-window-commands"), "command thread")) {}

  // Posts the call; `done` runs where the answer is given.
  void post(std::string name, std::string args, Done done) {
    const auto posted = std::chrono::steady_clock::now();
    const bool queued = thread_->post(
        [state = state_, name = std::move(name), args = std::move(args), posted, done = std::move(done)]() mutable {
          auto answer = [posted, done](bool ok, std::string json) { done(ms_since(posted), ok, json); };
          if (!dispatch_command(state, CommandCall{.name = name, .args_json = args}, answer))
            answer(false, command_not_found_json(name));
        });
    if (!queued) done(0, false, "\"command thread stopped\"");
  }

  // Posts the call and waits for its answer; a refusal ends the program.
  double call_ms(std::string name, std::string args) {
    auto answered = std::make_shared<std::promise<std::pair<double, std::string>>>();
    auto future = answered->get_future();
    const std::string what = name + " " + args;
    post(std::move(name), std::move(args), [answered, what](double ms, bool ok, const std::string& json) {
      if (!ok) {
        fmt::print(stderr, "{}: {}: {}\n", program, what, json);
        std::exit(2);
      }
      answered->set_value({ms, json});
    });
    auto [ms, json] = future.get();
    last_answer_ = std::move(json);
    return ms;
  }

  [[nodiscard]] const std::string& last_answer() const { return last_answer_; }

private:
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandThread> thread_;
  std::string last_answer_;
};

// The window scrolling the library while `work` runs on this thread: a page of 200 at the next offset (wrapping at
// `tracks`) every 5 ms, each asked for through `window`; every page's time from its post to its answer.
inline std::vector<double> scrolled_pages_during(WindowCommands& window, std::uint64_t tracks,
                                                 const std::function<void()>& work) {
  std::atomic<bool> done = false;
  std::vector<double> ms;
  std::jthread pager([&] {
    for (std::uint64_t offset = 0; !done; offset = (offset + 200) % std::max<std::uint64_t>(tracks, 1)) {
      ms.push_back(window.call_ms("get_tracks_page", fmt::format(R"({{"offset":{},"limit":200}})", offset)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  pager.join();
  return ms;
}

// The longest wait for the library lock while `work` runs on this thread: a prober takes and drops the lock every
// millisecond, so the figure is the longest hold of anyone else. Only a lock found taken is timed: on a loaded
// machine the prober's own lost time slices would otherwise pass for holds.
inline double longest_library_lock_wait(const SharedDatabase& db, const std::function<void()>& work) {
  std::atomic<bool> done = false;
  double worst = 0;
  std::jthread prober([&] {
    while (!done) {
      if (auto free = db->try_lock(); !free && free.error() == Guarded<Database>::TryFailure::Busy) {
        const auto start = std::chrono::steady_clock::now();
        { auto g = lock_db(db); }
        worst = std::max(worst, ms_since(start));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  prober.join();
  return worst;
}

} // namespace vornix::bench
