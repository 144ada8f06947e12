#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vornix/bridge/test_bridge.hpp"

namespace vornix::bridge_detail {

// A request path answered from the front-end built into the program, as the window's scheme answers it.
[[nodiscard]] std::optional<BridgeFile> stored_front_end_file(std::string_view request_path);

// The route of local files: "/vornix-asset/" + the percent-encoded absolute path, the same address the window's
// asset scheme takes after its host.
inline constexpr std::string_view kLocalFileRoute = "/vornix-asset/";

struct LocalFile {
  int status = 200; // 200 whole file, 206 a range, 416 unsatisfiable
  std::string body;
  std::string content_type;
  std::optional<std::string> content_range;
};

// A local file under the route, admitted by the page's file rule as the window's asset scheme admits it; nothing
// when the rule refuses (or there is no state) or the file cannot be read.
[[nodiscard]] std::optional<LocalFile> local_page_file(AppState* state, std::string_view request_path,
                                                       std::optional<std::string_view> range);

} // namespace vornix::bridge_detail
