#pragma once

// "vornix-update-state.json" of the root data folder, as far as start-up uses it: the schema
// versions and integrity score the settings migration records, and the version bookkeeping. Every
// other member of the file is kept as it was; the update machinery owns those.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/runtime/runtime_env.hpp"

namespace vornix {

inline constexpr std::string_view kUpdateStateFile = "vornix-update-state.json";

struct SchemaVersions {
  std::uint32_t database = 37;
  std::uint32_t config = 1;
  std::uint32_t settings = 3;

  friend bool operator==(const SchemaVersions&, const SchemaVersions&) = default;
};

struct VornixUpdateState {
  SchemaVersions schema_versions;
  std::uint8_t integrity_score = 100;
  std::string last_run_version;
  std::optional<std::string> last_successful_update_at;
  json::Value others = json::Value::object(); // the members not named above, in file order
};

// A missing file gives the defaults. A file that exists but cannot be read fails with
// "leer vornix-update-state.json". One that does not parse is kept aside (keep_damaged_file_aside) and
// read cut after its last "}" when that parses; otherwise, or when its members have the wrong types, the
// defaults are returned. A database version of 0 reads as 37.
[[nodiscard]] Result<VornixUpdateState> load_update_state(const std::filesystem::path& root, const RuntimeEnv& env = {});

// Writes the state, pretty-printed, through write_json_atomic (creating the folder).
[[nodiscard]] Status save_update_state(const std::filesystem::path& root, const VornixUpdateState& state,
                                       const RuntimeEnv& env = {});

} // namespace vornix
