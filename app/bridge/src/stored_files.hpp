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

} // namespace vornix::bridge_detail
