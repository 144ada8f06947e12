/*
 * Creates guest profiles, clears them away again, and holds the two deletion helpers for a single
 * file and for a whole profile folder. A guest is an ordinary profile entry whose kind is changed
 * to Guest and saved into the root manifest. Both functions that change the registry drop the
 * cached manifest, so later readers do not see the old list. Removing a profile folder first
 * requires a plain id and a folder that lies inside the profiles root.
 */
#include "vornix/profiles/guest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "paths_files.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/profiles/manifest.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kGuestFiles = {"vornix.db", "vault.json", "manifest.vornix",
                                                         "playback-state.json"};
constexpr std::array<std::string_view, 4> kGuestFolders = {"cache", "brain", "sentinel", ".ingest-work"};

// Both tests are needed before a recursive delete: the id must be a plain name, and the folder
// built from it must still lie inside the profiles root.
bool guest_folder_is_safe(const fs::path& data_dir, std::string_view id) {
  return is_plain_profile_id(id) && lies_inside_profiles_root(data_dir, profiles_dir(data_dir, id));
}

} // namespace

ProfileResult<CreatedProfile> create_guest_profile(ProfileManager& pm) {
  invalidate_root_manifest_cache(pm);
  auto registry = load_profiles_registry(pm.data_dir());
  if (!registry) return std::unexpected(ProfileError::other(std::move(registry.error())));
  const auto guests = std::count_if(registry->profiles.begin(), registry->profiles.end(),
                                    [](const ProfileEntry& e) { return e.kind == ProfileKind::Guest; });
  // The first guest gets the bare name; later ones get the current number of guests plus one. With
  // two guests registered the new one is "Invitado 3".
  const std::string name = guests == 0 ? std::string("Invitado") : fmt::format("{} {}", "Invitado", guests + 1);

  auto created = create_profile_entry(pm.data_dir(), name, kGuestAccentColor);
  if (!created) return std::unexpected(ProfileError::other(std::move(created.error())));
  // These two changes touch just the returned entry. They reach the registry through the upsert
  // and save below.
  created->entry.pin_required = false;
  created->entry.kind = ProfileKind::Guest;

  // The first copy of the registry was read before the profile was created, so saving it would
  // write back an outdated list.
  auto again = load_profiles_registry(pm.data_dir());
  if (!again) return std::unexpected(ProfileError::other(std::move(again.error())));
  upsert_profile_entry(*again, created->entry);
  if (auto saved = save_root_manifest(pm.data_dir(), *again); !saved)
    return std::unexpected(ProfileError::other(saved.error().to_error()));
  if (auto reloaded = load_profiles_registry(pm.data_dir())) cache_root_manifest(pm, *reloaded);
  return std::move(*created);
}

ProfileResult<void> purge_guest_workspace(ProfileManager& pm, const ProfileEntry& guest) {
  const fs::path& data_dir = pm.data_dir();
  const bool safe = guest_folder_is_safe(data_dir, guest.id);
  const fs::path folder = profiles_dir(data_dir, guest.id);
  std::error_code ec;
  // The known contents go first, whatever the registry says about the entry later. Errors of
  // single deletions are ignored, so one stubborn file does not stop the rest.
  if (safe && fs::exists(folder, ec)) {
    for (auto name : kGuestFiles) {
      const fs::path p = folder / name;
      if (path_exists_nofollow(p)) fs::remove(p, ec);
    }
    for (auto name : kGuestFolders) {
      const fs::path p = folder / name;
      // A symbolic link among these names is removed itself; remove_all does not follow it into
      // the target.
      if (path_exists_nofollow(p)) fs::remove_all(p, ec);
    }
    if (const auto& crumb = pm.hooks().breadcrumb)
      crumb(kGuestPurgeBreadcrumb, fmt::format("workspace invitado purgado: {}", guest.id));
  }

  auto registry = load_profiles_registry(data_dir);
  if (!registry) return std::unexpected(ProfileError::other(std::move(registry.error())));
  auto it = std::find_if(registry->profiles.begin(), registry->profiles.end(),
                         [&](const ProfileEntry& e) { return e.id == guest.id; });
  // The kind in the freshly loaded registry decides, not the caller's copy. The entry leaves the
  // manifest before the folder is removed, so a failed save returns with the folder still in
  // place.
  if (it != registry->profiles.end() && it->kind == ProfileKind::Guest) {
    registry->profiles.erase(it);
    if (auto saved = save_root_manifest(data_dir, *registry); !saved)
      return std::unexpected(ProfileError::other(saved.error().to_error()));
    if (safe) fs::remove_all(folder, ec);
  }
  // An entry that is no longer a guest stays where it was; nothing is saved.
  invalidate_root_manifest_cache(pm);
  return {};
}

Status secure_delete_file(const fs::path& path) {
  std::error_code ec;
  const auto own = fs::symlink_status(path, ec);
  if (ec || own.type() == fs::file_type::not_found) return {};
  // Directories and links are left alone and still reported as success, just like a missing file;
  // success therefore does not prove that something was deleted.
  if (own.type() == fs::file_type::directory || own.type() == fs::file_type::symlink) return {};

  const auto length = fs::file_size(path, ec);
  // An empty file, or one whose size cannot be read, skips the overwrite and goes straight to
  // unlink.
  if (!ec && length > 0) {
    // O_NOFOLLOW makes the open fail if a link took the file's place after the check above.
    // O_TRUNC is left out because the zeros are meant to go over the existing length.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(Error::from_errno(errno));
    std::array<char, 4096> zeros{};
    std::uintmax_t written = 0;
    while (written < length) {
      // The last chunk is cut to what is left, so the file does not grow: 10000 bytes are written
      // as 4096, 4096 and 1808.
      const auto chunk = static_cast<std::size_t>(std::min<std::uintmax_t>(zeros.size(), length - written));
      const ssize_t n = ::write(fd, zeros.data(), chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first because close may change it.
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err));
      }
      if (n == 0) {
        ::close(fd);
        return fail("failed to write whole buffer");
      }
      written += static_cast<std::uintmax_t>(n);
    }
    (void)::fsync(fd);
    ::close(fd);
  }
  if (::unlink(path.c_str()) != 0)
    return fail(Error::from_errno(errno).context(fmt::format("eliminar {}", path_to_text(path))));
  return {};
}

Status remove_profile_folder(const fs::path& data_dir, std::string_view profile_id) {
  const fs::path folder = profiles_dir(data_dir, profile_id);
  if (!guest_folder_is_safe(data_dir, profile_id))
    return fail(fmt::format("carpeta de perfil fuera de profiles: {}", path_to_text(folder)));
  std::error_code ec;
  // A folder that is already gone is no error for remove_all, so repeating the call succeeds.
  fs::remove_all(folder, ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("eliminar {}", path_to_text(folder))));
  return {};
}

} // namespace vornix
