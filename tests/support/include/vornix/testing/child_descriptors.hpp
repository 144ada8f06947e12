#pragma once

// What a program started now inherits from the test's process: the `ls -l` of its own descriptors, with no
// descriptor closed for it, so a socket or file opened without close-on-exec shows there.

#include <string>

namespace vornix::testing {

// "no pipe" or "no child" when the listing could not be made.
[[nodiscard]] std::string child_descriptors();

} // namespace vornix::testing
