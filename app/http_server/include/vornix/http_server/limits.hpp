#pragma once

// What a request may take: its size and the times to send it, and the time an answer's piece may take to
// go out. Each server keeps its own numbers; the door applies them alike. Light: no Asio or Beast here.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vornix::http_server {

struct RequestLimits {
  std::size_t head_bytes = 8 * 1024;    // past it: 431
  std::uint64_t body_bytes = 64 * 1024; // announced or sent past it: 413
  // Waiting for the first byte of a request, on a new connection or a kept one: past it the connection
  // ends without a word (nobody asked anything).
  std::chrono::milliseconds idle_time{10'000};
  // From that first byte to the whole request, head and body: past it, 408.
  std::chrono::milliseconds request_time{10'000};
  // Each piece of an answer: a reader that takes nothing for this long is let go.
  std::chrono::milliseconds write_time{10'000};
  // After a refusal or a last answer, what the peer still sends is read and dropped for this long, so that
  // closing does not reset the connection before the peer has read the answer.
  std::chrono::milliseconds linger_time{2'000};
};

} // namespace vornix::http_server
