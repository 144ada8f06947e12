#pragma once

// The folders the user gave the library beside its music folder (a folder imported, or one added in
// «Salud»), in the order they were given. Kept whether they are within reach now or not: a disk
// unplugged keeps its place. Paths are stored as given (the exact bytes). The handle is locked by the caller.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;

[[nodiscard]] Result<std::vector<std::string>> list_watched_roots(Database& db);
// A folder already kept keeps its place.
[[nodiscard]] Status add_watched_root(Database& db, std::string_view path);
// The kept folders become `paths`, in their order, in one transaction (a repeated path counts once).
[[nodiscard]] Status replace_watched_roots(Database& db, std::span<const std::string> paths);

} // namespace vornix
