// One WebSocket session of the party: the socket on the io thread, the session's logic (authentication,
// rounds, commands, the audio stream) in order on a strand of the pool.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "server_net.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/stream_lan.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

namespace websocket = beast::websocket;

namespace party_detail {
namespace {

using SClock = std::chrono::steady_clock;

constexpr int kAuthTurns = 8;
constexpr auto kReceiveWait = 900ms;
constexpr auto kAuthTurnWait = kReceiveWait + 120ms; // a silent turn
constexpr auto kStreamTick = 20ms;                   // one packet's worth of audio
constexpr std::size_t kQueuedPackets = 64;
constexpr auto kRoundPause = 220ms;
constexpr double kBurst = 8;                 // messages read without a pause
constexpr std::size_t kQueuedMessages = 256; // a guest that reads nothing is let go past this

std::string state_key(const PartySnapshot& s) {
  const double scaled = s.position_secs * 10.0;
  std::int64_t tenths = 0;
  if (std::isfinite(scaled)) tenths = scaled >= 9.2e18 ? INT64_MAX : scaled <= -9.2e18 ? INT64_MIN : std::llround(scaled);
  return fmt::format("{}|{}|{}|{}|{}", s.track_id.value_or(""), s.is_playing, tenths, s.track_title.value_or(""),
                     s.stream_active);
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  random_bytes(b);
  return hex_lower(b);
}

std::string pake_proof(std::string_view password, std::string_view nonce_hex, std::string_view session_id) {
  static constexpr std::string_view kPakeLabel = "vornix-party-pake-v1"; // 20 bytes, shared with the pages
  const std::string material = std::string(kPakeLabel) + std::string(password);
  unsigned char k[EVP_MAX_MD_SIZE];
  unsigned int klen = 0;
  EVP_Digest(material.data(), material.size(), k, &klen, EVP_sha256(), nullptr);
  const std::string data = std::string(nonce_hex) + std::string(session_id);
  unsigned char p[EVP_MAX_MD_SIZE];
  unsigned int plen = 0;
  HMAC(EVP_sha256(), k, static_cast<int>(klen), reinterpret_cast<const unsigned char*>(data.data()), data.size(), p, &plen);
  return hex_lower({p, plen});
}

std::optional<std::string> memory_password(PartyServer& server) {
  if (!server.password) return std::nullopt;
  auto p = server.password->lock();
  if (!p) return std::nullopt;
  return **p;
}

// Sessions that proved the password get sealed frames; sessions that came in with a token (paired pages,
// the QR) get plain ones: a paired page does not know the password, and the same data reaches a token
// holder over HTTP anyway.

std::string opened_text(PartyServer& server, std::string_view received, bool& was_frame) {
  const auto password = memory_password(server);
  std::string out = open_party_frame(password, received);
  was_frame = out != received;
  if (was_frame && !server.replays.admit(received)) {
    // A frame seen before is refused as if it did not open.
    was_frame = false;
    return std::string(received);
  }
  return out;
}

void handle_ws_command(const std::shared_ptr<Application>& app, PartyCommand command) {
  if (!app) return;
  if (app->try_state())
    audit(*app,
          {.remote_addr = "ws", .action = std::string(party_action_audit_name(command.action)), .device_hint = "websocket"});
  command.password.reset();
  (void)emit_party_command(app->events(), command);
}

// ---- WebSocket sessions ----

// The socket is used on the io thread; the session's logic (authentication, rounds, commands) runs in
// order on a strand of the pool, so a password hash or a database read never holds up other guests.
class WsLink final : public PartyLink {
public:
  WsLink(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer)
      : PartyLink(std::move(net)), door_(std::move(socket), net_->limits), peer_(std::move(peer)),
        logic_(asio::make_strand(io_home().pool)), turn_timer_(logic_), pause_timer_(logic_), stream_timer_(logic_) {}

  std::shared_ptr<WsLink> shared_from_this() { return self_as<WsLink>(); }

  // The upgrade request comes through the servers' common door, its faults answered there.
  void start() override {
    door_.read_request(shared_from_this(), [this](http_server::ReadFault fault) {
      if (fault == http_server::ReadFault::none) return on_head();
      abort();
    });
  }

  void abort() override {
    dead_ = true;
    unlimit();
    if (ws_) {
      beast::error_code ignored;
      ws_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws_->next_layer().close(ignored);
    } else {
      door_.close();
    }
    asio::post(logic_, [self = shared_from_this()] { self->finish(); });
  }

  // The connection ends with an error; one the guest could not cause by leaving gets a log line, and
  // the guest learns nothing of it. Errors of operations cut short by our own end are not news.
  void end_with(const beast::error_code& ec) {
    if (!dead_ && !is_benign_socket_error(ec)) log_error("party_ws_conn", ec.message());
    abort();
  }

  void wake() override {
    asio::post(logic_, [self = shared_from_this()] {
      if (self->phase_ != Phase::Session) return;
      if (self->round()) self->arm_turn(kReceiveWait);
    });
  }

private:
  enum class Phase { Handshake, Auth, Session, Ended };
  struct Out {
    enum Kind { Text, Binary, Close } kind = Text;
    std::string data;
    websocket::close_code code = websocket::close_code::none;
  };

  // ---- io thread ----

  // A refused upgrade is a fault like the door's own: never kept by a cache.
  void refuse_head(PartyResponse response) {
    response.headers.emplace_back("Cache-Control", std::string(http_server::kNoStore));
    door_.finish(shared_from_this(), response_text(response, false));
  }

  void on_head() {
    auto& head = door_.parser().get();
    const PartyRequest r = party_request(head, peer_);
    server_ = net_->server.lock();
    if (!server_) return abort();
    if (!host_allowed(r.header("host").value_or("")) || !ws_origin_allowed(r, server_->http_port))
      return refuse_head(text(403, std::string(http_server::kForbiddenText)));
    const auto upgrade = r.header("upgrade");
    if (r.method != "GET" || !r.header("sec-websocket-key") || !upgrade || !ascii_iequal(*upgrade, "websocket"))
      return refuse_head(text(400, std::string(http_server::kBadRequestText)));
    const auto& door = net_->limits;
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = door.request_time;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    auto request = door_.parser().release();
    ws_.emplace(door_.release());
    ws_->set_option(limits);
    ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    ws_->read_message_max(door.body_bytes);
    ws_->auto_fragment(false);
    ws_->async_accept(request, WaitDone([self = shared_from_this()](beast::error_code e) {
                        if (e) return self->end_with(e);
                        asio::post(self->logic_, [self] { self->begin(); });
                      }));
  }

  void read_one() {
    asio::post(io_home().ioc, [self = shared_from_this()] {
      if (self->dead_) return;
      self->ws_->async_read(
          self->frames_, IoDone([self](beast::error_code ec, std::size_t) {
            if (ec) return self->end_with(ec); // a Close from the guest, a reset, an oversized message (closed with 1009)
            Out in{self->ws_->got_text() ? Out::Text : Out::Binary, beast::buffers_to_string(self->frames_.data())};
            self->frames_.consume(self->frames_.size());
            asio::post(self->logic_, [self, in = std::move(in)]() mutable { self->on_message(std::move(in)); });
          }));
    });
  }

  void enqueue(Out out) {
    if (dead_ || close_queued_) return;
    if (out.kind == Out::Binary && queued_packets_ >= kQueuedPackets) return; // a listener that falls behind loses packets
    if (queue_.size() >= kQueuedMessages) return abort();
    queued_packets_ += out.kind == Out::Binary;
    close_queued_ = out.kind == Out::Close;
    queue_.push_back(std::move(out));
    if (!writing_) write_next();
  }

  void write_next() {
    if (queue_.empty() || dead_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& out = queue_.front();
    limit(shared_from_this(), net_->limits.write_time); // a guest that stops reading is let go
    if (out.kind == Out::Close) {
      ws_->async_close(out.code, WaitDone([self = shared_from_this()](beast::error_code ec) { self->end_with(ec); }));
      return;
    }
    ws_->text(out.kind == Out::Text);
    ws_->async_write(asio::buffer(out.data), IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->unlimit();
                       if (ec) return self->end_with(ec);
                       if (self->queue_.front().kind == Out::Binary) {
                         --self->queued_packets_;
                         process_lan_stream().add_packets_sent();
                       }
                       self->queue_.pop_front();
                       self->write_next();
                     }));
  }

  // ---- the session's strand ----

  void post_out(Out out) {
    asio::post(io_home().ioc, [self = shared_from_this(), out = std::move(out)]() mutable { self->enqueue(std::move(out)); });
  }
  void send_plain(std::string_view message) { post_out({Out::Text, std::string(message)}); }
  // Sessions that proved the password get sealed frames; sessions that came in with a token (paired
  // pages, the QR) get plain ones: a paired page does not know the password, and the same data reaches
  // a token holder over HTTP anyway.
  void send(std::string_view message) {
    if (!sealed_) return send_plain(message);
    send_plain(seal_party_frame(memory_password(*server_), message));
  }
  void close(websocket::close_code code = websocket::close_code::none) {
    phase_ = Phase::Ended;
    cancel_timers();
    post_out({Out::Close, {}, code});
  }
  void cancel_timers() {
    ++timer_generation_;
    turn_timer_.cancel();
    pause_timer_.cancel();
    stream_timer_.cancel();
  }
  void finish() {
    phase_ = Phase::Ended;
    cancel_timers();
    receiver_.reset();
  }

  // One timer serves the authentication turns and the session's wait; a newer arming outdates an older.
  void arm_turn(std::chrono::milliseconds wait) {
    const auto generation = ++timer_generation_;
    turn_timer_.expires_after(wait);
    turn_timer_.async_wait(WaitDone([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      self->on_silence();
    }));
  }

  void begin() {
    if (phase_ == Phase::Ended) return;
    auto app = net_->app.lock();
    state_ = app ? app->try_state() : nullptr;
    epoch_ = server_->credentials_epoch.load();
    session_id_ = uuid_v4();
    nonce_ = random_hex(32);
    phase_ = Phase::Auth;
    send_plain(party_auth_challenge_message(session_id_, nonce_));
    arm_turn(kAuthTurnWait);
    read_one();
  }

  // The guest said nothing within the wait.
  void on_silence() {
    if (phase_ == Phase::Auth) {
      if (++turns_ >= kAuthTurns) return close();
      return arm_turn(kAuthTurnWait);
    }
    if (phase_ != Phase::Session || !round()) return;
    send(party_heartbeat_message(rfc3339(std::chrono::system_clock::now())));
    arm_turn(kReceiveWait);
  }

  void on_message(Out in) {
    if (phase_ == Phase::Auth) return authenticate(in);
    if (phase_ != Phase::Session) return;
    if (in.kind == Out::Text) session_text(in.data);
    if (!round()) return;
    arm_turn(kReceiveWait);
    // A guest's messages are read at once while its allowance lasts; a flood gets one per round.
    const auto now = SClock::now();
    allowance_ = std::min(kBurst, allowance_ + std::chrono::duration<double>(now - last_message_) / kRoundPause);
    last_message_ = now;
    if (allowance_ >= 1) {
      allowance_ -= 1;
      return read_one();
    }
    pause_timer_.expires_after(kRoundPause);
    pause_timer_.async_wait(WaitDone([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::Session) self->read_one();
    }));
  }

  void authenticate(const Out& in) {
    // A guest whose peer or server must wait is told how long, like the HTTP routes' 429.
    const auto refuse = [&](std::int64_t wait_secs = 0) {
      send_plain(wait_secs > 0 ? party_error_message(too_many_attempts_text(wait_secs)) : std::string(kPartyUnauthorized));
      close();
    };
    ++turns_;
    bool authed = false;
    if (in.kind == Out::Text) {
      ServerAccess access(server_, state_);
      bool was_frame = false;
      const std::string opened = opened_text(*server_, in.data, was_frame);
      if (!trim_white_space(in.data).starts_with('{') && !was_frame) {
        // While a password is held, a frame sealed with another one is a guess at it: it counts.
        const auto held = memory_password(*server_);
        if (!held || trim_white_space(*held).empty()) return refuse();
        return refuse(server_->throttle.attempt(peer_, [] { return false; }).wait_secs);
      }
      auto v = json::parse(opened);
      const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
      const auto text_of = [&](std::string_view k) -> std::optional<std::string> {
        const auto* f = v->find(k);
        if (f && f->is_string()) return f->text;
        return std::nullopt;
      };
      if (type && type->is_string() && type->text == "auth") {
        const auto token = text_of("token");
        bool ok = false;
        if (token) {
          auto secret = server_->access_secret.lock();
          ok = secret && server_->tokens.verify(**secret, *token);
        }
        std::int64_t wait = 0;
        if (!ok) {
          const auto password = text_of("password");
          if (password && access.password_required()) {
            const auto d = access.check_and_count(peer_, password);
            ok = d.allowed;
            wait = d.wait_secs;
          }
          sealed_ = ok;
        }
        if (!ok) return refuse(wait);
        authed = true;
      } else if (type && type->is_string() && type->text == "pake_auth") {
        const auto sid = text_of("session_id");
        const auto proof = text_of("client_proof");
        if (sid && proof) {
          const auto password = memory_password(*server_);
          const auto outcome = server_->throttle.attempt(peer_, [&] {
            return password && !trim_white_space(*password).empty() && *sid == session_id_ &&
                   same_secret(*proof, pake_proof(*password, nonce_, session_id_));
          });
          if (!outcome.ok) return refuse(outcome.wait_secs);
          sealed_ = true;
          authed = true;
        }
      }
    }
    if (!authed) {
      if (turns_ >= kAuthTurns) return close();
      arm_turn(kAuthTurnWait);
      return read_one();
    }
    phase_ = Phase::Session;
    authenticated();
    hub_ = state_ ? party_sync_hub(*state_) : nullptr;
    patches_ = patch_source();
    last_message_ = SClock::now();
    send(party_auth_ok_message());
    if (!round()) return;
    arm_turn(kReceiveWait);
    read_one();
  }

  bool ended() {
    bool stopped = true;
    if (auto s = server_->stop_requested.lock()) stopped = **s;
    return stopped || net_->closing || server_->credentials_epoch.load() != epoch_;
  }

  // What changed since the last round goes out: state, sync packet, mobile patch. False: the session ended.
  bool round() {
    if (phase_ != Phase::Session) return false;
    if (ended()) {
      close(websocket::close_code::going_away);
      return false;
    }
    PartySnapshot snapshot;
    if (auto s = server_->snapshot.lock()) snapshot = **s;
    if (auto k = state_key(snapshot); k != last_key_) {
      if (auto full = party_snapshot_for_clients(*server_, state_.get())) snapshot = std::move(*full);
      send(party_state_message(snapshot));
      last_key_ = std::move(k);
    }
    if (hub_) {
      if (auto packet = hub_->current_packet(); packet && *packet && (*packet)->sent_at_ms != last_sync_ms_) {
        send(party_sync_message(**packet));
        last_sync_ms_ = (*packet)->sent_at_ms;
      }
    }
    if (patches_) {
      if (auto app = net_->app.lock()) {
        if (auto patch = patches_(*app, last_patch_)) {
          send(party_mobile_patch_message(patch->kind, patch->revision, patch->at, patch->job_id, patch->label));
          last_patch_ = patch->revision;
        }
      }
    }
    return true;
  }

  void session_text(std::string_view received) {
    bool was_frame = false;
    const std::string opened = opened_text(*server_, received, was_frame);
    auto v = json::parse(opened);
    const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
    const std::string_view t = type && type->is_string() ? std::string_view(type->text) : std::string_view{};
    if (t == "ping") {
      const auto* ts = v->find("client_ts");
      if (ts && (ts->kind == json::Value::Kind::UInt || (ts->kind == json::Value::Kind::Int && ts->integer >= 0))) {
        const std::uint64_t client_ts = ts->kind == json::Value::Kind::UInt ? ts->uinteger
                                                                            : static_cast<std::uint64_t>(ts->integer);
        const auto now = unix_millis(std::chrono::system_clock::now());
        send(party_pong_message(client_ts, now > 0 ? static_cast<std::uint64_t>(now) : 0));
      }
    } else if (t == "stream_subscribe") {
      const auto* ms = v->find("buffer_ms");
      std::optional<std::uint32_t> buffer_ms;
      if (ms && ms->kind == json::Value::Kind::UInt)
        buffer_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms->uinteger, UINT32_MAX));
      else if (ms && ms->kind == json::Value::Kind::Int)
        buffer_ms = ms->integer < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(ms->integer, UINT32_MAX));
      subscribe_stream(buffer_ms);
    } else {
      // "command" messages and bare commands alike; the session's credential covers them.
      if (auto command = parse_party_command_text(opened)) handle_ws_command(net_->app.lock(), std::move(*command));
    }
  }

  // The listener gets the LAN audio stream's packets as binary messages from now on.
  void subscribe_stream(std::optional<std::uint32_t> buffer_ms) {
    // Tests and loopback parties keep the stream's datagrams on this machine.
    if (party_loopback_mode()) (void)process_lan_stream().set_destination("127.0.0.1", kLanStreamPort);
    (void)lan_stream_start(buffer_ms.value_or(lan_stream_status().buffer_ms));
    receiver_ = lan_stream_subscribe();
    const auto status = lan_stream_status();
    send(party_stream_ready_message(status.codec, status.buffer_ms, status.udp_port));
    pump_stream();
  }

  void pump_stream() {
    if (!receiver_ || phase_ != Phase::Session) return;
    while (auto packet = receiver_->try_recv())
      post_out({Out::Binary, std::string(reinterpret_cast<const char*>((*packet)->data()), (*packet)->size())});
    if (receiver_->closed()) return receiver_.reset();
    stream_timer_.expires_after(kStreamTick);
    stream_timer_.async_wait(WaitDone([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->pump_stream();
    }));
  }

  // io thread
  http_server::HttpConduit door_;                           // until the upgrade
  std::optional<websocket::stream<tcp::socket, false>> ws_; // after it; no permessage-deflate
  beast::flat_buffer frames_;
  std::deque<Out> queue_;
  std::size_t queued_packets_ = 0;
  bool writing_ = false;
  bool close_queued_ = false;
  std::atomic<bool> dead_{false};

  // the strand (set before the first post to it)
  std::string peer_;
  std::shared_ptr<PartyServer> server_;
  asio::strand<NamedThreadPool::executor_type> logic_;
  asio::steady_timer turn_timer_;
  asio::steady_timer pause_timer_;
  asio::steady_timer stream_timer_;
  std::uint64_t timer_generation_ = 0;
  Phase phase_ = Phase::Handshake;
  std::shared_ptr<AppState> state_;
  std::uint64_t epoch_ = 0;
  std::string session_id_;
  std::string nonce_;
  int turns_ = 0;
  bool sealed_ = false;
  std::shared_ptr<PartySyncHub> hub_;
  party::MobilePatchSource patches_;
  std::string last_key_;
  std::uint64_t last_sync_ms_ = 0;
  std::uint64_t last_patch_ = 0;
  double allowance_ = kBurst;
  SClock::time_point last_message_;
  std::optional<LanPacketReceiver> receiver_;
};

} // namespace

std::shared_ptr<PartyLink> make_ws_link(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer) {
  return std::make_shared<WsLink>(std::move(net), std::move(socket), std::move(peer));
}

} // namespace party_detail

} // namespace vornix
