#include "vornix/base/read_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "vornix/base/unique_fd.hpp"

namespace vornix {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  // /proc files report no size: read in blocks until the end.
  char block[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

} // namespace vornix
