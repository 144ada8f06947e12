#pragma once

// The page's local files as the loopback doors (the test bridge, the window's media route) send them, on the
// servers' common door.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/assets/local_files.hpp"
#include "vornix/http_server/loopback_http.hpp"

namespace vornix {
struct AppState;
}

namespace vornix::bridge_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using http_server::header;
using http_server::HttpRequest;
using http_server::HttpResponse;
using http_server::HttpSession;
using http_server::LoopbackHttp;
using http_server::plain_response;
using http_server::with_body;

// A local file as a door sends it: a range's bytes, or the whole file read as it is written out.
struct LocalFile {
  int status = 200; // 200 whole file, 206 a range, 416 unsatisfiable
  std::string body;
  // The whole file, sent from the disk rather than held (200 of a file that is not a sealed track).
  std::optional<std::filesystem::path> whole_file;
  std::uint64_t size = 0; // of the whole file
  std::string content_type;
  std::optional<std::string> content_range;
};

// The file an asset address names ("/" + the percent-encoded absolute path) when the page's file rule and the vault
// let the page view it, ready to send for `range`; nothing when the rule refuses (or there is no state) or the file
// cannot be read.
[[nodiscard]] std::optional<LocalFile> page_file_answer(AppState* state, std::string_view asset_url_path,
                                                        std::optional<std::string_view> range);

// Sends the file with `headers`; refused and unreadable both get 403 with an empty body, as on the window's scheme.
void answer_page_file(const std::shared_ptr<HttpSession>& session, const HttpRequest& req, std::optional<LocalFile> file,
                      const assets::HeaderList& headers);

} // namespace vornix::bridge_detail
