#pragma once

#include <string>

#include "vornix/base/time.hpp"

namespace vornix {

// RFC 3339 in local time with the local offset ("2026-03-01T18:04:05.250+01:00"), a fraction only
// when it is not zero.
[[nodiscard]] std::string rfc3339_local(SysTime t);

} // namespace vornix
