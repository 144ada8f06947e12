#pragma once

// The folders the watcher follows and the rescan reads for the active library: its music folder and the
// folders the user gave it (imported, or added in «Salud»), which the library keeps across restarts.
// Any thread; each takes the library lock for its own read or write only.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/sentinel/sentinel.hpp"

namespace vornix {

struct AppState;

// The music folder (nothing when it cannot be read) and the folders the library keeps, in their order.
[[nodiscard]] Result<LibraryRoots> read_library_roots(AppState& state);

// The watcher follows the library's roots. They replace the set (a profile switch: another library's
// folders); with `keep_others` the roots set before stay too (the watcher's start). The set's version.
[[nodiscard]] Result<std::uint64_t> follow_library_roots(AppState& state, const LibraryRootsOptions& options = {});

// The folder joins the library's roots and is followed; one inside another root is kept too (it is
// watched through the outer one while that stays). The music folder itself is not stored again.
[[nodiscard]] Result<std::uint64_t> watch_library_folder(AppState& state, const std::filesystem::path& folder);

// The library's roots become `folders` (the music folder always stays, and is not stored): a folder left
// out is no longer watched, its tracks stay in the library.
[[nodiscard]] Result<std::uint64_t> keep_library_roots(AppState& state, const std::vector<std::filesystem::path>& folders);

} // namespace vornix
