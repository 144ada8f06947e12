#pragma once

// The cache flush: covers no track refers to, and files older than 30 days in the data folder's
// tmp, cache and precompute folders. Runs on the caller's thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
class LibraryReader;

inline constexpr std::chrono::seconds kCacheAgeLimit{2'592'000}; // 30 days
inline constexpr const char* kAgedCacheFolders[] = {"tmp", "cache", "precompute"};

// Every regular file and symbolic link below the folder, in listing order. Links are listed, never
// followed, so a link to a folder elsewhere keeps the walk inside `folder`; unreadable folders and
// entries contribute nothing.
[[nodiscard]] std::vector<std::filesystem::path> collect_files_recursive(const std::filesystem::path& folder);

// Removes the covers below data_dir/covers that no track's cover_path names (absolute, relative to
// the data folder, or "vornix://data/…"), then the files of tmp, cache and precompute last written
// before now − 30 days. Returns how many were removed; the only error is the failed track listing,
// before anything was removed. Folders are never removed. The caller holds the library lock.
[[nodiscard]] Result<std::uint32_t> flush_sentinel_cache(const std::filesystem::path& data_dir, Database& db,
                                                         const Clock& clock = system_clock());
// The same with the references read through `reader`, for a caller that does not hold the lock. Either
// form keeps a cover written since the references were read (its track may not be stored yet).
[[nodiscard]] Result<std::uint32_t> flush_sentinel_cache(const std::filesystem::path& data_dir, LibraryReader& reader,
                                                         const Clock& clock = system_clock());

} // namespace vornix
