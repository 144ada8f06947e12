#pragma once

// The party's sockets, shared by its server sources: one io thread shared by every party server accepts,
// reads and writes (HTTP and WebSocket), while routes, session rounds and anything that may block (database,
// files, password hashes) run on a small fixed pool. Bounds: 512 connections, 32 per peer, 128 not yet
// authenticated with the oldest dropped; requests within the server's limits (kPartyLimits), read and
// refused by the servers' common door.
//
// server.cpp: the io home, the listeners and the connections' bounds; server_rules.cpp: which peers, hosts
// and origins may talk, the request's parts and the routes' hooks; server_routes.cpp: the HTTP routes;
// http_link.cpp and ws_link.cpp: one connection of each kind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vornix/base/named_pool.hpp"
#include "vornix/http_server/answers.hpp"
#include "vornix/http_server/caps.hpp"
#include "vornix/http_server/listener.hpp"
#include "vornix/party/party.hpp"
#include "vornix/party/routes.hpp"

namespace vornix {

class Application;
struct AppState;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using party::PartyRequest;
using party::PartyResponse;

namespace party_detail {

using namespace std::chrono_literals;

inline constexpr std::size_t kFilePiece = 64 * 1024;

// One handler type per signature: each asynchronous operation is compiled once, whoever calls it.
using IoDone = std::function<void(boost::beast::error_code, std::size_t)>;
using WaitDone = std::function<void(boost::beast::error_code)>;

struct IoHome {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  NamedThreadPool pool{"vornix-party", 4};
};
// Made once and kept for the life of the process: a connection may end after static objects are gone.
IoHome& io_home();

// ---- answers and requests ----

inline PartyResponse text(unsigned status, std::string body) {
  return {.status = status, .content_type = std::string(party::kPartyText), .body = std::move(body)};
}
inline PartyResponse json_answer(std::string body, unsigned status = 200) {
  return {.status = status, .content_type = std::string(party::kPartyJson), .body = std::move(body)};
}
// The head and the body; with `length`, the head alone, naming a body that follows.
std::string response_text(const PartyResponse& response, bool keep_alive, std::optional<std::uint64_t> length = {});
PartyRequest party_request(http::request<http::string_body>& req, std::string peer);

// The `password` query parameter as a browser sends it (form-encoded: "+" and "%XX"); a broken escape
// stays as it stands and so fails the check.
std::optional<std::string> query_password(const PartyRequest& r);
// Which peers may talk to the party at all: this machine and the local networks.
bool peer_allowed(const asio::ip::address& address);
// A Host the party answers to: an IP literal, "localhost" or a ".local" name, with an optional port.
bool host_allowed(std::string_view host);
// A browser's Origin must be the party's own: the same scheme and host the request was sent to.
bool origin_allowed(const PartyRequest& r);
// The pages that open the socket were served by the HTTP port: theirs is the party's origin here.
bool ws_origin_allowed(const PartyRequest& r, std::uint16_t http_port);

// The routes' hooks, as set last.
party::MobileRoute mobile_route();
party::PageRoute page_route();
party::MobilePatchSource patch_source();
void audit(Application& app, party::PartyAuditLine line);

// ---- the access check handed to routes ----

class ServerAccess final : public party::PartyAccess {
public:
  ServerAccess(std::shared_ptr<PartyServer> server, std::shared_ptr<AppState> state)
      : server_(std::move(server)), state_(std::move(state)) {}

  bool password_required() const override;
  // Asked again for the same request (the route, then the connection's bookkeeping): checked once.
  bool token_valid(const PartyRequest& r) const;
  party::AccessDecision authorize(const PartyRequest& r) const override;
  // The password check, counted against the peer and the server; while either waits it is not made.
  party::AccessDecision check_and_count(const std::string& peer, const std::optional<std::string>& given) const;

private:
  std::shared_ptr<PartyServer> server_;
  std::shared_ptr<AppState> state_;
  mutable const PartyRequest* checked_ = nullptr;
  mutable bool token_ok_ = false;
};

// ---- HTTP routes ----

struct Served {
  PartyResponse response;
  std::optional<std::filesystem::path> file; // a body streamed from disk after the head
  std::uint64_t file_size = 0;
  bool needs_pool = false; // asked on the io thread, the answer needs a file or database read
};

// Requests that may be answered on the io thread: the hop to the pool and back costs more than their
// work, as long as no file, database row or password hash is behind the answer (the route says so).
bool may_answer_at_once(const PartyRequest& r);
Served route(PartyServer& server, const ServerAccess& access, const std::shared_ptr<Application>& app, const PartyRequest& r,
             bool at_once);

} // namespace party_detail

class PartyLink;

class PartyNet : public std::enable_shared_from_this<PartyNet> {
public:
  std::weak_ptr<PartyServer> server;
  std::weak_ptr<Application> app;
  http_server::RequestLimits limits = kPartyLimits;
  std::shared_ptr<http_server::AcceptLoop> http_listener = std::make_shared<http_server::AcceptLoop>(party_detail::io_home().ioc);
  std::shared_ptr<http_server::AcceptLoop> ws_listener = std::make_shared<http_server::AcceptLoop>(party_detail::io_home().ioc);
  boost::asio::steady_timer sweep{party_detail::io_home().ioc};
  std::atomic<bool> closing{false};
  http_server::ConnectionTable<PartyLink> conns{
      {.max_open = 512,
       .max_per_peer = 32,
       .max_waiting = 128, // the oldest guest that has not shown a credential makes room
       .when_full = http_server::ConnectionCaps::WhenFull::refuse}};

  std::mutex mutex;
  std::condition_variable idle;
  bool listening = false; // under the mutex; false once the listeners are closed

  // Every open connection ends now; the listeners stay.
  void drop_connections() { conns.drop_all(); }
  // Sessions look at their credentials and what there is to push now.
  void wake_sessions();
  // Closes the listeners and ends every connection; with `wait`, until they are gone (5 s at most).
  void shut(bool wait);
};

// One accepted socket, HTTP or WebSocket. `abort` runs on the io thread only.
class PartyLink : public std::enable_shared_from_this<PartyLink> {
public:
  explicit PartyLink(std::shared_ptr<PartyNet> net) : net_(std::move(net)) {}
  virtual ~PartyLink() = default;
  virtual void start() = 0;
  virtual void abort() = 0;
  virtual void wake() {}
  // Any thread: the connection ends on the io thread.
  void drop() {
    boost::asio::post(party_detail::io_home().ioc, [self = shared_from_this()] { self->abort(); });
  }

  // The io thread's read or write under way must end within `limit`, else the connection does.
  void limit(std::shared_ptr<PartyLink> self, std::chrono::milliseconds limit) {
    deadline_.arm(limit, [self = std::move(self)] { self->abort(); });
  }
  void unlimit() { deadline_.disarm(); }

  void admitted(http_server::ConnectionTable<PartyLink>::Ticket ticket) { ticket_ = std::move(ticket); }
  // Showed a credential: no longer one of the waiting guests.
  void authenticated() { ticket_.set_waiting(false); }

protected:
  template <class Self>
  std::shared_ptr<Self> self_as() {
    return std::static_pointer_cast<Self>(PartyLink::shared_from_this());
  }

  std::shared_ptr<PartyNet> net_;
  http_server::ConnectionTable<PartyLink>::Ticket ticket_;
  http_server::Deadline deadline_{party_detail::io_home().ioc.get_executor()};
};

namespace party_detail {
std::shared_ptr<PartyLink> make_http_link(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer);
std::shared_ptr<PartyLink> make_ws_link(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer);
} // namespace party_detail

} // namespace vornix
