// The party's WebSocket server on any messages, over 127.0.0.1 to a real server in this process: the
// authentication turns, sealed frames, pings and commands. Each input is a session of its own: the
// handshake, its answer awaited, then the input's pieces between NUL bytes as text messages ("@TOKEN@" replaced by a valid
// access token), then the sending side closed. No crash, no hang (the session ends within 10 s), every text the
// server sends is a JSON object with a "type", and without a token (the party has no password) no session opens.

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

namespace {

std::string masked_text_frame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
  }
  const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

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
  while (rest.size() >= 2) {
    const int opcode = rest[0] & 0x0f;
    std::uint64_t len = static_cast<unsigned char>(rest[1]) & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (rest.size() < 4) return;
      len = (static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3]);
      at = 4;
    } else if (len == 127) {
      if (rest.size() < 10) return;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(rest[2 + i]);
      at = 10;
    }
    if (rest.size() - at < len) return; // cut by the close
    const std::string_view payload = rest.substr(at, len);
    if (opcode == 1) {
      auto v = vornix::json::parse(payload);
      const auto* type = v && v->is_object() ? v->find("type") : nullptr;
      if (type == nullptr || !type->is_string()) broken("a server text that is no typed JSON object", payload);
      // What only an opened session is sent.
      static constexpr std::string_view kSession[] = {"auth_ok", "state", "pong", "heartbeat", "mobile_patch"};
      if (!with_token && std::ranges::find(kSession, std::string_view(type->text)) != std::end(kSession))
        broken("a session opened without a credential", payload);
    }
    rest.remove_prefix(at + len);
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
  for (std::size_t at = 0; at <= input.size();) {
    const auto nul = input.find('\0', at);
    out += masked_text_frame(std::string_view(input).substr(at, nul == std::string::npos ? std::string::npos : nul - at));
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
