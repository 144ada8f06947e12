// One HTTP connection of the party: a request read within its bounds, answered on the io thread when it
// may be and on the pool otherwise, a file's body in pieces.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <fmt/format.h>

#include "server_net.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

namespace party_detail {

std::string response_text(const PartyResponse& response, bool keep_alive, std::optional<std::uint64_t> length) {
  std::string out = http_server::response_head(response.status, response.content_type, length.value_or(response.body.size()),
                                               response.headers, keep_alive);
  if (!length) out += response.body;
  return out;
}

PartyRequest party_request(http::request<http::string_body>& req, std::string peer) {
  PartyRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (r.path.empty()) r.path = "/";
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  r.peer = std::move(peer);
  return r;
}

namespace {

class HttpLink final : public PartyLink {
public:
  HttpLink(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer)
      : PartyLink(std::move(net)), conduit_(std::move(socket), net_->limits), peer_(std::move(peer)) {}

  std::shared_ptr<HttpLink> shared_from_this() { return self_as<HttpLink>(); }

  void start() override { read_next(); }
  void abort() override { conduit_.close(); }

private:
  void read_next() {
    conduit_.read_request(shared_from_this(), [this](http_server::ReadFault fault) {
      if (fault != http_server::ReadFault::none) return; // answered by the door, or nobody to answer
      auto& req = conduit_.parser().get();
      const bool keep_alive = req.keep_alive();
      auto r = party_request(req, peer_);
      if (may_answer_at_once(r)) return answer(std::move(r), keep_alive, true);
      answer_on_pool(std::move(r), keep_alive);
    });
  }

  void answer_on_pool(PartyRequest r, bool keep_alive) {
    asio::post(io_home().pool,
               [self = shared_from_this(), r = std::move(r), keep_alive]() mutable { self->answer(std::move(r), keep_alive); });
  }

  // On the pool, where the route's work may block; `at_once`: on the io thread, handing over to the
  // pool when the answer needs a read.
  void answer(PartyRequest r, bool keep_alive, bool at_once = false) {
    auto server = net_->server.lock();
    if (!server || net_->closing) return asio::post(executor(), [self = shared_from_this()] { self->abort(); });
    auto app = net_->app.lock();
    // The stop gate comes before everything, CORS headers included.
    bool stopped = true;
    if (auto s = server->stop_requested.lock()) stopped = **s;
    if (stopped) return write(response_text(text(503, "Servidor detenido"), false), false);
    if (!host_allowed(r.header("host").value_or("")) || !origin_allowed(r))
      return write(response_text(text(403, std::string(http_server::kForbiddenText)), false), false);
    ServerAccess access(server, app ? app->try_state() : nullptr);
    r.access = &access;
    Served served;
    try {
      served = route(*server, access, app, r, at_once);
    } catch (...) {
      using Fault = http_server::InternalFault;
      // The platform's own page, without CORS headers.
      PartyResponse page{.status = Fault::status,
                         .content_type = std::string(Fault::content_type),
                         .body = std::string(Fault::body),
                         .headers = {{"Cache-Control", std::string(Fault::cache_control)}}};
      return write(response_text(page, false), false);
    }
    if (served.needs_pool) {
      r.access = nullptr;
      return answer_on_pool(std::move(r), keep_alive);
    }
    if (access.token_valid(r)) authenticated();
    auto& headers = served.response.headers;
    if (const auto origin = r.header("origin")) headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
    headers.emplace_back("Vary", "Origin");
    if (!served.file) return write(response_text(served.response, keep_alive), keep_alive);
    // The head names the file's size; the body follows in pieces, never whole in memory.
    // Close-on-exec: a program started while a guest downloads does not hold the file.
    file_ = UniqueFd(::open(served.file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    left_ = served.file_size;
    served.response.status = 200;
    write(response_text(served.response, false, served.file_size), false, true);
  }

  asio::any_io_executor executor() { return conduit_.socket().get_executor(); }

  // Any thread; the socket is written on the io thread (at once when called there).
  void write(std::string out, bool keep_alive, bool file_follows = false) {
    asio::dispatch(executor(), [self = shared_from_this(), out = std::move(out), keep_alive, file_follows]() mutable {
      self->conduit_.write(self, std::move(out), [self, keep_alive, file_follows](bool written) {
        if (!written) return;
        if (file_follows) return asio::post(io_home().pool, [self] { self->next_piece(); });
        if (keep_alive && !self->net_->closing) return self->read_next();
        self->conduit_.end_gracefully(self);
      });
    });
  }

  // On the pool: the next 64 KiB of the file.
  void next_piece() {
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, left_)), '\0');
    std::size_t got = 0;
    while (file_.open() && got < piece.size()) {
      const ssize_t n = ::read(file_.get(), piece.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    piece.resize(got);
    left_ -= piece.size();
    const bool more = left_ > 0 && !piece.empty();
    if (piece.empty()) return asio::post(executor(), [self = shared_from_this()] { self->abort(); });
    write(std::move(piece), false, more);
  }

  http_server::HttpConduit conduit_;
  std::string peer_;
  UniqueFd file_;
  std::uint64_t left_ = 0;
};

} // namespace

std::shared_ptr<PartyLink> make_http_link(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer) {
  return std::make_shared<HttpLink>(std::move(net), std::move(socket), std::move(peer));
}

} // namespace party_detail

} // namespace vornix
