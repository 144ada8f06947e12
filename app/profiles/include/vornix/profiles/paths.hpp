#pragma once

// Where a profile keeps its data: {data folder}/profiles/{profile id}, and the fixed files and folders
// inside it. Building paths touches no file and never fails; only ensure_profile_dirs writes.

#include <filesystem>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kProfilesFolderName = "profiles";

struct ProfilePaths {
  std::filesystem::path root;
  std::filesystem::path profile_json;
  std::filesystem::path database;
  std::filesystem::path vault;
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path brain;
  std::filesystem::path sentinel;
  std::filesystem::path blackbox_log;
  std::filesystem::path manifest;

  friend bool operator==(const ProfilePaths&, const ProfilePaths&) = default;
};

// {data folder}/profiles
[[nodiscard]] std::filesystem::path profiles_root(const std::filesystem::path& data_dir);
// {data folder}/profiles/{id}, the id appended as one component exactly as given.
[[nodiscard]] std::filesystem::path profiles_dir(const std::filesystem::path& data_dir, std::string_view profile_id);
[[nodiscard]] ProfilePaths profile_paths(const std::filesystem::path& data_dir, std::string_view profile_id);

// Creates root, cache, brain and sentinel in this order (with missing parents). Stops at the first
// failure with "crear directorio <path>" over the I/O error; folders made before it stay.
[[nodiscard]] Status ensure_profile_dirs(const ProfilePaths& paths);

// True when the id can name a folder directly below `profiles`: not empty, not "." or "..", at most
// 128 bytes, only ASCII letters, digits, "-", "." and "_". Ids that become paths are checked with this
// (and against the registry) before any folder is built from them.
[[nodiscard]] bool is_plain_profile_id(std::string_view profile_id);

// True when `path` resolves (links followed, as far as it exists) to a folder strictly inside
// {data folder}/profiles. Deletions of whole profile folders require it.
[[nodiscard]] bool lies_inside_profiles_root(const std::filesystem::path& data_dir, const std::filesystem::path& path);

} // namespace vornix
