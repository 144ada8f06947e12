/*
 * Keeps one local profile in local_profile. Creation refuses when a row exists, and the read takes
 * the first row without asking for an id. An update loads that row, lays the given fields over it,
 * writes it back and reads it again.
 */
#include "vornix/db/profile_store.hpp"

#include "history_rows.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/database.hpp"

namespace vornix {
namespace {

using sql::col;

const sql::Row<LocalProfile> kProfileRow{
    col("id", &LocalProfile::id),
    col("display_name", &LocalProfile::display_name),
    col("accent_color", &LocalProfile::accent_color),
    col("bio", &LocalProfile::bio),
    col("avatar_path", &LocalProfile::avatar_path),
    col("banner_path", &LocalProfile::banner_path),
    col("created_at", &LocalProfile::created_at),
};

} // namespace

// An empty table is a normal answer, an empty optional; an error means the query failed. Creation
// and update both branch on that difference.
Result<std::optional<LocalProfile>> get_local_profile(Database& db) {
  static const std::string sql = "SELECT " + kProfileRow.select_list() + " FROM local_profile LIMIT 1";
  auto list = TRY(rows::query_list(db.writer, sql, "", kProfileRow.reader()));
  if (list.empty()) return std::optional<LocalProfile>{};
  return std::optional<LocalProfile>(std::move(list.front()));
}

Result<LocalProfile> create_local_profile(Database& db, const CreateProfileInput& input) {
  auto existing = TRY(get_local_profile(db));
  if (existing) return fail("ya existe un perfil local");
  LocalProfile p;
  p.id = uuid_v4();
  p.display_name = rows::trim_white(input.display_name);
  p.accent_color = input.accent_color ? *input.accent_color : std::string(kDefaultProfileAccent);
  p.created_at = rows::now_text();
  TRY(db.writer.execute("INSERT INTO local_profile (id, display_name, accent_color, bio, avatar_path, banner_path, created_at) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                        p.id, p.display_name, p.accent_color, p.bio, p.avatar_path, p.banner_path, p.created_at));
  return p;
}

// Fields absent from the input keep their stored values, because the statement below writes all
// five columns from the merged copy.
Result<LocalProfile> update_local_profile(Database& db, const UpdateProfileInput& input) {
  auto current = TRY(get_local_profile(db));
  if (!current) return fail("perfil no encontrado");
  LocalProfile p = std::move(*current);
  if (input.display_name) {
    std::string name = rows::trim_white(*input.display_name);
    // A blank name is ignored and the old one stays. The other fields are taken as given, so an
    // empty bio replaces the old text.
    if (!name.empty()) p.display_name = std::move(name);
  }
  if (input.accent_color) p.accent_color = *input.accent_color;
  if (input.bio) p.bio = *input.bio;
  if (input.avatar_path) p.avatar_path = *input.avatar_path;
  if (input.banner_path) p.banner_path = *input.banner_path;
  TRY(db.writer.execute(
      "UPDATE local_profile SET display_name=?1, accent_color=?2, bio=?3, avatar_path=?4, banner_path=?5 WHERE id=?6",
      p.display_name, p.accent_color, p.bio, p.avatar_path, p.banner_path, p.id));
  // Returns what the table now holds instead of the merged copy.
  auto again = TRY(get_local_profile(db));
  if (!again) return fail("perfil no encontrado");
  return std::move(*again);
}

} // namespace vornix
