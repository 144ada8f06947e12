// The update gateway under load: manifest requests per second and p99 under wrk (64 connections), one
// 50 MB installer's download rate, the gateway's peak RSS while 64 clients download it at once, and the
// slowest /health and manifest answers while 1,100 idle connections (once it holds them all; the time it
// took to take them in is a figure too), then 130 clients that read nothing of a 16 MiB file, are held.
// Beside nginx, run here on 127.0.0.1 with a configuration of its own.
//
//   build/dev/bench/gateway_bench [gateway program]
//
// wrk and nginx-light are installed through apt when missing (see peers.hpp): nginx's package would start
// its service on every interface, so it is kept from starting. Only answers that served the request count.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "bench_util.hpp"
#include "peers.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/testing/loopback_port.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vornix;

namespace {

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool wait_up(const std::string& url) {
  for (int i = 0; i < 200; ++i) {
    if (std::system(("curl --noproxy '*' -s -o /dev/null " + url).c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct WrkFigures {
  double rps = 0;
  double p99_ms = 0;
};

double to_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

WrkFigures wrk(const std::string& what, const std::string& url) {
  const auto run = vornix::bench::must_wrk(what, "-t4 -c64 -d10s --latency", url);
  WrkFigures f{.rps = run.served_per_s()};
  std::smatch m;
  if (std::regex_search(run.output, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(m[1], m[2]);
  return f;
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// 64 downloads of the installer at once; the server's peak RSS while they run.
double peak_rss_during_downloads(pid_t server, const std::string& url) {
  std::vector<pid_t> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(spawn({"curl", "--noproxy", "*", "-s", "-o", "/dev/null", url}, {}));
  long peak = 0;
  for (;;) {
    peak = std::max(peak, rss_kb(server));
    bool running = false;
    for (auto& c : clients) {
      if (c > 0 && ::waitpid(c, nullptr, WNOHANG) == 0) running = true;
      else c = 0;
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<double>(peak) / 1024.0;
}

double download_mib_s(const std::string& url) {
  const std::string speed = capture("curl --noproxy '*' -s -o /dev/null -w '%{speed_download}' " + url);
  return speed.empty() ? 0 : std::stod(speed) / (1024.0 * 1024.0);
}

// One GET on a new connection, read to its end: the time it took.
double timed_get(std::uint16_t port, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return -1;
  const timeval limit{.tv_sec = 120, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Worst {
  double health_ms = 0;
  double manifest_ms = 0;
};

// /health and the manifest, 20 times each, while the load is held: the slowest answer of each.
Worst worst_answers(std::uint16_t port) {
  Worst w;
  for (int i = 0; i < 20; ++i) {
    w.health_ms = std::max(w.health_ms, timed_get(port, "/health"));
    w.manifest_ms = std::max(w.manifest_ms, timed_get(port, "/releases/update/stable.json"));
  }
  return w;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// 1,100 connections that never send a byte, once the server holds them all (the time it took to take
// them in is its own figure).
Worst under_idle_connections(pid_t server, std::uint16_t port, double& taken_ms) {
  const std::size_t before = open_descriptors(server);
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i)
    if (const int fd = testing::connect_loopback(port); fd >= 0) idle.push_back(fd);
  // A server that cannot take them all in is measured as it stands after a while.
  while (open_descriptors(server) < before + idle.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  taken_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const Worst w = worst_answers(port);
  for (int fd : idle) ::close(fd);
  fmt::print("{} idle connections held (taken in {:.0f} ms): /health at worst {:.2f} ms, manifest {:.2f} ms\n", idle.size(),
             taken_ms, w.health_ms, w.manifest_ms);
  return w;
}

// 130 clients that ask for a 16 MiB file and read none of it (each has begun to be answered).
Worst under_slow_readers(std::uint16_t port, const std::string& path) {
  std::vector<int> slow;
  const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 130; ++i) {
    const int fd = testing::connect_loopback(port, 4096);
    if (fd < 0) continue;
    (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  for (int round = 0; round < 200; ++round) {
    int answering = 0;
    for (int fd : slow) {
      char c;
      answering += ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }
    if (answering >= 128) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const Worst w = worst_answers(port);
  for (int fd : slow) ::close(fd);
  fmt::print("{} slow readers held: /health at worst {:.2f} ms, manifest {:.2f} ms\n", slow.size(), w.health_ms, w.manifest_ms);
  return w;
}

} // namespace

int main(int argc, char** argv) {
  bench::program = "gateway_bench";
  // Another build of the gateway may be measured in its place (its figures before a change).
  const std::string gateway_program = argc > 1 ? argv[1] : VORNIX_GATEWAY_PROGRAM;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  bench::install_peers({"nginx-light"}, {"nginx"});
  bench::install_peers({"wrk"});
  const fs::path dir = fs::temp_directory_path() / ("vornix-gateway-bench-" + uuid_v4());
  const fs::path cdn = dir / "cdn";
  fs::create_directories(cdn / "update");
  std::ofstream(cdn / "update" / "stable.json")
      << R"({"version":"0.1.87","channel":"stable","size_mb":50.0,"release_date":"2026-12-17",)"
      << R"("download_url":"http://127.0.0.1/releases/vornix-0.1.87.zip","sha256":")" << std::string(64, 'a') << R"(",)"
      << R"("patches":[{"from_version":"0.1.86","url":"http://127.0.0.1/releases/p.bspatch","size_mb":0.1}],)"
      << R"("manifest_sig":")" << std::string(88, 'A') << "\"}";
  {
    std::mt19937_64 gen(7);
    std::string block(1 << 20, '\0');
    std::ofstream installer(cdn / "vornix-0.1.87.zip", std::ios::binary);
    for (int i = 0; i < 50; ++i) {
      for (auto& c : block) c = static_cast<char>(gen());
      installer.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  const std::uint16_t port = vornix::testing::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    // A 16 MiB file for the slow readers, its bytes never written (sparse).
    std::ofstream big(cdn / "big.bin", std::ios::binary);
    big.seekp((16 << 20) - 1);
    big.put('\0');
  }
  const pid_t gateway = spawn({gateway_program},
                              {"VORNIX_GATEWAY_DATA_DIR=" + cdn.string(), "VORNIX_GATEWAY_PORT=" + std::to_string(port)});
  if (gateway <= 0 || !wait_up(base + "/health")) {
    fmt::print(stderr, "gateway_bench: the gateway did not start\n");
    stop(gateway);
    return 2;
  }
  const WrkFigures g = wrk("gateway manifest", base + "/releases/update/stable.json");
  const double g_rate = download_mib_s(base + "/releases/vornix-0.1.87.zip");
  const double g_rss = peak_rss_during_downloads(gateway, base + "/releases/vornix-0.1.87.zip");
  double idle_taken_ms = 0;
  const Worst idle = under_idle_connections(gateway, port, idle_taken_ms);
  const Worst slow = under_slow_readers(port, "/releases/big.bin");
  stop(gateway);
  fmt::print("gateway: manifest {:.0f} req/s, p99 {:.2f} ms; installer {:.0f} MiB/s; peak RSS with 64 downloads {:.1f} MB\n",
             g.rps, g.p99_ms, g_rate, g_rss);

  std::optional<WrkFigures> n;
  double n_rate = 0;
  {
    const std::uint16_t nport = vornix::testing::free_loopback_port();
    std::ofstream(dir / "nginx.conf") << "daemon off; worker_processes auto; pid " << (dir / "nginx.pid").string()
                                      << "; error_log /dev/null; events { worker_connections 1024; }\n"
                                      << "http { access_log off; server { listen 127.0.0.1:" << nport
                                      << "; location /releases/ { alias " << cdn.string() << "/; } } }\n";
    const pid_t nginx = spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, {});
    const std::string nbase = "http://127.0.0.1:" + std::to_string(nport);
    if (nginx > 0 && wait_up(nbase + "/releases/update/stable.json")) {
      n = wrk("nginx manifest", nbase + "/releases/update/stable.json");
      n_rate = download_mib_s(nbase + "/releases/vornix-0.1.87.zip");
      fmt::print("nginx: manifest {:.0f} req/s, p99 {:.2f} ms; installer {:.0f} MiB/s\n", n->rps, n->p99_ms, n_rate);
    }
    stop(nginx);
    if (!n) {
      fs::remove_all(dir);
      fmt::print(stderr, "gateway_bench: nginx never answered on 127.0.0.1:{}; no figures beside it\n", nport);
      return 2;
    }
  }
  fs::remove_all(dir);

  fmt::print("RESULT gateway_manifest_rps={:.0f} req/s\n", g.rps);
  fmt::print("RESULT gateway_manifest_p99_ms={:.2f} ms\n", g.p99_ms);
  fmt::print("RESULT gateway_installer_mib_s={:.0f} MiB/s\n", g_rate);
  fmt::print("RESULT gateway_rss_64_downloads_mb={:.1f} MB\n", g_rss);
  fmt::print("RESULT gateway_take_1100_connections_ms={:.0f} ms\n", idle_taken_ms);
  fmt::print("RESULT gateway_health_1100_idle_max_ms={:.2f} ms\n", idle.health_ms);
  fmt::print("RESULT gateway_manifest_1100_idle_max_ms={:.2f} ms\n", idle.manifest_ms);
  fmt::print("RESULT gateway_health_130_slow_readers_max_ms={:.2f} ms\n", slow.health_ms);
  fmt::print("RESULT gateway_manifest_130_slow_readers_max_ms={:.2f} ms\n", slow.manifest_ms);
  if (n) {
    fmt::print("RESULT nginx_manifest_rps={:.0f} req/s\n", n->rps);
    fmt::print("RESULT nginx_manifest_p99_ms={:.2f} ms\n", n->p99_ms);
    fmt::print("RESULT nginx_installer_mib_s={:.0f} MiB/s\n", n_rate);
  }
  return g.rps > 0 ? 0 : 1;
}
