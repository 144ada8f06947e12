/*
 * Closes owned descriptors, turns IPv4 text into a socket address and pushes whole byte ranges
 * through a stream socket.
 */
#include "stream_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vornix::net {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Back to -1, so a later reset or the destructor cannot close a reused descriptor number.
  fd_ = -1;
}

std::optional<sockaddr_in> ipv4_address(std::string_view host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

bool send_all(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the range; the loop goes on with the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace vornix::net
