#pragma once

// The guest profile (a profile of kind guest, wiped when it is left) and the file wipe used when a
// profile is deleted.

#include <filesystem>

#include "vornix/base/error.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/manager.hpp"

namespace vornix {

inline constexpr std::string_view kGuestAccentColor = "#64748b";
inline constexpr std::string_view kGuestPurgeBreadcrumb = "profile_guest_purge";

// "Invitado", or "Invitado {n+1}" when n guests exist. Saved first as standard, then as guest.
[[nodiscard]] ProfileResult<CreatedProfile> create_guest_profile(ProfileManager& pm);

// Deletes the guest's data items, removes its registry entry (only while it is still a guest) and
// then its folder. Nothing on disk is touched unless the id is a plain folder name whose folder
// resolves inside {data folder}/profiles.
[[nodiscard]] ProfileResult<void> purge_guest_workspace(ProfileManager& pm, const ProfileEntry& guest);

// Overwrites a regular file once with zeros (4096-byte writes), flushes it and deletes it. A missing
// path, a folder or a symbolic link: success, nothing touched. Deletion failure: "eliminar <path>".
[[nodiscard]] Status secure_delete_file(const std::filesystem::path& path);

// Removes a whole profile folder, only when the id is a plain folder name and the folder resolves
// inside {data folder}/profiles; "carpeta de perfil fuera de profiles: <path>" otherwise.
[[nodiscard]] Status remove_profile_folder(const std::filesystem::path& data_dir, std::string_view profile_id);

} // namespace vornix
