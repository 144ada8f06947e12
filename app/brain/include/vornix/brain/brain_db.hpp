#pragma once

// The listening brain's own SQLite file, "vornix-brain.db" beside the profile's library. Every user
// opens its own connection (the processor and the idle worker for their life, commands per call);
// SQLite's WAL locking and a 15 s busy wait order the writers. There is no schema version: each open
// creates what is missing and never alters a table.

#include <filesystem>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

class Clock;

inline constexpr std::string_view kBrainDbFileName = "vornix-brain.db";

// One open connection; moved, never shared between threads at once.
struct BrainDb {
  sql::Connection conn;
};

struct BrainOpenOptions {
  const Clock* clock = nullptr; // the quarantine stamp and the busy waits; the system clock when null
};

// Creates the folder, checks an existing regular file twice (checkpoint + quick check, then a
// read-only quick check) and moves a damaged one aside with its companions, logging
// "DB cuarentena: <backup>"; then opens read-write, sets the pragmas and creates the schema.
[[nodiscard]] Result<BrainDb> open_brain_db(const std::filesystem::path& data_dir, const BrainOpenOptions& options = {});

[[nodiscard]] std::filesystem::path brain_db_path(const std::filesystem::path& data_dir);

} // namespace vornix
