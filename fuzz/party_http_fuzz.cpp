// The party's HTTP server on any request bytes, spoken over 127.0.0.1 to a real server in this process:
// the head and body reading with the party's limits, the routes, the credential and origin checks. Each
// input goes out on a connection of its own, the sending side closed after it, with "@TOKEN@" replaced by a
// valid access token. No crash, no hang (an answer or a close within 10 s), every answer opens with an HTTP/1.1
// status line, and without a token (the party has no password) no guarded route answers.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_driver.hpp"
#include "party_fuzz_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix::fuzz;
  PartyUnderTest& party = party_under_test();
  const std::string request = with_token(party, std::string_view(reinterpret_cast<const char*>(data), size));
  const int fd = connect_to(party.server->http_port);
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  const std::string answer = read_until_closed(fd);
  ::close(fd);
  if (answer.empty()) return 0;
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ") || answer[12] != ' ' || answer[9] < '1' || answer[9] > '5')
    broken("an answer without a status line", answer);
  // What only a credential opens: the state and heartbeat, the PIN, a token, a command taken.
  static constexpr std::string_view kGuarded[] = {R"("is_playing")", R"("expires_in")", R"("token":)", R"("ok":true)"};
  if (request.size() == size && std::memcmp(request.data(), data, size) == 0)
    for (const auto mark : kGuarded)
      if (answer.find(mark) != std::string::npos) broken("a guarded route answered without a credential", answer);
  return 0;
}
