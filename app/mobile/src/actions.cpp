// A link sent from a phone: checked, given a profile, turned into an ingest job (or put on the
// machine-wide queue in dual-profile mode), dispatched and announced to the desktop and the phones.
// Phones are guests: their links may not point the desktop at itself or at the local network, and
// each guest sends at most 10 a minute.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "vornix/base/guarded.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/global_queue.hpp"
#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/ingest_queue/queue.hpp"
#include "vornix/ingest_queue/requests.hpp"
#include "vornix/lan/address.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/mobile/links.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/party/party.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"
#include "vornix/profiles/profile_transfer.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

// Refusals are ordinary results, not exceptions. Members not named here keep their defaults, so
// action still says "ingest_url".
MobileActionResult refused(std::string text) { return MobileActionResult{.ok = false, .error = std::move(text)}; }

std::string now_text() { return rfc3339(std::chrono::system_clock::now()); }

// Requires a letter, then letters, digits, "+", "-" or "." up to the first colon. "example.com/a"
// stops at the slash and has no scheme, while "localhost:80" passes, with "localhost" as its
// scheme. The casts matter because the ctype functions are undefined for negative char values.
bool starts_with_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Private, link-local, loopback, unspecified (IPv4 and IPv6), or the machine's own address.
bool is_forbidden_address(const sockaddr* sa, const std::vector<lan::InterfaceAddress>& own) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // Host byte order puts the first octet in the top byte, which the shifts below rely on.
    const std::uint32_t a = ntohl(in->sin_addr.s_addr);
    const std::uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
    // The masks cover ranges that end inside an octet: 172.16 to 172.31 (20 & 0xF0 is 16) and the
    // shared range 100.64 to 100.127 (100 & 0xC0 is 64). From 224 upward lie multicast, reserved
    // and broadcast addresses.
    if (b0 == 0 || b0 == 127 || b0 == 10 || (b0 == 169 && b1 == 254) || (b0 == 172 && (b1 & 0xF0) == 16) ||
        (b0 == 192 && b1 == 168) || (b0 == 100 && (b1 & 0xC0) == 64) || b0 >= 224) {
      return true;
    }
    for (const auto& own_addr : own) {
      const auto& o = own_addr.address.octets;
      if (a == (std::uint32_t{o[0]} << 24 | std::uint32_t{o[1]} << 16 | std::uint32_t{o[2]} << 8 | o[3])) return true;
    }
    return false;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto& b = in6->sin6_addr.s6_addr;
    // The mask 0xFE accepts first bytes 0xFC and 0xFD, the unique local range.
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
        IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_SITELOCAL(&in6->sin6_addr) ||
        IN6_IS_ADDR_MULTICAST(&in6->sin6_addr) || (b[0] & 0xFE) == 0xFC) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) || IN6_IS_ADDR_V4COMPAT(&in6->sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, b + 12, 4);
      return is_forbidden_address(reinterpret_cast<const sockaddr*>(&v4), own);
    }
    return false;
  }
  return true; // another family: nothing a phone should send us to
}

// True means forbidden, as in MobileLinkResolver. One forbidden address among the answers is
// enough to refuse the whole name.
Result<bool> system_resolver(const std::string& host) {
  addrinfo hints{};
  // Asking for one socket type avoids the same address being listed once per type; the family
  // stays open, so IPv4 and IPv6 answers are both examined.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return fail("no resuelve");
  // If the interfaces cannot be listed, the list is empty and the range checks alone decide.
  const auto own = lan::system_interface_addresses().value_or(std::vector<lan::InterfaceAddress>{});
  bool forbidden = false;
  for (const addrinfo* ai = found; ai != nullptr && !forbidden; ai = ai->ai_next) {
    forbidden = is_forbidden_address(ai->ai_addr, own);
  }
  ::freeaddrinfo(found);
  return forbidden;
}

std::mutex g_resolver_mutex;
MobileLinkResolver g_resolver; // empty: the system's

// Send times per client, added at the back and dropped from the front. The mutex covers the map
// and the queues in it.
struct RateWindow {
  std::mutex mutex;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> sent;
};
// Built on first use, which C++ makes thread-safe, and shared by take_link_slot and
// reset_link_slots.
RateWindow& rate_window() {
  static RateWindow window;
  return window;
}

bool admitted_test_host(std::string_view host) {
  const char* e2e = std::getenv("VORNIX_E2E");
  const char* hosts = std::getenv("VORNIX_E2E_LINK_HOSTS");
  if (e2e == nullptr || std::string_view(e2e) != "1" || hosts == nullptr) return false;
  std::string_view list(hosts);
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (ascii_lower(trim_white_space(list.substr(0, comma))) == host) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

PlaylistExpander playlist_expander(const std::filesystem::path& data_dir) {
  // The closure owns its lookup, so it does not depend on data_dir staying alive.
  return [lookup = SidecarLookup::for_data_dir(data_dir)](std::string_view link) {
    return fetch_playlist_entries(lookup, link, kPlaylistExpansionLimit);
  };
}

// The job for the link found or made under the database lock (single-profile mode).
Result<IngestJob> single_profile_job(Application& app, AppState& state, const std::string& link) {
  bool created = false;
  IngestJob job;
  {
    // Lookup and insert share one lock, so two phones sending the same link cannot both create a
    // job. A job already under way is returned as it is, without a new dispatch.
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    if (auto active = TRY(find_active_ingest_job_by_url(**db, link))) return std::move(*active);
    if (TRY(find_track_id_by_source_url(**db, link))) return fail("Esta pista ya está en tu biblioteca");
    job = IngestJob{.id = uuid_v4(),
                    .url = link,
                    .title = mobile_link_label(link),
                    .normalize_on_ingest = true,
                    .ingest_quality = std::string("premium"),
                    .analyze_on_ingest = true};
    TRY(insert_ingest_job(**db, job));
    created = true;
  }
  // Runs after the block has released the database lock, so the dispatcher never waits for a lock
  // held here.
  if (created) ingest_dispatch(app);
  return job;
}

Result<IngestJob> dual_profile_job(Application& app, AppState& state, const std::string& profile_id, const std::string& link) {
  {
    // The same two checks as in single-profile mode, but the lock is released before the queue is
    // written and adopted.
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    if (auto active = TRY(find_active_ingest_job_by_url(**db, link))) return std::move(*active);
    if (TRY(find_track_id_by_source_url(**db, link))) return fail("Esta pista ya está en tu biblioteca");
  }
  TRY(append_global_ingest_items(
      state.data_dir, {GlobalIngestItem{.id = uuid_v4(), .profile_id = profile_id, .url = link, .queued_at = now_text()}}));
  // The link is the active profile's job now, not at the dispatcher's first pass: that one runs a few
  // seconds after the start, and paused downloads run none.
  if (auto adopted = adopt_global_ingest_items(state); !adopted) log_error("mobile_ingest", adopted.error().to_string());
  ingest_dispatch(app);
  // The queue item is not itself a job, so the job is looked up again by its link under a fresh
  // lock. A failed adoption was only logged; this lookup decides the answer.
  auto db = lock_db(state.db);
  if (!db) return fail(std::string(kPoisonedLock));
  if (auto active = TRY(find_active_ingest_job_by_url(**db, link))) return std::move(*active);
  return fail("No se pudo encolar la ingesta");
}

} // namespace

std::optional<LinkParts> parse_link(std::string_view text) {
  if (!starts_with_scheme(text)) return std::nullopt;
  const auto colon = text.find(':');
  LinkParts out;
  out.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const bool special = out.scheme == "http" || out.scheme == "https";
  // A scheme such as mailto has no host, only a path. An http link in this form is rejected.
  if (!rest.starts_with("//")) {
    if (special) return std::nullopt;
    out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return out;
  }
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The test for npos is needed because substr throws when its start lies past the end.
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Cuts at the last "@", so user text that itself contains one does not end up as the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Colons inside brackets belong to the IPv6 address, so the port search applies only to hosts
  // without brackets.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (const auto port = host.find(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  if (special && host.empty()) return std::nullopt;
  out.host = ascii_lower(host);
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  out.path = path.empty() && special ? "/" : std::string(path);
  return out;
}

std::string mobile_link_label(std::string_view link) {
  auto parts = parse_link(link);
  if (!parts) return std::string(first_code_points(link, 48));
  const std::string host = parts->host.empty() ? "enlace" : parts->host;
  if (parts->path.size() >= 2 && parts->path.size() <= 48) return host + parts->path;
  return host;
}

// Passing an empty function brings the system resolver back.
void set_mobile_link_resolver(MobileLinkResolver resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

Status check_link_host(std::string_view link) {
  auto parts = parse_link(link);
  if (!parts || parts->host.empty()) return fail(std::string(kLinkNotAllowed));
  // Has to come before the address checks, which would refuse a test server on loopback.
  if (admitted_test_host(parts->host)) return {};
  std::string host = parts->host;
  // inet_pton wants the address without brackets. parse_link has made sure that the closing one is
  // there.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  // The machine's own names, whatever they resolve to.
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return fail(std::string(kLinkNotAllowed));
  // An address written out is judged as it stands.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    const auto own = lan::system_interface_addresses().value_or(std::vector<lan::InterfaceAddress>{});
    if (is_forbidden_address(reinterpret_cast<const sockaddr*>(&v4), own)) return fail(std::string(kLinkNotAllowed));
    return {};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    const auto own = lan::system_interface_addresses().value_or(std::vector<lan::InterfaceAddress>{});
    if (is_forbidden_address(reinterpret_cast<const sockaddr*>(&v6), own)) return fail(std::string(kLinkNotAllowed));
    return {};
  }
  MobileLinkResolver resolver;
  {
    // The function is copied under the lock and called after it, since a name lookup may take long
    // and would block other callers.
    std::lock_guard lock(g_resolver_mutex);
    resolver = g_resolver;
  }
  auto forbidden = resolver ? resolver(host) : system_resolver(host);
  // A host that does not resolve is left to the download to report.
  if (forbidden && *forbidden) return fail(std::string(kLinkNotAllowed));
  return {};
}

// A sliding minute: after ten links at second 0, one at second 30 is refused and one at second 60
// passes. Refused tries are not recorded, so they do not lengthen the wait.
bool take_link_slot(std::string_view client, std::chrono::steady_clock::time_point now) {
  auto& window = rate_window();
  std::lock_guard lock(window.mutex);
  auto& sent = window.sent[std::string(client)];
  while (!sent.empty() && now - sent.front() >= std::chrono::minutes(1)) sent.pop_front();
  if (sent.size() >= kMobileLinksPerMinute) return false;
  sent.push_back(now);
  // Forget clients that went quiet so the map stays small.
  if (window.sent.size() > 1024) {
    // The current client was stamped just above and so survives the sweep.
    std::erase_if(window.sent, [&](const auto& entry) {
      return entry.second.empty() || now - entry.second.back() >= std::chrono::minutes(1);
    });
  }
  return true;
}

void reset_link_slots() {
  auto& window = rate_window();
  std::lock_guard lock(window.mutex);
  window.sent.clear();
}

MobileActionResult run_mobile_action(Application& app, const MobileActionRequest& request,
                                     std::optional<std::string> profile_header, std::string_view client) {
  auto state = app.try_state();
  if (!state) return refused("aplicación no disponible");
  // A profile named in the request wins over the one in the header.
  std::optional<std::string> profile_id = request.profile_id ? request.profile_id : std::move(profile_header);

  const std::string link(trim_white_space(request.url));
  if (link.empty()) return refused("Introduce un enlace válido (https://…)");
  if (link.size() > 2048) return refused("Enlace demasiado largo");
  // Only for comparing the scheme; the link itself keeps its case, which can matter in a path.
  const std::string lower = ascii_lower(link);
  for (std::string_view scheme : {"javascript:", "file:", "data:", "vbscript:", "about:"}) {
    if (lower.starts_with(scheme)) return refused("Tipo de enlace no permitido");
  }
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return refused("Solo enlaces http:// o https://");
  // The explicit length 3 keeps the null character in the set; a plain literal would end before
  // it.
  if (link.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return refused("Enlace malformado");
  if (auto valid = validate_http_url(link); !valid) return refused("Enlace no válido: " + valid.error().message());
  // Placed after the text checks, so a malformed link costs no slot, and before the host check, so
  // name lookups are limited by the rate too.
  if (!take_link_slot(client, std::chrono::steady_clock::now())) return refused(std::string(kTooManyLinks));
  if (auto host = check_link_host(link); !host) return refused(host.error().message());

  if (!state->profile_manager) return refused("perfiles no disponibles");
  auto profile = check_ingest_profile(*state->profile_manager,
                                      profile_id ? std::optional<std::string_view>(*profile_id) : std::nullopt);
  if (!profile) return refused(profile.error().message());

  // A placeholder that each of the three branches below overwrites.
  Result<IngestJob> job = fail("");
  // Playlists are tested first and take the same path in either profile mode, because they must be
  // expanded into entries.
  if (is_playlist_link(link)) {
    job = queue_ingest_request(app, IngestRequest{.url = link}, playlist_expander(state->data_dir));
  } else if (!is_dual_profile_mode(*state->profile_manager)) {
    job = single_profile_job(app, *state, link);
  } else {
    job = dual_profile_job(app, *state, *profile, link);
  }
  if (!job) return refused(job.error().message());

  std::string label = job->title && !job->title->empty() ? *job->title : mobile_link_label(job->url);
  // Also sent when an existing job was reused. The label is copied here because the result below
  // moves it away.
  broadcast_mobile_library_patch(app, MobileLibraryPatch{.kind = "ingest_started",
                                                         .revision = next_mobile_patch_revision(),
                                                         .at = now_text(),
                                                         .job_id = job->id,
                                                         .label = label});
  return MobileActionResult{.ok = true,
                            .job_id = job->id,
                            .label = std::move(label),
                            .message = std::string("Ingesta encolada en tu PC")};
}

} // namespace vornix
