/*
 * Defines two plain records and the tables that map their members to camelCase JSON keys, one for
 * a single repair and one for a whole status snapshot. The codec sees only the tables, so a member
 * added to a struct stays out of the payload until it is listed there too. A C++ member can be
 * renamed freely as long as its key string stays the same.
 */
#pragma once

// Payloads of the sentinel's events ("vornix-sentinel-repair", "vornix-sentinel-health": the status view).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix {

// No text is optional, so one left unset goes out as an empty string, not null.
struct RepairNotice {
  std::string database;
  std::string action;
  std::string message_es;
  std::string message_en;
};

struct SentinelStatus {
  bool watcher_active = false;
  // Includes roots that are absent at the moment: with A and B configured and B unplugged, this
  // holds both and missing_watch_roots holds B.
  std::vector<std::string> watch_roots;
  // Those of watch_roots that are not a folder now (a disk unplugged): still kept, and watched once back.
  std::vector<std::string> missing_watch_roots;
  bool repairs_logged = false;
  std::string shield_level;
  std::uint32_t missing_files = 0;
  std::uint32_t remapped_files = 0;
  std::uint32_t cache_flushed = 0;
  // Starts false, so a status nobody has filled in does not report good integrity.
  bool integrity_ok = false;
  std::optional<std::string> critical_message;
  // 64 bits wide because a 32-bit millisecond count wraps after about 49.7 days.
  std::uint64_t last_idle_check_ms = 0;
  std::uint32_t pending_duplicates = 0;
  std::uint32_t resolved_duplicates = 0;
  std::uint32_t pending_semantic_tags = 0;
};

template <> struct json::Record<RepairNotice> {
  static constexpr std::string_view name = "RepairNotice";
  static constexpr auto fields =
      std::tuple{json::required("database", &RepairNotice::database), json::required("action", &RepairNotice::action),
                 json::required("messageEs", &RepairNotice::message_es), json::required("messageEn", &RepairNotice::message_en)};
};

template <>
struct json::Record<SentinelStatus> {
  static constexpr std::string_view name = "SentinelStatus";
  // An absent criticalMessage is written as null, since no field here asks for kOmitEmpty. The
  // order is the table's own: missingWatchRoots comes last although the struct declares it third.
  static constexpr auto fields = std::tuple{json::member("watcherActive", &SentinelStatus::watcher_active),
                                            json::member("watchRoots", &SentinelStatus::watch_roots),
                                            json::member("repairsLogged", &SentinelStatus::repairs_logged),
                                            json::member("shieldLevel", &SentinelStatus::shield_level),
                                            json::member("missingFiles", &SentinelStatus::missing_files),
                                            json::member("remappedFiles", &SentinelStatus::remapped_files),
                                            json::member("cacheFlushed", &SentinelStatus::cache_flushed),
                                            json::member("integrityOk", &SentinelStatus::integrity_ok),
                                            json::member("criticalMessage", &SentinelStatus::critical_message),
                                            json::member("lastIdleCheckMs", &SentinelStatus::last_idle_check_ms),
                                            json::member("pendingDuplicates", &SentinelStatus::pending_duplicates),
                                            json::member("resolvedDuplicates", &SentinelStatus::resolved_duplicates),
                                            json::member("pendingSemanticTags", &SentinelStatus::pending_semantic_tags),
                                            json::member("missingWatchRoots", &SentinelStatus::missing_watch_roots)};
};

} // namespace vornix
