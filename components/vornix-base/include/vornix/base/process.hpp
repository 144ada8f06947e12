#pragma once

#include <sys/types.h>

namespace vornix {

// Whether the process exists and has not ended. A zombie (ended, its parent not having reaped it yet) has
// ended: it holds nothing and answers nothing, though its number and its name are still listed.
[[nodiscard]] bool process_is_running(pid_t pid);

} // namespace vornix
