/*
 * Performs update downloads over HTTP with a limited number of attempts. A request is repeated
 * only while no 2xx head has arrived; after that the caller's callbacks may have stored data, so
 * any failure is returned at once. TransferStage tells the caller whether the request, the body or
 * its own callback failed.
 */
#include "vornix/updates/transfer.hpp"

#include <fmt/format.h>

#include <thread>

#include "vornix/net/http_client.hpp"
#include "vornix/update/version.hpp"

namespace vornix::updates {

std::string update_user_agent() { return fmt::format("Vornix/{}", update::CURRENT_VERSION); }

std::string http_status_message(long status) { return fmt::format("HTTP {:03} {}", status, net::http_reason_phrase(status)); }

std::expected<UpdateResponseHead, TransferError> update_http_get(const UpdateGet& get, const UpdateSettings& settings) {
  Error last;
  for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
    // Declared inside the loop so that a status from one attempt cannot be reported for the next.
    UpdateResponseHead head;
    bool accepted = false; // a 2xx head reached the caller: from here nothing is retried
    std::optional<Error> sink_error;

    net::HttpRequest request;
    request.url = get.url;
    request.user_agent = update_user_agent();
    request.connect_timeout = kConnectTimeout;
    request.timeout = kRequestTimeout;
    request.max_body = get.max_body;
    request.ca_file = settings.ca_file;
    request.https_redirects_only = true;
    // The range is open-ended: resume_from 500 sends "bytes=500-", which asks for everything from
    // the 501st byte on.
    if (get.resume_from > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", get.resume_from));
    request.on_head = [&](long status, long long length) {
      head.status = status;
      if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
      if (status < 200 || status > 299) return false; // its body is not read
      accepted = true;
      if (get.on_head) {
        if (auto ok = get.on_head(head); !ok) {
          sink_error = ok.error();
          return false;
        }
      }
      return true;
    };
    request.on_body = [&](std::string_view piece) {
      if (!get.on_chunk) return true;
      if (auto ok = get.on_chunk(piece); !ok) {
        sink_error = ok.error();
        return false;
      }
      return true;
    };

    auto response = net::http_request(request);
    // Tested before the response, because a callback's refusal also stops the transfer and its own
    // error is the real cause.
    if (sink_error) return std::unexpected(TransferError{TransferStage::sink, *sink_error});
    if (accepted) {
      if (!response) return std::unexpected(TransferError{TransferStage::body, response.error()});
      head.effective_url = response->effective_url;
      return head;
    }
    // A refused status can arrive as a response or only through on_head. Either way the HTTP
    // status is reported rather than the aborted transfer.
    if (response) last = Error(http_status_message(response->status));
    else if (head.status != 0) last = Error(http_status_message(head.status));
    else last = response.error();

    if (attempt + 1 < kTransferAttempts) {
      // The pause grows by one step each time: one step after the first failure, two after the
      // second, none after the last.
      const auto pause = kRetryPauseStep * (attempt + 1);
      if (settings.pause) settings.pause(pause);
      else std::this_thread::sleep_for(pause);
    }
  }
  return std::unexpected(TransferError{TransferStage::request, last});
}

Result<std::string> update_http_get_text(std::string_view url, std::uint64_t max_body, const UpdateSettings& settings) {
  std::string body;
  UpdateGet get;
  get.url = std::string(url);
  get.max_body = max_body;
  // Starts the text afresh when an accepted head arrives, before any piece is added.
  get.on_head = [&](const UpdateResponseHead&) -> Status {
    body.clear();
    return {};
  };
  get.on_chunk = [&](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  };
  auto head = update_http_get(get, settings);
  if (!head) return fail(head.error().error);
  return body;
}

} // namespace vornix::updates
