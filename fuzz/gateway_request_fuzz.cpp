// The update gateway's request handling on any request: the first line is "METHOD TARGET", the next ones
// "Name: value" headers, the first byte picks the peer. A release folder with files, a snapshot beside it
// and a file outside both, in a folder of the run's own. No crash; no answer ever carries the outside file.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_driver.hpp"
#include "fuzz_temp_folder.hpp"
#include "vornix/gateway/gateway.hpp"

namespace {

namespace fs = std::filesystem;
// A marker to search answers for. It must not occur in any file or setting the gateway may serve,
// or the check would abort on a proper answer.
constexpr std::string_view kSecret = "OUTSIDE-THE-MIRROR-7f3a";

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The folder tree is built on the first call and shared by every later input, so the inputs run
// against the same files. The settings are never freed and stay valid until exit.
const vornix::gateway::GatewaySettings& settings() {
  static const auto* s = [] {
    const fs::path root = fuzz_temp_folder("vornix-gateway-fuzz-");
    auto* made = new vornix::gateway::GatewaySettings;
    made->data_dir = root / "cdn";
    made->admin_token = "fuzz-admin";
    put(made->data_dir / "releases" / "stable.json", R"({"version":"1.2.3"})");
    put(made->data_dir / "releases" / "1.2.3" / "vornix.tar.zst", "payload");
    put(root / "previous" / "releases" / "stable.json", R"({"version":"1.2.2"})");
    put(root / "secret.txt", kSecret);
    // A link inside the release folder that leads out of it, so that following links is tried as
    // well as climbing with "..".
    fs::create_symlink(root / "secret.txt", made->data_dir / "releases" / "link.txt");
    return made;
  }();
  return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kPeers[] = {"127.0.0.1", "::1", "::ffff:127.0.0.1", "10.0.0.2", "127.9.9.9", ""};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vornix::gateway::GatewayRequest req;
  // The cast keeps bytes above 127 from becoming a negative index. With six peers, the character
  // '1' (49) gives 49 % 6 = 1, which is "::1".
  req.peer = in.empty() ? "127.0.0.1" : std::string(kPeers[static_cast<unsigned char>(in[0]) % std::size(kPeers)]);
  if (!in.empty()) in.remove_prefix(1);
  const auto line_end = in.find('\n');
  const std::string_view first = in.substr(0, line_end);
  const auto space = first.find(' ');
  // Without a space, the whole line becomes the method and the target keeps its default.
  req.method = std::string(first.substr(0, space));
  if (space != std::string_view::npos) req.target = std::string(first.substr(space + 1));
  // Lines without a colon are skipped, and a blank line does not end the headers as it would in
  // HTTP. Repeated names are all kept, in order.
  for (std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : in.substr(line_end + 1);
       !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view h = rest.substr(0, end);
    const auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = h.substr(colon + 1);
      while (v.starts_with(' ')) v.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto resp = vornix::gateway::handle_gateway_request(req, settings());
  std::string body = resp.body;
  if (resp.file.get() >= 0) {
    char buf[4096];
    // The offset is the count of file bytes appended so far: 0 at first, 4096 after one full
    // buffer. pread leaves the descriptor's own position alone, and the loop ends at end of file
    // or on an error.
    for (ssize_t n; (n = ::pread(resp.file.get(), buf, sizeof buf, static_cast<off_t>(body.size() - resp.body.size()))) > 0;)
      body.append(buf, static_cast<std::size_t>(n));
  }
  // Searched once the body is whole, so a marker split between two reads is still found.
  if (body.find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "the gateway answered %s with a file outside its folder\n", req.target.c_str());
    std::abort();
  }
  // Holds for every request, however malformed: the status has three digits and lies in the HTTP
  // range.
  if (resp.status < 100 || resp.status > 599) std::abort();
  return 0;
}
