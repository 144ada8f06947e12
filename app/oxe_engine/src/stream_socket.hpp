#pragma once

// Small POSIX socket pieces shared by the LAN stream and the lighting link.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vornix::net {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  void reset();

private:
  int fd_ = -1;
};

// An IPv4 address text and port as a socket address; nothing when the text is not an address.
[[nodiscard]] std::optional<sockaddr_in> ipv4_address(std::string_view host, std::uint16_t port);

// Sends every byte on a connected stream socket without raising SIGPIPE. False on any failure.
[[nodiscard]] bool send_all(int fd, const std::uint8_t *data, std::size_t size);

} // namespace vornix::net
