// Finding the session bus the way GIO does, short of launching one.

#include "vornix/thumbbar/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

namespace vornix {

// Finds the session bus address, or gives none. A set environment address is returned as it
// stands; a socket path under the runtime directory is percent-escaped first, because a comma or
// semicolon in it would be read as address syntax.
std::string dbus_address_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const unsigned char c : value) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
                       c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02x}", c);
  }
  return out;
}

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // stat follows symbolic links, so a link to a socket counts; a missing path or a regular file
  // gives none.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + dbus_address_escape(socket);
}

} // namespace vornix
