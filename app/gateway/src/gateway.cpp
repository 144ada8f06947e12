/*
 * Answers the gateway's HTTP requests and reads its settings from an environment lookup.
 * handle_gateway_request picks a route by method and path, and whatever matches none gets a bare
 * 404. File reads, including the manifest behind /health, go through open_beneath, which confines
 * them to the data folder. A rollback must pass the peer check and then the token check before
 * swap_in_previous exchanges the data folder with its "previous" sibling. Swaps share one process
 * mutex and a lock on the parent folder, while reads take neither.
 */
#include "vornix/gateway/gateway.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/http_server/answers.hpp"
#include "vornix/platform/folders.hpp"

namespace vornix::gateway {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHelp = "Vornix Update Gateway\nGET /health\nGET /releases/update/stable.json\n";

bool blank(std::string_view v) { return trim_white_space(v).empty(); }

GatewayResponse text(unsigned status, std::string body) {
  GatewayResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(http_server::kPlainText)}};
  r.body = std::move(body);
  return r;
}

// The defaults of GatewayResponse are the answer: status 404, no headers, an empty body.
GatewayResponse not_found() { return GatewayResponse{}; }

// Opens the regular file `rest` below the folder, never leaving it: a link that leads out is refused,
// one inside is followed. Opened without blocking and checked before use: a FIFO or a device placed in
// the folder must not hold a request forever.
UniqueFd open_beneath(const fs::path& dir, const std::string& rest) {
  // Takes ownership of the descriptor and hands it back only for a regular file. The check runs on
  // the open descriptor, so it describes the very file that will be read.
  const auto regular = [](UniqueFd fd) {
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd{};
    return fd;
  };
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd base(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return {};
  // Zeroed because openat2 rejects a nonzero mode when nothing is being created.
  open_how how{};
  how.flags = kFlags;
  // The kernel applies the confinement at each step of the path, links included. An absolute link
  // fails even when its target lies inside the folder.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base.get(), rest.c_str(), &how, sizeof how);
  if (fd >= 0) return regular(UniqueFd(static_cast<int>(fd)));
  // Only a missing system call leads to the slower way; other errors, such as a missing file or a
  // path that leads out, are final.
  if (errno != ENOSYS) return {};
  // Kernels before openat2: the real path, compared by components.
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return {};
  const fs::path real = fs::canonical(dir / rest, ec);
  if (ec) return {};
  auto r = root.begin();
  auto p = real.begin();
  // Whole components are compared, not characters: with root /srv/cdn, the path /srv/cdn2/a fails
  // at "cdn2", which a plain prefix test would let through.
  for (; r != root.end(); ++r, ++p)
    if (p == real.end() || *p != *r) return {};
  return regular(UniqueFd(::open(real.c_str(), kFlags)));
}

// Gives nothing on any failure: missing or unreadable file, oversize, bad UTF-8, bad JSON, or a
// "version" that is not a string. The caller need not tell these apart.
std::optional<std::string> stable_version(const fs::path& data_dir) {
  UniqueFd fd = open_beneath(data_dir, "update/stable.json");
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so memory stays within 16 MiB plus one buffer; exactly 16777216
    // bytes still pass.
    if (bytes.size() > (16U << 20)) return std::nullopt; // no manifest is this large
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* v = value->find("version");
  if (v == nullptr || v->kind != json::Value::Kind::String) return std::nullopt;
  return v->text;
}

// Answers 200 even without a readable manifest; stable_version is then a bare null instead of a
// quoted string.
GatewayResponse health(const GatewaySettings& s) {
  const auto version = stable_version(s.data_dir);
  GatewayResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-cache, must-revalidate"}};
  r.body = R"({"ok":true,"service":"vornix-gateway","stable_version":)" + (version ? json::quote(*version) : "null") + "}";
  return r;
}

GatewayResponse release_file(std::string_view rest, const GatewaySettings& s) {
  // Two dots are refused anywhere in the name, so "a..b.json" gets a 404 as well.
  if (rest.find("..") != std::string_view::npos || rest.find('\\') != std::string_view::npos) return not_found();
  // A rooted rest or one with a drive letter would leave the data folder when joined.
  if (rest.starts_with('/') || (rest.size() >= 2 && rest[1] == ':' && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z')))
    return not_found();
  // A NUL would cut the path short at c_str(), so the file opened and the suffix tested below
  // could differ.
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return not_found();
  UniqueFd fd = open_beneath(s.data_dir, std::string(rest));
  struct stat st {};
  // The size comes from the open descriptor, so it belongs to the file being sent even if a
  // rollback renames the folder meanwhile.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return not_found();
  std::string type = "application/octet-stream";
  std::string cache = "public, max-age=3600";
  // Manifests and patches must be revalidated by caches; other files may be reused for an hour.
  // Suffixes are case-sensitive, so "A.JSON" goes out as an octet stream.
  if (rest.ends_with(".json")) {
    type = "application/json";
    cache = "no-cache, must-revalidate, max-age=0";
  } else if (rest.ends_with(".bspatch")) {
    cache = "no-cache, must-revalidate, max-age=0";
  } else if (rest.ends_with(".msi")) {
    type = "application/x-msi";
  }
  GatewayResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", type}, {"Cache-Control", cache}, {"X-Content-Type-Options", "nosniff"}};
  r.file = std::move(fd);
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  return r;
}

// Takes as long whatever the first difference, so the token cannot be guessed byte by byte.
bool tokens_equal(std::string_view given, std::string_view expected) {
  // A length mismatch sets a bit that the loop can only add to, never clear: "abc" against "abcd"
  // starts at 1 and stays unequal. The loop length depends on the expected token alone.
  unsigned diff = given.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  return diff == 0;
}

GatewayResponse rollback(const GatewayRequest& req, const GatewaySettings& s) {
  // The peer is judged before the token, so a remote caller gets 403 whether or not its token is
  // right.
  if (!is_loopback_peer(req.peer)) return text(403, "Solo localhost");
  std::string_view token;
  // The first matching header counts, in any letter case; without one the token stays empty.
  for (const auto& [name, value] : req.headers)
    if (ascii_iequal(name, "X-Vornix-Admin-Token")) {
      token = value;
      break;
    }
  // Without a configured token the route stays shut.
  if (!s.admin_token || !tokens_equal(token, *s.admin_token)) return text(401, "Token inválido");
  const fs::path d = fs::absolute(s.data_dir).lexically_normal();
  // A trailing slash leaves an empty last component: the parent of "/srv/cdn/" is "/srv/cdn"
  // itself, so "previous" would be sought inside the data folder instead of at /srv/previous.
  const fs::path plain = d.has_filename() ? d : d.parent_path();
  const bool rooted = plain == plain.root_path();
  const fs::path previous = rooted ? plain / "previous" : plain.parent_path() / "previous";
  std::error_code ec;
  if (!fs::is_directory(previous, ec)) return text(404, "No hay snapshot previous/");
  if (auto swapped = swap_in_previous(plain, previous); !swapped)
    return text(500, "Rollback falló: " + swapped.error().to_string());
  return text(200, "Rollback OK — stable anterior activo");
}

std::mutex g_swap_turn;

} // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer from getenv.
    return std::string(v);
  };
}

std::uint16_t parse_gateway_port(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow. "+80" gives 80,
  // while "65536", "000080" and a lone "+" give 8766.
  if (t.empty() || t.size() > 5) return 8766;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 8766;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 65535 ? 8766 : static_cast<std::uint16_t>(v);
}

Result<fs::path> default_gateway_data_dir() {
  const fs::path state = TRY(platform::local_state_dir());
  return state.parent_path() / "VornixGateway" / "cdn";
}

Result<GatewaySettings> read_gateway_settings(const EnvLookup& env, const std::function<Result<fs::path>()>& local_data) {
  // A value that is not valid Unicode counts as unset.
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  GatewaySettings s;
  // Blankness is tested on a trimmed view, but the value is stored as given, spaces included.
  if (auto dir = get("VORNIX_GATEWAY_DATA_DIR"); dir && !blank(*dir)) {
    s.data_dir = *dir;
  } else {
    auto base = local_data();
    if (!base) return fail("No se pudo resolver VORNIX_GATEWAY_DATA_DIR");
    s.data_dir = *base;
  }
  if (auto bind = get("VORNIX_GATEWAY_BIND")) s.bind = *bind;
  if (auto port = get("VORNIX_GATEWAY_PORT")) s.port = parse_gateway_port(*port);
  // A blank token counts as none, which keeps the rollback route answering 401.
  if (auto token = get("VORNIX_GATEWAY_ADMIN_TOKEN"); token && !blank(*token)) s.admin_token = *token;
  return s;
}

std::string gateway_banner(const GatewaySettings& s) {
  return fmt::format("Vornix Gateway → http://{}:{}/releases/update/stable.json\nDatos: {}\n", s.bind, s.port,
                     s.data_dir.string());
}

bool is_loopback_peer(std::string_view a) {
  if (a == "::1") return true;
  // Dotted IPv4 only; anything with a colon is IPv6 (a mapped 127 address included) and not loopback here.
  if (!a.starts_with("127.") || a.find(':') != std::string_view::npos) return false;
  int dots = 0;
  for (char c : a) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  // Short forms such as "127.1" are refused, since three dots are required.
  return dots == 3;
}

GatewayResponse handle_gateway_request(const GatewayRequest& req, const GatewaySettings& s) {
  const std::string_view target = req.target;
  // Without a "?" find returns npos and substr keeps the whole target. The path is matched as
  // sent, with no percent-decoding.
  const std::string_view path = target.substr(0, target.find('?'));
  if (req.method == "GET") {
    if (path == "/") return text(200, std::string(kHelp));
    if (path == "/health") return health(s);
    // Ten is the length of "/releases/", so "/releases/update/stable.json" passes on
    // "update/stable.json".
    if (path.starts_with("/releases/")) return release_file(path.substr(10), s);
  } else if (req.method == "POST" && path == "/admin/rollback") {
    return rollback(req, s);
  }
  return not_found();
}

// Expects d without a trailing slash, since the parent, the lock and the temporary name all derive
// from d.parent_path().
Status swap_in_previous(const fs::path& d, const fs::path& s) {
  const fs::path parent = d.parent_path();
  if (d == d.root_path() || parent.empty()) return fail("sin parent");
  std::lock_guard turn(g_swap_turn);
  // Also one at a time across gateways on the same folder.
  UniqueFd lock(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return fail(Error::from_errno(errno));
  // The lock is on the parent because d itself gets renamed; it lasts until the descriptor closes
  // on return.
  if (::flock(lock.get(), LOCK_EX) != 0) return fail(Error::from_errno(errno));
  const fs::path t = parent / "_swap_tmp";
  auto move = [](const fs::path& from, const fs::path& to) -> Status {
    // Refusing to replace matters because a plain rename would silently take the place of an empty
    // folder at the destination.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail(Error::from_errno(errno));
    return {};
  };
  std::error_code ec;
  if (fs::exists(fs::symlink_status(t, ec))) {
    // What an interrupted swap left: the release that was served when D is gone, else kept aside.
    if (!fs::exists(fs::symlink_status(d, ec))) {
      TRY(move(t, d));
    } else {
      std::string stamp = rfc3339(std::chrono::system_clock::now());
      // Colons are replaced to keep the time stamp plain as a file name; the process id further
      // separates names made in the same second.
      std::replace(stamp.begin(), stamp.end(), ':', '-');
      TRY(move(t, parent / ("_swap_tmp-" + stamp + "-" + std::to_string(::getpid()))));
    }
  }
  // One exchange: D is never missing, and S gets the release that was served.
  if (::renameat2(AT_FDCWD, s.c_str(), AT_FDCWD, d.c_str(), RENAME_EXCHANGE) == 0) return {};
  // These two errors mean the exchange is unsupported and lead to the three moves below. Others,
  // such as a missing snapshot, end here with both folders untouched.
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::from_errno(errno));
  // Order matters: d steps aside, s takes its place, then the old release becomes s. If the
  // process stops after this first move, the next call finds d gone and moves t back.
  TRY(move(d, t));
  if (auto in = move(s, d); !in) {
    (void)move(t, d); // the release that was served goes back
    // Reports why the snapshot could not move in, whatever the outcome of moving the old release
    // back.
    return in;
  }
  TRY(move(t, s));
  return {};
}

} // namespace vornix::gateway
