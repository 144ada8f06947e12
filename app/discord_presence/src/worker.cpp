// The presence worker: its state machine, its bounded queue and its loop.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "vornix/discord_presence/presence.hpp"

namespace vornix {

namespace {

constexpr std::chrono::seconds kMaxDelay{120};

// Shared by every worker in the process, so the line about a missing id is logged once, not once
// per worker.
std::atomic<bool>& waiting_line_written() {
  static std::atomic<bool> written{false};
  return written;
}

} // namespace

// client_id_ reads env_ rather than env, which has already been moved from; env_ must therefore
// stay declared before client_id_ in the class.
DiscordWorker::DiscordWorker(DiscordWorkerEnv env) : env_(std::move(env)), client_id_(env_.builtin_id) {
  if (!env_.refresh_interval) env_.refresh_interval = [] { return presence_refresh_interval(1, false); };
  if (!env_.log) env_.log = [](std::string_view, std::string_view) {};
}

DiscordWorker::~DiscordWorker() { disconnect(); }

std::int64_t DiscordWorker::unix_now() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return secs < 0 ? 0 : secs;
}

// Nothing sent yet counts as due. Elapsed time is cut to whole seconds, so 11.9 s does not satisfy
// an interval of 12.
bool DiscordWorker::refresh_due() const {
  if (!last_sent_) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env_.clock->steady() - *last_sent_).count();
  return elapsed >= env_.refresh_interval();
}

// The first failure keeps the starting delay and each later one doubles it up to the cap: 5, 10,
// 20, 40, 80, 120 s. From the third on quiet is set; callers log before counting, so the third is
// still written.
void DiscordWorker::count_failure() {
  if (backoff_.failures != UINT32_MAX) ++backoff_.failures;
  if (backoff_.failures >= 3) backoff_.quiet = true;
  if (backoff_.failures >= 2) backoff_.delay = std::min<std::chrono::nanoseconds>(backoff_.delay * 2, kMaxDelay);
}

// Success leaves the back-off alone, and the callers reset it. An unusable id is not counted as a
// failure, so it never lengthens the delay.
bool DiscordWorker::connect(const std::string& id) {
  if (!discord_client_id_usable(id)) {
    // exchange makes the test and the mark one step, so two workers cannot both write the line.
    if (!waiting_line_written().exchange(true)) {
      env_.log("discord-rpc:client_id",
               "Rich Presence en espera: configura Application ID en Ajustes o VORNIX_DISCORD_CLIENT_ID al compilar");
    }
    return false;
  }
  auto opened = env_.connect(id);
  if (!opened) {
    if (!backoff_.quiet) env_.log("discord-rpc:connect", opened.error().to_string());
    count_failure();
    return false;
  }
  // A replaced connection goes without a goodbye.
  connection_ = std::move(*opened);
  return true;
}

void DiscordWorker::disconnect() {
  // Moving the pointer out leaves connection_ null, which makes repeated calls harmless. The clear
  // comes before the close because it needs the open socket.
  if (auto c = std::move(connection_)) {
    (void)c->clear_activity();
    c->close();
  }
  last_key_.clear();
}

// Takes the activity off but keeps the connection. Resetting both fields makes the next update go
// out at once, even for the same track.
void DiscordWorker::clear_shown() {
  last_key_.clear();
  last_sent_.reset();
  if (connection_) (void)connection_->clear_activity();
}

// Sends the presence, connecting first if needed. It does not consult the back-off delay, which
// only holds back idle_turn.
void DiscordWorker::push(const DiscordPresence& p) {
  if (!connection_) {
    last_attempt_ = env_.clock->steady();
    if (!connect(client_id_)) {
      last_key_.clear();
      return;
    }
    reset_backoff();
  }
  // The plain activity goes first; the one with images is tried only if that is refused.
  for (const bool with_assets : {false, true}) {
    if (connection_->set_activity(build_discord_activity(p, unix_now(), with_assets))) {
      last_key_ = presence_activity_key(p);
      last_sent_ = env_.clock->steady();
      reset_backoff();
      return;
    }
  }
  if (!backoff_.quiet) env_.log("discord-rpc:set_activity", "Discord rechazó la actividad — reconectando");
  // With the key and the send time both gone, the next update counts as new. Recording the attempt
  // below makes idle_turn wait the delay from this failure.
  disconnect();
  last_sent_.reset();
  count_failure();
  last_attempt_ = env_.clock->steady();
}

void DiscordWorker::handle(const DiscordWorkerMessage& message) {
  if (const auto* config = std::get_if<DiscordConfigMessage>(&message)) {
    const std::string id = is_blank_text(config->client_id) ? env_.builtin_id : config->client_id;
    // A connection is bound to the id given in its handshake, so a new id needs a new connection
    // and starts without the old delay.
    if (id != client_id_) {
      disconnect();
      last_attempt_.reset();
      reset_backoff();
    }
    if (config->enabled && !connection_) {
      last_attempt_ = env_.clock->steady();
      if (connect(id)) {
        reset_backoff();
        client_id_ = id;
        // The stored presence appears under the new id without waiting for another update.
        if (presence_ && !is_blank_text(presence_->title)) push(*presence_);
      }
    }
    // Dropping the presence means that enabling again shows nothing until a new update arrives.
    if (!config->enabled) {
      presence_.reset();
      disconnect();
      reset_backoff();
    }
    client_id_ = id;
    enabled_ = config->enabled;
    return;
  }
  if (const auto* p = std::get_if<DiscordPresence>(&message)) {
    if (!enabled_) return;
    // Stored before sending, so that a later reconnect can show it even if this push fails.
    presence_ = *p;
    if (is_blank_text(p->title)) {
      clear_shown();
      return;
    }
    if (!last_sent_ || presence_activity_key(*p) != last_key_ || refresh_due()) push(*p);
    return;
  }
  presence_.reset();
  clear_shown();
}

// Called when no message came for a while: retries a lost connection once the back-off delay has
// passed, and otherwise resends the current activity when its refresh is due.
void DiscordWorker::idle_turn() {
  if (!enabled_) {
    disconnect();
    return;
  }
  if (!discord_client_id_usable(client_id_)) return;
  if (!connection_) {
    if (last_attempt_ && env_.clock->steady() - *last_attempt_ < backoff_.delay) return;
    last_attempt_ = env_.clock->steady();
    if (!connect(client_id_)) return;
    reset_backoff();
    if (presence_ && !is_blank_text(presence_->title)) push(*presence_);
    return;
  }
  if (presence_ && !is_blank_text(presence_->title) && refresh_due()) push(*presence_);
}

void DiscordWorker::finish() {
  disconnect();
  presence_.reset();
  last_sent_.reset();
}

// ---- the queue ----------------------------------------------------------------------------------------

struct DiscordChannel {
  // Guards the queue and both flags.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<DiscordWorkerMessage> items;
  std::size_t capacity = 8;
  bool senders_gone = false;
  bool receiver_gone = false;
};

DiscordChannelPair make_discord_channel(std::size_t capacity) {
  auto channel = std::make_shared<DiscordChannel>();
  channel->capacity = capacity;
  DiscordChannelPair pair;
  pair.sender.channel_ = channel;
  // The token holds no object, only a deleter, which runs when the last copy of the sender is
  // gone. The weak pointer keeps the token from holding the channel alive.
  pair.sender.token_ = std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<DiscordChannel>(channel)](void*) {
    if (auto c = weak.lock()) {
      {
        // Changing the flag under the lock keeps a receiver from missing it between its check and
        // its wait.
        std::lock_guard lock(c->mutex);
        c->senders_gone = true;
      }
      c->cv.notify_all();
    }
  });
  pair.receiver.channel_ = std::move(channel);
  return pair;
}

// Never blocks. With the queue full or the receiver gone, the message being sent is dropped and
// the queued ones stay.
void DiscordSender::send(DiscordWorkerMessage message) const {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone || channel_->items.size() >= channel_->capacity) return;
    channel_->items.push_back(std::move(message));
  }
  channel_->cv.notify_one();
}

DiscordReceiver::~DiscordReceiver() {
  if (!channel_) return;
  // The lock is released when this body ends, before channel_ and the mutex inside it can be
  // destroyed.
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->items.clear();
}

std::optional<DiscordWorkerMessage> DiscordReceiver::receive(std::chrono::milliseconds wait, bool& closed) {
  std::unique_lock lock(channel_->mutex);
  channel_->cv.wait_for(lock, wait, [&] { return !channel_->items.empty() || channel_->senders_gone; });
  // closed is set only once the queue is empty, so messages sent before the last sender went away
  // are still delivered. An empty result with closed false is a timeout.
  closed = channel_->items.empty() && channel_->senders_gone;
  if (channel_->items.empty()) return std::nullopt;
  auto out = std::move(channel_->items.front());
  channel_->items.pop_front();
  return out;
}

void discord_worker_main(DiscordReceiver receiver, DiscordWorkerEnv env, std::stop_token stop) {
  using namespace std::chrono;
  DiscordWorker worker(std::move(env));
  while (!stop.stop_requested()) {
    // Each message starts a new two-second window, so an idle turn runs only after two seconds
    // without one.
    const auto deadline = steady_clock::now() + seconds(2);
    bool closed = false;
    std::optional<DiscordWorkerMessage> message;
    // Looks into the queue at least every 50 ms so a stop request is seen promptly.
    while (!message && !closed && !stop.stop_requested()) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left <= milliseconds(0)) break;
      message = receiver.receive(std::min(left, milliseconds(50)), closed);
    }
    // A message taken just as a stop arrives is dropped; finish then clears the activity and
    // closes the connection.
    if (closed || stop.stop_requested()) break;
    if (message) worker.handle(*message);
    else worker.idle_turn();
  }
  worker.finish();
}

} // namespace vornix
