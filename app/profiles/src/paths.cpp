#include "vornix/profiles/paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"

namespace vornix {

namespace fs = std::filesystem;

fs::path profiles_root(const fs::path& data_dir) { return data_dir / kProfilesFolderName; }

fs::path profiles_dir(const fs::path& data_dir, std::string_view profile_id) {
  return profiles_root(data_dir) / fs::path(std::string(profile_id));
}

ProfilePaths profile_paths(const fs::path& data_dir, std::string_view profile_id) {
  const fs::path root = profiles_dir(data_dir, profile_id);
  return ProfilePaths{
      .root = root,
      .profile_json = root / "profile.json",
      .database = root / "vornix.db",
      .vault = root / "vault.json",
      .config = root / "vornix-config.json",
      .cache = root / "cache",
      .brain = root / "brain",
      .sentinel = root / "sentinel",
      .blackbox_log = root / "sentinel" / "blackbox.log",
      .manifest = root / "manifest.vornix",
  };
}

Status ensure_profile_dirs(const ProfilePaths& paths) {
  for (const fs::path* dir : {&paths.root, &paths.cache, &paths.brain, &paths.sentinel}) {
    std::error_code ec;
    make_private_directories(*dir, ec);
    // create_directories reports an existing non-folder only through is_directory.
    if (!ec && !fs::is_directory(*dir, ec)) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return fail(Error::from_code(ec).context(fmt::format("crear directorio {}", path_to_text(*dir))));
  }
  return {};
}

bool is_plain_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool lies_inside_profiles_root(const fs::path& data_dir, const fs::path& path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(profiles_root(data_dir), ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Strictly below: the profiles folder itself is never a profile folder.
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  return t != target.end() && !t->empty();
}

} // namespace vornix
