#pragma once

// The one way the update code talks HTTP: a GET with a resume offset, three attempts with growing
// pauses, 12 s to connect and 180 s for the whole request, and only a 2xx answer counts. The body
// streams to the caller; a failure while it streams is not retried. Only http and https are spoken,
// and an https request never follows a redirect to http.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/updates/settings.hpp"

namespace vornix::updates {

inline constexpr int kTransferAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryPauseStep{350};
inline constexpr std::chrono::milliseconds kConnectTimeout{12'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{180'000};

struct UpdateResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length; // the body's announced exact length
  std::string effective_url;
};

struct UpdateGet {
  std::string url;
  std::uint64_t resume_from = 0; // > 0: "Range: bytes=<n>-"
  std::uint64_t max_body = 1u << 20;
  // Called once with the 2xx answer, before its first chunk; an error ends the call (not retried).
  std::function<Status(const UpdateResponseHead&)> on_head;
  // Every piece of the body; an error ends the call (not retried).
  std::function<Status(std::string_view)> on_chunk;
};

enum class TransferStage {
  request, // the client could not be built, or every attempt failed before a 2xx head
  sink,    // on_head or on_chunk refused
  body,    // the 2xx body broke off (connection, the 180 s limit, the size cap)
};

struct TransferError {
  TransferStage stage = TransferStage::request;
  Error error;
};

// "Vornix/" and the running version.
[[nodiscard]] std::string update_user_agent();
// "HTTP 404 Not Found"; "HTTP 599 <unknown status code>".
[[nodiscard]] std::string http_status_message(long status);

// The call's result is the head of the answer whose body was handed over.
[[nodiscard]] std::expected<UpdateResponseHead, TransferError> update_http_get(const UpdateGet& get,
                                                                               const UpdateSettings& settings);

// A small whole document (a manifest): the body, at most max_body bytes.
[[nodiscard]] Result<std::string> update_http_get_text(std::string_view url, std::uint64_t max_body,
                                                       const UpdateSettings& settings);

} // namespace vornix::updates
