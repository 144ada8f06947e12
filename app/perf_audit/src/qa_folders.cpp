/*
 * Provides temporary folders for the checks and measurements, either under a random name or as one
 * fixed folder per user.
 */
#include "vornix/perf_audit/qa_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"

namespace vornix::qa {

namespace fs = std::filesystem;

fs::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

fs::path random_folder_path(std::string_view prefix) { return temp_root() / fmt::format("{}{}", prefix, uuid_v4()); }

// Missing parents are created, but the last folder must be new: mkdir fails if the name is already
// taken, even by a link.
Status create_folder_exclusively(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec, path_to_text(path.parent_path())));
  }
  if (::mkdir(path.c_str(), 0700) != 0) return fail(Error::from_errno(errno, path_to_text(path)));
  return {};
}

Result<fs::path> private_folder() {
  const fs::path dir = temp_root() / fmt::format("vornix-{}", ::getuid());
  // An existing folder is accepted here and judged below. lstat does not follow a link, so a link
  // is refused as not being a directory. Mode 0755 is refused too, since 0755 & 077 leaves 055.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno, path_to_text(dir)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno, path_to_text(dir)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("carpeta temporal no privada: {}", path_to_text(dir)));
  return dir;
}

void remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

} // namespace vornix::qa
