/*
 * Keeps a persistent record of errors, usage counters and events, and uploads it in batches as
 * JSON. Recorders go through TelemetryStore::change, which edits one TelemetryState under a lock
 * and rewrites the state file before letting go. run_telemetry_flush has to open the store first;
 * until then recorders do nothing. send_telemetry drains the state under the lock, posts without
 * it, and puts the batch back if the post is not accepted. Text is masked and cut before it enters
 * the state. start_process_telemetry joins these parts to the breadcrumb hook and a periodic
 * sender thread.
 */
#include "vornix/telemetry/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/config.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/profiles/private_names.hpp"
#include "vornix/runtime/health_metrics.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// One counter per thread for the whole program, not per store: while a thread holds one store's
// lock, change() on another store refuses on that thread too.
thread_local int g_held = 0; // this thread holds a store's lock

// Declared after the lock in each scope that uses it, so it is destroyed first and the count drops
// while the lock is still held. A copy would lower the count twice for one raise, hence no
// copying.
struct HeldMark {
  HeldMark() { ++g_held; }
  ~HeldMark() { --g_held; }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;
};

// Compares against max - b before adding, so the sum itself cannot wrap: 4294967295 plus 1 stays
// 4294967295. b must not be negative, or the subtraction would overflow for a signed T.
template <class T>
T sat_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

} // namespace

// The negated test also catches NaN, for which any ordered comparison is false. Both bounds are
// checked before the cast because converting an out-of-range double to an integer is undefined.
// The fraction is dropped: 12.9 gives 12.
std::uint32_t saturating_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// ---- the record ----------------------------------------------------------------------------------

void TelemetryState::record_error(std::string_view raw_area, std::string_view raw_message, std::int64_t now) {
  // Masking comes before filtering and classifying, so no later step, and no stored key, is built
  // from the raw text.
  const std::string area = mask_private_text(raw_area);
  const std::string message = mask_private_text(raw_message);
  if (is_ignored_error_text(message) || is_ignored_error_text(area) || is_ignored_error_code(message) ||
      is_ignored_error_code(area))
    return;
  std::string category;
  std::string key;
  if (area == "frontend") {
    // A frontend message may carry its own tag, and its area then replaces "frontend" as the
    // category. A tag of kind "load" whose detail classifies as "timeout" gives the key
    // "load_timeout"; a free-text detail leaves just "load".
    if (auto tag = parse_error_tag(message)) {
      category = tag->area;
      // As in a tag's own key, the detail joins the kind only as a code.
      const std::string code = classify_error_code(tag->detail);
      key = code.empty() || code == kFreeTextErrorKey ? tag->kind : tag->kind + "_" + code;
    } else {
      category = "frontend";
      key = classify_error_code(message);
    }
  } else {
    category = classify_error_area(area);
    key = classify_error_code(message);
  }
  // Keys under three bytes say too little to be worth a counter; this also drops the empty key.
  if (key.size() < 3 || (area == "frontend" && key == "player")) return;
  // send_telemetry splits this at the first colon to get module and error back, so a category must
  // not contain one.
  const std::string counter = category + ":" + key;
  // The window runs from the last counted occurrence. A suppressed repeat returns before the time
  // is updated, so a steady stream of one error is still counted once per window.
  if (auto it = crash_dedupe.find(counter); it != crash_dedupe.end() && now - it->second < kErrorDedupeSecs) return;
  crash_dedupe[counter] = now;
  crash_counts[counter] += 1;
  // Unlike crash_counts, this total is not drained by send_telemetry; the health score keeps
  // reading it.
  crash_events_session = sat_add<std::uint32_t>(crash_events_session, 1);
}

// Keeps the newest kMaxPendingEvents entries, dropping from the front, so a long time without
// uploads cannot grow the state file through this queue.
void TelemetryState::push_event(TelemetryEvent event) {
  pending_events.push_back(std::move(event));
  if (pending_events.size() > kMaxPendingEvents)
    pending_events.erase(pending_events.begin(),
                         pending_events.begin() + static_cast<std::ptrdiff_t>(pending_events.size() - kMaxPendingEvents));
}

} // namespace vornix

// These strings are the keys of the state file, so renaming one cuts off what is already on disk.
// When a file does not parse, run_telemetry_flush goes on with a default state, which loses the
// pending events and counters.
template <>
struct vornix::json::Record<vornix::TelemetryState> {
  using S = vornix::TelemetryState;
  static constexpr std::string_view name = "TelemetryState";
  static constexpr auto fields = std::tuple{json::required("crash_counts", &S::crash_counts),
                                            json::required("crash_events_session", &S::crash_events_session),
                                            json::required("pending_events", &S::pending_events),
                                            json::required("last_startup_ms", &S::last_startup_ms),
                                            json::required("last_library_size", &S::last_library_size),
                                            json::required("last_perf_ram_mb", &S::last_perf_ram_mb),
                                            json::required("last_perf_cpu", &S::last_perf_cpu),
                                            json::required("avg_ram_mb", &S::avg_ram_mb),
                                            json::required("perf_samples", &S::perf_samples),
                                            json::required("failed_updates", &S::failed_updates),
                                            json::required("failed_scans", &S::failed_scans),
                                            json::member("feature_usage", &S::feature_usage),
                                            json::member("product_insights", &S::product_insights),
                                            json::member("session_active_secs", &S::session_active_secs),
                                            json::required("startup_recorded", &S::startup_recorded),
                                            json::member("last_flush_at", &S::last_flush_at),
                                            json::member("crash_log_bootstrapped", &S::crash_log_bootstrapped),
                                            json::member("crash_dedupe", &S::crash_dedupe)};
};

namespace vornix {

std::string serialize_telemetry_state(const TelemetryState& s) {
  // A figure that is not a number is stored as 0: the reader takes no null in its place.
  TelemetryState out = s;
  // The edits go to the copy; the live state keeps its figures, and the caller's const reference
  // is respected.
  for (auto& e : out.pending_events)
    if (auto* p = std::get_if<tev::Performance>(&e)) p->cpu_percent = finite_or_zero(p->cpu_percent);
  for (float* f : {&out.last_perf_ram_mb, &out.last_perf_cpu, &out.avg_ram_mb}) *f = finite_or_zero(*f);
  return json::to_text(out, json::Style::Pretty);
}

// Anything but a JSON object is refused before the fields are read. The caller gets an error
// rather than a half-filled state.
Result<TelemetryState> parse_telemetry_state(std::string_view text) {
  auto value = TRY(json::parse(text));
  if (!value.is_object()) return fail("telemetry state: not an object");
  return json::read<TelemetryState>(value);
}

namespace {

// The atomic writer without its disk flushes: the rename still leaves a whole file, and a counter is
// not worth a flush on every change (breadcrumbs save the state from any thread).
class UnflushedFileOps final : public FileOps {
public:
  // The caller's flag is ignored and false is passed on, whatever the atomic writer asked for.
  Status write_file(const fs::path& p, std::span<const std::uint8_t> b, bool) const override {
    return real().write_file(p, b, false);
  }
  Status append_file(const fs::path& p, std::span<const std::uint8_t> b) const override { return real().append_file(p, b); }
  Status rename(const fs::path& f, const fs::path& t) const override { return real().rename(f, t); }
  Status copy_file(const fs::path& f, const fs::path& t) const override { return real().copy_file(f, t); }
  Status remove_file(const fs::path& p) const override { return real().remove_file(p); }
  Status create_directories(const fs::path& p) const override { return real().create_directories(p); }
  Result<std::vector<std::uint8_t>> read_file(const fs::path& p) const override { return real().read_file(p); }
  Result<FileMetadata> metadata(const fs::path& p) const override { return real().metadata(p); }
  // Written out here rather than forwarded to the real operations, so that nothing is flushed.
  // O_EXCL makes it fail if the name exists, and O_NOFOLLOW refuses a symbolic link as the last
  // path component.
  Status create_new_file(const fs::path& p, std::span<const std::uint8_t> b, std::uint32_t mode) const override {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(Error::from_code(std::error_code(errno, std::generic_category()), "crear archivo"));
    // The mode given to open is reduced by the process umask; setting it again on the descriptor
    // gives the file exactly the requested bits before any content is written.
    if (::fchmod(fd, mode) != 0) {
      ::close(fd);
      return fail(Error::from_code(std::error_code(errno, std::generic_category()), "permisos"));
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered: if 4 of 10 go out, the next round starts at offset
    // 4 with 6 left. An interrupted call is repeated, and a zero result ends the loop instead of
    // spinning.
    while (done < b.size()) {
      const auto n = ::write(fd, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(Error::from_code(std::error_code(err, std::generic_category()), "escribir"));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
  }
  // Reports success without doing anything, so the atomic writer carries on as if the directory
  // had been flushed.
  Status sync_directory(const fs::path&) const override { return {}; }

private:
  static const FileOps& real() { return real_file_ops(); }
};

} // namespace

Status save_telemetry_state(const TelemetryState& state, const fs::path& file) {
  // FileEnv takes a pointer, so the object has to outlive the call; it has no state, and one
  // instance can serve all threads.
  static const UnflushedFileOps ops;
  return write_json_atomic(file, serialize_telemetry_state(state), FileEnv{.ops = &ops});
}

// ---- pieces of the upload ------------------------------------------------------------------------

std::optional<std::string> telemetry_endpoint(const TelemetryEnv& env) {
  // The environment variable wins over the built-in default. A blank or non-UTF-8 value counts as
  // unset and falls back, but a value that is present and fails the checks below gives no endpoint
  // at all, not the default.
  std::optional<std::string> chosen;
  if (env.env) {
    if (auto v = env.env(kTelemetryUrlEnv); v && is_valid_utf8(*v) && !trim_white_space(*v).empty()) chosen = *v;
  }
  if (!chosen && !env.default_endpoint.empty()) chosen = env.default_endpoint;
  if (!chosen) return std::nullopt;
  // Parsed, not matched by prefix: "http://127.0.0.1:80@host.example/" names host.example.
  const auto url = boost::urls::parse_absolute_uri(*chosen);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  // Boost.URL 1.81 reads "http://127.0.0.1.host.example/" as host 127.0.0.1 and path ".host.example/":
  // after an authority the path must start with "/".
  if (const std::string_view path = url->encoded_path(); !path.empty() && path.front() != '/') return std::nullopt;
  // Schemes are case-insensitive, so "HTTPS" has to pass as well. https is accepted for any host,
  // plain http just for this machine.
  const std::string scheme = ascii_lower(url->scheme());
  if (scheme == "https") return chosen;
  if (scheme != "http") return std::nullopt;
  bool loopback = false;
  switch (url->host_type()) {
  case boost::urls::host_type::ipv4: loopback = url->host_ipv4_address().to_bytes()[0] == 127; break;
  case boost::urls::host_type::ipv6: loopback = url->host_ipv6_address().is_loopback(); break;
  case boost::urls::host_type::name: loopback = ascii_iequal(url->encoded_host(), "localhost"); break;
  default: break;
  }
  if (loopback) return chosen;
  return std::nullopt;
}

// Starts from the integrity score, or 100 without one, and takes off capped penalties. With no
// integrity score, 3 errors (6), a 6000 ms start (4), 1 failed update (5), 2 failed scans (6) and
// an average of 1000 MB (5) leave 74. The result stays within 40 to 100, however bad the figures
// are.
std::uint8_t telemetry_health_score(const TelemetryState& s, std::optional<std::uint8_t> integrity) {
  int score = integrity ? std::min<int>(*integrity, 100) : 100;
  auto sub = [&](int n) { score = std::max(0, score - n); };
  // The count is capped before it is multiplied, so a saturated counter cannot overflow the int.
  // The two penalties further down widen to 64 bits for the same reason.
  sub(2 * static_cast<int>(std::min<std::uint32_t>(s.crash_events_session, 20)));
  if (s.last_startup_ms > 8000) sub(8);
  else if (s.last_startup_ms > 5000) sub(4);
  sub(static_cast<int>(std::min<std::uint64_t>(5ULL * s.failed_updates, 20)));
  sub(static_cast<int>(std::min<std::uint64_t>(3ULL * s.failed_scans, 15)));
  if (s.avg_ram_mb > 900.0f) sub(5);
  return static_cast<std::uint8_t>(std::max(score, 40));
}

// Reduces the memory size to one of four labels so the exact figure stays out of the upload.
// Bounds belong to the lower label: 6.0 gives 8 and 6.1 gives 16. Anything above 24 gives 64.
std::uint8_t ram_bucket_gb(double gb) {
  if (gb <= 6.0) return 8;
  if (gb <= 12.0) return 16;
  if (gb <= 24.0) return 32;
  return 64;
}

// Reuses the stored id if there is one, otherwise derives it by hashing the device id and the
// folder path. As the id is derived and not random, a failed write is tolerable: the next start
// computes the same one while both inputs stay the same.
std::string load_or_create_install_id(const fs::path& data_dir) {
  const fs::path file = data_dir / std::string(kInstallIdFileName);
  (void)make_file_private(file);
  if (auto text = read_to_string_with_retry(file)) {
    const auto trimmed = trim_white_space(*text);
    // Shorter content is taken as damaged or truncated and is replaced by a derived id, which is
    // itself 16 characters long.
    if (trimmed.size() >= 16) return std::string(trimmed);
  }
  const std::string id = sha256_hex(telemetry_device_id(data_dir) + "|" + path_to_text(data_dir)).substr(0, 16);
  (void)write_json_atomic(file, id);
  return id;
}

// Feeds old log lines through record_error. They all get the same time, so with a positive dedupe
// window an error repeated in the tail is counted once, not once per line.
void bootstrap_from_log_lines(TelemetryState& state, const std::vector<std::string>& lines, std::int64_t now) {
  for (const auto& line : lines) {
    std::string_view l = line;
    // "ERROR (" is 7 characters long. From "ERROR (scan): disk full" the tag is "scan" and, once
    // the colon and spaces are stripped, the message is "disk full".
    if (auto p = l.find("ERROR ("); p != std::string_view::npos) {
      std::string_view rest = l.substr(p + 7);
      if (auto close = rest.find(')'); close != std::string_view::npos) {
        const auto tag = trim_white_space(rest.substr(0, close));
        std::string_view msg = rest.substr(close + 1);
        while (!msg.empty() && msg.front() == ':') msg.remove_prefix(1);
        msg = trim_white_space(msg);
        if (!tag.empty() && !msg.empty()) {
          state.record_error(tag, msg, now);
          // Keeps a line that also contains "FRONTEND: " from being counted a second time below.
          continue;
        }
      }
    }
    // Also reached by a line with an ERROR marker whose tag or message turned out empty or
    // unclosed.
    if (auto p = l.find("FRONTEND: "); p != std::string_view::npos) {
      const auto msg = trim_white_space(l.substr(p + 10));
      if (!msg.empty()) state.record_error("frontend", msg, now);
    }
  }
}

// ---- the store -----------------------------------------------------------------------------------

namespace {

// With no readable update state the caller gets nullopt, and the upload then reports channel
// "stable" and a score that starts from 100.
std::optional<UpdateFacts> real_update_facts(const fs::path& data_dir) {
  auto st = update::load_update_state(data_dir);
  if (!st) return std::nullopt;
  UpdateFacts f;
  f.integrity_score = st->integrity_score;
  switch (st->channel) {
  case update::UpdateChannel::Stable: f.channel = "stable"; break;
  case update::UpdateChannel::Beta: f.channel = "beta"; break;
  case update::UpdateChannel::Nightly: f.channel = "nightly"; break;
  }
  return f;
}

HardwareFacts real_hardware() {
  const auto p = probe_hardware_profile();
  return {p.performance_tier, p.ram_total_gb};
}

std::optional<std::string> real_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. The result is copied
  // at once because a later change to the environment may invalidate the pointer.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

} // namespace

// Fills in the hooks the caller left empty, and keeps those it gave. Later code calls
// update_facts, hardware and post without checking them, so they must be set here.
TelemetryStore::TelemetryStore(TelemetryEnv env) : env_(std::move(env)) {
  if (!env_.update_facts) env_.update_facts = real_update_facts;
  if (!env_.hardware) env_.hardware = real_hardware;
  if (!env_.env) env_.env = real_env;
  if (env_.version.empty()) env_.version = std::string(update::CURRENT_VERSION);
  if (!env_.post) {
    // The timeout and certificate file are captured by value, so the callable does not depend on
    // the store's address.
    env_.post = [timeout = env_.upload_timeout, ca = env_.ca_file](const std::string& url, const std::string& body) {
      net::HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.body = body;
      req.headers = {{"Content-Type", "application/json"}};
      req.timeout = timeout;
      // Connecting gets at most 10 seconds of the whole: a 30 s timeout gives 10 s, a 5 s timeout
      // gives 5 s.
      req.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(10'000));
      // telemetry_endpoint has checked this URL alone; a redirect could lead to a host or a plain
      // http address that it would refuse.
      req.follow_redirects = false;
      req.max_body = 64 * 1024;
      req.ca_file = ca;
      auto reply = net::http_request(req);
      // A transport failure and an error status look the same to the caller: not accepted, so
      // send_telemetry keeps the batch for a later try.
      return UploadReply{reply && reply->ok()};
    };
  }
}

const Clock& TelemetryStore::clock() const { return env_.clock != nullptr ? *env_.clock : system_clock(); }

// The path and the id are plain fields without a lock. They are written once, before ready_ is
// set, so they may be read only after ready() says yes.
fs::path TelemetryStore::data_dir() const { return ready() ? data_dir_ : fs::path{}; }
std::string TelemetryStore::install_id() const { return ready() ? install_id_ : std::string{}; }

bool TelemetryStore::held_by_this_thread() { return g_held > 0; }

// The one path by which recorders edit the state. force bypasses the user's switch but not the
// ready check. Saving under the same lock keeps file versions in the order of the changes. A
// failed save is ignored, so true means that the state changed in memory. fn holds up other
// threads and should be short.
bool TelemetryStore::change(const std::function<void(TelemetryState&)>& fn, bool force) {
  if ((!force && !enabled.load()) || !ready()) return false;
  // If fn or the save leads back into the store, the inner call is refused here instead of waiting
  // for a lock its own thread already has.
  if (g_held > 0) return false; // never twice on one thread
  auto l = state_.lock();
  if (!l) return false;
  HeldMark mark;
  fn(**l);
  (void)save_telemetry_state(**l, data_dir_ / std::string(kTelemetryStateFileName));
  return true;
}

// Returns a copy, so the caller can work on it without the lock. It is refused on a thread that
// already holds the lock, as in change().
std::optional<TelemetryState> TelemetryStore::snapshot() {
  if (!ready() || g_held > 0) return std::nullopt;
  auto l = state_.lock();
  if (!l) return std::nullopt;
  return **l;
}

// Opens the store; it uploads nothing. It loads or creates the id and the state, then publishes
// both. True goes to the one call that published, and start_process_telemetry relies on this to
// install its hook and sender once.
bool TelemetryStore::run_telemetry_flush(const fs::path& data_dir, std::optional<bool> enabled_from_config) {
  if (ready()) return false;
  // Set before ready_, so no recorder finds the store open with the switch not yet read. An
  // explicit argument spares loading the config.
  enabled.store(enabled_from_config ? *enabled_from_config : load_config(data_dir).telemetry_enabled);
  if (!start_instant_) start_instant_ = clock().steady();
  std::string id = load_or_create_install_id(data_dir);
  const fs::path file = data_dir / std::string(kTelemetryStateFileName);
  TelemetryState state;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    (void)make_file_private(file);
    // A file that cannot be read or parsed leaves the default state, which the save below then
    // writes over it.
    if (auto text = read_to_string_with_retry(file))
      if (auto parsed = parse_telemetry_state(*text)) state = std::move(*parsed);
  }
  // The flag is stored with the state, so the log tail is counted once and not again at each
  // start.
  if (!state.crash_log_bootstrapped) {
    bootstrap_from_log_lines(state, crash_log_tail(kBootstrapLines), unix_seconds(clock().now()));
    state.crash_log_bootstrapped = true;
  }
  (void)save_telemetry_state(state, file);
  std::lock_guard publish(publish_);
  // Two threads can both pass the first check and load in parallel. Under publish_ the later one
  // finds the store open and discards its work.
  if (ready()) return false;
  data_dir_ = data_dir;
  install_id_ = std::move(id);
  if (auto l = state_.lock()) **l = std::move(state);
  // Must stay last: the release store is what makes the path, id and state written above visible
  // to a thread that sees the store as ready.
  ready_.store(true, std::memory_order_release);
  return true;
}

void TelemetryStore::record_error(std::string_view area, std::string_view message) {
  const auto now = unix_seconds(clock().now());
  change([&](TelemetryState& s) { s.record_error(area, message, now); });
}

void TelemetryStore::count_library_scan_telemetry(std::string_view message) {
  const auto now = unix_seconds(clock().now());
  change([&](TelemetryState& s) {
    // Rises for each failed scan, even when record_error then ignores or dedupes the message.
    s.failed_scans = sat_add<std::uint32_t>(s.failed_scans, 1);
    s.record_error("library_scan", message, now);
  });
}

void TelemetryStore::record_feature_usage(const UsageMap& usage) {
  change([&](TelemetryState& s) {
    for (const auto& [name, count] : usage) {
      if (name.empty() || count == 0 || !is_usage_name(name)) continue;
      // Names are cut, not rejected, so two that share their first 48 code points share one
      // counter. A single call adds at most 1000 per entry, which limits what one wrong report can
      // do.
      s.feature_usage[std::string(first_code_points(name, 48))] += std::min<std::uint32_t>(count, 1000);
    }
  });
}

void TelemetryStore::increment_telemetry_counter(const UsageMap& usage) {
  change([&](TelemetryState& s) {
    for (const auto& [name, count] : usage) {
      // Here a name over 64 bytes is skipped rather than cut.
      if (count == 0 || name.empty() || name.size() > 64 || !is_usage_name(name)) continue;
      // A substring match, so "open_vault" is dropped as well as "vault"; counters that touch
      // these areas stay out of the upload.
      if (name.find("vault") != std::string::npos || name.find("settings") != std::string::npos ||
          name.find("path") != std::string::npos)
        continue;
      s.product_insights[name] += std::min<std::uint32_t>(count, 1000);
    }
  });
}

void TelemetryStore::record_profile_switch_telemetry(std::uint64_t ms) {
  if (!enabled.load()) return;
  // Upper bounds are inclusive: 500 ms is fast, 501 and 1500 are mid, 1501 is slow. The bucket and
  // the total go in through one call, so they are saved together.
  const char* bucket = ms <= 500 ? "profile_switch_ms_fast" : ms <= 1500 ? "profile_switch_ms_mid" : "profile_switch_ms_slow";
  increment_telemetry_counter({{"profile_switch_ok", 1}, {bucket, 1}});
}

void TelemetryStore::record_dual_profile_count_telemetry(std::uint32_t n) {
  // 0 and 1 share the first bucket, 2 and 3 the second.
  const char* bucket = n <= 1 ? "dual_profiles_1" : n <= 3 ? "dual_profiles_2_3" : "dual_profiles_4_plus";
  increment_telemetry_counter({{bucket, 1}});
}

void TelemetryStore::record_update_result(std::string_view from, std::string_view to, bool success) {
  change([&](TelemetryState& s) {
    // Each failure also costs 5 points in the health score, up to 20.
    if (!success) s.failed_updates = sat_add<std::uint32_t>(s.failed_updates, 1);
    s.push_event(tev::Update{mask_private_text(from), mask_private_text(to), success});
  });
}

void TelemetryStore::record_sentinel_health_event(std::string_view shield, std::uint32_t missing) {
  change([&](TelemetryState& s) {
    // Masking must come before cutting. A cut through the middle of a private name would leave a
    // fragment that the mask no longer recognises. The other recorders keep the same order.
    s.push_event(tev::SentinelHealth{std::string(first_code_points(mask_private_text(shield), 16)), missing});
  });
}

void TelemetryStore::record_sentinel_repair_event(std::string_view database, std::string_view action) {
  change([&](TelemetryState& s) {
    s.push_event(tev::SentinelRepair{std::string(first_code_points(mask_private_text(database), 48)),
                                     std::string(first_code_points(mask_private_text(action), 48))});
  });
}

void TelemetryStore::record_update_validation_event(bool success, std::string_view detail) {
  change([&](TelemetryState& s) {
    s.push_event(tev::PostUpdateValidation{success, std::string(first_code_points(mask_private_text(detail), 120))});
  });
}

// Whatever the action, the event is stored as YtdlpResilience. A blank action is ignored, and a
// missing detail is recorded as an empty string.
void TelemetryStore::record_telemetry_event(std::string_view action, bool success, std::optional<std::string_view> detail) {
  const auto a = trim_white_space(action);
  if (a.empty()) return;
  const std::string d = detail ? std::string(first_code_points(mask_private_text(trim_white_space(*detail)), 120))
                               : std::string{};
  change([&](TelemetryState& s) {
    s.push_event(tev::YtdlpResilience{std::string(first_code_points(mask_private_text(a), 48)), success, d});
  });
}

// With telemetry on, the message is queued and a full send is forced; if that fails, it returns
// false but the event stays queued for the next round. With telemetry off, it goes out alone, the
// counters stay untouched, and a failed send is not repeated. The message needs at least 5 bytes
// after trimming.
bool TelemetryStore::submit_support_event(std::string_view category, std::string_view message) {
  const auto cat = trim_white_space(category);
  const auto msg = trim_white_space(message);
  if (cat.empty() || msg.size() < 5) return false;
  tev::Support ev{std::string(first_code_points(mask_private_text(cat), 32)),
                  std::string(first_code_points(mask_private_text(msg), 4000))};
  if (!enabled.load()) return send_alone(ev);
  change([&](TelemetryState& s) { s.push_event(ev); });
  return send_telemetry(true);
}

void TelemetryStore::save_now() {
  // An empty edit with force set: all it does is write the file, even with telemetry switched off.
  change([](TelemetryState&) {}, true);
}

void TelemetryStore::record_startup(std::uint64_t library_size) {
  // Measured on the steady clock, so setting the wall clock during startup does not distort it.
  // Without a start instant the figure is 0.
  const auto elapsed = start_instant_
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(clock().steady() - *start_instant_).count()
                           : 0;
  change([&](TelemetryState& s) {
    if (s.startup_recorded) return;
    s.last_startup_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
    s.last_library_size = library_size;
    s.startup_recorded = true;
    s.push_event(tev::Startup{s.last_startup_ms, library_size});
  });
}

// Takes no lock, so send_telemetry can call it while holding the state. It reads the id and the
// data folder directly, which requires the store to be ready.
std::string TelemetryStore::envelope(const std::vector<TelemetryEvent>& events, std::uint8_t score, const HardwareFacts& hw,
                                     const std::string& channel, const std::string& sent_at) {
  json::Writer w;
  w.begin_object();
  w.key("installation_id");
  w.string(install_id_);
  w.key("device_id");
  w.string(telemetry_device_id(data_dir_));
  w.key("version");
  w.string(env_.version);
  w.key("os");
  w.string(kTelemetryOsName);
  w.key("channel");
  w.string(channel);
  w.key("hardware_tier");
  w.string(hw.tier);
  w.key("ram_bucket_gb");
  w.uinteger(ram_bucket_gb(hw.ram_total_gb));
  w.key("health_score");
  w.uinteger(score);
  w.key("sent_at");
  w.string(sent_at);
  w.key("events");
  w.begin_array();
  for (const auto& e : events) {
    if (const auto* p = std::get_if<tev::Performance>(&e)) {
      // JSON has no form for NaN or infinity, so such a figure goes out as 0. The batch itself is
      // left as it was.
      auto copy = *p;
      copy.cpu_percent = finite_or_zero(copy.cpu_percent);
      write_telemetry_event(w, copy);
    } else {
      write_telemetry_event(w, e);
    }
  }
  w.end_array();
  w.end_object();
  return w.take();
}

bool TelemetryStore::post(const std::string& body) {
  // Looked up anew for each post, so a changed environment variable takes effect at the next
  // upload.
  auto url = telemetry_endpoint(env_);
  if (!url) return false;
  return env_.post(*url, body).accepted;
}

bool TelemetryStore::send_alone(const TelemetryEvent& event) {
  if (!ready() || !telemetry_endpoint(env_)) return false;
  const auto update = env_.update_facts(data_dir_);
  const auto hw = env_.hardware();
  std::uint8_t score = 100;
  // The snapshot leaves the counters in place. If none can be had, the score stays at 100.
  if (auto s = snapshot()) score = telemetry_health_score(*s, update ? std::optional(update->integrity_score) : std::nullopt);
  return post(envelope({event}, score, hw, update ? update->channel : "stable", rfc3339(clock().now())));
}

// Works in three steps: drain under the lock, post without it, restore on failure. force skips the
// user's switch and the check for an empty state, but still needs a ready store, an endpoint and a
// thread that does not hold the lock.
bool TelemetryStore::send_telemetry(bool force) {
  if (!force && !enabled.load()) return false;
  if (!ready() || g_held > 0) return false;
  // Without an endpoint nothing is drained.
  if (!telemetry_endpoint(env_)) return false;
  // Read before the lock: a damaged update state leaves a breadcrumb, which takes the lock.
  const auto update = env_.update_facts(data_dir_);
  const auto hw = env_.hardware();
  std::vector<TelemetryEvent> batch;
  std::string body;
  {
    auto l = state_.lock();
    if (!l) return false;
    HeldMark mark;
    TelemetryState& s = **l;
    // Performance samples alone do not cause an upload; they wait until there is something else to
    // send.
    if (!force && s.pending_events.empty() && s.crash_counts.empty() && s.feature_usage.empty() && s.product_insights.empty() &&
        s.session_active_secs == 0)
      return false;
    const auto score = telemetry_health_score(s, update ? std::optional(update->integrity_score) : std::nullopt);
    if (s.perf_samples != 0) {
      // Rounded before the conversion, which would otherwise cut the fraction: 512.6 MB is sent as
      // 513.
      const double rounded = std::round(static_cast<double>(s.last_perf_ram_mb));
      s.push_event(tev::Performance{saturating_u32(rounded), finite_or_zero(s.last_perf_cpu), hw.tier});
    }
    s.push_event(tev::Health{score});
    // exchange takes the map and leaves an empty one, so counts recorded after the lock is
    // released start from zero and go into the next batch.
    if (!s.feature_usage.empty()) s.push_event(tev::FeatureUsage{std::exchange(s.feature_usage, {})});
    if (!s.product_insights.empty()) s.push_event(tev::ProductInsight{std::exchange(s.product_insights, {})});
    if (s.session_active_secs != 0) s.push_event(tev::SessionActivity{std::exchange(s.session_active_secs, 0)});
    // Taken after the summaries were pushed, so they travel in this batch. Crash counts are
    // appended to the batch directly and do not fall under the queue's cap.
    batch = std::exchange(s.pending_events, {});
    for (const auto& [key, count] : std::exchange(s.crash_counts, {})) {
      // "library_scan:timeout" becomes module "library_scan" and error "timeout". A key without a
      // colon goes under "unknown".
      const auto colon = key.find(':');
      std::string module = colon == std::string::npos ? "unknown" : key.substr(0, colon);
      std::string error = colon == std::string::npos ? key : key.substr(colon + 1);
      // The map may come from the file, so the filter is applied again. An ignored counter is
      // discarded here, not kept for the next round.
      if (is_ignored_error_code(error)) continue;
      batch.push_back(tev::Crash{std::move(module), std::move(error), count});
    }
    const std::string sent_at = rfc3339(clock().now());
    body = envelope(batch, score, hw, update ? update->channel : "stable", sent_at);
    // The drained state is saved before the upload starts, so a process that ends midway does not
    // send the same batch again at its next start.
    s.last_flush_at = sent_at;
    s.perf_samples = 0;
    (void)save_telemetry_state(s, data_dir_ / std::string(kTelemetryStateFileName));
  }
  // The lock is released by now; a slow network would otherwise block each thread that records
  // something.
  if (post(body)) return true;
  auto l = state_.lock();
  if (!l) return false;
  HeldMark mark;
  TelemetryState& s = **l;
  for (auto& e : batch) {
    // Not restored, since the next send computes a fresh score.
    if (std::holds_alternative<tev::Health>(e)) continue;
    if (auto* c = std::get_if<tev::Crash>(&e)) {
      // Merged rather than assigned: the same error may have been counted again during the post.
      auto& slot = s.crash_counts[c->module + ":" + c->error];
      slot = sat_add<std::uint32_t>(slot, c->count);
      continue;
    }
    // Usage maps return as finished events, not into the counters, so the next batch can hold two
    // of a kind. The queue's cap applies here too.
    s.push_event(std::move(e));
  }
  (void)save_telemetry_state(s, data_dir_ / std::string(kTelemetryStateFileName));
  return false;
}

namespace {

// Lets health code edit five figures without seeing the rest of the state. fn works on a copy that
// is written back under the same lock, so a read-and-update such as a running average is not
// interrupted. With telemetry off, fn is not called.
class StoreHealth final : public HealthTelemetry {
public:
  explicit StoreHealth(TelemetryStore& store) : store_(store) {}
  void update(const std::function<void(TelemetryPerfFigures&)>& fn) override {
    store_.change([&](TelemetryState& s) {
      TelemetryPerfFigures f{s.last_perf_ram_mb, s.last_perf_cpu, s.avg_ram_mb, s.perf_samples, s.session_active_secs};
      fn(f);
      // A figure that is not finite would make the file unreadable at the next start.
      s.last_perf_ram_mb = finite_or_zero(f.last_perf_ram_mb);
      s.last_perf_cpu = finite_or_zero(f.last_perf_cpu);
      s.avg_ram_mb = finite_or_zero(f.avg_ram_mb);
      s.perf_samples = f.perf_samples;
      s.session_active_secs = f.session_active_secs;
    });
  }

private:
  TelemetryStore& store_;
};

} // namespace

TelemetryStore::~TelemetryStore() = default;

// Created on first use under publish_, so two callers cannot build it twice. The store owns the
// view, and the reference is valid as long as the store is.
HealthTelemetry& TelemetryStore::health_view() {
  std::lock_guard lock(publish_);
  if (!health_) health_ = std::make_unique<StoreHealth>(*this);
  return *health_;
}

TelemetryStore& telemetry_store() {
  static TelemetryStore store;
  return store;
}

namespace {

Guarded<DiagnosticSink>& diagnostic_sink() {
  static Guarded<DiagnosticSink> sink;
  return sink;
}

} // namespace

// Replaces the previous sink; an empty one turns diagnostics off.
void set_diagnostic_sink(DiagnosticSink sink) {
  if (auto l = diagnostic_sink().lock()) **l = std::move(sink);
}

void record_diagnostic(std::string_view category, std::string_view message) {
  // The sink is copied out and called after the slot is released, so it may itself record a
  // diagnostic or change the sink without blocking.
  DiagnosticSink sink;
  if (auto l = diagnostic_sink().try_lock()) sink = **l; // a busy slot only costs the entry
  if (sink) sink(category, message);
}

void mask_profile_names() {
  set_profile_name_sink([](std::string_view name) { add_privacy_name(std::string(name)); });
}

// The folders and name masking are set up first because opening the store already masks old log
// lines. The hook follows once the store can take errors. The caller must keep the returned
// thread: destroying a jthread asks it to stop and joins it. nullopt means that the store was
// already open or the thread could not start.
std::optional<std::jthread> start_process_telemetry(const fs::path& data_dir) {
  TelemetryStore& store = telemetry_store();
  set_privacy_folders(data_dir, std::nullopt);
  mask_profile_names();
  if (!store.run_telemetry_flush(data_dir)) return std::nullopt;
  // Breadcrumbs count from now on; one raised while this thread holds the lock only writes its line.
  set_error_telemetry_hook([](std::string_view tag, std::string_view message) {
    // The diagnostic line is written even when counting has to be skipped.
    record_diagnostic("breadcrumb", std::string(tag) + ": " + std::string(message));
    if (!TelemetryStore::held_by_this_thread()) telemetry_store().record_error(tag, message);
  });
  // Waits before it sends, so the first periodic upload comes one full period after the start.
  auto sender = spawn_in_class("vornix-telemetry", [](std::stop_token stop) {
    while (pause_unless_stopped(kTelemetryPeriod, stop)) (void)telemetry_store().send_telemetry(false);
  });
  if (sender) return std::move(*sender);
  // Recording goes on without the sender; what is missing is the regular upload.
  log_error("thread_spawn", "telemetry-sender: " + sender.error().to_string());
  return std::nullopt;
}

std::optional<std::jthread> start_telemetry_startup_thread(const fs::path& data_dir, std::function<std::uint64_t()> count_tracks,
                                                           std::chrono::milliseconds pause) {
  auto thread = spawn_in_class("vornix-telemetry",
                               [data_dir, count_tracks = std::move(count_tracks), pause](std::stop_token stop) {
                                 // A stop during the pause ends the thread before it has opened
                                 // the store or counted tracks.
                                 if (!pause_unless_stopped(pause, stop)) return;
                                 // Runs on this thread, so a slow count does not delay the caller.
                                 // An empty callback gives 0.
                                 const std::uint64_t tracks = count_tracks ? count_tracks() : 0;
                                 std::optional<std::jthread> sender;
                                 // If the store was opened elsewhere, its sender belongs to that
                                 // caller and none is started here.
                                 if (!telemetry_store().ready()) sender = start_process_telemetry(data_dir);
                                 telemetry_store().record_startup(tracks);
                                 (void)telemetry_store().send_telemetry(false);
                                 // A sender started here lives as long as this thread, which then only waits for its stop.
                                 if (sender) {
                                   // The body is empty because the inner thread does the sending.
                                   // Returning earlier would destroy sender and with it end the
                                   // periodic uploads.
                                   while (pause_unless_stopped(kTelemetryPeriod, stop)) {
                                   }
                                 }
                               });
  if (thread) return std::move(*thread);
  log_error("thread_spawn", "telemetry-startup: " + thread.error().to_string());
  return std::nullopt;
}

} // namespace vornix
