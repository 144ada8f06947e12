#pragma once

// The party's audit log: one JSON line per accepted remote command in "party_audit.jsonl" of the base
// data folder. Texts are cut to 256 bytes; past 8 MiB the file moves to "party_audit.jsonl.1" (the
// older one replaced) and a new one starts. Reading takes the newest lines from the file's tail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix {

inline constexpr std::string_view kPartyAuditFile = "party_audit.jsonl";
inline constexpr std::string_view kPartyAuditOldFile = "party_audit.jsonl.1";
inline constexpr std::uint64_t kPartyAuditRotateBytes = 8ull << 20;
inline constexpr std::size_t kPartyAuditTextBytes = 256;

struct PartyAuditEntry {
  std::string at;
  std::string remote_addr;
  std::string action;
  std::optional<std::string> track_title;
  std::optional<std::string> track_artist;
  std::optional<std::string> device_hint;
};

// Compact JSON, the six keys in order, absent texts null; no line feed.
[[nodiscard]] std::string write_party_audit_entry(const PartyAuditEntry& entry);

// Stamps the entry now and appends its line; every failure is swallowed.
void append_party_audit(const std::filesystem::path& base_dir, std::string_view remote_addr, std::string_view action,
                        std::optional<std::string_view> track_title, std::optional<std::string_view> track_artist,
                        std::optional<std::string_view> device_hint);

// The command's limit: 50 when absent, 1 for 0, at most 500.
[[nodiscard]] std::uint32_t party_audit_limit(std::optional<std::uint32_t> limit);
// The newest `limit` lines, newest first; lines that do not read count but are left out, lines that are
// not UTF-8 neither count nor show. Empty for a missing file.
[[nodiscard]] std::vector<PartyAuditEntry> read_party_audit_log(const std::filesystem::path& base_dir, std::uint32_t limit);

// Makes the party write its audit lines here. Once, at set-up.
void install_party_audit_sink();

} // namespace vornix

template <>
struct vornix::json::Record<vornix::PartyAuditEntry> {
  static constexpr std::string_view name = "PartyAuditEntry";
  static constexpr auto fields = std::tuple{json::required("at", &PartyAuditEntry::at),
                                            json::required("remoteAddr", &PartyAuditEntry::remote_addr),
                                            json::required("action", &PartyAuditEntry::action),
                                            json::member("trackTitle", &PartyAuditEntry::track_title),
                                            json::member("trackArtist", &PartyAuditEntry::track_artist),
                                            json::member("deviceHint", &PartyAuditEntry::device_hint)};
};
