// One HTTP connection of the party: a request read within its bounds, answered on the io thread when it
// may be and on the pool otherwise, a file's body in pieces.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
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

std::optional<PartyResponse> read_refusal(const beast::error_code& ec) {
  const auto refusal = http_server::refusal_for(http_server::read_fault(ec));
  if (!refusal) return std::nullopt;
  return text(refusal->status, std::string(refusal->text));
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
      : PartyLink(std::move(net)), stream_(std::move(socket)), peer_(std::move(peer)) {}

  std::shared_ptr<HttpLink> shared_from_this() { return self_as<HttpLink>(); }

  void start() override { read_next(); }
  void abort() override {
    beast::error_code ignored;
    unlimit();
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
  }

private:
  void read_next() {
    parser_.emplace();
    http_server::limit_parser(*parser_, kRequestCaps);
    limit(shared_from_this(), kReadLimit);
    http::async_read(stream_, buffer_, *parser_, IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->unlimit();
                       if (ec) {
                         if (auto refusal = read_refusal(ec)) return self->write(response_text(*refusal, false), false);
                         return self->abort();
                       }
                       const bool keep_alive = self->parser_->get().keep_alive();
                       auto r = party_request(self->parser_->get(), self->peer_);
                       if (may_answer_at_once(r)) return self->answer(std::move(r), keep_alive, true);
                       self->answer_on_pool(std::move(r), keep_alive);
                     }));
  }

  void answer_on_pool(PartyRequest r, bool keep_alive) {
    asio::post(io_home().pool,
               [self = shared_from_this(), r = std::move(r), keep_alive]() mutable { self->answer(std::move(r), keep_alive); });
  }

  // On the pool, where the route's work may block; `at_once`: on the io thread, handing over to the
  // pool when the answer needs a read.
  void answer(PartyRequest r, bool keep_alive, bool at_once = false) {
    auto server = net_->server.lock();
    if (!server || net_->closing) return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->abort(); });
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
      served = {text(500, "Error interno")};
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

  // Any thread; the socket is written on the io thread (at once when called there).
  void write(std::string out, bool keep_alive, bool file_follows = false) {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), out = std::move(out), keep_alive, file_follows]() mutable {
      self->out_ = std::move(out);
      self->limit(self, kWriteLimit);
      asio::async_write(self->stream_, asio::buffer(self->out_),
                        IoDone([self, keep_alive, file_follows](beast::error_code ec, std::size_t) {
                          self->unlimit();
                          if (ec) return self->abort();
                          if (file_follows) return asio::post(io_home().pool, [self] { self->next_piece(); });
                          if (keep_alive && !self->net_->closing) return self->read_next();
                          self->abort();
                        }));
    });
  }

  // On the pool: the next 64 KiB of the file.
  void next_piece() {
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kRequestCaps.body_bytes, left_)), '\0');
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
    if (piece.empty()) return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->abort(); });
    write(std::move(piece), false, more);
  }

  tcp::socket stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string peer_;
  std::string out_;
  UniqueFd file_;
  std::uint64_t left_ = 0;
};

} // namespace

std::shared_ptr<PartyLink> make_http_link(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer) {
  return std::make_shared<HttpLink>(std::move(net), std::move(socket), std::move(peer));
}

} // namespace party_detail

} // namespace vornix
