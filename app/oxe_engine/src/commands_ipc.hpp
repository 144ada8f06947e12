#pragma once

// The identifier guard of the command layer, until the library commands module provides it.

#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix::oxe_ipc {

// Trims; then "IPC: <name> vacío", " demasiado largo" (over 128 bytes), " inválido" ("/", "\",
// NUL, CR, LF), " contiene caracteres no permitidos" (other than ASCII letters, digits, "-._").
[[nodiscard]] Result<std::string> validate_ipc_id(std::string_view value, std::string_view name);

} // namespace vornix::oxe_ipc
