#pragma once

// The profiles health report: per registered profile, the room its folder and database take, the
// database's fragmentation and integrity, the free space of its disk, its track count, its EULA state
// and the audio files of its music folder that no profile's library references.
//
// Other profiles' databases are only read: each is opened read-only, never repaired, moved aside,
// migrated or vacuumed. An entry whose id is not a plain folder name is reported with its registry
// names, integrity false and zero figures; no path is built from it. Runs on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/profiles/registry.hpp"

namespace vornix {

inline constexpr std::uint32_t kOrphanScanLimit = 8000;
inline constexpr std::uint64_t kDiskLowBytes = 2'147'483'648ULL;

struct ProfileHealth {
  std::string profile_id;
  std::string slug;
  std::string display_name;
  std::uint64_t workspace_bytes = 0;
  std::uint64_t db_bytes = 0;
  std::int64_t db_page_count = 0;
  std::int64_t db_freelist_count = 0;
  double db_fragmentation_pct = 0;
  bool db_fragmented = false;
  std::uint64_t disk_free_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  bool disk_low = false;
  std::uint64_t track_count = 0;
  std::uint32_t orphan_files = 0;
  bool orphan_scan_complete = true;
  bool db_integrity_ok = true;
  bool eula_accepted = false;
  bool is_active = false;

  friend bool operator==(const ProfileHealth&, const ProfileHealth&) = default;
};

struct ProfilesHealthReport {
  std::vector<ProfileHealth> profiles;
  std::uint32_t global_orphan_files = 0;
  std::optional<std::string> last_maintenance_at;

  friend bool operator==(const ProfilesHealthReport&, const ProfilesHealthReport&) = default;
};

// One mounted file system.
struct MountedDisk {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// The mounted file systems (from /proc/self/mounts, sizes by statvfs); unreadable ones are left out.
[[nodiscard]] std::vector<MountedDisk> list_mounted_disks();
// The disk with the longest mount point that is a leading part of `path`, compared component by
// component and case-sensitively.
[[nodiscard]] std::optional<MountedDisk> disk_for_path(const std::vector<MountedDisk>& disks,
                                                       const std::filesystem::path& path);
// Total > 0 and (available < 2 GiB or available / total < 0.1).
[[nodiscard]] bool is_disk_low(std::uint64_t total_bytes, std::uint64_t available_bytes);
// Free pages as a percentage, rounded to one decimal (half away from zero); 0 when pages <= 0.
[[nodiscard]] double fragmentation_pct(std::int64_t page_count, std::int64_t freelist_count);
[[nodiscard]] bool is_fragmented(std::int64_t page_count, std::int64_t freelist_count);
// a type the engine plays (kPlayableAudioExtensions), ASCII case ignored.
[[nodiscard]] bool is_audio_file_name(const std::filesystem::path& file_name);

struct HealthOptions {
  // The disk list; empty: list_mounted_disks.
  std::function<std::vector<MountedDisk>()> list_disks;
};

// Fails only with "abrir vornix.db del perfil" (a database that cannot be opened) or "consulta
// escalar" (its page counts cannot be read), each over the cause. A file that is not a database
// reports integrity false and zero figures instead.
[[nodiscard]] Result<ProfilesHealthReport> collect_profiles_health(const std::filesystem::path& data_dir,
                                                                   const std::vector<ProfileEntry>& entries,
                                                                   const std::optional<std::string>& active_profile_id,
                                                                   const std::optional<std::string>& last_maintenance_at,
                                                                   const HealthOptions& options = {});

} // namespace vornix

namespace vornix::json {

template <>
struct Record<ProfileHealth> {
  static constexpr std::string_view name = "ProfileHealth";
  static constexpr auto fields = std::tuple{
      required("profileId", &ProfileHealth::profile_id),
      required("slug", &ProfileHealth::slug),
      required("displayName", &ProfileHealth::display_name),
      required("workspaceBytes", &ProfileHealth::workspace_bytes),
      required("dbBytes", &ProfileHealth::db_bytes),
      required("dbPageCount", &ProfileHealth::db_page_count),
      required("dbFreelistCount", &ProfileHealth::db_freelist_count),
      required("dbFragmentationPct", &ProfileHealth::db_fragmentation_pct),
      required("dbFragmented", &ProfileHealth::db_fragmented),
      required("diskFreeBytes", &ProfileHealth::disk_free_bytes),
      required("diskTotalBytes", &ProfileHealth::disk_total_bytes),
      required("diskLow", &ProfileHealth::disk_low),
      required("trackCount", &ProfileHealth::track_count),
      required("orphanFiles", &ProfileHealth::orphan_files),
      required("orphanScanComplete", &ProfileHealth::orphan_scan_complete),
      required("dbIntegrityOk", &ProfileHealth::db_integrity_ok),
      required("eulaAccepted", &ProfileHealth::eula_accepted),
      required("isActive", &ProfileHealth::is_active)};
};

template <>
struct Record<ProfilesHealthReport> {
  static constexpr std::string_view name = "ProfilesHealthReport";
  static constexpr auto fields = std::tuple{required("profiles", &ProfilesHealthReport::profiles),
                                            required("globalOrphanFiles", &ProfilesHealthReport::global_orphan_files),
                                            member("lastMaintenanceAt", &ProfilesHealthReport::last_maintenance_at)};
};

} // namespace vornix::json
