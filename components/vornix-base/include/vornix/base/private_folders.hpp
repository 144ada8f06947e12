#pragma once

// Folders the program keeps under its data folder: the user's alone, however the umask is set.

#include <filesystem>
#include <system_error>

namespace vornix {

// In the form of std::filesystem::create_directories: missing folders are made 0700 (as
// create_private_directories in file_ops.hpp), and the folder itself, when it exists already as a real
// folder of this user, loses the group's and others' bits an older version gave it. `ec` is set when
// the folder could not be made (not when the narrowing failed).
void make_private_directories(const std::filesystem::path& path, std::error_code& ec);

} // namespace vornix
