#pragma once

// The ingest queue's dispatcher and workers. One dispatch pass (serialised process-wide): nothing
// while paused or shutting down; links waiting in the machine-wide queue for the active profile
// become its jobs; then, while fewer jobs run than the worker limit, the oldest due job is claimed
// and either deferred (its host's circuit is open; no retry is counted) or handed to a
// "vornix-ingest-worker" thread, which runs it at idle priority and records the outcome.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

class Application;
struct AppState;
struct IngestJob;

inline constexpr std::string_view kIngestWorkerThreadName = "vornix-ingest-worker";
inline constexpr std::string_view kIngestPollThreadName = "vornix-ingest-poll";
// Download-side failures are retried after 60 s × 2^retry_count while fewer than five were counted.
inline constexpr std::int64_t kIngestRetryBaseSecs = 60;

// Runs one claimed job until it is playable (the post-ingest task closes it later). Its error is the
// job's error text. Installed once by the program; tests install their own.
using IngestJobRunner = std::function<Status(const std::shared_ptr<Application>&, const IngestJob&)>;
void set_ingest_job_runner(IngestJobRunner runner);

// Makes ingest_dispatch run the passes below for `app` (held weakly). An empty pointer uninstalls.
void install_ingest_queue(const std::shared_ptr<Application>& app);
// Links waiting in the machine-wide queue for the active profile become its pending jobs (each once,
// by the item's id). The first step of every pass; also run by whoever queues a link there and must
// find its job at once, whether or not the dispatcher has started or downloads are paused.
[[nodiscard]] Status adopt_global_ingest_items(AppState& state);
// One pass for `app`. Any thread; never fails (its failures are logged).
void run_ingest_dispatch_pass(const std::shared_ptr<Application>& app);
// Waits until no worker of this process runs (tests, shutdown); with a limit, gives false when
// workers still run when it passes.
void wait_for_ingest_workers();
bool wait_for_ingest_workers(std::chrono::milliseconds limit);
// How many workers of this process run right now.
[[nodiscard]] std::size_t active_ingest_workers();

// Failures of the download side (yt-dlp, network, limits, a download too small to be audio): these
// count against the host and are retried. Read from the error's whole text.
[[nodiscard]] bool is_download_side_failure(std::string_view error_text);
// The pause before the next attempt after `retry_count` earlier ones: 60 s × 2^retry_count.
[[nodiscard]] std::int64_t ingest_retry_delay_secs(std::uint32_t retry_count);

// The pause of the ingest poll by performance tier: 45 s "performance", 90 s "balanced", else 180 s.
[[nodiscard]] std::chrono::seconds ingest_poll_interval(std::string_view tier);
// Registers the background group's "ingest_dispatch" step (installs the queue for the application
// and runs a first pass) and "ingest_poll" step (starts "vornix-ingest-poll", paced by the machine's tier).
void register_ingest_queue_workers();
// Body of "vornix-ingest-poll": a dispatch pass every interval until stopped or shutting down.
void ingest_poll_loop(std::weak_ptr<Application> app, std::chrono::seconds interval, std::stop_token stop);

} // namespace vornix
