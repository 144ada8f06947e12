/*
 * Finds out whether a system package installed the program, by looking for its path in the package
 * file lists, and words the refusal that sends the user to the package manager.
 */
#include "vornix/updates/package_managed.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vornix::updates {
namespace fs = std::filesystem;

std::optional<std::string> owning_package(const fs::path& program, const fs::path& package_lists) {
  std::error_code ec;
  // The lists are compared by exact path, so links are resolved first. If that fails, the path is
  // used as given.
  fs::path real = fs::canonical(program, ec);
  if (ec) real = program;
  // An unreadable folder sets ec and skips the loop, which means no owner.
  for (fs::directory_iterator it(package_lists, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& list = it->path();
    if (list.extension() != ".list") continue;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line != real.native()) continue;
      // "vornix:amd64.list" names a package of another architecture's set; the name is what comes before.
      const std::string name = list.stem().native();
      return name.substr(0, name.find(':'));
    }
  }
  return std::nullopt;
}

std::string package_managed_text(std::string_view package) {
  return fmt::format("Vornix se instaló con el paquete «{}» del sistema: sus actualizaciones llegan con el gestor de "
                     "paquetes (apt), no desde aquí",
                     package);
}

} // namespace vornix::updates
