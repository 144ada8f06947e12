#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/blackbox/diagnostics.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

namespace {

constexpr std::string_view kScalarFailed = "consulta escalar";
constexpr int kProbeTimeoutMs = 2000;

void write_sqlite(json::Writer& w, const SqliteHealth& s) {
  w.begin_object();
  w.key("page_count");
  w.integer(s.page_count);
  w.key("freelist_count");
  w.integer(s.freelist_count);
  w.key("wal_mode");
  w.boolean(s.wal_mode);
  w.key("track_count");
  w.integer(s.track_count);
  w.key("ingest_active");
  w.integer(s.ingest_active);
  w.end_object();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
}

bool wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, kProbeTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

} // namespace

std::string sqlite_health_json(const SqliteHealth& h, bool pretty) {
  json::Writer w(pretty);
  write_sqlite(w, h);
  return w.take();
}

std::string engine_health_json(const EngineHealth& h, bool pretty) {
  json::Writer w(pretty);
  w.begin_object();
  w.key("system");
  w.begin_object();
  w.key("vornix_ram_mb");
  w.f64(h.system.vornix_ram_mb);
  w.key("vornix_cpu_percent");
  w.f32(h.system.vornix_cpu_percent);
  w.key("system_ram_used_gb");
  w.f64(h.system.system_ram_used_gb);
  w.key("system_ram_total_gb");
  w.f64(h.system.system_ram_total_gb);
  w.key("cpu_usage_percent");
  w.f32(h.system.cpu_usage_percent);
  w.end_object();
  w.key("ingest_pending");
  w.uinteger(h.ingest_pending);
  w.key("ingest_running");
  w.uinteger(h.ingest_running);
  w.key("max_workers");
  w.uinteger(h.max_workers);
  w.key("sqlite");
  write_sqlite(w, h.sqlite);
  w.key("party_running");
  w.boolean(h.party_running);
  w.key("party_latency_ms");
  if (h.party_latency_ms) w.uinteger(*h.party_latency_ms);
  else w.null();
  w.key("db_query_latency_ms");
  w.uinteger(h.db_query_latency_ms);
  w.end_object();
  return w.take();
}

Result<SqliteHealth> probe_sqlite_health(sql::Connection& c) {
  auto scalar = [&](std::string_view q) -> Result<std::int64_t> {
    auto v = c.query_int64(q);
    if (!v) return fail(std::string(kScalarFailed));
    return *v;
  };
  SqliteHealth h;
  h.page_count = TRY(scalar("PRAGMA page_count"));
  h.freelist_count = TRY(scalar("PRAGMA freelist_count"));
  auto mode = c.query_text("PRAGMA journal_mode");
  if (!mode) return fail(std::string(kScalarFailed));
  h.wal_mode = ascii_iequal(*mode, "wal");
  h.track_count = TRY(scalar("SELECT COUNT(*) FROM tracks"));
  h.ingest_active = TRY(scalar("SELECT COUNT(*) FROM ingest_jobs WHERE status IN ('pending', 'running')"));
  return h;
}

std::optional<std::uint64_t> probe_party_latency(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_fd(fd.get(), POLLOUT)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  const std::string request = fmt::format("GET /api/auth HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_fd(fd.get(), POLLOUT)) return std::nullopt;
    const auto n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  char buf[64];
  if (wait_fd(fd.get(), POLLIN)) (void)::recv(fd.get(), buf, sizeof buf, 0);
  return elapsed_ms(start);
}

Result<EngineHealth> compute_engine_health(AppState& state) {
  EngineHealth h;
  const auto sys = sample_system_resources();
  h.system = {sys.vornix_ram_mb, sys.vornix_cpu_percent, sys.system_ram_used_gb, sys.system_ram_total_gb, sys.cpu_usage_percent};
  {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    auto jobs = TRY(list_ingest_jobs(**db));
    for (const auto& j : jobs) {
      if (j.status == IngestJobStatus::Pending) ++h.ingest_pending;
      else if (j.status == IngestJobStatus::Running) ++h.ingest_running;
    }
  }
  if (auto w = state.max_ingest_workers.lock()) h.max_workers = **w;
  else h.max_workers = 1;
  {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    h.sqlite = TRY(probe_sqlite_health((*db)->writer));
  }
  bool running = false;
  if (auto slot = state.party_server.lock()) running = **slot != nullptr;
  h.party_running = running;
  if (running) {
    std::uint16_t port = kDefaultPartyHttpPort;
    if (auto ports = state.party_ports.lock()) port = (*ports)->http;
    h.party_latency_ms = probe_party_latency(port);
  }
  const auto start = std::chrono::steady_clock::now();
  {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    if (!(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks")) return fail(std::string(kScalarFailed));
  }
  h.db_query_latency_ms = elapsed_ms(start);
  return h;
}

} // namespace vornix
