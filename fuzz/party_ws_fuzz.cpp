// The party's WebSocket server on any messages, over 127.0.0.1 to a real server in this process: the
// authentication turns, sealed frames, pings and commands. Each input is a session of its own: the handshake, its
// answer awaited, then the input's pieces between NUL bytes as text messages ("@TOKEN@" replaced by a valid access
// token), then the sending side closed. At most the eight messages a guest is read at once: past them the server
// reads one a round, and a long input would then look like a hang. No crash, no hang (the session ends within
// 10 s), every text the server sends is a JSON object with a "type", and without a token (the party has no
// password) no session opens.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_driver.hpp"
#include "party_fuzz_server.hpp"
#include "vornix/base/json.hpp"
#include "vornix/testing/ws_frames.hpp"

namespace {

// The server's messages after its handshake answer: each text one must be a typed JSON object.
void check_server_messages(std::string_view stream, bool with_token) {
  using vornix::fuzz::broken;
  const auto head_end = stream.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (!stream.empty() && !stream.starts_with("HTTP/1.1 ")) broken("a handshake answer without a status line", stream);
    return;
  }
  if (!stream.starts_with("HTTP/1.1 101 ")) return; // refused before the session
  std::string_view rest = stream.substr(head_end + 4);
  while (const auto frame = vornix::testing::read_ws_frame(rest)) {
    if (frame->opcode == 1) {
      auto v = vornix::json::parse(frame->payload);
      const auto* type = v && v->is_object() ? v->find("type") : nullptr;
      if (type == nullptr || !type->is_string()) broken("a server text that is no typed JSON object", frame->payload);
      // What only an opened session is sent.
      static constexpr std::string_view kSession[] = {"auth_ok", "state", "pong", "heartbeat", "mobile_patch"};
      if (!with_token && std::ranges::find(kSession, std::string_view(type->text)) != std::end(kSession))
        broken("a session opened without a credential", frame->payload);
    }
    rest.remove_prefix(frame->size);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix::fuzz;
  PartyUnderTest& party = party_under_test();
  const std::string input = with_token(party, std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint16_t port = party.server->ws_port;
  const std::string hello = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
  std::string out;
  constexpr std::size_t kMessages = 8;
  for (std::size_t at = 0, n = 1; at <= input.size(); ++n) {
    const auto nul = n < kMessages ? input.find('\0', at) : std::string::npos;
    out += vornix::testing::masked_ws_frame(1, std::string_view(input).substr(at, nul == std::string::npos ? std::string::npos
                                                                                                           : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  // A client waits for the handshake's answer before its first message.
  const int fd = connect_to(port);
  send_all(fd, hello);
  std::string answer = read_until(fd, "\r\n\r\n");
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
  answer += read_until_closed(fd);
  ::close(fd);
  check_server_messages(answer, input.size() != size || std::memcmp(input.data(), data, size) != 0);
  return 0;
}
