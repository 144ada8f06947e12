#pragma once

#include <optional>
#include <string_view>

#include "vornix/bridge/test_bridge.hpp"

namespace vornix::bridge_detail {

// A request path answered from the front-end built into the program, as the window's scheme answers it.
[[nodiscard]] std::optional<BridgeFile> stored_front_end_file(std::string_view request_path);

} // namespace vornix::bridge_detail
