/*
 * Manages the life of the audio thread: starts it on a fresh bounded channel, sends it commands,
 * replaces it when its receiver is gone, and ends it by closing the channel. spawn_mutex_ orders
 * starting, retiring and joining, while mutex_ guards the sender and the status cell; where both
 * are held, spawn_mutex_ is taken first. running_ holds the generation number of the current
 * thread, or 0 when a new one may start. The status cell is made at the first spawn and kept
 * across restarts, so readers need not fetch a new one.
 */
#include "vornix/oxe_engine/engine.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "vornix/base/thread.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/gain.hpp"

namespace vornix {

OxeEngineBackends real_oxe_backends() {
  OxeEngineBackends b;
  b.open_output = [] { return open_preferred_output(); };
  b.switch_output = [](std::optional<OxeOutput> current, std::optional<std::string> target, bool exclusive,
                       std::uint32_t rate, std::uint32_t frames) {
    return switch_output_device(std::move(current), std::move(target), exclusive, rate, frames);
  };
  b.measured_latency_ms = [] { return measured_output_latency_ms(); };
  b.preferred_move = [](const std::optional<std::string>& open_for) { return preferred_output_move(open_for); };
  b.open_decoder = [](const std::filesystem::path& path, std::shared_ptr<const SeekIndex> index) {
    return open_buffer_decoder(path, std::move(index));
  };
  b.seek_index = [](const std::filesystem::path& path) { return cached_seek_index(path); };
  return b;
}

namespace {

// Only empty hooks are filled, so a caller can replace one backend, such as open_decoder, and keep
// the real ones for the rest. Afterwards these hooks can be called without a check for an empty
// function.
OxeEngineOptions complete(OxeEngineOptions o) {
  const OxeEngineBackends real = real_oxe_backends();
  if (!o.backends.open_output) o.backends.open_output = real.open_output;
  if (!o.backends.switch_output) o.backends.switch_output = real.switch_output;
  if (!o.backends.measured_latency_ms) o.backends.measured_latency_ms = real.measured_latency_ms;
  if (!o.backends.preferred_move) o.backends.preferred_move = real.preferred_move;
  if (!o.backends.open_decoder) o.backends.open_decoder = real.open_decoder;
  if (!o.backends.seek_index) o.backends.seek_index = real.seek_index;
  if (!o.start_thread) o.start_thread = [](std::string name, std::function<void(std::stop_token)> body) {
    return spawn_named(std::move(name), std::move(body));
  };
  if (!o.breadcrumb) o.breadcrumb = [](std::string_view tag, std::string_view message) { log_error(tag, message); };
  return o;
}

// Second logical processor and a raised priority, as far as the system allows; failures are ignored.
void place_audio_thread() {
  // hardware_concurrency may return 0 when the count is unknown, and then no affinity is set.
  // Processors count from 0, so 1 is the second.
  if (std::thread::hardware_concurrency() > 1) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
}

} // namespace

OxeEngine::OxeEngine(OxeEngineOptions options) : options_(complete(std::move(options))) {}

OxeEngine::~OxeEngine() {
  {
    std::lock_guard lock(mutex_);
    // Dropping the sender closes the channel, which ends the audio loop; otherwise the joins below
    // could wait for a thread that is itself waiting for messages.
    sender_.reset();
  }
  std::lock_guard spawning(spawn_mutex_);
  if (thread_.joinable()) thread_.join();
  if (retired_.joinable()) retired_.join();
}

const Clock& OxeEngine::clock() const { return options_.clock != nullptr ? *options_.clock : system_clock(); }
const Clock& OxeEngine::caller_clock() const {
  return options_.caller_clock != nullptr ? *options_.caller_clock : system_clock();
}

std::shared_ptr<OxeStatusCell> OxeEngine::status_cell() const {
  std::lock_guard lock(mutex_);
  return status_;
}

OxeStatus OxeEngine::snapshot() const {
  auto cell = status_cell();
  // Before the first spawn there is no cell, and callers get a default OxeStatus.
  return cell ? cell->snapshot() : OxeStatus{};
}

void OxeEngine::spawn() {
  std::lock_guard spawning(spawn_mutex_);
  spawn_locked();
}

void OxeEngine::spawn_locked() {
  // Does nothing once stop has been called, or while a generation is still marked as running.
  if (stopped_ || running_.load() != 0) return;
  // A thread that ended before is finishing its last lines; wait for it once.
  if (thread_.joinable()) thread_.join();
  const std::uint64_t generation = ++generations_;
  // Set before the thread starts: a thread that ends at once must find its own number here when it
  // clears running_, or the engine would stay marked as running.
  running_.store(generation);

  std::shared_ptr<OxeStatusCell> status;
  auto [tx, rx] = make_bounded_channel<OxeCommand>(kOxeChannelCapacity);
  {
    std::lock_guard lock(mutex_);
    if (!status_) status_ = std::make_shared<OxeStatusCell>(clock());
    status = status_;
    sender_ = std::move(tx);
  }
  // The target of a std::function must be copyable, so the receiver travels behind a shared_ptr
  // and is moved into a local of the new thread.
  auto receiver = std::make_shared<OxeCommandReceiver>(std::move(rx));
  auto thread = options_.start_thread(std::string(kAudioThreadName),
                                      [this, receiver, status, generation](const std::stop_token&) mutable {
                                        OxeCommandReceiver own = std::move(*receiver);
                                        receiver.reset();
                                        thread_main(std::move(own), std::move(status), generation);
                                      });
  if (!thread) {
    options_.breadcrumb("thread_spawn", std::string(kAudioThreadName) + ": " + thread.error().to_string());
    // Clearing the generation lets a later spawn or send try again.
    running_.store(0);
    return;
  }
  thread_ = std::move(*thread);
}

// Both threads are moved out under spawn_mutex_ but joined after it is released, so the wait does
// not hold up a concurrent spawn or restart. Since stopped_ prevents a new sender, later sends
// fail with kOxeNotInitialised.
bool OxeEngine::stop(std::chrono::milliseconds bound) {
  std::vector<std::jthread> threads;
  {
    std::lock_guard spawning(spawn_mutex_);
    stopped_ = true;
    {
      std::lock_guard lock(mutex_);
      sender_.reset(); // the receiver sees the channel closed and the loop ends
    }
    threads.push_back(std::move(thread_));
    threads.push_back(std::move(retired_));
  }
  return stop_and_join_within(std::move(threads), bound);
}

// Several senders may find the same channel dead, and only the first replaces it. If A and B both
// hold channel 1 and A has already put channel 2 in place, B's comparison fails, it returns, and
// it then sends on channel 2.
void OxeEngine::restart_after(const OxeCommandSender& dead) {
  std::lock_guard spawning(spawn_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!sender_ || !sender_->same_channel(dead)) return; // already replaced (or shutting down)
  }
  // The receiver is gone, so the thread is past its last message even if it has not yet cleared
  // its generation; it finishes on its own and is joined later.
  running_.store(0);
  if (thread_.joinable()) {
    // Parking the old thread in retired_ keeps spawn_locked from waiting for it. There is a single
    // slot, so an earlier occupant is joined first.
    if (retired_.joinable()) retired_.join();
    retired_ = std::move(thread_);
  }
  spawn_locked();
}

void OxeEngine::thread_main(OxeCommandReceiver receiver, std::shared_ptr<OxeStatusCell> status, std::uint64_t generation) {
  NamedWorkerCount counted;
  if (options_.realtime_placement) place_audio_thread();
  std::optional<std::string> failure;
  // An exception that left the thread's function would end the whole process, so it is caught
  // here, shown in the status and logged.
  try {
    oxe_audio_thread_main(std::move(receiver), status, options_);
  } catch (const std::exception& e) {
    failure = e.what()[0] != '\0' ? std::string(e.what()) : std::string("pánico sin mensaje");
  } catch (...) {
    failure = "pánico sin mensaje";
  }
  if (failure) {
    // Whatever played went with the thread.
    status->update([](OxeStatus& s) {
      s.active = false;
      s.crossfading = false;
      s.device_switching = false;
    });
    options_.breadcrumb(kAudioThreadName, *failure);
  }
  std::uint64_t own = generation;
  // Clears running_ only while it still holds this thread's number. If thread 3 finishes after
  // thread 4 was started, the exchange finds 4 and leaves it alone.
  running_.compare_exchange_strong(own, 0);
}

Status OxeEngine::send(OxeCommand cmd) {
  const OxeSendOptions send_options{.clock = &caller_clock(), .deadline = options_.send_deadline, .retry = options_.send_retry};
  std::optional<OxeCommandSender> tx;
  {
    std::lock_guard lock(mutex_);
    if (!sender_) return fail(std::string(kOxeNotInitialised));
    // The sender is copied so that waiting for room in the channel happens outside mutex_, without
    // holding up status readers or other senders.
    tx = *sender_;
  }
  TrySendResult r = send_until_deadline(*tx, cmd, send_options);
  if (r == TrySendResult::Disconnected) {
    // The thread has died or is ending: start a fresh one on a fresh channel and hand it the message.
    restart_after(*tx);
    {
      std::lock_guard lock(mutex_);
      if (!sender_) return fail(std::string(kOxeNotInitialised));
      tx = *sender_;
    }
    // The retry has a full deadline of its own, so a call can wait for about twice send_deadline,
    // besides the restart. A second Disconnected is returned as a failure.
    r = send_until_deadline(*tx, cmd, send_options);
  }
  if (r == TrySendResult::Sent) return {};
  return fail(std::string(send_failure_text(r)));
}

OxeEngine& process_oxe_engine() {
  // Lives until the process ends: its thread may still hold the output at exit.
  static OxeEngine* engine = new OxeEngine();
  return *engine;
}

// ---- process-wide entry points ----------------------------------------------------------------------

Status send_oxe_command(OxeCommand cmd) { return process_oxe_engine().send(std::move(cmd)); }
void spawn_audio_engine_thread() { process_oxe_engine().spawn(); }
bool oxe_engine_started() { return process_oxe_engine().started(); }

OxeStatus snapshot_engine_status() { return process_oxe_engine().snapshot(); }

void set_engine_preset(std::uint8_t code) {
  // Before the first spawn there is no cell, and the code is dropped.
  if (auto cell = process_oxe_engine().status_cell()) cell->set_preset(code);
}

float record_seek_latency(std::uint64_t requested_at_unix_ns) {
  auto cell = process_oxe_engine().status_cell();
  return cell ? cell->record_seek_latency(requested_at_unix_ns) : 0.0f;
}

} // namespace vornix
