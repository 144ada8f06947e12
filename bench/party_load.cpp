// The party under load on 127.0.0.1: 50 phones (a WebSocket session each and the pages' state and
// heartbeat polls) while the desktop publishes four times a second; /api/state requests per second under
// wrk beside nginx serving the same bytes; p95 of state, command and heartbeat; memory per idle session;
// a phone's play_track_id to every other phone's new state (party_vote_to_phones_p95_ms: the party server's
// part alone, the desktop's answer stood in by publishing at once; the real player's vote_to_queue_p95_ms
// comes from bench/mobile_bench_vote.mjs); /api/state p95 while 200 hostile sockets from 127.0.0.2–.14 hold
// slow heads; and the read of a 100,000-key published snapshot.
//
// Only answers that served the request count: wrk's refused or failed answers, a timed request that was
// not answered 200 or a vote that did not reach every phone end the run with no figure.
//
//   build/dev/bench/party_load
//
// wrk and nginx-light are installed through apt when missing (see peers.hpp), nginx's service kept from
// starting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "peers.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/events.hpp"
#include "vornix/testing/loopback_port.hpp"
#include "vornix/testing/ws_frames.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vornix;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPhones = 50;
constexpr int kHostile = 200;

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))];
}

int connect_from(std::uint16_t port, const std::string& from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One request on a fresh connection; the status, or 0.
int http_once(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
              const std::string& body = "", const std::string& from = "127.0.0.1") {
  const int fd = connect_from(port, from);
  if (fd < 0) return 0;
  const std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      method, target, port, token, body.size(), body);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out.size() > 12 ? std::atoi(out.c_str() + 9) : 0;
}

// A phone's WebSocket: masked frames out, text messages in.
class Phone {
public:
  Phone(std::uint16_t port, const std::string& token, const std::string& from = "127.0.0.1") : fd_(connect_from(port, from)) {
    if (fd_ < 0) return;
    const std::string hello = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                          port);
    ::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    (void)next(); // the challenge
    send(fmt::format(R"({{"type":"auth","token":"{}"}})", token));
    ok_ = next().find("auth_ok") != std::string::npos;
  }
  ~Phone() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }
  void send(std::string_view payload) {
    const std::string f = testing::masked_ws_frame(0x1, payload);
    std::lock_guard lock(send_mutex_);
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  // The next text message ("" when the connection ends).
  std::string next() {
    for (;;) {
      while (!testing::read_ws_frame(buf_)) {
        char b[16384];
        const auto got = ::recv(fd_, b, sizeof b, 0);
        if (got <= 0) return {};
        buf_.append(b, static_cast<std::size_t>(got));
      }
      const auto frame = *testing::read_ws_frame(buf_);
      std::string payload(frame.payload);
      buf_.erase(0, frame.size);
      if (frame.opcode == 8) return {};
      if (frame.opcode == 1) return payload;
    }
  }

private:
  int fd_;
  bool ok_ = false;
  std::string buf_;
  std::mutex send_mutex_;
};

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Stands in for the desktop's page: a remote play_track_id becomes the new current track at once.
struct Desktop final : EventSink {
  std::shared_ptr<PartyServer> server;
  Status deliver(std::string_view name, std::string_view payload) override {
    if (name != "party-command" || !server) return {};
    auto v = json::parse(payload);
    if (!v) return {};
    const auto* id = v->find("track_id");
    if (!id || !id->is_string()) return {};
    PartySnapshot s;
    s.track_id = id->text;
    s.track_title = "Pedida " + id->text;
    s.is_playing = true;
    store_party_snapshot(*server, std::move(s));
    return {};
  }
};

// What the publish command does with the page's snapshot before anything else: read it, a repeated key
// keeping its last value. The snapshot has 100,000 keys, half of them repeated; the median of five reads.
double snapshot_read_ms() {
  std::string text = R"({"is_playing":true,"position_secs":1,"duration_secs":2,"volume":0.5,)";
  for (int i = 0; i < 100'000; ++i) text += fmt::format(R"("k{}":{},)", i % 50'000, i);
  text += R"("track_title":"fin"})";
  const auto value = json::parse(text);
  if (!value) return -1;
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto t = Steady::now();
    if (!read_party_snapshot(*value)) return -1;
    runs.push_back(ms_since(t));
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

} // namespace

// A figure that counted failures as answers would measure nothing: the run ends without figures.
void must_all_served(std::string_view what, int failed, std::size_t of) {
  if (failed == 0) return;
  fmt::print(stderr, "party_load: {}: {} of {} did not succeed; no figures\n", what, failed, of);
  std::exit(2);
}

int main() {
  bench::program = "party_load";
  ::setenv("VORNIX_PARTY_LOOPBACK", "1", 1);
  ::signal(SIGPIPE, SIG_IGN);
  const double snapshot_ms = snapshot_read_ms();
  fmt::print("a 100,000-key snapshot read in {:.2f} ms\n", snapshot_ms);
  bench::install_peers({"nginx-light"}, {"nginx"});
  bench::install_peers({"wrk"});
  auto desktop = std::make_shared<Desktop>();
  auto hub = std::make_shared<EventHub>();
  hub->add_sink(desktop);
  auto app = std::make_shared<Application>(hub);
  auto started = start_party_server(0, 0, nullptr, app);
  if (!started) {
    fmt::print(stderr, "party_load: {}\n", started.error().to_string());
    return 1;
  }
  auto server = std::move(*started);
  desktop->server = server;
  const std::uint16_t http = server->http_port;
  const std::uint16_t ws = server->ws_port;
  const std::string token = *issue_party_token(**server->access_secret.lock());

  PartySnapshot base;
  base.track_id = "t0";
  base.track_title = "Inicio";
  base.is_playing = true;
  base.duration_secs = 240;
  for (int i = 0; i < 48; ++i) base.queue.push_back({fmt::format("q{}", i), fmt::format("Pista {}", i), "Artista", 200, i == 0});
  store_party_snapshot(*server, base);

  // Memory of idle sessions: RSS before and after 200 of them.
  const long before = rss_kb();
  std::vector<std::unique_ptr<Phone>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Phone>(ws, token, fmt::format("127.0.1.{}", 1 + i % 20)));
  std::this_thread::sleep_for(1500ms);
  const double mem_per_conn = static_cast<double>(rss_kb() - before) / 200.0;
  idle.clear();
  std::this_thread::sleep_for(1500ms);

  // 50 phones with the pages' traffic, the desktop publishing four times a second.
  std::atomic<bool> running{true};
  std::vector<std::unique_ptr<Phone>> phones;
  // Each phone has an address of its own, as on a real network.
  for (int i = 0; i < kPhones; ++i) phones.push_back(std::make_unique<Phone>(ws, token, fmt::format("127.0.2.{}", 1 + i)));
  const auto ok_phones = std::count_if(phones.begin(), phones.end(), [](const auto& p) { return p->ok(); });
  std::vector<std::thread> traffic;
  for (auto& p : phones)
    traffic.emplace_back([&running, raw = p.get()] {
      while (running && !raw->next().empty()) {
      }
    });
  std::thread publisher([&] {
    double pos = 0;
    while (running) {
      PartySnapshot s = base;
      s.position_secs = pos += 0.25;
      store_party_snapshot(*server, std::move(s));
      std::this_thread::sleep_for(250ms);
    }
  });
  std::thread pollers([&] {
    int i = 0;
    while (running) {
      (void)http_once(http, "GET", i % 2 ? "/api/state" : "/api/heartbeat", token, "",
                      fmt::format("127.0.2.{}", 1 + i % kPhones));
      ++i;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kPhones));
    }
  });

  // Each request timed; only those answered 200 are samples, the others are counted.
  std::vector<double> state_ms, command_ms, heartbeat_ms;
  int failed = 0;
  const auto timed = [&](std::vector<double>& into, auto&& request) {
    const auto t = Steady::now();
    if (request() == 200) into.push_back(ms_since(t));
    else ++failed;
  };
  for (int i = 0; i < 200; ++i) {
    timed(state_ms, [&] { return http_once(http, "GET", "/api/state", token); });
    timed(command_ms, [&] { return http_once(http, "POST", "/api/command", token, R"({"action":"set_volume","value":0.5})"); });
    timed(heartbeat_ms, [&] { return http_once(http, "GET", "/api/heartbeat", token); });
  }

  const double state_rps = bench::must_wrk("party /api/state", "-t2 -c24 -d8s -H 'Authorization: Bearer " + token + "'",
                                           fmt::format("http://127.0.0.1:{}/api/state", http))
                               .served_per_s();
  double nginx_rps = 0;

  running = false;
  publisher.join();
  pollers.join();
  for (auto& p : phones) p->hang_up(); // the readers return
  for (auto& t : traffic) t.join();
  phones.clear();
  running = true;

  // A phone's play_track_id to every other phone's new state.
  constexpr std::size_t listeners_count = 10;
  std::vector<std::unique_ptr<Phone>> listeners;
  for (std::size_t i = 0; i < listeners_count; ++i)
    listeners.push_back(std::make_unique<Phone>(ws, token, fmt::format("127.0.3.{}", 1 + i)));
  Phone voter(ws, token, "127.0.3.100");
  for (auto& l : listeners) (void)l->next(); // their first state
  std::vector<double> vote_ms;
  int votes_missed = 0;
  for (int round = 0; round < 30; ++round) {
    std::this_thread::sleep_for(300ms); // votes a few tenths of a second apart, as people tap
    const std::string id = fmt::format("v{}", round);
    const auto t = Steady::now();
    voter.send(fmt::format(R"({{"type":"command","action":"play_track_id","track_id":"{}"}})", id));
    for (auto& l : listeners) {
      for (;;) {
        const std::string m = l->next();
        if (m.empty()) {
          ++votes_missed; // the phone's connection ended before the new state reached it
          break;
        }
        if (m.find(R"("type":"state")") != std::string::npos && m.find("\"" + id + "\"") != std::string::npos) {
          vote_ms.push_back(ms_since(t));
          break;
        }
      }
    }
  }
  listeners.clear();

  // 200 hostile sockets from 127.0.0.2–.14 holding heads that never end.
  std::vector<int> hostile;
  for (int i = 0; i < kHostile; ++i) {
    const int fd = connect_from(http, fmt::format("127.0.0.{}", 2 + i % 13));
    if (fd < 0) continue;
    ::send(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n", 42, MSG_NOSIGNAL);
    hostile.push_back(fd);
  }
  std::vector<double> attacked_ms;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    const auto t = Steady::now();
    if (http_once(http, "GET", "/api/state", token) == 200) attacked_ms.push_back(ms_since(t));
    else ++refused;
  }
  for (int fd : hostile) ::close(fd);

  // nginx serving the same bytes.
  {
    const fs::path dir = fs::temp_directory_path() / fmt::format("party-load-{}", ::getpid());
    fs::create_directories(dir / "api");
    std::ofstream(dir / "api" / "state") << write_party_snapshot(base);
    const std::uint16_t nport = testing::free_loopback_port();
    std::ofstream(dir / "nginx.conf") << "daemon off; worker_processes 1; pid " << (dir / "nginx.pid").string()
                                      << "; error_log /dev/null; events { worker_connections 1024; }\n"
                                      << "http { access_log off; default_type application/json; server { listen 127.0.0.1:"
                                      << nport << "; root " << dir.string() << "; } }\n";
    pid_t nginx = 0;
    std::vector<std::string> argv{"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, args.data(), environ) != 0) {
      fs::remove_all(dir);
      fmt::print(stderr, "party_load: nginx could not be started; no figures\n");
      return 2;
    }
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = http_once(nport, "GET", "/api/state", "") == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (up)
      nginx_rps = bench::must_wrk("nginx /api/state", "-t2 -c24 -d8s", fmt::format("http://127.0.0.1:{}/api/state", nport))
                      .served_per_s();
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    fs::remove_all(dir);
    if (!up) {
      fmt::print(stderr, "party_load: nginx never answered 200 on 127.0.0.1:{}; no figures\n", nport);
      return 2;
    }
  }

  fmt::print("phones connected: {} of {}; failed requests under load: {}; votes not seen by a phone: {}; hostile sockets: {}; "
             "refused under attack: {}\n",
             ok_phones, kPhones, failed, votes_missed, hostile.size(), refused);
  must_all_served("phones connected", static_cast<int>(kPhones - ok_phones), kPhones);
  must_all_served("requests under load", failed, 600);
  must_all_served("votes seen by every phone", votes_missed, 30 * listeners_count);
  must_all_served("requests under attack", refused, 200);
  fmt::print("RESULT party_state_rps={:.0f} req/s\n", state_rps);
  fmt::print("RESULT nginx_state_rps={:.0f} req/s\n", nginx_rps);
  fmt::print("RESULT party_state_p95_ms={:.2f} ms\n", p95(state_ms));
  fmt::print("RESULT party_command_p95_ms={:.2f} ms\n", p95(command_ms));
  fmt::print("RESULT party_heartbeat_p95_ms={:.2f} ms\n", p95(heartbeat_ms));
  fmt::print("RESULT party_vote_to_phones_p95_ms={:.2f} ms\n", p95(vote_ms));
  fmt::print("RESULT ws_mem_per_conn_kb={:.1f} KiB\n", mem_per_conn);
  fmt::print("RESULT state_p95_under_attack_ms={:.2f} ms\n", p95(attacked_ms));
  fmt::print("RESULT party_snapshot_read_100k_keys_ms={:.2f} ms\n", snapshot_ms);
  server->request_stop();
  return 0;
}
