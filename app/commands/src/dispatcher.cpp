#include "vornix/commands/dispatcher.hpp"
#include "vornix/curator/insights.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "handlers.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/named_pool.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/brain/workers.hpp"
#include "vornix/commands/command_table.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/permissions.hpp"
#include "vornix/commands/window_host.hpp"
#include "vornix/curator/listening.hpp"
#include "vornix/ingest_queue/job_runner.hpp"
#include "vornix/ingest_queue/queue.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"
#include "vornix/precompute/precompute.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

// Tasks in flight on the runtime, for wait_for_async_commands.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

InFlight& in_flight() {
  static InFlight f;
  return f;
}

// The process-wide async runtime, made on first use and kept for the life of the process (its threads are
// joined at exit by the pool's destructor). Its threads run below the window's command threads, in the class of
// their name, so that long work started as a command (an import's writes, a scan) never takes the cores from a
// page the window asks for.
NamedThreadPool& async_runtime() {
  static NamedThreadPool pool("vornix-async", std::clamp(std::thread::hardware_concurrency(), 2U, 8U));
  return pool;
}

// The network runtime: a few threads of their own, whatever the cores, because its work is waiting on other hosts.
// `queued` counts its commands from dispatch to answer, so that a flood of calls to a silent host stays bounded.
struct NetworkRuntime {
  NamedThreadPool pool{"vornix-net", kNetworkWorkers};
  std::atomic<std::size_t> commands = 0;
};

NetworkRuntime& network_runtime() {
  static NetworkRuntime runtime;
  return runtime;
}

void enter_flight() {
  auto& flight = in_flight();
  std::lock_guard lock(flight.mutex);
  ++flight.count;
}

void leave_flight() {
  auto& f = in_flight();
  std::lock_guard lock(f.mutex);
  if (--f.count == 0) f.idle.notify_all();
}

void run_handler(const CommandEntry& entry, std::shared_ptr<AppState> state, CommandCall call, CommandReply reply) {
  Invocation in(std::move(state), std::move(call), std::move(reply));
  try {
    entry.handler(in);
  } catch (const std::exception& e) {
    in.fail_text(e.what());
  } catch (...) {
    in.fail_text(fmt::format("command {} failed", entry.name));
  }
}

}  // namespace

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_in(std::span<const CommandEntry> table, std::shared_ptr<AppState> state, CommandCall call,
                 CommandReply reply) {
  if (!is_application_command(call.name)) {
    const CallSource source{.window_label = call.window_label, .webview_label = call.window_label, .local = call.own_page};
    if (auto granted = check_group_call(app_permission_lists(), call.name, source); !granted) {
      reply(false, json::quote(granted.error()));
      return true;
    }
  }
  const CommandEntry* entry = find_command(table, call.name);
  if (entry == nullptr && !is_application_command(call.name)) {
    // Granted, and nothing here carries it out: saying so tells the page more than a name it cannot have misspelt.
    reply(false, json::quote(unavailable_text(call.name)));
    return true;
  }
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::Sync) {
    run_handler(*entry, std::move(state), std::move(call), std::move(reply));
    return true;
  }
  if (entry->kind == CommandKind::Network) {
    auto& net = network_runtime();
    if (net.commands.fetch_add(1) >= kMaxNetworkCommands) {
      net.commands.fetch_sub(1);
      reply(false, json::quote(kNetworkBusyText));
      return true;
    }
    enter_flight();
    boost::asio::post(net.pool, [entry, state = std::move(state), call = std::move(call), reply = std::move(reply)]() mutable {
      run_handler(*entry, std::move(state), std::move(call), std::move(reply));
      network_runtime().commands.fetch_sub(1);
      leave_flight();
    });
    return true;
  }
  enter_flight();
  boost::asio::post(async_runtime(),
                    [entry, state = std::move(state), call = std::move(call), reply = std::move(reply)]() mutable {
                      run_handler(*entry, std::move(state), std::move(call), std::move(reply));
                      leave_flight();
                    });
  return true;
}

std::optional<json::Shape> describe_command_args(const CommandEntry& entry, std::shared_ptr<AppState> state) {
  std::optional<json::Shape> shape;
  {
    Invocation in(
        std::move(state), CommandCall{.name = std::string(entry.name)}, [](bool, std::string) {}, &shape);
    try {
      entry.handler(in);
    } catch (...) {
      // What it would answer is of no interest here.
    }
  }
  return shape;
}

std::optional<CommandKind> command_kind(std::string_view name) {
  const CommandEntry* entry = find_command(is_application_command(name) ? command_table() : plugin_command_table(), name);
  if (entry == nullptr) return std::nullopt;
  return entry->kind;
}

bool dispatch_command(std::shared_ptr<AppState> state, CommandCall call, CommandReply reply) {
  const auto table = is_application_command(call.name) ? command_table() : plugin_command_table();
  return dispatch_in(table, std::move(state), std::move(call), std::move(reply));
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string command_not_found_json(std::string_view name) { return json::quote(command_not_found_text(name)); }

namespace {

void post_task(boost::asio::io_context& pool, std::function<void()> task) {
  enter_flight();
  boost::asio::post(pool, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A background task has nobody to answer; its effects are its own report.
    }
    leave_flight();
  });
}

} // namespace

void spawn_async_task(std::function<void()> task) { post_task(async_runtime(), std::move(task)); }

void spawn_network_task(std::function<void()> task) { post_task(network_runtime().pool, std::move(task)); }

void install_command_workers() {
  register_ingest_queue_workers();
  register_brain_workers();
  set_ingest_affinity_seeder(seed_new_track_affinity);
  register_insights_worker();
  cmd::install_lyrics_workers();
  cmd::install_optimizer_workers();
  cmd::install_party_workers();
  cmd::install_mobile_workers();
  cmd::install_zuraziv_workers();
  cmd::install_desktop_workers();
  cmd::install_telemetry_workers();
  cmd::install_vault_workers();
  cmd::install_backup_workers();
  cmd::install_update_workers();
  cmd::install_share_workers();
  cmd::install_identity_workers();
  cmd::install_identity_sync_workers();
  register_precompute_worker();
  set_background_worker("playlist_watch", [](const std::shared_ptr<Application>& app) {
    if (auto started = start_playlist_watch_thread(app, spawn_network_task); !started)
      record_breadcrumb("thread_spawn", started.error().to_string());
  });
}

std::vector<std::string_view> stop_program_workers(Application& app, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds{0},
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  // In the order that stops what feeds the next: commands, then the workers they start, then the engine the
  // workers talk to. Every step runs even after one was late, so that the most possible has ended.
  std::vector<std::string_view> late;
  if (!wait_for_async_commands(left())) late.emplace_back("órdenes");
  if (!app.stop_threads(left())) late.emplace_back("hilos");
  if (!wait_for_ingest_workers(left())) late.emplace_back("ingesta");
  if (!wait_for_prefetch_threads(left())) late.emplace_back("precarga");
  if (!wait_for_detached_tasks(left())) late.emplace_back("tareas");
  if (!process_oxe_engine().stop(left())) late.emplace_back("motor de audio");
  stop_desktop_media_player();
  cmd::stop_optimizer_watchers();
  return late;
}

void wait_for_async_commands() {
  auto& flight = in_flight();
  std::unique_lock lock(flight.mutex);
  flight.idle.wait(lock, [&] { return flight.count == 0; });
}

bool wait_for_async_commands(std::chrono::milliseconds bound) {
  auto& flight = in_flight();
  std::unique_lock lock(flight.mutex);
  return flight.idle.wait_for(lock, bound, [&] { return flight.count == 0; });
}

}  // namespace vornix
