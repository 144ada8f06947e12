// The party server's record and lifecycle: ports, the password check, the published snapshot, and the
// worker that starts the server off the command thread, stops it, and the watchdog that restarts it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "net.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/config/config.hpp"
#include "vornix/cover/thumbs.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/lan/address.hpp"
#include "vornix/library/import.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/party/mdns.hpp"
#include "vornix/party/party.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

// Each pair is {HTTP, WebSocket}, and the order is the order of preference: 28766/28768 is tried
// only after the probe of 28765/28767 has failed.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 3> kPortPairs{{{28765, 28767}, {28766, 28768}, {8765, 8767}}};
constexpr auto kStartDeadline = 5s;
constexpr auto kWatchdogPeriod = 15s;
// With a check every 15 s, the third failure in a row comes roughly 30 to 45 s after the server
// stops answering.
constexpr int kWatchdogStrikes = 3;

// State shared by the command thread, the start threads and the watchdog. A start takes
// `lifecycle` first and `start` inside it; keep that order.
struct Runtime {
  // Bumped by a stop, a shutdown and a missed start deadline. A start remembers the number it was
  // given and gives up once it differs.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> in_progress{false};
  // Set when a start is requested while another is in progress; run_start consumes it at its end,
  // so several requests become one restart.
  std::atomic<bool> restart_pending{false};
  std::atomic<bool> server_up{false};
  std::atomic<std::uint32_t> strikes{0};
  // Held for the whole of start_blocking. A stop only tries to take it, so it never waits for a
  // slow start.
  std::mutex lifecycle;
  std::mutex start;
};
Runtime& runtime() {
  static Runtime r;
  return r;
}

struct StartPause {
  std::mutex mutex;
  std::function<void()> pause;
};
StartPause& start_pause_slot() {
  static StartPause p;
  return p;
}
// Returns a copy, so the hook runs without the slot's mutex held.
std::function<void()> start_pause() {
  std::lock_guard lock(start_pause_slot().mutex);
  return start_pause_slot().pause;
}

// Both parts are needed. If a stop and a new request follow a start of generation 4, `enabled` is
// true again but the generation is 5, so the old start still gives up.
bool current(std::uint64_t generation) { return runtime().enabled && runtime().generation == generation; }

// Argon2 checks of the stored hash, two at a time: a burst of guesses cannot take every core.
std::counting_semaphore<2>& hash_checks() {
  // One semaphore for the whole process; a third caller blocks in acquire() until one of the two
  // running checks ends.
  static std::counting_semaphore<2> s(2);
  return s;
}

// The mDNS announcement follows the server: a port announces it, none withdraws it.
void announce(const std::shared_ptr<Application>& app, std::optional<std::uint16_t> ws_port) {
  clear_party_global_state();
  if (ws_port) start_party_announcement(app, *ws_port);
}

void publish_addresses(AppState& state) {
  std::uint16_t http = party_ports(state).http, ws = party_ports(state).ws;
  if (auto held = held_party_server(state)) http = held->http_port, ws = held->ws_port;
  PartyEndpoints endpoints{.url = party_url(http), .ws_url = "ws://" + party_url(ws).substr(7)};
  if (auto e = state.party_endpoints.lock()) **e = std::move(endpoints);
}

void clear_addresses(AppState& state) {
  if (auto e = state.party_endpoints.lock()) (*e)->reset();
}

// Prefers the published addresses; once they are cleared, or their lock fails, it builds loopback
// ones from the held server's ports or, without one, the state's.
std::pair<std::string, std::string> party_urls(AppState& state) {
  if (auto e = state.party_endpoints.lock(); e && **e) return {(**e)->url, (**e)->ws_url};
  std::uint16_t http = party_ports(state).http, ws = party_ports(state).ws;
  if (auto held = held_party_server(state)) http = held->http_port, ws = held->ws_port;
  return {fmt::format("http://127.0.0.1:{}", http), fmt::format("ws://127.0.0.1:{}", ws)};
}

// The server stays in its slot, so a later start can resume it while its HTTP side still runs.
void request_held_stop(AppState& state) {
  if (auto held = held_party_server(state)) held->request_stop();
}

// Undoes what a failed or late start may have left: addresses, held server, announcement and the
// flag that lets the watchdog probe.
void abort_start(const std::shared_ptr<Application>& app, AppState& state) {
  clear_addresses(state);
  if (auto slot = state.party_server.lock()) {
    if (auto& held = **slot) {
      held->request_stop();
      // A server still serving HTTP is kept in the slot; the next start resumes it instead of
      // reserving ports again.
      if (!held->http_running) held.reset();
    }
  }
  announce(app, std::nullopt);
  runtime().server_up = false;
}

// Runs on its own thread and may outlast the caller's deadline, so it checks its generation again
// after each step that can take long. A superseded start returns success, and run_start tells the
// two apart by calling current() itself.
Status start_blocking(const std::shared_ptr<Application>& app, std::uint64_t generation) {
  auto& rt = runtime();
  std::lock_guard lifecycle(rt.lifecycle);
  auto state = app->try_state();
  if (!state) return fail("estado de la aplicación no disponible");
  const auto resume_held = [&](const std::shared_ptr<PartyServer>& held) {
    held->resume();
    publish_addresses(*state);
    announce(app, held->ws_port);
    rt.server_up = true;
  };
  if (!current(generation)) {
    request_held_stop(*state);
    return {};
  }
  // A server that was only asked to stop still has its HTTP side up, so clearing the stop is
  // enough and its ports stay the same.
  if (auto held = held_party_server(*state); held && held->http_running) {
    resume_held(held);
    return {};
  }
  std::lock_guard start(rt.start);
  if (!current(generation)) return {};
  std::shared_ptr<PartyServer> stale;
  std::shared_ptr<PartyServer> serving;
  {
    // Under the slot's lock the server is only picked or taken out; resuming or closing it waits
    // until the lock is released.
    auto slot = TRY(state->party_server.lock());
    if (*slot && (*slot)->http_running) serving = *slot;
    else stale = std::exchange(*slot, nullptr);
  }
  if (serving) {
    resume_held(serving);
    return {};
  }
  if (stale) {
    // A server that stopped serving gives its ports back before new ones are reserved.
    stale->request_stop();
    close_party_net(*stale);
  }
  if (auto pause = start_pause()) pause();
  // Last check before ports are probed and threads started; a stop during the pause or the close
  // of the old server ends the start here.
  if (!current(generation)) return {};
  const auto [http, ws] = TRY(reserve_party_ports());
  if (auto ports = state->party_ports.lock()) **ports = PartyPorts{http, ws};
  // The server gets the state's own guarded password, not a copy of its value, so both see the
  // same one later.
  auto server = std::make_shared<PartyServer>(http, ws, state->party_password);
  TRY(start_party_threads(server, app));
  {
    auto slot = TRY(state->party_server.lock());
    *slot = server;
  }
  // A stop that came before the slot was filled found no new server to stop, so the start stops it
  // here and neither publishes nor announces it.
  if (!current(generation)) {
    server->request_stop();
    return {};
  }
  publish_addresses(*state);
  announce(app, server->ws_port);
  rt.server_up = true;
  return {};
}

// run_start and begin_start call each other, hence the early declaration.
void begin_start(const std::shared_ptr<Application>& app);

// Supervises one start: the blocking work goes to a second thread so that the wait here can end at
// the deadline. The promise is shared because a late start still fulfils it after this function
// has returned.
void run_start(std::weak_ptr<Application> weak, std::uint64_t generation) {
  auto& rt = runtime();
  auto app = weak.lock();
  if (!app) return;
  auto outcome = std::make_shared<std::promise<Status>>();
  auto future = outcome->get_future();
  // Counted while it runs: the exit waits for a late start too.
  auto spawned = spawn_detached_task("vornix-party-start", [app, generation, outcome] {
    try {
      outcome->set_value(start_blocking(app, generation));
    } catch (const std::exception& e) {
      // An exception is turned into a failed status, so the waiting side gets a result at once
      // instead of running into the deadline.
      outcome->set_value(fail(fmt::format("join_error: {}", e.what())));
    }
  });
  // No thread will fulfil the promise in this case; doing it here makes the wait below return
  // immediately with the spawn error.
  if (!spawned) outcome->set_value(fail(fmt::format("failed to spawn thread: {}", spawned.error().message())));
  const bool finished = future.wait_for(kStartDeadline) == std::future_status::ready;
  auto state = app->try_state();
  if (!finished) {
    // The late start belongs to a past generation: it stops the server it makes.
    ++rt.generation;
  }
  if (state && !finished) {
    log_error("party_safe_start", "Network_Init_Timeout");
    abort_start(app, *state);
    emit_party_status(*app, "error", false, std::nullopt, std::nullopt, "Network_Init_Timeout");
  } else if (state && !current(generation)) {
    // Superseded by a stop or shutdown: the outcome is not reported, since a "ready" or "error"
    // now would contradict the newer state.
    request_held_stop(*state);
  } else if (state) {
    // Does not block, because the future is known to be ready in this branch.
    auto status = future.get();
    if (status) {
      auto [url, ws_url] = party_urls(*state);
      emit_party_status(*app, "ready", true, url, ws_url, std::nullopt);
    } else {
      const std::string message = status.error().to_string();
      log_error("party_safe_start", message);
      abort_start(app, *state);
      emit_party_status(*app, "error", false, std::nullopt, std::nullopt, message);
    }
  }
  // Cleared before the pending flag is read: a request arriving after this line starts by itself,
  // and one that came earlier has left the flag set.
  rt.in_progress = false;
  if (rt.restart_pending.exchange(false) && rt.enabled) {
    // Another thread may have begun a start since the flag was cleared; the request is then handed
    // on to that start's end rather than run beside it.
    if (rt.in_progress) rt.restart_pending = true;
    else begin_start(app);
  }
}

// The generation is read here, on the caller's thread, so a stop that arrives before the new
// thread runs already makes this start outdated.
void begin_start(const std::shared_ptr<Application>& app) {
  auto& rt = runtime();
  const auto generation = rt.generation.load();
  // Set before the spawn; set afterwards, it could overwrite the clearing done by a run that has
  // already ended and leave the flag stuck.
  rt.in_progress = true;
  emit_party_status(*app, "starting", false, std::nullopt, std::nullopt, std::nullopt);
  if (!spawn_detached_task("vornix-party-run", [weak = std::weak_ptr(app), generation] { run_start(weak, generation); }))
    rt.in_progress = false;
}

// Tells whether something accepts TCP connections on the port; no HTTP request is sent. The socket
// is non-blocking so that the wait is bounded by the poll's 800 ms.
bool probe_local_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the connection attempt has ended; SO_ERROR tells success (0) from
    // a refusal.
    ok = ::poll(&p, 1, 800) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

// One heartbeat. Only failures in a row count: an answer, a disabled party or an empty slot sets
// the strikes back to zero.
void watchdog_check(const std::shared_ptr<Application>& app) {
  auto& rt = runtime();
  if (!rt.enabled) {
    rt.strikes = 0;
    return;
  }
  // While a start is in progress the port may rightly be silent, so such a check adds no strike.
  if (!rt.server_up || rt.in_progress) return;
  auto state = app->try_state();
  if (!state) return;
  auto held = held_party_server(*state);
  if (!held) {
    rt.server_up = false;
    rt.strikes = 0;
    return;
  }
  const bool answered = probe_local_port(held->http_port);
  if (answered) {
    // The port answers but a stop is still flagged although the party is enabled: lifting the stop
    // and reporting "ready" brings it back without a restart.
    if (!held->running()) {
      held->resume();
      auto [url, ws_url] = party_urls(*state);
      emit_party_status(*app, "ready", true, url, ws_url, std::nullopt);
    }
    rt.strikes = 0;
    return;
  }
  // The first two failures leave the count at 1 and 2 and return; the third reaches 3 and goes on
  // to the restart.
  if (++rt.strikes < kWatchdogStrikes) return;
  rt.strikes = 0;
  log_error("party_watchdog", fmt::format("heartbeat failed on port {} ({} strikes)", held->http_port, kWatchdogStrikes));
  // The probe can take most of a second, long enough for another thread to have begun a start.
  if (rt.in_progress) return;
  emit_party_status(*app, "reconnecting", false, std::nullopt, std::nullopt, "party_watchdog_restart");
  abort_start(app, *state);
  request_party_start(app);
}

} // namespace

namespace party {} // namespace party

// ---- the server record ----

PartyServer::PartyServer(std::uint16_t http, std::uint16_t ws, std::shared_ptr<Guarded<std::optional<std::string>>> pw)
    : password(pw ? std::move(pw) : std::make_shared<Guarded<std::optional<std::string>>>()), access_secret(uuid_v4()),
      http_port(http), ws_port(ws) {}

PartyServer::~PartyServer() { end_party_net(*this); }

// True only when the HTTP side is up and no stop is requested; a lock that fails also counts as
// not running.
bool PartyServer::running() {
  auto s = stop_requested.lock();
  return s && !**s && http_running;
}

// Sets the stop in both its forms, the guarded value and the plain flag, which resume() clears
// together. It leaves http_running alone, so the request can be taken back.
void PartyServer::request_stop() {
  if (auto s = stop_requested.lock()) **s = true;
  stop_flag = true;
  // Open sessions end with the party.
  drop_party_connections(*this);
}

void PartyServer::resume() {
  if (auto s = stop_requested.lock()) **s = false;
  stop_flag = false;
}

// The new secret and PIN are in place before the epoch moves and the sessions wake, so a woken
// session that sees the new epoch finds the new credentials.
void PartyServer::renew_access_secret() {
  if (auto s = access_secret.lock()) **s = uuid_v4();
  pairing_pin.regenerate();
  ++credentials_epoch;
  wake_party_sessions(*this);
}

// Returns a shared owner, so the server outlives a reset of the slot for as long as the caller
// uses it. Null means an empty slot or a failed lock.
std::shared_ptr<PartyServer> held_party_server(AppState& state) {
  auto slot = state.party_server.lock();
  if (!slot) return nullptr;
  return **slot;
}

std::shared_ptr<PartyServer> running_party_server(AppState& state) {
  auto held = held_party_server(state);
  return held && held->running() ? held : nullptr;
}

// Only the exact value "1" turns it on; "true" or an empty value does not.
bool party_loopback_mode() {
  const char* v = std::getenv("VORNIX_PARTY_LOOPBACK");
  return v != nullptr && std::string_view(v) == "1";
}

std::string party_url(std::uint16_t port) {
  if (party_loopback_mode()) return fmt::format("http://127.0.0.1:{}", port);
  return lan::party_lan_base_url(port);
}

// In loopback mode the address list stays empty, so no LAN address is offered beside the loopback
// URL.
PartyNetworkInfo party_network_info(std::uint16_t http_port, std::uint16_t ws_port) {
  std::vector<std::string> addresses;
  if (!party_loopback_mode()) {
    if (auto list = lan::system_interface_addresses())
      for (const auto& a : *list) addresses.push_back(a.address.to_string());
  }
  return build_party_network_info(party_url(http_port), addresses, http_port, ws_port);
}

std::vector<std::pair<std::uint16_t, std::uint16_t>>& port_candidates() {
  static std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs(kPortPairs.begin(), kPortPairs.end());
  return pairs;
}

void set_party_start_pause(std::function<void()> pause) {
  std::lock_guard lock(start_pause_slot().mutex);
  start_pause_slot().pause = std::move(pause);
}

void set_party_port_candidates(std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs) {
  port_candidates() = std::move(pairs);
}

// The first pair whose probe succeeds wins. Only the last probe's error reaches the message; with
// an empty candidate list that part is blank.
Result<std::pair<std::uint16_t, std::uint16_t>> reserve_party_ports() {
  std::string last;
  for (const auto& [http, ws] : port_candidates()) {
    auto probe = probe_party_ports(http, ws);
    if (probe) return std::pair{http, ws};
    last = probe.error().to_string();
  }
  return fail(
      fmt::format("Vornix Link no pudo reservar puertos (HTTP+WS). {} Cierra otra ventana de Vornix o reinicia la app.", last));
}

// ---- password ----

bool party_password_set(AppState* state, const std::shared_ptr<Guarded<std::optional<std::string>>>& password) {
  // The shared password is looked at before the configuration. If its lock fails the answer is
  // "set", so a password that cannot be read is not taken for an absent one.
  if (password) {
    auto p = password->lock();
    if (!p) return true;
    if (**p && !trim_white_space(***p).empty()) return true;
  }
  if (!state) return false;
  const auto config = load_config(state->data_dir);
  // A value of nothing but white space counts as no password.
  const auto blank = [](const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); };
  return !blank(config.party.password_hash) || !blank(config.party.password);
}

// False when no password is set at all, so callers that allow an open party must ask
// party_password_set first. A non-blank shared password decides alone; the stored hash is
// consulted only without one.
bool check_party_password(AppState* state, const std::shared_ptr<Guarded<std::optional<std::string>>>& password,
                          const std::optional<std::string>& given) {
  if (!party_password_set(state, password)) return false;
  if (!given || trim_white_space(*given).empty()) return false;
  if (password) {
    auto p = password->lock();
    if (!p) return false;
    if (**p && !trim_white_space(***p).empty()) return same_secret(*given, ***p);
  }
  if (!state) return false;
  const auto config = load_config(state->data_dir);
  if (!config.party.password_hash || trim_white_space(*config.party.password_hash).empty()) return false;
  // Taken only after the cheap refusals above, so blank or needless checks do not use up one of
  // the two places.
  hash_checks().acquire();
  const bool ok = verify_party_password(*config.party.password_hash, *given);
  hash_checks().release();
  return ok;
}

// Moves the epoch and wakes the sessions, but leaves the access secret, the PIN and the server
// itself as they are.
void close_party_sessions(AppState& state) {
  if (auto held = held_party_server(state)) {
    ++held->credentials_epoch;
    wake_party_sessions(*held);
  }
}

// ---- snapshot ----

void push_party_snapshot(AppState& state, PartySnapshot snapshot) {
  // The hub is fed even when no server runs, and before the next statement moves the snapshot
  // away.
  party_sync_hub(state)->publish(snapshot.track_id, snapshot.track_title, snapshot.track_fingerprint, snapshot.position_secs,
                                 snapshot.duration_secs, snapshot.is_playing, snapshot.queue);
  if (auto server = running_party_server(state)) store_party_snapshot(*server, std::move(snapshot));
}

void store_party_snapshot(PartyServer& server, PartySnapshot snapshot) {
  // The cover is built before the snapshot's lock is taken, so readers do not wait for it. Cover
  // data already present is kept.
  if (!snapshot.cover_data_base64 && snapshot.cover_path) snapshot.cover_data_base64 = cover_data_url(*snapshot.cover_path);
  if (auto s = server.snapshot.lock()) **s = std::move(snapshot);
  wake_party_sessions(server);
}

// Fills in a missing cover on a copy, trying in turn the snapshot's own path, the library track's
// cover and an image beside the audio file. The stored snapshot does not change.
std::optional<PartySnapshot> party_snapshot_for_clients(PartyServer& server, AppState* state) {
  std::optional<PartySnapshot> copy;
  if (auto s = server.snapshot.lock()) copy = **s;
  if (!copy) return std::nullopt;
  if (!copy->cover_data_base64 && copy->cover_path) copy->cover_data_base64 = cover_data_url(*copy->cover_path);
  if (!copy->cover_data_base64 && copy->track_id && state) {
    // The row is copied under the library lock; the cover is built after it.
    std::optional<Track> track;
    if (auto db = lock_db(state->db))
      if (auto row = get_track_by_id(**db, *copy->track_id); row && *row) track = std::move(**row);
    if (track) {
      if (track->cover_path) copy->cover_data_base64 = cover_data_url(*track->cover_path);
      if (!copy->cover_data_base64)
        if (auto beside = find_cover_beside_file(track->file_path)) copy->cover_data_base64 = cover_data_url(beside->string());
    }
  }
  return copy;
}

// Returns "null" when there is no snapshot to show, and nullopt when a cover would have to be
// looked up but `may_read` is false; the caller can then ask again from a place where reading is
// allowed.
std::optional<std::string> party_state_text(PartyServer& server, AppState* state, bool may_read) {
  std::optional<PartySnapshot> plain; // a snapshot whose form for clients needs no read: itself
  {
    auto s = server.snapshot.lock();
    if (!s) return "null";
    // Taken inside the snapshot's lock here and alone further down; taking the two in the opposite
    // order elsewhere could deadlock.
    std::lock_guard memo(server.state_text.mutex);
    if (server.state_text.source == **s) return server.state_text.text;
    const PartySnapshot& now = **s;
    // For example, a snapshot with a track id but no cover path needs a read when `state` is
    // given, and none when it is null.
    const bool needs_read = !now.cover_data_base64 && (now.cover_path || (now.track_id && state));
    if (!needs_read) plain = now;
    else if (!may_read) return std::nullopt;
  }
  // Text that needed a read is not remembered, so a cover that turns up later is found on the next
  // call.
  if (!plain) {
    const auto snapshot = party_snapshot_for_clients(server, state);
    return snapshot ? write_party_snapshot(*snapshot) : "null";
  }
  std::string text = write_party_snapshot(*plain);
  std::lock_guard memo(server.state_text.mutex);
  // Source and text are stored as a pair. If a newer snapshot arrived while the text was being
  // written, it will not equal this source and the next call writes it afresh.
  server.state_text.source = std::move(plain);
  server.state_text.text = text;
  return text;
}

// ---- worker ----

void emit_party_status(Application& app, std::string_view phase, bool running, std::optional<std::string> url,
                       std::optional<std::string> ws_url, std::optional<std::string> message) {
  // Absent values still get their key, with an empty JSON value, so each status event has the same
  // five fields.
  json::Value payload = json::Value::object();
  const auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  payload.set("phase", json::Value(phase));
  payload.set("running", json::Value(running));
  payload.set("url", opt(url));
  payload.set("wsUrl", opt(ws_url));
  payload.set("message", opt(message));
  (void)emit_app_event(app.events(), "vornix-party-status", payload);
  if (phase == "ready") (void)emit_app_event(app.events(), "vornix-party-ready", json::Value());
}

void request_party_start(const std::shared_ptr<Application>& app) {
  auto& rt = runtime();
  rt.enabled = true;
  if (rt.in_progress) {
    rt.restart_pending = true;
    return;
  }
  begin_start(app);
}

void stop_party_runtime(const std::shared_ptr<Application>& app) {
  auto& rt = runtime();
  // The generation moves first, so a start in progress is already outdated by the time the other
  // flags change.
  ++rt.generation;
  rt.enabled = false;
  rt.restart_pending = false;
  rt.server_up = false;
  // Only tried: when a start holds the lock, waiting could block the caller for as long as that
  // start takes.
  if (std::unique_lock lifecycle(rt.lifecycle, std::try_to_lock); lifecycle.owns_lock()) {
    if (auto state = app->try_state()) {
      clear_addresses(*state);
      announce(app, std::nullopt);
      request_held_stop(*state);
    }
  } else if (auto state = app->try_state()) {
    // A start is running: it sees the new generation; the server it holds stops now all the same.
    request_held_stop(*state);
  }
  emit_party_status(*app, "idle", false, std::nullopt, std::nullopt, std::nullopt);
}

// A held server is not restarted: its addresses are published anew and its announcement is
// withdrawn and made again. Only without one does a full start follow.
void restart_party_server(const std::shared_ptr<Application>& app) {
  if (!runtime().enabled) return;
  auto state = app->try_state();
  if (!state) return;
  auto held = held_party_server(*state);
  if (!held) return request_party_start(app);
  announce(app, std::nullopt);
  publish_addresses(*state);
  announce(app, held->ws_port);
}

void party_watchdog_loop(std::weak_ptr<Application> weak, std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + kWatchdogPeriod;
  while (!stop.stop_requested() && !is_shutting_down()) {
    // Short sleeps let the loop notice a stop within about 100 ms although checks are 15 s apart.
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() < next) continue;
    next = std::chrono::steady_clock::now() + kWatchdogPeriod;
    // The application is owned only for the length of one check, so the loop does not keep it
    // alive.
    if (auto app = weak.lock()) watchdog_check(app);
  }
}

bool party_enabled() { return runtime().enabled; }

// The ports are filled in even when the party is not running; the URLs only when it is.
PartyServerInfo build_party_server_info(AppState& state, bool running) {
  const auto ports = party_ports(state);
  PartyServerInfo info{.running = running, .port = ports.http, .ws_port = ports.ws};
  if (running) {
    auto [url, ws_url] = party_urls(state);
    info.url = std::move(url);
    info.ws_url = std::move(ws_url);
  }
  return info;
}

void shutdown_party(AppState& state) {
  auto& rt = runtime();
  ++rt.generation;
  rt.enabled = false;
  clear_addresses(state);
  std::shared_ptr<PartyServer> held;
  // The server is taken out of the slot first, so its network is closed without holding the slot's
  // lock.
  if (auto slot = state.party_server.lock()) held = std::exchange(**slot, nullptr);
  if (held) {
    held->request_stop();
    close_party_net(*held);
  }
}

} // namespace vornix
