/*
 * Checks the gateway at two levels. The first tests call the settings reader, the request handler
 * and the folder swap in this process, against a release tree made afresh in a temporary folder.
 * The later ones start the real program with an environment of their own, wait until it answers,
 * then drive it with curl, shell scripts and raw sockets. What a rollback did is read back through
 * /health or from the files themselves. In those tests the folder is declared before the process,
 * so the process has ended by the time the folder is removed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "vornix/gateway/gateway.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/loopback_port.hpp"
#include "vornix/testing/temp_dir.hpp"

using namespace vornix;
using namespace vornix::gateway;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The lookup owns its map, so it may outlive the argument. It keeps "set but empty" apart from
// "not set": an empty VORNIX_GATEWAY_BIND comes back as an empty string, a name outside the map as
// nullopt.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    if (auto it = values.find(name); it != values.end()) return it->second;
    return std::nullopt;
  };
}

// Stands in for the resolver of the default folder. The fixed path shows in the table below when
// the reader fell back to it and when it took VORNIX_GATEWAY_DATA_DIR.
Result<fs::path> local_base() { return fs::path("/local/VornixGateway/cdn"); }

// The body of an answer, from its text or from the opened file.
std::string body_of(const GatewayResponse& r) {
  // A descriptor below zero means that the answer carries its text in body. Otherwise the bytes
  // are still in the file the handler opened, and body may be empty.
  if (r.file.get() < 0) return r.body;
  std::string out(r.file_size, '\0');
  // pread leaves the descriptor's own offset where it was, so reading the body here does not use
  // it up. A file shorter than file_size fails the comparison.
  EXPECT_EQ(::pread(r.file.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// Gives the first header of exactly this spelling. The nullopt for a missing one lets a table case
// demand, with {}, that a header was not sent at all.
std::optional<std::string> header(const GatewayResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// A release tree: data/cdn (served), data/previous (snapshot), and things around it a request must not reach.
struct Releases {
  // Must stay the first member: cdn, previous and settings are initialised from it in the order of
  // declaration, and it is destroyed after them.
  TempDir dir;
  fs::path cdn = dir / "cdn";
  fs::path previous = dir / "previous";
  // The bind address and port keep their defaults, as the handler is called without any socket. A
  // test may change the token before it asks.
  GatewaySettings settings{.data_dir = cdn, .admin_token = "s3cret"};
  Releases() {
    write_file(cdn / "update" / "stable.json", R"({"version":"0.1.87","notes":"x"})");
    write_file(cdn / "setup.msi", "msi bytes");
    // Differs from the file above by case alone, so the tree needs a file system that tells the
    // two names apart. It shows that the content type goes by the exact spelling of the extension.
    write_file(cdn / "setup.MSI", "upper msi");
    write_file(cdn / "patches" / "a.bspatch", "BSDIFF40...");
    // This file really exists, so a 404 for it comes from the two dots in the name and not from a
    // missing file.
    write_file(cdn / "app..msi", "dots");
    write_file(cdn / "update%2Fstable.json.txt", "never asked");
    write_file(dir / "secret.txt", "outside");
    write_file(dir / "cdn-evil" / "x.bin", "sibling");
    // The two links separate where a link stands from where it leads: this one is in the served
    // folder but ends outside it and must give 404, while the relative one below ends at setup.msi
    // and is served.
    fs::create_symlink(dir / "secret.txt", cdn / "leads-out.bin");
    fs::create_symlink("setup.msi", cdn / "inside-link.msi");
    // The snapshot holds a manifest of another version and no setup.msi. After a swap both facts
    // tell which folder is now under which name.
    write_file(previous / "update" / "stable.json", R"({"version":"0.1.86"})");
  }
  // Asks the handler directly as a loopback client, so neither the HTTP parser nor curl can tidy
  // the target before it is judged.
  GatewayResponse get(const std::string& target, const std::string& method = "GET") const {
    return handle_gateway_request({.method = method, .target = target, .peer = "127.0.0.1"}, settings);
  }
};

} // namespace

TEST(GatewaySettings, ReadFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path data_dir;
    std::string bind;
    std::uint16_t port;
    std::optional<std::string> token;
  };
  // Blank and padded values are treated differently. A folder or token made only of spaces counts
  // as unset, the wide space U+3000 included, while " t " keeps its spaces and becomes the token
  // as it stands. The bind address has no such rule for an empty value: it stays empty.
  const Case cases[] = {
      {"nothing set", {}, "/local/VornixGateway/cdn", "127.0.0.1", 8766, {}},
      {"all set",
       {{"VORNIX_GATEWAY_DATA_DIR", "/srv/r"},
        {"VORNIX_GATEWAY_BIND", "0.0.0.0"},
        {"VORNIX_GATEWAY_PORT", "8080"},
        {"VORNIX_GATEWAY_ADMIN_TOKEN", "t"}},
       "/srv/r",
       "0.0.0.0",
       8080,
       "t"},
      {"blank folder and token",
       {{"VORNIX_GATEWAY_DATA_DIR", " \u3000 "}, {"VORNIX_GATEWAY_ADMIN_TOKEN", "  "}},
       "/local/VornixGateway/cdn",
       "127.0.0.1",
       8766,
       {}},
      {"spaces kept around values",
       {{"VORNIX_GATEWAY_DATA_DIR", " /srv/r "}, {"VORNIX_GATEWAY_ADMIN_TOKEN", " t "}},
       " /srv/r ",
       "127.0.0.1",
       8766,
       " t "},
      {"empty bind kept", {{"VORNIX_GATEWAY_BIND", ""}}, "/local/VornixGateway/cdn", "", 8766, {}},
      {"not UTF-8 counts as unset",
       {{"VORNIX_GATEWAY_BIND", "\xff"}, {"VORNIX_GATEWAY_ADMIN_TOKEN", "\xfe"}},
       "/local/VornixGateway/cdn",
       "127.0.0.1",
       8766,
       {}},
  };
  // The trace names the case in a failure, since the checks below are the same for all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = read_gateway_settings(env_of(c.env), local_base);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data_dir, c.data_dir);
    EXPECT_EQ(s->bind, c.bind);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->admin_token, c.token);
  }
  // Text that is no port gives the default 8766 instead of an error. One leading plus is taken,
  // spaces are not. 65535 is the last value kept and 65536 falls back; "000080" falls back too,
  // although 80 would fit. "0" is kept as 0, which leaves the choice of port to the system.
  const std::pair<const char*, std::uint16_t> ports[] = {{"8080", 8080},  {"+8080", 8080},  {"", 8766},       {" 8080", 8766},
                                                         {"8080 ", 8766}, {"-1", 8766},     {"65536", 8766},  {"80a", 8766},
                                                         {"0", 0},        {"65535", 65535}, {"000080", 8766}, {"++1", 8766}};
  for (const auto& [text, port] : ports) EXPECT_EQ(parse_gateway_port(text), port) << text;

  // The reader gives its own message, naming the variable to set; the resolver's "no home" does
  // not show in it.
  const auto unresolved = read_gateway_settings(env_of({}), [] { return Result<fs::path>(fail("no home")); });
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "No se pudo resolver VORNIX_GATEWAY_DATA_DIR");
  EXPECT_EQ(gateway_banner(GatewaySettings{.data_dir = "/d"}),
            "Vornix Gateway → http://127.0.0.1:8766/releases/update/stable.json\nDatos: /d\n");
}

TEST(GatewayRoutes, AnswersByMethodAndPath) {
  Releases r;
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    // nullopt for type or cache means that the header must be absent, not that it goes unchecked.
    std::optional<std::string> type;
    std::optional<std::string> cache;
    std::string body;
  };
  const std::string no_cache = "no-cache, must-revalidate, max-age=0";
  const std::string hour = "public, max-age=3600";
  // Type and caching are decided apart: setup.MSI has the hour of setup.msi but not its type, and
  // a .bspatch must be asked for again each time. The query after "?" plays no part in the route,
  // while %2F is not decoded into a slash. "/releases/update/../setup.msi" is refused although it
  // would end at a served file, and a HEAD is not treated as a GET.
  const Case cases[] = {
      {"GET",
       "/",
       200,
       "text/plain; charset=utf-8",
       {},
       "Vornix Update Gateway\nGET /health\nGET /releases/update/stable.json\n"},
      {"GET", "/health", 200, "application/json; charset=utf-8", "no-cache, must-revalidate",
       R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.87"})"},
      {"GET", "/releases/update/stable.json?t=42", 200, "application/json", no_cache, R"({"version":"0.1.87","notes":"x"})"},
      {"GET", "/releases/setup.msi", 200, "application/x-msi", hour, "msi bytes"},
      {"GET", "/releases/setup.MSI", 200, "application/octet-stream", hour, "upper msi"},
      {"GET", "/releases/patches/a.bspatch", 200, "application/octet-stream", no_cache, "BSDIFF40..."},
      {"GET", "/releases/inside-link.msi", 200, "application/x-msi", hour, "msi bytes"},
      {"GET", "/releases/update%2Fstable.json", 404, {}, {}, ""},
      {"GET", "/releases/", 404, {}, {}, ""},
      {"GET", "/releases/update", 404, {}, {}, ""},
      {"GET", "/releases/../secret.txt", 404, {}, {}, ""},
      {"GET", "/releases/update/../setup.msi", 404, {}, {}, ""},
      {"GET", "/releases/app..msi", 404, {}, {}, ""},
      {"GET", "/releases/update\\stable.json", 404, {}, {}, ""},
      {"GET", "/releases//etc/passwd", 404, {}, {}, ""},
      {"GET", "/releases/C:/Windows/win.ini", 404, {}, {}, ""},
      {"GET", "/releases/leads-out.bin", 404, {}, {}, ""},
      {"GET", "/releases/missing.bin", 404, {}, {}, ""},
      {"HEAD", "/health", 404, {}, {}, ""},
      {"POST", "/health", 404, {}, {}, ""},
      {"GET", "/health/", 404, {}, {}, ""},
      {"GET", "/Health", 404, {}, {}, ""},
      {"GET", "/admin/rollback", 404, {}, {}, ""},
      {"PUT", "/releases/setup.msi", 404, {}, {}, ""},
      {"GET", "http://127.0.0.1:8766/health", 404, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const GatewayResponse a = r.get(c.target, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header(a, "Content-Type"), c.type);
    EXPECT_EQ(header(a, "Cache-Control"), c.cache);
    // For a file this reads through the descriptor, so it also shows that the answer came with an
    // open file and its right size.
    EXPECT_EQ(body_of(a), c.body);
    // A refused path, a folder and a missing file all give the same bare 404, with no header that
    // tells them apart.
    if (c.status == 404) {
      EXPECT_TRUE(a.headers.empty());
    }
    // Only answers made from a file are held to this header; the texts of "/" and /health have no
    // open file.
    if (a.file.get() >= 0) {
      EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");
    }
  }
  // The manifest's version only when it is a string; the answer is 200 whatever the file holds.
  const std::pair<const char*, const char*> manifests[] = {{R"({"version":1})", "null"},
                                                           {R"(["0.1.86"])", "null"},
                                                           {"{\"version\":\"0.1.86\"} x", "null"},
                                                           {" {\"version\":\"0.1.86\"}\n", "\"0.1.86\""},
                                                           {"\xff", "null"}};
  // The second value is the JSON text expected in the answer, so a string carries its quotes and
  // can be joined in as it is. Space around the document is allowed, but other text after it makes
  // the version null, as do a number, an array at the top and a byte that is not UTF-8.
  for (const auto& [text, shown] : manifests) {
    // The same file is rewritten on each turn and asked about at once, so a manifest remembered
    // from an earlier request would fail the next case.
    write_file(r.cdn / "update" / "stable.json", text);
    const auto a = r.get("/health");
    EXPECT_EQ(a.status, 200U);
    EXPECT_EQ(a.body, std::string(R"({"ok":true,"service":"vornix-gateway","stable_version":)") + shown + "}") << text;
  }
  fs::remove(r.cdn / "update" / "stable.json");
  EXPECT_EQ(r.get("/health").body, R"({"ok":true,"service":"vornix-gateway","stable_version":null})");
}

TEST(GatewayRollback, LoopbackAndTokenFirst) {
  const std::pair<const char*, bool> peers[] = {{"127.0.0.1", true},  {"127.0.0.2", true},         {"127.255.0.9", true},
                                                {"::1", true},        {"::ffff:127.0.0.1", false}, {"10.0.0.1", false},
                                                {"128.0.0.1", false}, {"127.0.0", false},          {"", false}};
  for (const auto& [peer, loopback] : peers) EXPECT_EQ(is_loopback_peer(peer), loopback) << peer;

  struct Case {
    const char* name;
    std::string peer;
    std::optional<std::string> configured;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // The first two cases fix the order of the checks: with the right token but the wrong peer the
  // answer is 403, not 401. With no token configured, no header value can pass. When the header is
  // repeated, the first one decides. In the last case the configured token keeps its leading
  // space, so the bare value differs from it.
  const Case cases[] = {
      {"other machine, right token", "10.0.0.1", "s3cret", {{"X-Vornix-Admin-Token", "s3cret"}}, 403, "Solo localhost"},
      {"mapped loopback", "::ffff:127.0.0.1", "s3cret", {{"X-Vornix-Admin-Token", "s3cret"}}, 403, "Solo localhost"},
      {"no token configured", "127.0.0.1", {}, {{"X-Vornix-Admin-Token", "anything"}}, 401, "Token inválido"},
      {"no header", "127.0.0.1", "s3cret", {}, 401, "Token inválido"},
      {"value in other case", "127.0.0.1", "s3cret", {{"X-Vornix-Admin-Token", "S3CRET"}}, 401, "Token inválido"},
      {"longer value", "127.0.0.1", "s3cret", {{"X-Vornix-Admin-Token", "s3cret2"}}, 401, "Token inválido"},
      {"second header does not count",
       "127.0.0.1",
       "s3cret",
       {{"X-Vornix-Admin-Token", "no"}, {"X-Vornix-Admin-Token", "s3cret"}},
       401,
       "Token inválido"},
      {"token with spaces never matches", "127.0.0.1", " s3cret", {{"X-Vornix-Admin-Token", "s3cret"}}, 401, "Token inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so a swap let through by one could not change what the next one
    // finds.
    Releases r;
    r.settings.admin_token = c.configured;
    const auto a = handle_gateway_request({.method = "POST", .target = "/admin/rollback", .headers = c.headers, .peer = c.peer},
                                          r.settings);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(header(a, "Content-Type"), "text/plain; charset=utf-8");
    // A refusal must also leave the release alone: the version served is still 0.1.87 and not the
    // snapshot's 0.1.86.
    EXPECT_EQ(r.get("/health").body, R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.87"})");
  }
}

TEST(GatewayRollback, SwapsWithTheSnapshotAndLosesNoRelease) {
  // The header's name is in lower case here and in mixed case above, so both spellings must be
  // found. The query must not keep the target from matching the route.
  auto post = [](const Releases& r, std::string peer = "127.0.0.2") {
    return handle_gateway_request({.method = "POST",
                                   .target = "/admin/rollback?x=1",
                                   .headers = {{"x-vornix-admin-token", "s3cret"}},
                                   .peer = std::move(peer)},
                                  r.settings);
  };
  auto served = [](const Releases& r) { return r.get("/health").body; };
  const std::string v86 = R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.86"})";
  const std::string v87 = R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.87"})";

  Releases r;
  auto a = post(r);
  EXPECT_EQ(a.status, 200U);
  EXPECT_EQ(a.body, "Rollback OK — stable anterior activo");
  EXPECT_EQ(served(r), v86);
  // setup.msi was only in the served folder before, so finding it under previous/ shows that the
  // two folders changed places and nothing was copied over or dropped.
  EXPECT_EQ(read_file(r.previous / "setup.msi"), "msi bytes");
  EXPECT_FALSE(fs::exists(r.dir / "_swap_tmp"));
  // A second rollback takes the first one back, since the swap left 0.1.87 in previous/.
  EXPECT_EQ(post(r, "::1").status, 200U); // and back
  EXPECT_EQ(served(r), v87);

  // No snapshot, or a file in its place: 404 and nothing changes.
  Releases none;
  fs::remove_all(none.previous);
  EXPECT_EQ(post(none).body, "No hay snapshot previous/");
  // Something now exists under the snapshot's name but is not a folder. It must count as no
  // snapshot, or the swap would put a plain file in place of the release.
  write_file(none.previous, "not a folder");
  EXPECT_EQ(post(none).status, 404U);
  EXPECT_EQ(served(none), v87);

  // A leftover scratch folder beside an intact release is set aside, never deleted.
  Releases left;
  write_file(left.dir / "_swap_tmp" / "only-copy.bin", "keep me");
  EXPECT_EQ(post(left).status, 200U);
  EXPECT_EQ(served(left), v86);
  bool kept = false;
  // The folder set aside gets a name that starts with "_swap_tmp-", so it is looked for by that
  // prefix and known by the file inside.
  for (const auto& e : fs::directory_iterator(left.dir.path()))
    if (e.path().filename().string().starts_with("_swap_tmp-")) kept = read_file(e.path() / "only-copy.bin") == "keep me";
  EXPECT_TRUE(kept);

  // An interrupted swap left the served release only in the scratch folder: it is moved back first.
  Releases cut;
  // Builds the state by hand: no cdn, the release 0.1.87 in _swap_tmp and 0.1.86 in previous/. The
  // rollback must first bring 0.1.87 back to cdn and then swap, which ends with 0.1.86 served and
  // 0.1.87 in previous/.
  fs::rename(cut.cdn, cut.dir / "_swap_tmp");
  EXPECT_EQ(served(cut), R"({"ok":true,"service":"vornix-gateway","stable_version":null})");
  EXPECT_EQ(post(cut).status, 200U);
  EXPECT_EQ(served(cut), v86);
  EXPECT_EQ(read_file(cut.previous / "update" / "stable.json"), R"({"version":"0.1.87","notes":"x"})");

  // The data folder at the root has no parent to swap in.
  EXPECT_EQ(swap_in_previous("/", "/previous").error().to_string(), "sin parent");
}

namespace {

struct Shell {
  // The exit status of the shell, or -1 when it did not end by exiting.
  int code;
  std::string out;
};
// Runs the command through the shell with both output streams in one file, which each call
// overwrites, so calls that share a scratch folder must not overlap. The redirection is put at the
// end of the text: of several commands in a row it would catch the last one only, so a longer
// script has to come as one argument of one command.
Shell sh(const std::string& cmd, const fs::path& scratch) {
  const fs::path out = scratch / "sh.out";
  const int status = std::system((cmd + " > '" + out.string() + "' 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out)};
}

// Whether the program at `base` answers, asked again for a while (it may still be starting).
bool answers(const std::string& base, const fs::path& scratch) {
  // Up to 200 tries with 50 ms between them, so at least ten seconds before giving up. Without -f
  // curl ends with 0 for any HTTP status; the loop therefore waits for an answer, not for a good
  // one.
  for (int i = 0; i < 200; ++i) {
    if (sh("curl --noproxy '*' -s -o /dev/null --max-time 20 " + base + "/", scratch).code == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The real program with the given environment, its standard error in a file.
class Gateway {
public:
  // The list is the child's whole environment: nothing of the test's own is inherited, so a
  // variable set on the machine cannot change the result.
  Gateway(const std::vector<std::string>& env, const fs::path& err_file) {
    std::vector<char*> envp;
    // These pointers lead into the caller's strings, which is enough because the child has its own
    // copy once posix_spawn returns.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // The array has no length of its own; the null pointer ends it.
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncated on each start, so the file holds the messages of this process only and can be
    // compared as a whole.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(VORNIX_GATEWAY), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, VORNIX_GATEWAY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Gateway() {
    // Zero means that there is no child left to end. The test matters, because kill with pid 0
    // would signal the test's own process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once it has ended by itself; -1 when it still runs after a generous while.
  int wait() {
    int status = 0;
    // 600 turns of 50 ms, about 30 seconds. A program that should have failed but went on serving
    // therefore ends in -1 instead of blocking the test.
    for (int i = 0; i < 600; ++i) {
      // With WNOHANG the call gives 0 while the child runs, so only its own pid means that it has
      // ended and been collected.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once collected, the number may be given to another process; clearing it keeps the
        // destructor from signalling or waiting for that one.
        pid_ = 0;
        // An end by signal gives -1 as well, so a crash is not mistaken for the exit code 1 of a
        // clean failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

private:
  pid_t pid_ = 0;
};

} // namespace

TEST(GatewayProgram, ServesOverHttpAndRefusesHostileClients) {
  Releases r;
  // The port is picked before the program starts because the address has to be known for its
  // environment and for curl.
  const std::uint16_t port = vornix::testing::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Gateway g({"VORNIX_GATEWAY_DATA_DIR=" + r.cdn.string(), "VORNIX_GATEWAY_PORT=" + std::to_string(port),
             "VORNIX_GATEWAY_ADMIN_TOKEN=s3cret", "HOME=" + r.dir.path().string()},
            r.dir / "gateway.err");
  // Without --path-as-is curl would shorten "/releases/../secret.txt" itself, and the gateway
  // would never see the dots.
  const std::string curl = "curl --noproxy '*' -sS --path-as-is --max-time 20 ";
  ASSERT_TRUE(answers(base, r.dir.path())) << read_file(r.dir / "gateway.err");
  // The program flushes its banner before it opens the listener, so the text is complete by the
  // time it answers. The exact comparison also shows that serving wrote nothing more to standard
  // error.
  EXPECT_EQ(read_file(r.dir / "gateway.err"), "Vornix Gateway → http://127.0.0.1:" + std::to_string(port) +
                                                  "/releases/update/stable.json\nDatos: " + r.cdn.string() + "\n");

  struct Case {
    std::string args;
    std::string out;
  };
  // curl writes the -w text after the body, so each expected output is the body followed by the
  // status. The range request gets the whole file with 200, since ranges are not supported. The
  // rollback here has a wrong token, so the version is still 0.1.87 for the requests that follow.
  const Case cases[] = {
      {"-w ' %{http_code} %{content_type}' " + base + "/health",
       R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.87"} 200 application/json; charset=utf-8)"},
      {"-w ' %{http_code}' " + base + "/releases/update/stable.json?t=42", R"({"version":"0.1.87","notes":"x"} 200)"},
      {"-w '%{http_code}' " + base + "/releases/../secret.txt", "404"},
      {"-w '%{http_code}' " + base + "/releases/leads-out.bin", "404"},
      {"-w '%{http_code}' -I " + base + "/health", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n404"},
      {"-w ' %{http_code}' -r 2-4 " + base + "/releases/setup.msi", "msi bytes 200"},
      {"-w ' %{http_code}' -X POST -H 'X-Vornix-Admin-Token: nope' " + base + "/admin/rollback", "Token inválido 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto res = sh(curl + c.args, r.dir.path());
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, c.out);
  }

  // A head over 16 KiB is refused as every server refuses it; the next client is served.
  const auto big = sh(curl + "-w ' %{http_code}' -H 'X-Big: " + std::string(20000, 'a') + "' " + base + "/health", r.dir.path());
  // The header's 20,000 bytes alone pass 16 KiB, which is 16,384.
  EXPECT_EQ(big.out, "Cabecera demasiado grande 431");
  // A rollback with a body: the body is of no use, the answer is given and the connection closed.
  const auto rolled = sh(curl + "-w ' %{http_code}' -X POST -H 'X-Vornix-Admin-Token: s3cret' --data-binary 'ignored' " + base +
                             "/admin/rollback",
                         r.dir.path());
  EXPECT_EQ(rolled.out, "Rollback OK — stable anterior activo 200");
  // A new request after the rollback, so the swap is seen in what is served and not only in the
  // answer to the POST.
  EXPECT_EQ(sh(curl + base + "/health", r.dir.path()).out, R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.86"})");
}

TEST(GatewayProgram, StartFailuresAreClearAndEndWithOne) {
  TempDir dir;
  // The port is taken.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, so the system picks a free one at bind and getsockname reads it back
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  {
    // The block ends this process before the next one is started on the same port.
    Gateway g({"VORNIX_GATEWAY_DATA_DIR=" + (dir / "cdn").string(), "VORNIX_GATEWAY_PORT=" + port}, dir / "taken.err");
    EXPECT_EQ(g.wait(), 1);
  }
  // The banner comes first because it is written before the address is tried; the failure follows
  // as a line of its own.
  EXPECT_EQ(read_file(dir / "taken.err"),
            "Vornix Gateway → http://127.0.0.1:" + port + "/releases/update/stable.json\nDatos: " + (dir / "cdn").string() +
                "\nvornix-gateway: No se pudo iniciar gateway en 127.0.0.1:" + port + ": Address already in use (os error 98)\n");
  EXPECT_TRUE(fs::is_directory(dir / "cdn")) << "the folder made before the failure stays";

  // An empty bind is used as it is: the address text is a colon and the port (the loopback addresses,
  // both taken).
  const int holder6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  // Copied as it is: both fields hold the port in network byte order already.
  a6.sin6_port = a.sin_port;
  const int only6 = 1;
  ::setsockopt(holder6, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
  // The gateway tries the resolved addresses in turn and stops at the first that opens, so a free
  // ::1 would let it start. Where IPv6 is not available the socket is -1 and the step is left out.
  if (holder6 >= 0 && ::bind(holder6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) ::listen(holder6, 1);
  {
    Gateway g({"VORNIX_GATEWAY_DATA_DIR=" + (dir / "cdn").string(), "VORNIX_GATEWAY_BIND=", "VORNIX_GATEWAY_PORT=" + port},
              dir / "bind.err");
    EXPECT_EQ(g.wait(), 1);
  }
  EXPECT_TRUE(
      read_file(dir / "bind.err")
          .ends_with("\nvornix-gateway: No se pudo iniciar gateway en :" + port + ": Address already in use (os error 98)\n"))
      << read_file(dir / "bind.err");
  ::close(holder);
  if (holder6 >= 0) ::close(holder6);

  // The data folder is a file: no listener is opened.
  write_file(dir / "file", "x");
  {
    // With port 0 no address can be taken, so the failure can only come from the folder.
    Gateway g({"VORNIX_GATEWAY_DATA_DIR=" + (dir / "file").string(), "VORNIX_GATEWAY_PORT=0"}, dir / "file.err");
    EXPECT_EQ(g.wait(), 1);
  }
  const std::string err = read_file(dir / "file.err");
  // The folder is made before any address is resolved or opened, which is why the message lacks
  // the "No se pudo iniciar" of the cases above.
  EXPECT_TRUE(err.ends_with("\nvornix-gateway: Not a directory (os error 20)\n")) << err;
}

TEST(GatewayProgram, OnAllInterfacesOnlyLoopbackMayRollBack) {
  // Bound to "::" for real, but only inside a network namespace of the test's own, never on the host's
  // interfaces. There a client on 127.0.0.1 arrives as ::ffff:127.0.0.1, which is refused; ::1 passes.
  TempDir dir;
  // Tried on its own first, so a machine that does not allow namespaces is told apart from a
  // gateway that answers wrongly.
  ASSERT_EQ(sh("unshare -rn true", dir.path()).code, 0) << "no network namespace could be made here (unshare -rn)";
  Releases r;
  // A new namespace starts with its loopback interface down, so that comes first. Exit code 3
  // means it could not be brought up, 4 that the gateway did not answer in 200 tries. The fixed
  // port cannot clash, since no other program is in this namespace.
  const std::string script =
      "ip link set lo up || exit 3\n"
      "VORNIX_GATEWAY_DATA_DIR='" +
      r.cdn.string() +
      "' VORNIX_GATEWAY_BIND=:: VORNIX_GATEWAY_PORT=18766 "
      "VORNIX_GATEWAY_ADMIN_TOKEN=s3cret '" VORNIX_GATEWAY "' 2>/dev/null &\n"
      "gw=$!\n"
      "i=0; until curl --noproxy '*' -s -o /dev/null 'http://[::1]:18766/'; do i=$((i+1)); [ $i -lt 200 ] || exit 4; sleep 0.05; done\n"
      "post() { curl --noproxy '*' -s -w ' %{http_code}' -X POST -H 'X-Vornix-Admin-Token: s3cret' \"$1/admin/rollback\"; echo; }\n"
      "post http://127.0.0.1:18766\n"
      "post 'http://[::1]:18766'\n"
      "curl --noproxy '*' -s http://127.0.0.1:18766/health; echo\n"
      "kill $gw\n";
  const auto res = sh(
      "unshare -rn sh -c " + std::string("'") +
          [&] {
            std::string q;
            // The script goes to sh -c between single quotes, where a single quote cannot be
            // escaped. Each one is therefore written as '\'': close the quotes, add an escaped
            // quote, open them again.
            for (char c : script) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return q;
          }() +
          "'",
      dir.path());
  EXPECT_EQ(res.code, 0) << res.out;
  // The order of the lines matters: the IPv4 client is refused first and changes nothing, then ::1
  // makes the one swap, so /health shows 0.1.86. A second swap would show 0.1.87 again.
  EXPECT_EQ(res.out, "Solo localhost 403\nRollback OK — stable anterior activo 200\n"
                     R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.86"})"
                     "\n");
}

TEST(GatewayProgram, ASlowClientDoesNotHoldUpOthers) {
  Releases r;
  const std::uint16_t port = vornix::testing::free_loopback_port();
  Gateway g({"VORNIX_GATEWAY_DATA_DIR=" + r.cdn.string(), "VORNIX_GATEWAY_PORT=" + std::to_string(port)}, r.dir / "gateway.err");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(answers(base, r.dir.path()));
  // Half a request head, then nothing: that connection waits alone.
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // 22 bytes of request line and 9 of Host, each with its line end. The empty line that would
  // close the head is missing, so the gateway has to go on waiting for it.
  ASSERT_EQ(::send(slow, "GET /health HTTP/1.1\r\nHost: x\r\n", 31, 0), 31);
  // The five seconds turn a request held up behind the slow one into an empty output, which fails
  // the comparison.
  const auto res = sh("curl --noproxy '*' -sS --max-time 5 " + base + "/releases/setup.msi", r.dir.path());
  EXPECT_EQ(res.out, "msi bytes");
  ::close(slow);
}

namespace {

// Closes the sockets at the end of its block, also when an ASSERT leaves the test early, so the
// idle connections are gone before the slow readers start.
struct HeldSockets {
  std::vector<int> fds;
  ~HeldSockets() {
    for (int fd : fds) ::close(fd);
  }
};

} // namespace

// Idle connections and slow readers hold a socket each and nothing more: /health and the manifest are
// answered while 1,100 connections wait without sending a byte, and while 130 clients that asked for a
// 16 MiB file read none of it. The bound below only says "answered while they are held": the answers
// take milliseconds (the benchmark measures them), a gateway that makes them wait takes half a minute.
TEST(GatewayProgram, IdleConnectionsAndSlowReadersStarveNoOne) {
  // Room in this process for the held sockets (the gateway raises its own limit).
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Raises the limit for this whole process; it stays raised for the tests that run after this
  // one.
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 1400U) << "the descriptor limit leaves no room for 1,100 held connections";

  Releases r;
  {
    const int big = ::open((r.cdn / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(big, 0);
    // Sets the length to 16,777,216 bytes without writing them. That is far above the 256 KiB up
    // to which the gateway sends a file whole from memory, so this one goes out in pieces.
    ASSERT_EQ(::ftruncate(big, 16 << 20), 0);
    ::close(big);
  }
  const std::uint16_t port = vornix::testing::free_loopback_port();
  Gateway g({"VORNIX_GATEWAY_DATA_DIR=" + r.cdn.string(), "VORNIX_GATEWAY_PORT=" + std::to_string(port)}, r.dir / "gateway.err");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string curl = "curl --noproxy '*' -sS --max-time 10 ";
  ASSERT_TRUE(answers(base, r.dir.path())) << read_file(r.dir / "gateway.err");
  const auto answered = [&] {
    EXPECT_EQ(sh(curl + base + "/health", r.dir.path()).out,
              R"({"ok":true,"service":"vornix-gateway","stable_version":"0.1.87"})");
    EXPECT_EQ(sh(curl + base + "/releases/update/stable.json", r.dir.path()).out, R"({"version":"0.1.87","notes":"x"})");
  };

  {
    HeldSockets idle;
    // The gateway lets one address hold a quarter of at most 4,096 connections, so 1,024. These
    // 1,100 pass that share before curl asks from the same machine.
    for (int i = 0; i < 1100; ++i) {
      const int fd = vornix::testing::connect_loopback(port);
      ASSERT_GE(fd, 0) << i;
      idle.fds.push_back(fd);
    }
    SCOPED_TRACE("1,100 idle connections");
    answered();
  }
  {
    HeldSockets slow;
    const std::string_view ask = "GET /releases/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 130; ++i) {
      const int fd = vornix::testing::connect_loopback(port, 4096);
      ASSERT_GE(fd, 0) << i;
      // MSG_NOSIGNAL turns a connection the gateway has already closed into a failed check;
      // without it SIGPIPE would end the whole test program.
      ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
      slow.fds.push_back(fd);
    }
    // They are being answered (their heads have come), and read nothing.
    const auto answering = [&] {
      int n = 0;
      for (int fd : slow.fds) {
        char c;
        // MSG_PEEK leaves the byte in the socket, so the clients still have read nothing and can
        // be counted again. A closed connection gives 0 and one without data gives -1; neither is
        // counted.
        n += ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
      }
      return n;
    };
    // The other requests are made only after nearly all the large answers have begun, otherwise
    // they might be served before there was any load. The last check then asks for all 130.
    EXPECT_TRUE(vornix::testing::eventually([&] { return answering() >= 128; }, std::chrono::seconds(20))) << answering();
    {
      SCOPED_TRACE("130 slow readers");
      answered();
    }
    EXPECT_TRUE(vornix::testing::eventually([&] { return answering() == 130; })) << answering();
  }
}

// A pipe placed in the data folder is no file to serve and holds no request: the manifest in its place
// reads as missing, a pipe asked for by name is not found.
TEST(GatewayProgram, APipeInTheFolderHoldsNoRequest) {
  Releases r;
  fs::remove(r.cdn / "update" / "stable.json");
  // Opening a pipe to read normally blocks until someone writes, and nobody does here. The 404
  // must come without that wait, or curl gives up after ten seconds and prints something else.
  ASSERT_EQ(::mkfifo((r.cdn / "update" / "stable.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((r.cdn / "pipe.msi").c_str(), 0644), 0);

  const std::uint16_t port = vornix::testing::free_loopback_port();
  Gateway g({"VORNIX_GATEWAY_DATA_DIR=" + r.cdn.string(), "VORNIX_GATEWAY_PORT=" + std::to_string(port)}, r.dir / "gateway.err");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string curl = "curl --noproxy '*' -sS --max-time 10 ";
  ASSERT_TRUE(answers(base, r.dir.path())) << read_file(r.dir / "gateway.err");
  EXPECT_EQ(sh(curl + base + "/health", r.dir.path()).out, R"({"ok":true,"service":"vornix-gateway","stable_version":null})");
  EXPECT_EQ(sh(curl + "-w '%{http_code}' " + base + "/releases/update/stable.json", r.dir.path()).out, "404");
  EXPECT_EQ(sh(curl + "-w '%{http_code}' " + base + "/releases/pipe.msi", r.dir.path()).out, "404");
}

namespace vornix::gateway {
namespace {

namespace fs = std::filesystem;

// A request during the operator's rollback always finds a release folder under the served name.
TEST(GatewayRollback, TheServedFolderIsNeverMissingDuringASwap) {
  vornix::testing::TempDir dir;
  const fs::path d = dir / "cdn", s = dir / "previous";
  // One letter in each manifest marks its folder, so the end of the test can tell which of the two
  // is being served.
  vornix::testing::write_file(d / "update" / "stable.json", "a");
  vornix::testing::write_file(s / "update" / "stable.json", "b");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, looks{0};
  std::thread reader([&] {
    // The word struct is needed, because a function of the same name hides the type.
    struct stat st {};
    while (!done.load()) {
      // Looks the name up without a pause while the swaps run; a swap made of separate renames
      // would leave moments in which it is gone.
      if (::stat(d.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  bool swapped = true;
  // Stops at the first swap that fails, so the flag keeps that failure instead of a later success.
  for (int i = 0; i < 300 && swapped; ++i) swapped = static_cast<bool>(swap_in_previous(d, s));
  EXPECT_TRUE(swapped);
  while (looks.load() < 300) std::this_thread::yield();
  // Set only after at least 300 looks, so a count of zero missing cannot come from a reader that
  // hardly ran.
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(vornix::testing::read_file(d / "update" / "stable.json"), "a"); // an even number of swaps
  EXPECT_FALSE(fs::exists(dir / "_swap_tmp"));
}

} // namespace
} // namespace vornix::gateway
