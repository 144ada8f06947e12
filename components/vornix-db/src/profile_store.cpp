/*
 * Reads, creates and updates the single local profile through the writer connection. Creation and
 * update both start from get_local_profile: one refuses when a profile exists, the other when none
 * does. An update lays the given fields over the stored row, writes it and reads it back for the
 * caller.
 */
#include "vornix/db/profile_store.hpp"

#include "history_rows.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/database.hpp"

namespace vornix {
namespace {

// Reads by position, so the column order must match the SELECT in get_local_profile. The three
// columns read with opt_text may be NULL; a NULL there is an absent value, not an error.
Result<LocalProfile> read_profile_row(const sql::Statement& st) {
  LocalProfile p;
  auto id = st.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = st.text(1);
  if (!name) return std::unexpected(std::move(name.error()));
  auto accent = st.text(2);
  if (!accent) return std::unexpected(std::move(accent.error()));
  auto bio = st.opt_text(3);
  if (!bio) return std::unexpected(std::move(bio.error()));
  auto avatar = st.opt_text(4);
  if (!avatar) return std::unexpected(std::move(avatar.error()));
  auto banner = st.opt_text(5);
  if (!banner) return std::unexpected(std::move(banner.error()));
  auto created = st.text(6);
  if (!created) return std::unexpected(std::move(created.error()));
  p.id = std::move(*id);
  p.display_name = std::move(*name);
  p.accent_color = std::move(*accent);
  p.bio = std::move(*bio);
  p.avatar_path = std::move(*avatar);
  p.banner_path = std::move(*banner);
  p.created_at = std::move(*created);
  return p;
}

} // namespace

Result<std::optional<LocalProfile>> get_local_profile(Database& db) {
  auto list = rows::query_list(
      db.writer, "SELECT id, display_name, accent_color, bio, avatar_path, banner_path, created_at FROM local_profile LIMIT 1",
      "", read_profile_row);
  if (!list) return std::unexpected(std::move(list.error()));
  // Having no profile yet is a normal result, which lets the callers tell it from a failed query.
  if (list->empty()) return std::optional<LocalProfile>{};
  return std::optional<LocalProfile>(std::move(list->front()));
}

Result<LocalProfile> create_local_profile(Database& db, const CreateProfileInput& input) {
  auto existing = get_local_profile(db);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return fail("ya existe un perfil local");
  // Bio, avatar and banner are not taken from the input here; they can be set later through
  // update_local_profile.
  LocalProfile p;
  p.id = uuid_v4();
  p.display_name = rows::trim_white(input.display_name);
  p.accent_color = input.accent_color ? *input.accent_color : std::string(kDefaultProfileAccent);
  p.created_at = rows::now_text();
  auto r = db.writer.execute(
      "INSERT INTO local_profile (id, display_name, accent_color, bio, avatar_path, banner_path, created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      p.id, p.display_name, p.accent_color, p.bio, p.avatar_path, p.banner_path, p.created_at);
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

// A field absent from the input keeps its stored value. The id and the creation time are not in
// the UPDATE, so they outlast every edit.
Result<LocalProfile> update_local_profile(Database& db, const UpdateProfileInput& input) {
  auto current = get_local_profile(db);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return fail("perfil no encontrado");
  LocalProfile p = std::move(**current);
  if (input.display_name) {
    std::string name = rows::trim_white(*input.display_name);
    // A name that is blank after trimming is ignored: "   " keeps the old name, while "  Ana "
    // stores "Ana".
    if (!name.empty()) p.display_name = std::move(name);
  }
  if (input.accent_color) p.accent_color = *input.accent_color;
  if (input.bio) p.bio = *input.bio;
  if (input.avatar_path) p.avatar_path = *input.avatar_path;
  if (input.banner_path) p.banner_path = *input.banner_path;
  auto r = db.writer.execute(
      "UPDATE local_profile SET display_name=?1, accent_color=?2, bio=?3, avatar_path=?4, banner_path=?5 WHERE id=?6",
      p.display_name, p.accent_color, p.bio, p.avatar_path, p.banner_path, p.id);
  if (!r) return std::unexpected(std::move(r.error()));
  // The caller gets the row as the database now holds it. An UPDATE that matches no row is not an
  // SQL error, so a profile that has gone in the meantime shows up here.
  auto again = get_local_profile(db);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return fail("perfil no encontrado");
  return std::move(**again);
}

} // namespace vornix
