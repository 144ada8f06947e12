#pragma once

// The engine health report and the diagnostic archive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vornix/base/error.hpp"

namespace vornix {

struct AppState;
namespace sql {
class Connection;
}

struct SqliteHealth {
  std::int64_t page_count = 0;
  std::int64_t freelist_count = 0;
  bool wal_mode = false;
  std::int64_t track_count = 0;
  std::int64_t ingest_active = 0;
};

struct EngineHealthSystem {
  double vornix_ram_mb = 0;
  float vornix_cpu_percent = 0;
  double system_ram_used_gb = 0;
  double system_ram_total_gb = 0;
  float cpu_usage_percent = 0;
};

struct EngineHealth {
  EngineHealthSystem system;
  std::uint64_t ingest_pending = 0;
  std::uint64_t ingest_running = 0;
  std::uint64_t max_workers = 0;
  SqliteHealth sqlite;
  bool party_running = false;
  std::optional<std::uint64_t> party_latency_ms;
  std::uint64_t db_query_latency_ms = 0;
};

// Compact (the command's result) or pretty (the archive's entries); non-finite floats are null.
[[nodiscard]] std::string engine_health_json(const EngineHealth& health, bool pretty);
[[nodiscard]] std::string sqlite_health_json(const SqliteHealth& health, bool pretty);

// Five single-value queries; the first that fails gives "consulta escalar".
[[nodiscard]] Result<SqliteHealth> probe_sqlite_health(sql::Connection& writer);
// Takes and releases the locks it needs; the party probe never fails the report.
[[nodiscard]] Result<EngineHealth> compute_engine_health(AppState& state);
// Connect, send one request, read once: whole milliseconds, or none when it failed.
[[nodiscard]] std::optional<std::uint64_t> probe_party_latency(std::uint16_t port);

// The configuration file's text without the party's password fields (kept as is when it does not parse).
[[nodiscard]] std::string config_without_secrets(std::string_view text);
// A log's text with every line masked as telemetry masks its texts (mask_private_text): the crash log leaves the
// machine in the diagnostic archive so.
[[nodiscard]] std::string masked_log_text(std::string_view text);

// Writes the archive to `dest`, which must be the file the save dialog returned (registered with the
// state's path guard), outside the system folders and not a symbolic link; built beside it and renamed in.
[[nodiscard]] Status export_diagnostic_zip(AppState& state, const std::filesystem::path& dest);

} // namespace vornix
