// The party's io home, its listeners and the connections' bounds (server_net.hpp tells the rest).

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "net.hpp"
#include "server_net.hpp"
#include "vornix/base/json.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

namespace party_detail {

// The function-local static is initialised once even when several threads arrive together, since
// C++ makes the others wait. The object comes from `new` and is not deleted, so the detached
// thread may go on using it while the process exits.
IoHome& io_home() {
  static IoHome* const home = [] {
    auto* h = new IoHome;
    auto io = spawn_worker_thread("vornix-party-io", [h](std::stop_token) {
      for (;;) {
        // An exception thrown by a handler comes out of `run()` without stopping the context, so
        // the loop enters it again and the remaining handlers still get their turn. The work guard
        // keeps `run()` from returning just because nothing is pending.
        try {
          h->ioc.run();
          return;
        } catch (const std::exception& e) {
          log_error("party_io", e.what());
        }
      }
    });
    if (!io) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "vornix-party-io");
    io->detach();
    return h;
  }();
  return *home;
}

} // namespace party_detail

using namespace party_detail;

// Each `wake` runs on the caller's thread, unlike `abort`, which `drop` posts to the io thread.
void PartyNet::wake_sessions() {
  for (auto& l : conns.connections()) l->wake();
}

// `closing` is set first so that a socket accepted meanwhile is turned away by `welcome` and the
// sweep does not rearm. With `wait`, this must not run on the io thread: it would block the
// handler it is waiting for until the time is up.
void PartyNet::shut(bool wait) {
  closing = true;
  // The listeners and the timer are touched on the io thread alone, and `self` keeps them alive
  // until this handler has run.
  asio::post(io_home().ioc, [self = shared_from_this()] {
    self->http_listener->close();
    self->ws_listener->close();
    self->sweep.cancel();
    // Changing the flag under the mutex means a waiter cannot miss the notification between
    // testing `listening` and going to sleep.
    std::lock_guard lock(self->mutex);
    self->listening = false;
    self->idle.notify_all();
  });
  drop_connections();
  if (!wait) return;
  // Both waits share this one deadline: if the listeners take 2 s to close, the connections have 3
  // s left. When it passes, the call simply returns.
  const auto until = std::chrono::steady_clock::now() + 5s;
  {
    std::unique_lock lock(mutex);
    idle.wait_until(lock, until, [&] { return !listening; });
  }
  (void)conns.wait_until_empty(until);
}

namespace {

std::string http_port_taken(std::uint16_t port, std::string_view error) {
  return fmt::format("Puerto HTTP {} no disponible (¿otra app o instancia de Vornix?): {}", port, error);
}

// ---- listeners ----

void welcome(const std::shared_ptr<PartyNet>& net, tcp::socket socket, bool ws) {
  if (net->closing) return;
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  // An error here usually means the peer has already gone. Returning destroys the socket, which
  // closes it before a link or a place in the table is spent on it.
  if (ec || !peer_allowed(remote.address())) return;
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = remote.address().to_string();
  auto link = ws ? make_ws_link(net, std::move(socket), peer) : make_http_link(net, std::move(socket), peer);
  // No ticket means the table refused the connection; the link then goes away unstarted, and its
  // socket with it.
  auto ticket = net->conns.admit(link, std::move(peer));
  if (!ticket) return;
  // The ticket goes in before `start`, because `authenticated` works on the link's own ticket.
  link->admitted(std::move(*ticket));
  link->start();
}

// The callbacks hold the net weakly because it owns the listeners that store them; a strong
// pointer would make a cycle. HTTP keeps the default rules, so only the WebSocket side is held
// while paused.
void accept_on(const std::shared_ptr<PartyNet>& net, bool ws) {
  http_server::AcceptRules rules;
  if (ws) {
    // A paused party leaves new guests waiting in the backlog until it resumes.
    rules.hold = [weak = std::weak_ptr(net)] {
      auto n = weak.lock();
      auto server = n ? n->server.lock() : nullptr;
      return server && server->stop_flag.load();
    };
    // Out of descriptors and the like: breathe, then go on.
    rules.on_error = [](const beast::error_code& ec) -> std::optional<std::chrono::milliseconds> {
      // Benign errors are left out of the log, but the 100 ms pause applies to them too.
      if (!is_benign_socket_error(ec)) log_error("party_ws_accept", ec.message());
      return 100ms;
    };
  }
  auto& listener = ws ? net->ws_listener : net->http_listener;
  listener->start(std::move(rules), [weak = std::weak_ptr(net), ws](tcp::socket socket) {
    if (auto n = weak.lock()) welcome(n, std::move(socket), ws);
  });
}

// Each round arms the next one, 15 s later. The pending wait holds the net strongly, so the net
// lives at least until `shut` cancels the timer.
void sweep_next(const std::shared_ptr<PartyNet>& net) {
  net->sweep.expires_after(15s);
  net->sweep.async_wait(WaitDone([net](beast::error_code ec) {
    // A cancelled wait arrives with an error; `closing` covers a wait that had already completed
    // when the cancel came.
    if (ec || net->closing) return;
    asio::post(io_home().pool, [net] {
      auto server = net->server.lock();
      auto app = net->app.lock();
      if (!server || !app) return;
      // `touch` reports a changed count only when a request comes in; this round does so without
      // one.
      if (auto n = server->remote_clients.count_to_report()) {
        json::Value payload = json::Value::object();
        payload.set("connected_count", json::Value(static_cast<std::uint64_t>(*n)));
        (void)emit_app_event(app->events(), "party-remote-clients", payload);
      }
    });
    sweep_next(net);
  }));
}

// On failure the system's message is left in `error` for the caller to log; on success `error` is
// untouched.
Status listen_on(http_server::AcceptLoop& listener, const std::string& host, std::uint16_t port, std::string& error) {
  if (const auto ec = listener.open(tcp::endpoint(asio::ip::make_address_v4(host), port), 256)) {
    error = ec.message();
    return fail(error);
  }
  return {};
}

} // namespace

namespace party {

void notify_mobile_patch(Application& app) {
  auto state = app.try_state();
  if (!state) return;
  // The `if` holds its own pointer to the server, so it cannot be destroyed while its sessions are
  // being woken.
  if (auto server = held_party_server(*state); server && server->net) server->net->wake_sessions();
}

} // namespace party

void wake_party_sessions(PartyServer& server) {
  if (server.net) server.net->wake_sessions();
}

// `closing` stays false, so a dropped guest may connect again at once.
void drop_party_connections(PartyServer& server) {
  if (server.net) server.net->drop_connections();
}

// Blocks the caller for up to five seconds, so it belongs on a thread other than the io thread.
void close_party_net(PartyServer& server) {
  if (server.net) server.net->shut(true);
}

// Returns at once; the ports may stay bound until the io thread has handled the close.
void end_party_net(PartyServer& server) {
  if (server.net) server.net->shut(false);
}

namespace {

// Both listeners open (the WebSocket one may fail alone: `ws` false), not yet accepting.
struct BoundNet {
  std::shared_ptr<PartyNet> net;
  bool ws = false;
};

// A failed HTTP bind fails the whole call and releases the net, while a failed WebSocket bind is
// logged and leaves a party that serves HTTP alone.
Result<BoundNet> bind_party_net(std::uint16_t http_port, std::uint16_t ws_port) {
  BoundNet bound{.net = std::make_shared<PartyNet>()};
  const std::string host = party_loopback_mode() ? "127.0.0.1" : "0.0.0.0";
  std::string error;
  if (!listen_on(*bound.net->http_listener, host, http_port, error)) {
    log_error("party_http_bind", fmt::format("{}:{}: {}", host, http_port, error));
    return fail(http_port_taken(http_port, error));
  }
  bound.ws = listen_on(*bound.net->ws_listener, host, ws_port, error).has_value();
  if (!bound.ws) log_error("party_ws_bind", fmt::format("{}:{}: {}", host, ws_port, error));
  return bound;
}

// The net's fields are filled before the post, since the io thread reads them afterwards. The
// server owns the net and the net points back weakly, so neither keeps the other alive in a
// circle.
void serve_party_net(const std::shared_ptr<PartyServer>& server, BoundNet bound, std::weak_ptr<Application> app) {
  auto net = std::move(bound.net);
  net->server = server;
  net->app = std::move(app);
  net->limits = server->limits;
  server->ws_running = bound.ws;
  {
    std::lock_guard lock(net->mutex);
    // Set before accepting begins, so that a `shut(true)` right after this call really waits for
    // the listeners to close.
    net->listening = true;
  }
  server->net = net;
  asio::post(io_home().ioc, [net, ws = bound.ws] {
    accept_on(net, false);
    if (ws) accept_on(net, true);
    sweep_next(net);
  });
  server->http_running = true;
}

} // namespace

Status start_party_threads(const std::shared_ptr<PartyServer>& server, std::weak_ptr<Application> app) {
  auto bound = bind_party_net(server->http_port, server->ws_port);
  if (!bound) {
    // The server object already exists on this path, so a failed bind is marked on it as well as
    // returned.
    if (auto s = server->stop_requested.lock()) **s = true;
    return fail(bound.error());
  }
  serve_party_net(server, std::move(*bound), std::move(app));
  return {};
}

Result<std::shared_ptr<PartyServer>> start_party_server(std::uint16_t http_port, std::uint16_t ws_port,
                                                        std::shared_ptr<Guarded<std::optional<std::string>>> password,
                                                        std::weak_ptr<Application> app, http_server::RequestLimits limits) {
  auto bound = TRY(bind_party_net(http_port, ws_port));
  // The ports are read back from the listeners, so a request for port 0 can yield the number the
  // system chose. If the WebSocket bind failed, the requested number is kept.
  auto server = std::make_shared<PartyServer>(bound.net->http_listener->port(),
                                              bound.ws ? bound.net->ws_listener->port() : ws_port, std::move(password));
  // `serve_party_net` copies the limits into the net, so they must be in place first.
  server->limits = limits;
  serve_party_net(server, std::move(bound), std::move(app));
  return server;
}

// Both acceptors close on return, which frees the ports for the real bind. Success describes that
// moment only; `bind_party_net` must still handle a port taken since.
Status probe_party_ports(std::uint16_t http_port, std::uint16_t ws_port) {
  const auto host = asio::ip::make_address_v4(party_loopback_mode() ? "127.0.0.1" : "0.0.0.0");
  asio::io_context io;
  tcp::acceptor http_probe(io), ws_probe(io);
  if (const auto ec = http_server::open_listener(http_probe, tcp::endpoint(host, http_port), 256))
    return fail(http_port_taken(http_port, ec.message()));
  if (const auto ec = http_server::open_listener(ws_probe, tcp::endpoint(host, ws_port), 256))
    return fail(fmt::format("Puerto WebSocket {} no disponible: {}", ws_port, ec.message()));
  return {};
}

} // namespace vornix
