// Telemetry commands: the switch, front-end errors, heartbeats and usage counters; the set-up and
// shutdown steps of telemetry and the panic hook.

#include <malloc.h>

#include <cmath>

#include <fmt/format.h>

#include "handlers.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/blackbox/blackbox.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/buffer_playback.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/telemetry.hpp"

namespace vornix {
namespace {

// Feeds what the page reports into the store behind telemetry_store(), and registers the steps
// that start and save that store. A command parses its arguments through the json::Record
// descriptions below and returns early, leaving the store alone, when it gets none. The callbacks
// installed at set-up write to the same store, so commands, the downloader and the worker threads
// share it. install_telemetry_workers only registers: the work inside its lambdas happens when
// set-up or shutdown runs the named steps.
struct TelemetryEnabledArgs {
  bool enabled = false;
};
struct ClientErrorArgs {
  std::string message;
  std::optional<std::string> stack;
};
struct HeartbeatArgs {
  std::uint64_t library_load_ms = 0;
  float mini_player_fps = 0;
  std::uint32_t oxe_errors = 0;
};
// The page counts a few dozen features and products; each name is a key of the telemetry file.
constexpr std::size_t kMaxUsageNames = 128;

struct FeatureArgs {
  UsageMap features;
};
// The two maps part ways in record_telemetry_insights: features joins the feature usage, while
// product is added to the telemetry counters.
struct InsightArgs {
  UsageMap features;
  UsageMap product;
};

// Front-end errors that are known and harmless; matched case-sensitively in the message only.
constexpr std::string_view kClientErrorIgnore[] = {"health-sample:",
                                                   "party_ws_conn",
                                                   "party_ws_accept",
                                                   "handlerId",
                                                   "reading 'handlerId'",
                                                   "Hostname must end with",
                                                   "hostname must end with",
                                                   "listen-session",
                                                   "player/",
                                                   "play() request was interrupted",
                                                   "interrupted by a call to pause",
                                                   "interrupted by a new load request",
                                                   "The operation was aborted",
                                                   "Should not already be working",
                                                   "DataCloneError",
                                                   "10035",
                                                   "10053",
                                                   "perfil bloqueado por otro proceso",
                                                   "discord-rpc:client_id",
                                                   "discord-rpc",
                                                   "zuraziv",
                                                   "party-ws-connect",
                                                   "party-ws-decrypt",
                                                   "UnauthorizedPathAccess",
                                                   "OXE no inicializado",
                                                   "plugin:window",
                                                   "command plugin:window"};

} // namespace

template <>
struct json::Record<TelemetryEnabledArgs> {
  static constexpr std::string_view name = "TelemetryEnabledArgs";
  static constexpr auto fields = std::tuple{json::required("enabled", &TelemetryEnabledArgs::enabled)};
};
template <>
struct json::Record<ClientErrorArgs> {
  static constexpr std::string_view name = "ClientErrorArgs";
  // The stack may be absent; report_client_error then writes the message line alone.
  static constexpr auto fields = std::tuple{json::required("message", &ClientErrorArgs::message),
                                            json::member("stack", &ClientErrorArgs::stack)};
};
template <>
struct json::Record<HeartbeatArgs> {
  static constexpr std::string_view name = "HeartbeatArgs";
  static constexpr auto fields = std::tuple{json::required("libraryLoadMs", &HeartbeatArgs::library_load_ms),
                                            json::required("miniPlayerFps", &HeartbeatArgs::mini_player_fps),
                                            json::required("oxeErrors", &HeartbeatArgs::oxe_errors)};
};
template <>
struct json::Record<FeatureArgs> {
  static constexpr std::string_view name = "FeatureArgs";
  // Both limits apply while the arguments are parsed, before the handler reaches the store: a map
  // of 128 names passes, one of 129 does not, and no name may be longer than kMaxIdBytes.
  static constexpr auto fields = std::tuple{
      json::required("features", &FeatureArgs::features, json::at_most(kMaxUsageNames).each_text(kMaxIdBytes))};
};
template <>
struct json::Record<InsightArgs> {
  static constexpr std::string_view name = "InsightArgs";
  // Each map has its own limit, so one call can bring up to 256 names.
  static constexpr auto fields =
      std::tuple{json::required("features", &InsightArgs::features, json::at_most(kMaxUsageNames).each_text(kMaxIdBytes)),
                 json::required("product", &InsightArgs::product, json::at_most(kMaxUsageNames).each_text(kMaxIdBytes))};
};

namespace cmd {

void set_telemetry_enabled(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<TelemetryEnabledArgs>();
  if (!args) return;
  // The whole configuration is loaded and written back with one field changed, so the other
  // settings keep their values.
  VornixConfig config = load_config(state->data_dir);
  config.telemetry_enabled = args->enabled;
  // The file is saved before the live switch changes. After a failed save the running program
  // keeps its old setting, in step with what it would load at the next start.
  if (auto saved = save_config(state->data_dir, config); !saved) {
    in.fail_text(saved.error().to_string());
    return;
  }
  telemetry_store().enabled.store(args->enabled);
  in.ok_null();
}

void report_client_error(Invocation& in) {
  auto args = in.args<ClientErrorArgs>();
  if (!args) return;
  // One listed word anywhere in the message is enough to drop the report: "player/ failed to load"
  // is answered as a success and reaches neither the log nor the store.
  for (auto word : kClientErrorIgnore) {
    if (args->message.find(word) != std::string::npos) {
      in.ok_null();
      return;
    }
  }
  // Without a log file the command ends here with success, so the error is not counted in the
  // store either.
  auto log = current_log_file_path();
  if (!log) {
    in.ok_null();
    return;
  }
  // Message and stack are built into one text first, so that the entry goes out in a single
  // append.
  std::string text = fmt::format("[{}] FRONTEND: {}\n", rfc3339(std::chrono::system_clock::now()), args->message);
  if (args->stack) {
    text += *args->stack;
    // Ends the entry with a line break, so the next one starts on its own line: "at f()" gains
    // one, "at f()\n" stays as it is, and an empty stack leaves a blank line.
    if (!args->stack->ends_with('\n')) text += '\n';
  }
  (void)append_to_file(*log, text);
  // The store gets the message only; the stack stays in the log file. The result of the append is
  // ignored, so an error whose log write failed is still counted.
  telemetry_store().record_error("frontend", args->message);
  in.ok_null();
}

void record_performance_heartbeat(Invocation& in) {
  auto args = in.args<HeartbeatArgs>();
  if (!args) return;
  // With the switch off the sample is dropped, yet the page gets the same answer as when it is
  // counted.
  if (telemetry_store().enabled.load()) {
    // The load time keeps its low 32 bits, so 4294967297 ms is passed on as 1. The frame rate
    // loses its fraction before it is converted: 59.9 becomes 59.
    telemetry_store().increment_telemetry_counter(
        {{"heartbeat_library_ms", static_cast<std::uint32_t>(args->library_load_ms & 0xffffffffu)},
         {"heartbeat_mini_fps", saturating_u32(std::trunc(static_cast<double>(args->mini_player_fps)))},
         {"heartbeat_oxe_errors", args->oxe_errors}});
  }
  in.ok_null();
}

void record_feature_usage(Invocation& in) {
  auto args = in.args<FeatureArgs>();
  if (!args) return;
  telemetry_store().record_feature_usage(args->features);
  in.ok_null();
}

void record_telemetry_insights(Invocation& in) {
  auto args = in.args<InsightArgs>();
  if (!args) return;
  telemetry_store().record_feature_usage(args->features);
  telemetry_store().increment_telemetry_counter(args->product);
  in.ok_null();
}

// What the settings view shows: the switch and what is counted now.
void get_telemetry_status(Invocation& in) {
  json::Writer w;
  w.begin_object();
  w.key("enabled");
  w.boolean(telemetry_store().enabled.load());
  // One snapshot serves all the figures taken from the store, so they belong to the same moment.
  // Without a snapshot the counts are 0 and lastFlushAt is null.
  auto s = telemetry_store().snapshot();
  w.key("pendingEvents");
  w.uinteger(s ? s->pending_events.size() : 0);
  w.key("countedErrors");
  // Adds up occurrences over all keys: counts of 2 and 3 under two keys give 5.
  std::uint64_t errors = 0;
  if (s)
    for (const auto& [key, n] : s->crash_counts) errors += n;
  w.uinteger(errors);
  w.key("featureCounters");
  // Counts distinct names, not uses: three features and two product entries give 5, however often
  // each was recorded.
  w.uinteger(s ? s->feature_usage.size() + s->product_insights.size() : 0);
  w.key("lastFlushAt");
  if (s && s->last_flush_at) w.string(*s->last_flush_at);
  else w.null();
  w.key("oxeErrors");
  w.uinteger(oxe_error_count().load());
  w.end_object();
  in.ok_json(w.take());
}

void install_telemetry_workers() {
  set_setup_data_step("crash_hook", [](const std::shared_ptr<Application>&, const std::filesystem::path& data_dir) {
    install_crash_panic_hook(data_dir);
    return Status{};
  });
  set_setup_data_step("telemetry_pass", [](const std::shared_ptr<Application>& app, const std::filesystem::path& data_dir) {
    // The directory is set before the writer is installed, because append_blackbox_entry is given
    // no path and the first playback failure may come at any time afterwards.
    set_blackbox_dir(data_dir);
    set_oxe_blackbox_writer([](const OxeFailureRecord& r) {
      std::optional<std::filesystem::path> track;
      if (r.file_path) track = std::filesystem::path(*r.file_path);
      append_blackbox_entry(r.message, r.codec_error, r.buffer_state, r.code, std::move(track));
    });
    // The downloader's recovery outcomes are counted once telemetry is there.
    set_ytdlp_outcome_recorder([](std::string_view action, bool ok, std::optional<std::string_view> detail) {
      telemetry_store().record_telemetry_event(action, ok, detail);
    });
    // The sender is kept, so the exit stops it before the store it sends from goes.
    if (auto sender = start_process_telemetry(data_dir)) app->keep_thread(std::move(*sender));
    return Status{};
  });
  set_setup_data_step("telemetry_thread", [](const std::shared_ptr<Application>& app, const std::filesystem::path& data_dir) {
    // Held weakly because the startup thread is handed to the application below: a strong pointer
    // in its callback would let the two keep each other alive.
    std::weak_ptr<Application> weak = app;
    // Messages that arrive before there is a state, after the application is gone, or while there
    // is no flight recorder are dropped. The locked pointers keep application and state alive for
    // the length of one record.
    set_diagnostic_sink([weak](std::string_view category, std::string_view message) {
      auto live = weak.lock();
      auto state = live ? live->try_state() : nullptr;
      if (state && state->flight_recorder) state->flight_recorder->record(std::string(category), std::string(message));
    });
    // Gives the startup thread its track count when it asks for it. The answer is 0 when the state
    // is missing or the read fails, so 0 does not prove an empty library.
    auto startup = start_telemetry_startup_thread(data_dir, [weak]() -> std::uint64_t {
      auto live = weak.lock();
      auto state = live ? live->try_state() : nullptr;
      if (!state) return 0;
      // Counted through connections of its own: the count walks an index of every track, and pages read
      // through the library's memory-mapped connections stay in the program as long as those are open.
      std::uint64_t tracks = 0;
      {
        // The inner block ends the reader's life before malloc_trim runs, so memory freed by
        // closing its connections can be handed back too.
        LibraryReader library(*state->db);
        if (auto n = library.read([](Database& db) { return count_tracks(db); })) tracks = *n;
      }
      // The last of the start's delayed work: glibc keeps what the start freed for later use, so it is
      // handed back now, while the program settles at rest.
      (void)::malloc_trim(0);
      return tracks;
    });
    if (startup) app->keep_thread(std::move(*startup));
    return Status{};
  });
  // Writes the store out at shutdown, so counts gathered since the last save are not lost with the
  // process.
  set_shutdown_step("telemetry_state", [](AppState&, const std::filesystem::path&) { telemetry_store().save_now(); });
}

} // namespace cmd
} // namespace vornix
