#pragma once

// The party: the playback snapshot phones see, the position-sync hub, the messages of the party's HTTP
// and WebSocket servers, password-sealed frames, access tokens, the pairing PIN and the remote-client
// count, the network information, and the server's lifecycle with its worker and watchdog.
//
// Guests never get in without a credential: a token from pairing (PIN) or the desktop's QR, or the party
// password when one is set. Failed PIN and password checks count per peer and for the whole server, and
// make them wait (429, with the wait).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/http_server/limits.hpp"

namespace vornix {

class Application;
struct AppState;
struct PartyCommand;

// ---- snapshot and queue -------------------------------------------------------------------------

struct PartyQueueItem {
  std::string track_id;
  std::string title;
  std::optional<std::string> artist;
  double duration_secs = 0;
  bool is_current = false;
  bool operator==(const PartyQueueItem&) const = default;
};

// The page lists at most 48 queue entries, from the current one on.
inline constexpr std::size_t kMaxPartyQueue = 48;

struct PartySnapshot {
  std::optional<std::string> track_id;
  std::optional<std::string> track_title;
  std::optional<std::string> track_artist;
  std::optional<std::string> cover_path;
  std::optional<std::string> cover_data_base64;
  std::optional<std::string> cover_accent;
  std::optional<std::string> lyrics_line_text;
  std::optional<std::int32_t> lyrics_line_index;
  bool lyrics_synced = false;
  bool is_playing = false;
  double position_secs = 0;
  double duration_secs = 0;
  double volume = 0;
  bool is_favorite = false;
  std::vector<PartyQueueItem> queue;
  bool shuffle = false;
  std::string repeat_mode;
  std::optional<std::string> track_fingerprint;
  std::optional<std::string> host_ip;
  std::optional<std::string> network_hint;
  bool stream_active = false;
  std::uint16_t stream_udp_port = 0;
  std::uint16_t stream_buffer_ms = 0;
  std::optional<std::string> stream_codec;
  bool operator==(const PartySnapshot&) const = default;
};

// Reads a snapshot from a parsed value; a key repeated inside it (or inside a queue item) keeps its last
// value. Errors are the record reader's ("missing field `is_playing`", …).
[[nodiscard]] Result<PartySnapshot> read_party_snapshot(const json::Value& value);
// The clients' form: compact JSON, the 24 keys in order, absent optional texts null or left out.
[[nodiscard]] std::string write_party_snapshot(const PartySnapshot& snapshot);
[[nodiscard]] std::string write_party_queue(const std::vector<PartyQueueItem>& queue);

// ---- sync hub ------------------------------------------------------------------------------------

enum class PartySyncMode : std::uint8_t { Off = 0, Host = 1, Follower = 2 };

struct PartySyncPacket {
  std::string host_id;
  std::optional<std::string> track_id;
  std::optional<std::string> track_title;
  std::optional<std::string> track_fingerprint;
  double position_secs = 0;
  double duration_secs = 0;
  bool is_playing = false;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t sequence = 0;
  std::int64_t clock_offset_ms = 0;
  std::optional<std::vector<PartyQueueItem>> queue;
};
[[nodiscard]] std::string write_party_sync_packet(const PartySyncPacket& packet);

class PartySyncHub {
public:
  PartySyncHub();
  [[nodiscard]] const std::string& host_id() const { return host_id_; }
  [[nodiscard]] PartySyncMode mode();
  void set_mode(PartySyncMode mode);
  // Stored only in host mode; the sequence counts host-mode publications from 1.
  void publish(std::optional<std::string> track_id, std::optional<std::string> track_title,
               std::optional<std::string> track_fingerprint, double position_secs, double duration_secs, bool is_playing,
               std::optional<std::vector<PartyQueueItem>> queue);
  [[nodiscard]] Result<std::optional<PartySyncPacket>> current_packet();

private:
  const std::string host_id_;
  Guarded<PartySyncMode> mode_{PartySyncMode::Off};
  std::atomic<std::uint64_t> last_sequence_{0};
  Guarded<std::optional<PartySyncPacket>> packet_;
};

// The state's hub, made on first use.
[[nodiscard]] std::shared_ptr<PartySyncHub> party_sync_hub(AppState& state);
// "host" → host, "follower" → follower, anything else → off.
[[nodiscard]] PartySyncMode parse_party_sync_mode(std::string_view text);

// ---- messages --------------------------------------------------------------------------------------

// The nine remote actions in order: wire names ("toggle_play", …) and audit names ("TogglePlay", …).
[[nodiscard]] std::optional<std::size_t> party_action_index(std::string_view wire);
[[nodiscard]] std::string_view party_action_audit_name(std::string_view wire);

// Readers of request bodies and WebSocket texts; the error is the one-line fault description.
[[nodiscard]] Result<PartyCommand> parse_party_command_text(std::string_view text);
[[nodiscard]] Result<PartyCommand> parse_party_command_bytes(std::string_view body);
[[nodiscard]] Result<std::string> parse_pair_body(std::string_view body); // the PIN text

struct MobileActionRequest {
  std::string url;
  std::optional<std::string> profile_id;
};
[[nodiscard]] Result<MobileActionRequest> parse_mobile_action_request(std::string_view body);

struct PartyNetworkInfo {
  std::string host_ip = "127.0.0.1";
  bool is_private_lan = false;
  std::string interface_kind = "loopback";
  std::string network_hint;
  std::uint16_t ws_port = 0;
  std::uint16_t http_port = 0;
  bool lan_reachable = false;
};
[[nodiscard]] std::string write_party_network_info(const PartyNetworkInfo& info);

// Server → client messages (compact JSON, "type" first).
[[nodiscard]] std::string party_state_message(const PartySnapshot& snapshot);
[[nodiscard]] std::string party_sync_message(const PartySyncPacket& packet);
[[nodiscard]] std::string party_heartbeat_message(std::string_view at);
[[nodiscard]] std::string party_auth_ok_message();
[[nodiscard]] std::string party_auth_challenge_message(std::string_view session_id, std::string_view server_nonce);
[[nodiscard]] std::string party_pong_message(std::uint64_t client_ts, std::uint64_t server_ts);
[[nodiscard]] std::string party_error_message(std::string_view message);
[[nodiscard]] std::string party_mobile_patch_message(std::string_view kind, std::uint64_t revision, std::string_view at,
                                                     const std::optional<std::string>& job_id,
                                                     const std::optional<std::string>& label);
[[nodiscard]] std::string party_stream_ready_message(std::string_view codec, std::uint32_t buffer_ms, std::uint16_t udp_port);
inline constexpr std::string_view kPartyUnauthorized = R"({"type":"error","message":"No autorizado"})";

// ---- frames ------------------------------------------------------------------------------------------

using FrameKey = std::array<std::uint8_t, 32>;
inline constexpr std::string_view kFrameSalt = "mb4tq-rvlx-n8zd";
// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane over the password's bytes and the frame salt.
[[nodiscard]] FrameKey derive_frame_key(std::string_view password);
// The same key, derived once per password (a small process-wide cache).
[[nodiscard]] FrameKey cached_frame_key(std::string_view password);
// Sealed with the password, or the text unchanged (no or empty password, a cipher failure).
[[nodiscard]] std::string seal_party_frame(const std::optional<std::string>& password, std::string_view text);
// The plain text inside, or the text unchanged when it is plain JSON, no password, or anything fails.
[[nodiscard]] std::string open_party_frame(const std::optional<std::string>& password, std::string_view text);

// Nonces of the last 65,536 frames opened; a frame seen again is refused.
class FrameReplayGuard {
public:
  // False when the frame's nonce was seen; records it otherwise.
  bool admit(std::string_view frame_text);

private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> seen_;
  std::vector<std::string> ring_;
  std::uint64_t next_ = 0;
};

// ---- credentials -------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kPartyTokenLifetime{900};
// HS256 JWT {"sub":"party","exp":now+900,"iat":now}; fails before 1970.
[[nodiscard]] Result<std::string> issue_party_token(std::string_view secret, std::int64_t now_secs);
[[nodiscard]] Result<std::string> issue_party_token(std::string_view secret);
// Signature with the secret, "alg" HS256, and not more than 60 s past "exp".
[[nodiscard]] bool verify_party_token(std::string_view secret, std::string_view token, std::int64_t now_secs);
[[nodiscard]] bool verify_party_token(std::string_view secret, std::string_view token);

// The tokens that verified lately, so that a guest's polls, each with the same token, are not each a
// signature check and two JSON reads. A token is taken again only under the same secret and within the
// same 60 s past its "exp"; anything else is verified in full.
class PartyTokenMemo {
public:
  [[nodiscard]] bool verify(std::string_view secret, std::string_view token, std::int64_t now_secs);
  [[nodiscard]] bool verify(std::string_view secret, std::string_view token);

private:
  struct Entry {
    std::string secret;
    std::string token;
    std::uint64_t expires = 0;
  };
  std::mutex mutex_;
  std::array<Entry, 16> entries_; // a token's place is its hash's
};

// Constant-time equality of two texts.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b);

using SteadyClock = std::chrono::steady_clock;

// The six-digit pairing PIN; lives 900 s.
class PairingPin {
public:
  explicit PairingPin(SteadyClock::time_point now = SteadyClock::now());
  [[nodiscard]] std::string current(SteadyClock::time_point now = SteadyClock::now());
  std::string regenerate(SteadyClock::time_point now = SteadyClock::now());
  [[nodiscard]] bool check(std::string_view given, SteadyClock::time_point now = SteadyClock::now());
  // Seconds left before it expires (0 once expired).
  [[nodiscard]] std::int64_t seconds_left(SteadyClock::time_point now = SteadyClock::now());
  // Counts a failed check; the 20th in one PIN's life renews the PIN.
  void count_failure(SteadyClock::time_point now = SteadyClock::now());

private:
  std::mutex mutex_;
  std::string pin_;
  SteadyClock::time_point expiry_;
  int failures_ = 0;
};
[[nodiscard]] std::string generate_pairing_pin();

// Failed PIN and password checks, per peer and for the whole server. A check is not made while its
// peer or the server waits, so a waiting peer cannot learn even the right password.
inline constexpr int kPeerFailuresBeforeWait = 5;
inline constexpr int kServerFailuresBeforeWait = 50;
inline constexpr std::chrono::minutes kServerFailureWindow{10};
inline constexpr std::size_t kMaxTrackedPeers = 4096;

// Per peer: after 5 failures the peer waits 30 s, doubling up to an hour. A peer that waits is never
// forgotten; at 4,096 tracked peers the longest quiet one that does not wait makes room, and when none
// can, the failure is left to the server's ceiling.
class PeerFailures {
public:
  [[nodiscard]] std::int64_t wait_secs(std::string_view peer, SteadyClock::time_point now = SteadyClock::now());
  void failed(std::string_view peer, SteadyClock::time_point now = SteadyClock::now());
  void succeeded(std::string_view peer);
  [[nodiscard]] std::size_t tracked();

private:
  struct Entry {
    int failures = 0;
    int lockouts = 0;
    SteadyClock::time_point until{};
    SteadyClock::time_point last{};
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> peers_;
};

// For the whole server, whatever the address: after 50 failures within 10 minutes every check waits
// 30 s, doubling up to an hour (back to 30 s once an hour passed since the last such wait).
class ServerFailures {
public:
  [[nodiscard]] std::int64_t wait_secs(SteadyClock::time_point now = SteadyClock::now());
  void failed(SteadyClock::time_point now = SteadyClock::now());

private:
  std::mutex mutex_;
  std::vector<SteadyClock::time_point> recent_; // this window's failures
  int lockouts_ = 0;
  SteadyClock::time_point until_{};
};

class PeerThrottle {
public:
  // The peer's wait or the server's, the longer (0: it may try now).
  [[nodiscard]] std::int64_t wait_secs(std::string_view peer, SteadyClock::time_point now = SteadyClock::now());
  void failed(std::string_view peer, SteadyClock::time_point now = SteadyClock::now());
  void succeeded(std::string_view peer) { peers.succeeded(peer); }
  // The check, unless the peer or the server must wait first (then it is not made and the wait is the
  // answer); a failed check counts for both. Any thread.
  struct Outcome {
    bool ok = false;
    std::int64_t wait_secs = 0; // > 0: refused unchecked
  };
  [[nodiscard]] Outcome attempt(std::string_view peer, const std::function<bool()>& check);

  PeerFailures peers;
  ServerFailures server;
};
[[nodiscard]] std::string too_many_attempts_text(std::int64_t secs);

// Remote clients: "ip|user-agent" → last seen; an entry counts for 45 s. At most 1,024 are tracked.
class RemoteClients {
public:
  // Records the client; true when the count changed since the last report.
  void touch(std::string_view key, SteadyClock::time_point now = SteadyClock::now());
  [[nodiscard]] std::size_t count(SteadyClock::time_point now = SteadyClock::now());
  // The count when it differs from the last one reported (and remembers it).
  [[nodiscard]] std::optional<std::size_t> count_to_report(SteadyClock::time_point now = SteadyClock::now());
  // Names of the clients seen lately (revocation list for the desktop).
  [[nodiscard]] std::vector<std::string> keys(SteadyClock::time_point now = SteadyClock::now());

private:
  void prune(SteadyClock::time_point now);
  std::mutex mutex_;
  std::map<std::string, SteadyClock::time_point, std::less<>> clients_;
  // No client was seen before this (while there are any): until it is kClientLife old none has expired.
  SteadyClock::time_point earliest_{};
  std::size_t last_reported_ = 0;
};

// ---- network information ----------------------------------------------------------------------------

// "loopback", "lan" or "public" for an IPv4 or IPv6 address text; "public" for anything unreadable.
[[nodiscard]] std::string classify_ip_address(std::string_view ip);
// From the party's base URL (http://host:port) and the machine's addresses in order.
[[nodiscard]] PartyNetworkInfo build_party_network_info(std::string_view base_url, const std::vector<std::string>& addresses,
                                                        std::uint16_t http_port, std::uint16_t ws_port);
// The same from the running machine (loopback mode: 127.0.0.1 only).
[[nodiscard]] PartyNetworkInfo party_network_info(std::uint16_t http_port, std::uint16_t ws_port);
// "http://" + best private address + ":" + port (loopback mode: 127.0.0.1).
[[nodiscard]] std::string party_url(std::uint16_t port);
// Whether the party binds and publishes only the loopback address (VORNIX_PARTY_LOOPBACK exactly "1").
[[nodiscard]] bool party_loopback_mode();

// ---- the server -------------------------------------------------------------------------------------

struct PartyServerInfo {
  bool running = false;
  std::uint16_t port = 0;
  std::optional<std::string> url;
  std::uint16_t ws_port = 0;
  std::optional<std::string> ws_url;
};
[[nodiscard]] std::string write_party_server_info(const PartyServerInfo& info);

// Whether a connection's end is expected rather than a fault worth a log line: a time-out, a reset, a
// close, a WebSocket protocol or handshake fault. A message over the limit or text that is not UTF-8
// is not benign.
[[nodiscard]] bool is_benign_socket_error(const std::error_code& error);

class PartyNet; // sockets and sessions, inside the server's .cpp

// Heads 8 KiB, bodies and messages 64 KiB; a request's first byte within 10 s and the rest 10 s after it;
// a guest that takes nothing of an answer for 8 s is let go.
inline constexpr http_server::RequestLimits kPartyLimits{.head_bytes = 8 * 1024,
                                                         .body_bytes = 64 * 1024,
                                                         .idle_time = std::chrono::seconds(10),
                                                         .request_time = std::chrono::seconds(10),
                                                         .write_time = std::chrono::seconds(8)};

// The party server state lives in the application state's party slot.
class PartyServer {
public:
  PartyServer(std::uint16_t http_port, std::uint16_t ws_port, std::shared_ptr<Guarded<std::optional<std::string>>> password);
  ~PartyServer();

  Guarded<PartySnapshot> snapshot;
  Guarded<bool> stop_requested{false};
  std::shared_ptr<Guarded<std::optional<std::string>>> password;
  Guarded<std::string> access_secret;
  PairingPin pairing_pin;
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> http_running{false};
  std::atomic<bool> ws_running{false};
  RemoteClients remote_clients;
  PeerThrottle throttle;
  FrameReplayGuard replays;
  PartyTokenMemo tokens;
  // Moves on with every new access secret or password: open sessions end when it changes.
  std::atomic<std::uint64_t> credentials_epoch{0};
  const std::uint16_t http_port;
  const std::uint16_t ws_port;
  // Read when the sockets start (tests shorten the times).
  http_server::RequestLimits limits = kPartyLimits;
  std::shared_ptr<PartyNet> net;
  // The clients' text of the last snapshot whose form needed no read: guests poll far more often than
  // the desktop publishes. Taken after `snapshot`'s lock, never before it.
  struct StateText {
    std::mutex mutex;
    std::optional<PartySnapshot> source;
    std::string text;
  } state_text;

  [[nodiscard]] bool running();
  void request_stop();
  void resume();
  void renew_access_secret();
};

// Binds both ports (127.0.0.1 in loopback mode, else 0.0.0.0) and serves them on the party's io thread.
[[nodiscard]] Status start_party_threads(const std::shared_ptr<PartyServer>& server, std::weak_ptr<Application> app);
// The same for ports that may be 0 (a free one the system picks): binds first, then makes the server with the
// ports it got (tests and benches).
[[nodiscard]] Result<std::shared_ptr<PartyServer>> start_party_server(
    std::uint16_t http_port, std::uint16_t ws_port, std::shared_ptr<Guarded<std::optional<std::string>>> password,
    std::weak_ptr<Application> app, http_server::RequestLimits limits = kPartyLimits);
// The bind probe of one port pair; the error names the port.
[[nodiscard]] Status probe_party_ports(std::uint16_t http_port, std::uint16_t ws_port);
// The first free pair of 28765/28767, 28766/28768, 8765/8767 (tests put their own candidates in).
void set_party_port_candidates(std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs);
// Runs in the blocking start right before the ports are reserved (tests hold a start up with it).
void set_party_start_pause(std::function<void()> pause);
[[nodiscard]] Result<std::pair<std::uint16_t, std::uint16_t>> reserve_party_ports();

// A running held server, if any (null when none or the slot's lock is poisoned).
[[nodiscard]] std::shared_ptr<PartyServer> running_party_server(AppState& state);
[[nodiscard]] std::shared_ptr<PartyServer> held_party_server(AppState& state);

// The password counts as set (in memory, else a stored hash in the base folder's configuration).
[[nodiscard]] bool party_password_set(AppState* state, const std::shared_ptr<Guarded<std::optional<std::string>>>& password);
// A set password equals the given one (memory: constant time; else the stored hash, two checks at a time).
// False when no password is set: no password never opens anything.
[[nodiscard]] bool check_party_password(AppState* state, const std::shared_ptr<Guarded<std::optional<std::string>>>& password,
                                        const std::optional<std::string>& given);
// Ends every open guest session of the held server (new secret or password).
void close_party_sessions(AppState& state);

// Makes the snapshot the server's current state (cover filled from its path) and wakes the sessions.
void store_party_snapshot(PartyServer& server, PartySnapshot snapshot);
// The snapshot from the front-end: a sync packet first, then the running server's state (cover filled).
void push_party_snapshot(AppState& state, PartySnapshot snapshot);
// The stored snapshot with its cover for clients.
[[nodiscard]] std::optional<PartySnapshot> party_snapshot_for_clients(PartyServer& server, AppState* state);
// The same as clients read it ("null" without one). With `may_read` false nothing comes back when the
// cover needs a file or database read.
[[nodiscard]] std::optional<std::string> party_state_text(PartyServer& server, AppState* state, bool may_read = true);

// ---- worker -----------------------------------------------------------------------------------------

// The status event "vornix-party-status" (and "vornix-party-ready" with "ready").
void emit_party_status(Application& app, std::string_view phase, bool running, std::optional<std::string> url,
                       std::optional<std::string> ws_url, std::optional<std::string> message);
void request_party_start(const std::shared_ptr<Application>& app);
void stop_party_runtime(const std::shared_ptr<Application>& app);
void restart_party_server(const std::shared_ptr<Application>& app);
// The watchdog thread's body: a probe every 15 s, a restart after three failures; ends at shutdown.
void party_watchdog_loop(std::weak_ptr<Application> app, std::stop_token stop);
[[nodiscard]] bool party_enabled();
[[nodiscard]] PartyServerInfo build_party_server_info(AppState& state, bool running);
// Stops the held server and closes its sockets (the process is ending).
void shutdown_party(AppState& state);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<PartyQueueItem> {
  static constexpr std::string_view name = "PartyQueueItem";
  static constexpr auto fields = std::tuple{required("track_id", &PartyQueueItem::track_id),
                                            required("title", &PartyQueueItem::title), member("artist", &PartyQueueItem::artist),
                                            required("duration_secs", &PartyQueueItem::duration_secs),
                                            member("is_current", &PartyQueueItem::is_current)};
};

template <>
struct Record<PartySnapshot> {
  static constexpr std::string_view name = "PartySnapshot";
  static constexpr auto fields = std::tuple{member("track_id", &PartySnapshot::track_id),
                                            member("track_title", &PartySnapshot::track_title),
                                            member("track_artist", &PartySnapshot::track_artist),
                                            member("cover_path", &PartySnapshot::cover_path),
                                            member("cover_data_base64", &PartySnapshot::cover_data_base64, kOmitEmpty),
                                            member("cover_accent", &PartySnapshot::cover_accent, kOmitEmpty),
                                            member("lyrics_line_text", &PartySnapshot::lyrics_line_text, kOmitEmpty),
                                            member("lyrics_line_index", &PartySnapshot::lyrics_line_index, kOmitEmpty),
                                            member("lyrics_synced", &PartySnapshot::lyrics_synced),
                                            required("is_playing", &PartySnapshot::is_playing),
                                            required("position_secs", &PartySnapshot::position_secs),
                                            required("duration_secs", &PartySnapshot::duration_secs),
                                            required("volume", &PartySnapshot::volume),
                                            member("is_favorite", &PartySnapshot::is_favorite),
                                            member("queue", &PartySnapshot::queue, at_most(kMaxPartyQueue)),
                                            member("shuffle", &PartySnapshot::shuffle),
                                            member("repeat_mode", &PartySnapshot::repeat_mode),
                                            member("track_fingerprint", &PartySnapshot::track_fingerprint, kOmitEmpty),
                                            member("host_ip", &PartySnapshot::host_ip, kOmitEmpty),
                                            member("network_hint", &PartySnapshot::network_hint, kOmitEmpty),
                                            member("stream_active", &PartySnapshot::stream_active),
                                            member("stream_udp_port", &PartySnapshot::stream_udp_port),
                                            member("stream_buffer_ms", &PartySnapshot::stream_buffer_ms),
                                            member("stream_codec", &PartySnapshot::stream_codec, kOmitEmpty)};
};

} // namespace vornix::json
