#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "vornix/base/error.hpp"

namespace vornix {

// The logical name of the calling thread ("vornix-oxe-audio"), "main" until set.
[[nodiscard]] std::string_view current_thread_name();
// Sets the logical name and the OS name (cut to the 15 bytes Linux keeps).
void set_current_thread_name(std::string_view name);

// Starts a named std::jthread. Fails, instead of throwing, when the system refuses a thread.
[[nodiscard]] Result<std::jthread> spawn_named(std::string name, std::function<void(std::stop_token)> body);

} // namespace vornix
