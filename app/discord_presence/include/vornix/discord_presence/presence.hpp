#pragma once

// Discord rich presence: what to show, the messages of the worker's queue, the worker's state machine
// (connection, back-off, refresh) and the operations that feed it from any thread.
//
// Only the worker thread touches the connection; everything else sends messages into a queue of 8
// that drops instead of blocking, so no caller ever waits on Discord.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

class EventSink;
class Application;
struct AppState;

inline constexpr std::string_view kDiscordConfigEvent = "vornix-discord-presence-config";
inline constexpr std::string_view kDiscordUpdateEvent = "vornix-discord-presence-update";
inline constexpr std::string_view kDiscordClearEvent = "vornix-discord-presence-clear";

// The Discord application id that means "not configured"; the worker never connects with it.
inline constexpr std::string_view kDiscordPlaceholderClientId = "0000000000000000000";
// The id fixed at build time (VORNIX_DISCORD_CLIENT_ID); the placeholder when the build gave none.
[[nodiscard]] std::string builtin_discord_client_id();
// True when the id, trimmed, is neither blank nor the placeholder.
[[nodiscard]] bool discord_client_id_usable(std::string_view id);

struct DiscordPresence {
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::optional<std::string> cover_path; // carried, never sent
  double position_secs = 0;
  double duration_secs = 0;
  bool is_playing = false;
  std::optional<std::string> profile_slug;
};

struct DiscordConfigPayload {
  bool enabled = false;
  std::string client_id;
};

[[nodiscard]] Result<DiscordPresence> parse_discord_presence(std::string_view payload);
[[nodiscard]] Result<DiscordConfigPayload> parse_discord_config(std::string_view payload);

// More than 128 Unicode scalar values: the first 127 and "…".
[[nodiscard]] std::string truncate_presence_text(std::string_view text);
// "title|artist|true": the full texts; position, album, cover and slug are not part of it.
[[nodiscard]] std::string presence_activity_key(const DiscordPresence& p);
// Nothing but Unicode white space.
[[nodiscard]] bool is_blank_text(std::string_view text);

// The activity as Discord's SET_ACTIVITY takes it: details, state, optional timestamps and assets.
struct DiscordActivity {
  std::string details;
  std::string state;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::string> large_image;
  std::optional<std::string> large_text;
};
[[nodiscard]] json::Value activity_json(const DiscordActivity& a);
// The texts and, while playing with a duration above 1 s, the timestamps against `unix_now`.
[[nodiscard]] DiscordActivity build_discord_activity(const DiscordPresence& p, std::int64_t unix_now, bool with_assets);

// ---- the connection ---------------------------------------------------------------------------------

class DiscordConnection {
public:
  virtual ~DiscordConnection() = default;
  [[nodiscard]] virtual Status set_activity(const DiscordActivity& activity) = 0;
  [[nodiscard]] virtual Status clear_activity() = 0;
  // Says goodbye and closes; errors are ignored.
  virtual void close() = 0;
};

// Opens the connection and completes the handshake with the id, as given.
using DiscordConnector = std::function<Result<std::unique_ptr<DiscordConnection>>(std::string_view client_id)>;

// The local IPC client: "discord-ipc-0" … "discord-ipc-9" in $XDG_RUNTIME_DIR (and its Flatpak and
// Snap folders), $TMPDIR and /tmp; only a socket whose peer is this user; a 2 s deadline on every read
// and write; frames above 64 KiB and a handshake answer other than READY fail.
[[nodiscard]] Result<std::unique_ptr<DiscordConnection>> open_discord_ipc(std::string_view client_id);

// ---- the worker ---------------------------------------------------------------------------------

struct DiscordConfigMessage {
  std::string client_id;
  bool enabled = false;
};
struct DiscordClearMessage {};
using DiscordWorkerMessage = std::variant<DiscordConfigMessage, DiscordPresence, DiscordClearMessage>;

struct DiscordWorkerEnv {
  DiscordConnector connect = open_discord_ipc;
  const Clock* clock = &system_clock();
  // Seconds between refreshes of an unchanged activity (12, 20 or 60 by tier).
  std::function<std::int64_t()> refresh_interval;
  // Peripheral log lines under "discord-rpc:" tags.
  std::function<void(std::string_view tag, std::string_view text)> log;
  std::string builtin_id = builtin_discord_client_id();
};

// 12 s for tier 0, 20 for tier 1, 60 for tier 2; 60 under the battery-saving profile unless tier 0.
[[nodiscard]] std::int64_t presence_refresh_interval(int tier, bool low_battery_profile);

struct DiscordBackoff {
  std::chrono::nanoseconds delay = std::chrono::seconds(5);
  std::uint32_t failures = 0;
  bool quiet = false;
};

// The worker's state, owned by one thread. Tests drive it message by message and tick by tick.
class DiscordWorker {
public:
  explicit DiscordWorker(DiscordWorkerEnv env);
  ~DiscordWorker();
  DiscordWorker(const DiscordWorker&) = delete;
  DiscordWorker& operator=(const DiscordWorker&) = delete;

  void handle(const DiscordWorkerMessage& message);
  // A turn without messages for 2 s.
  void idle_turn();
  // Every sender gone: disconnect and forget.
  void finish();

  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] bool connected() const { return connection_ != nullptr; }
  [[nodiscard]] const std::string& client_id() const { return client_id_; }
  [[nodiscard]] const std::string& last_activity_key() const { return last_key_; }
  [[nodiscard]] const DiscordBackoff& backoff() const { return backoff_; }
  [[nodiscard]] const std::optional<DiscordPresence>& presence() const { return presence_; }

private:
  bool connect(const std::string& id);
  void push(const DiscordPresence& p);
  void disconnect();
  void clear_shown();
  void count_failure();
  void reset_backoff() { backoff_ = {}; }
  [[nodiscard]] bool refresh_due() const;
  [[nodiscard]] std::int64_t unix_now() const;

  DiscordWorkerEnv env_;
  bool enabled_ = false;
  std::string client_id_;
  std::unique_ptr<DiscordConnection> connection_;
  std::optional<DiscordPresence> presence_;
  std::string last_key_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
  DiscordBackoff backoff_;
};

// ---- the queue ------------------------------------------------------------------------------------

struct DiscordChannel;
struct DiscordChannelPair;

// Any thread; never blocks. A message that finds the queue full (8 waiting) or the worker gone is lost.
class DiscordSender {
public:
  DiscordSender() = default;
  void send(DiscordWorkerMessage message) const;
  [[nodiscard]] explicit operator bool() const { return channel_ != nullptr; }

private:
  friend struct DiscordChannelPair;
  friend DiscordChannelPair make_discord_channel(std::size_t capacity);
  std::shared_ptr<DiscordChannel> channel_;
  std::shared_ptr<void> token_; // the last copy gone: the receiver sees no sender left
};

class DiscordReceiver {
public:
  // The next message within `wait`; nothing when the wait ends empty. `closed` is set when the queue is
  // empty and every sender is gone.
  [[nodiscard]] std::optional<DiscordWorkerMessage> receive(std::chrono::milliseconds wait, bool& closed);
  DiscordReceiver() = default;
  DiscordReceiver(DiscordReceiver&&) noexcept = default;
  DiscordReceiver& operator=(DiscordReceiver&&) noexcept = default;
  ~DiscordReceiver();

private:
  friend DiscordChannelPair make_discord_channel(std::size_t capacity);
  std::shared_ptr<DiscordChannel> channel_;
};

struct DiscordChannelPair {
  DiscordSender sender;
  DiscordReceiver receiver;
};
[[nodiscard]] DiscordChannelPair make_discord_channel(std::size_t capacity = 8);

// The worker loop: 2 s without a message is an idle turn; ends when every sender is gone (or on a
// stop request, when the application winds its threads down).
void discord_worker_main(DiscordReceiver receiver, DiscordWorkerEnv env, std::stop_token stop = {});

// ---- the operations for any thread ------------------------------------------------------------------

// The last applied settings: the flag and the client id text received (empty when none).
class DiscordPresenceState {
public:
  Guarded<bool> enabled{false};
  Guarded<std::string> client_id;
};
// The state's handle, or the process-wide one when the state carries none.
[[nodiscard]] DiscordPresenceState& discord_presence_settings(AppState* state);

// The process-wide sender slot, filled once by the background group (an earlier sender is dropped).
void set_discord_sender(DiscordSender sender);
void send_to_discord_worker(DiscordWorkerMessage message);

void emit_discord_presence_config(DiscordPresenceState& settings, EventSink& app, bool enabled,
                                  const std::optional<std::string>& client_id);
void emit_discord_presence_update(EventSink& app, const DiscordPresence& presence);
void clear_discord_presence(EventSink& app);

// The four listeners, in their registration order, each with its own sender.
void listen_discord_presence_events(Application& app, const DiscordSender& sender);

// The background group's step (worker thread, listeners, slot), the shutdown's "presence off" and the
// profile switch's clear. `tier` and `low_battery` feed the refresh interval.
struct DiscordRuntimeHooks {
  std::function<int()> tier;
  std::function<bool()> low_battery;
};
void install_discord_presence(DiscordRuntimeHooks hooks = {});

} // namespace vornix

template <>
struct vornix::json::Record<vornix::DiscordPresence> {
  static constexpr std::string_view name = "DiscordPresence";
  static constexpr auto fields = std::tuple{json::required("title", &DiscordPresence::title),
                                            json::required("artist", &DiscordPresence::artist),
                                            json::member("album", &DiscordPresence::album),
                                            json::member("coverPath", &DiscordPresence::cover_path),
                                            json::required("positionSecs", &DiscordPresence::position_secs),
                                            json::required("durationSecs", &DiscordPresence::duration_secs),
                                            json::required("isPlaying", &DiscordPresence::is_playing),
                                            json::member("profileSlug", &DiscordPresence::profile_slug, json::kOmitEmpty)};
};

template <>
struct vornix::json::Record<vornix::DiscordConfigPayload> {
  static constexpr std::string_view name = "DiscordConfigPayload";
  static constexpr auto fields = std::tuple{json::required("enabled", &DiscordConfigPayload::enabled),
                                            json::required("clientId", &DiscordConfigPayload::client_id)};
};
