#pragma once

// Smart crates in table `smart_crates`: kept crates (made by the user or imported from a shared
// crate file) and suggestions (suggested = 1) that the curator proposes from a template, with a
// reason and usually an expiry. Every operation takes the handle already locked by its caller and
// runs on the writer connection, reads included; statement errors are SQLite's own, unlabelled.
//
// Expiry times are compared by their first 19 characters read as UTC, so callers write them in UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/crates_filter.hpp"

namespace vornix {

class Clock;
struct Database;
namespace sql {
class Connection;
} // namespace sql

struct SmartCrate {
  std::string id;
  std::string name;
  SmartCrateFilter filter; // column filter_json
  std::string created_at;
  std::string updated_at;
  std::int32_t position = 0;
  bool suggested = false;
  std::optional<std::string> expires_at;
  std::optional<std::string> template_id;
  std::optional<std::string> reason;
  std::optional<std::string> original_author;
  std::optional<std::string> share_hash;

  friend bool operator==(const SmartCrate&, const SmartCrate&) = default;
};

// The compact camelCase object; the five optional texts only when present.
[[nodiscard]] std::string serialize_smart_crate(const SmartCrate& crate);

// ---- schema steps (run by open_database, in this order among the others) ----
Status create_smart_crates_table(sql::Connection& w);               // "migrate smart_crates"
Status migrate_smart_crates_suggestion_columns(sql::Connection& w); // "migrate suggested smart_crates"
Status migrate_smart_crates_share_columns(sql::Connection& w);
Status migrate_lufs_index(sql::Connection& w); // "migrate lufs index"

// ---- store ----

// Inserts, or on the same id replaces every column but id and created_at (an absent optional
// clears its column). A second suggestion of one template fails on the unique index.
[[nodiscard]] Status upsert_smart_crate(Database& db, const SmartCrate& crate);
[[nodiscard]] Result<std::optional<SmartCrate>> get_smart_crate(Database& db, std::string_view id);
// Kept crates by position, then name ignoring ASCII case.
[[nodiscard]] Result<std::vector<SmartCrate>> list_smart_crates(Database& db);
// Live suggestions, newest update first; the limit is clamped to 1..10.
[[nodiscard]] Result<std::vector<SmartCrate>> list_suggested_smart_crates(Database& db, std::uint32_t limit);
// Turns a suggestion into a kept crate (no expiry, no template, updated now) and returns it;
// none when no suggestion has the id.
[[nodiscard]] Result<std::optional<SmartCrate>> accept_suggested_smart_crate(Database& db, std::string_view id,
                                                                            const Clock& clock);
[[nodiscard]] Result<std::optional<SmartCrate>> accept_suggested_smart_crate(Database& db, std::string_view id);
// Whether any suggestion of the template was deleted; kept crates are never touched.
[[nodiscard]] Result<bool> delete_suggested_crates_by_template(Database& db, std::string_view template_id);
// The first kept crate with the share hash; suggestions never match.
[[nodiscard]] Result<std::optional<SmartCrate>> find_crate_by_share_hash(Database& db, std::string_view share_hash);
// Deletes expired suggestions; returns how many.
[[nodiscard]] Result<std::uint64_t> delete_expired_suggested_crates(Database& db);

} // namespace vornix

// Reading from a command argument: id, name, filter, createdAt and updatedAt are required.
template <>
struct vornix::json::Record<vornix::SmartCrate> {
  static constexpr std::string_view name = "SmartCrate";
  static constexpr auto fields =
      std::tuple{json::required("id", &SmartCrate::id, json::text_at_most(256)),
                 json::required("name", &SmartCrate::name, json::text_at_most(1024)),
                 json::required("filter", &SmartCrate::filter),
                 json::required("createdAt", &SmartCrate::created_at, json::text_at_most(64)),
                 json::required("updatedAt", &SmartCrate::updated_at, json::text_at_most(64)),
                 json::member("position", &SmartCrate::position),
                 json::member("suggested", &SmartCrate::suggested),
                 json::member("expiresAt", &SmartCrate::expires_at, json::kOmitEmpty, json::text_at_most(64)),
                 json::member("templateId", &SmartCrate::template_id, json::kOmitEmpty, json::text_at_most(256)),
                 json::member("reason", &SmartCrate::reason, json::kOmitEmpty, json::text_at_most(4096)),
                 json::member("originalAuthor", &SmartCrate::original_author, json::kOmitEmpty, json::text_at_most(1024)),
                 json::member("shareHash", &SmartCrate::share_hash, json::kOmitEmpty, json::text_at_most(256))};
};
