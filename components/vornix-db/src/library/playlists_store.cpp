/*
 * Stores each playlist as one row whose track ids form a JSON array, and edits that list by
 * loading it, changing it in memory and writing it back whole. A playlist's manual order lives
 * apart, in user_sort_order under the playlist's id as section. Listing expands the array in SQL
 * and then sorts by that order, while adding and removing tracks change the array alone. Only a
 * reorder writes both, in one transaction. Removing a playlist also deletes its cover file when
 * that lies in the playlists folder of the data directory.
 */
#include "vornix/db/playlists_store.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "history_rows.hpp"
#include "manual_order_rows.hpp"
#include "track_queries.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

const sql::Row<Playlist> kPlaylistRow{
    sql::col("id", &Playlist::id),
    sql::col("name", &Playlist::name),
    // An unreadable list reads as empty.
    sql::col("track_ids_json", &Playlist::track_ids,
             [](const sql::Statement& st, int i) -> Result<std::vector<std::string>> {
               // A failed column read still fails the row; only text that does not parse turns
               // into an empty list, so one bad list does not stop the others from loading.
               auto text = TRY(st.text(i));
               return parse_json_string_array(text).value_or(std::vector<std::string>{});
             }),
    sql::col("created_at", &Playlist::created_at),
    sql::col("cover_path", &Playlist::cover_path),
    sql::col("description", &Playlist::description),
    sql::col("accent_color", &Playlist::accent_color),
};

// "SELECT <playlist columns> FROM playlists <rest>".
std::string select_playlists(std::string_view rest) {
  return "SELECT " + kPlaylistRow.select_list() + " FROM playlists " + std::string(rest);
}

// Text of white space alone counts as not given, so a blank description or colour is stored as
// none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = rows::trim_white(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Does not report an id that matches no row, so callers load the playlist with require_playlist
// first.
Status write_track_list(Database& db, std::string_view playlist_id, const std::vector<std::string>& ids) {
  TRY(db.writer.execute("UPDATE playlists SET track_ids_json = ?1 WHERE id = ?2", json::to_text(ids), playlist_id));
  return {};
}

Result<Playlist> require_playlist(Database& db, std::string_view id) {
  auto p = TRY(get_playlist_by_id(db, id));
  if (!p) return fail("playlist no encontrada");
  return std::move(*p);
}

// Whether `file` lies inside `folder`, comparing whole path components.
bool within(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    // Comparing components keeps /d/playlists-old/a.png out of /d/playlists, which a plain prefix
    // test on the text would let in.
    if (p == file.end() || *f != *p) return false;
  }
  // The folder itself is not inside itself: something must remain of the path after the folder's
  // components.
  return p != file.end();
}

} // namespace

Result<Playlist> insert_playlist(Database& db, const CreatePlaylistInput& input) {
  Playlist p;
  p.name = rows::trim_white(input.name);
  if (p.name.empty()) return fail("el nombre de la playlist no puede estar vacío");
  p.description = trimmed_or_none(input.description);
  p.accent_color = trimmed_or_none(input.accent_color);
  p.id = uuid_v4();
  p.created_at = rows::now_text();
  TRY(db.writer.execute("INSERT INTO playlists (id, name, track_ids_json, created_at, cover_path, description, accent_color) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                        p.id, p.name, std::string_view("[]"), p.created_at, p.cover_path, p.description, p.accent_color));
  return p;
}

Result<std::optional<Playlist>> get_playlist_by_id(Database& db, std::string_view id) {
  static const std::string sql = select_playlists("WHERE id = ?1");
  auto list = TRY(rows::query_list(db.writer, sql, "", kPlaylistRow.reader(), id));
  if (list.empty()) return std::optional<Playlist>{};
  return std::optional<Playlist>(std::move(list.front()));
}

Result<std::vector<Playlist>> list_playlists(Database& db) {
  static const std::string sql = select_playlists("ORDER BY created_at DESC");
  return rows::query_list(db.writer, sql, "leer playlists", kPlaylistRow.reader());
}

// Decides whether remove_playlist may delete the cover. Every doubtful case answers false,
// including a folder that cannot be resolved, so the file then stays.
bool cover_inside_playlist_folder(std::string_view cover, const fs::path& data_dir) {
  if (cover.empty() || cover.starts_with("vornix://") || data_dir.empty()) return false;
  fs::path file(cover);
  if (file.is_relative()) file = data_dir / file;
  const fs::path name = file.filename();
  // The name is joined to the resolved parent unresolved, so a last component of ".." would lead
  // out of the folder after the check.
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  // The folder holding the file, resolved; the file itself is not followed, so a link is
  // judged (and removed) as the link.
  const fs::path parent = fs::canonical(file.parent_path(), ec);
  if (ec) return false;
  const fs::path covers = fs::canonical(data_dir / "playlists", ec);
  if (ec) return false;
  // Both sides are resolved by now. For "playlists/../music/a.png" the parent becomes the music
  // folder, which is not under playlists, so the answer is false.
  return within(covers, parent / name);
}

Status remove_playlist(Database& db, std::string_view id, const PlaylistCoverPlace& covers) {
  // The row is read before it is deleted because it holds the cover path.
  auto p = TRY(get_playlist_by_id(db, id));
  if (p && p->cover_path && cover_inside_playlist_folder(*p->cover_path, covers.data_dir)) {
    fs::path file(*p->cover_path);
    if (file.is_relative()) file = covers.data_dir / file;
    std::error_code ec;
    // symlink_status looks at the link and not at its target; directories and other kinds are left
    // in place.
    const auto kind = fs::symlink_status(file, ec).type();
    if (!ec && (kind == fs::file_type::regular || kind == fs::file_type::symlink)) fs::remove(file, ec); // best effort
  }
  auto deleted = TRY(db.writer.execute("DELETE FROM playlists WHERE id = ?1", id));
  // An unknown id ends here too: the lookup above found nothing and skipped the cover, and the
  // delete touched no row.
  if (deleted == 0) return fail("playlist no encontrada");
  (void)db.writer.execute("DELETE FROM user_sort_order WHERE section_id = ?1", id); // an order left behind is harmless
  return {};
}

Result<std::vector<Track>> list_playlist_track_rows(Database& db, std::string_view id) {
  auto p = TRY(require_playlist(db, id));
  // json_each uses the array index as key, so ordering by it restores the list's order. An id
  // listed twice gives two rows, and an id without a track gives none.
  static const std::string sql = "SELECT " + track_select_list("t.") +
                                 " FROM json_each(?1) j JOIN tracks t ON t.id = j.value ORDER BY j.key";
  auto tracks = TRY(query_tracks(db.writer, db.interner, sql, "", json::to_text(p.track_ids)));
  // Tracks added after the last reorder have no position: they follow in the playlist's own order.
  return apply_manual_order(db, p.id, std::move(tracks), UnplacedTracks::AsGiven);
}

// Judges only by whether the status call reports an error. The file type is not looked at, so a
// folder at that path counts as present.
bool playlist_track_file_present(const Track& track) {
  std::error_code ec;
  (void)fs::status(fs::path(track.file_path), ec);
  return !ec;
}

Result<std::vector<Track>> list_playlist_tracks(Database& db, std::string_view id) {
  auto tracks = TRY(list_playlist_track_rows(db, id));
  // Only the returned list shrinks; the stored playlist keeps the ids.
  std::erase_if(tracks, [](const Track& t) { return !playlist_track_file_present(t); });
  return tracks;
}

Result<Playlist> add_playlist_track(Database& db, std::string_view playlist_id, std::string_view track_id) {
  // The span needs a std::string to point at, and this local lives until the call returns.
  const std::string one(track_id);
  return add_playlist_tracks(db, playlist_id, std::span(&one, 1));
}

// One unknown track id fails the whole call before anything is written. Ids already listed, or
// repeated in the request, are skipped: A B plus B C C gives A B C.
Result<Playlist> add_playlist_tracks(Database& db, std::string_view playlist_id, std::span<const std::string> track_ids) {
  const auto present = TRY(list_present_track_ids(db, track_ids));
  for (const auto& id : track_ids)
    if (!present.contains(id)) return fail("pista no encontrada");
  auto p = TRY(require_playlist(db, playlist_id));
  std::unordered_set<std::string> listed(p.track_ids.begin(), p.track_ids.end());
  const auto before = p.track_ids.size();
  for (const auto& id : track_ids)
    if (listed.insert(id).second) p.track_ids.push_back(id);
  if (p.track_ids.size() != before) TRY(write_track_list(db, p.id, p.track_ids));
  return p;
}

Result<Playlist> remove_playlist_track(Database& db, std::string_view playlist_id, std::string_view track_id) {
  auto p = TRY(require_playlist(db, playlist_id));
  // Takes out every occurrence, and an id that is not listed is no error. A position left in
  // user_sort_order has no effect while the track is not in the list.
  std::erase(p.track_ids, track_id);
  TRY(write_track_list(db, p.id, p.track_ids));
  return p;
}

Result<Playlist> reorder_playlist(Database& db, std::string_view playlist_id, const std::vector<std::string>& track_ids) {
  auto p = TRY(require_playlist(db, playlist_id));
  auto stored = p.track_ids;
  auto given = track_ids;
  // Sorted copies compare how often each id occurs as well as which ids occur: A B A may become A
  // A B, but not A B.
  std::ranges::sort(stored);
  std::ranges::sort(given);
  if (stored != given) return fail("el orden debe incluir exactamente las mismas pistas de la playlist");

  // A track listed twice holds one place in the manual order: its first.
  std::vector<std::string> section;
  std::unordered_set<std::string_view> seen;
  // The primary key of user_sort_order allows a track once per section, while the JSON list
  // written below keeps its repeats.
  for (const auto& id : track_ids)
    if (seen.insert(id).second) section.push_back(id);

  // The list and its manual order change together or not at all, so a failed reorder never
  // leaves the playlist shown in a stale order.
  auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Deferred));
  TRY(write_track_list(db, p.id, track_ids));
  TRY_CTX("guardar orden manual", write_section_rows(db.writer, p.id, section));
  TRY(tx.commit());
  p.track_ids = track_ids;
  return p;
}

// Stores the path as given and leaves the file of an earlier cover where it is.
Status set_playlist_cover(Database& db, std::string_view playlist_id, std::string_view cover_path) {
  auto r = TRY(db.writer.execute("UPDATE playlists SET cover_path = ?1 WHERE id = ?2", cover_path, playlist_id));
  if (r == 0) return fail("playlist no encontrada");
  return {};
}

} // namespace vornix
