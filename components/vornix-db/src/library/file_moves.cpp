#include "vornix/db/file_moves.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "vornix/base/clock.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {
namespace {

// What stands at the name, a link included; nothing when nothing does.
std::optional<struct stat> entry_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Result<std::optional<std::string>> row_path(Database& db, std::string_view track_id) {
  auto st = TRY(db.writer.prepare_cached("SELECT file_path FROM tracks WHERE id = ?1"));
  TRY(st.bind(1, track_id));
  if (!TRY(st.step())) return std::optional<std::string>{};
  return st.opt_exact_text(0);
}

Status set_row_place(sql::Connection& w, std::string_view id, std::string_view path, const std::optional<std::string>& cover,
                     bool clear_flags) {
  if (cover) {
    TRY(w.execute(clear_flags
                      ? "UPDATE tracks SET file_path = ?1, cover_path = ?2, file_missing = 0, audio_corrupt = 0 WHERE id = ?3"
                      : "UPDATE tracks SET file_path = ?1, cover_path = ?2 WHERE id = ?3",
                  path, *cover, id));
  } else {
    TRY(w.execute(clear_flags ? "UPDATE tracks SET file_path = ?1, file_missing = 0, audio_corrupt = 0 WHERE id = ?2"
                              : "UPDATE tracks SET file_path = ?1 WHERE id = ?2",
                  path, id));
  }
  return {};
}

Status place_and_drop(Database& db, const FileMoveNote& note, bool to_new) {
  auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Immediate));
  if (to_new) TRY(set_row_place(db.writer, note.track_id, note.to_path, note.to_cover, true));
  else TRY(set_row_place(db.writer, note.track_id, note.from_path, note.from_cover, false));
  TRY(db.writer.execute("DELETE FROM file_moves WHERE track_id = ?1", note.track_id));
  return tx.commit();
}

// A second name of the same bytes only: the same size, and a regular file.
bool same_size_files(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size;
}

} // namespace

Status note_file_move(Database& db, const FileMoveNote& note) {
  if (!db.writer.autocommit()) return fail(std::string(kFileMoveInTransaction));
  TRY(db.writer.execute("INSERT INTO file_moves (track_id, from_path, to_path, from_cover, to_cover, noted_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(track_id) DO UPDATE SET from_path = excluded.from_path, "
                        "to_path = excluded.to_path, from_cover = excluded.from_cover, to_cover = excluded.to_cover, "
                        "noted_at = excluded.noted_at",
                        note.track_id, note.from_path, note.to_path, note.from_cover, note.to_cover,
                        rfc3339(system_clock().now())));
  return {};
}

Status record_file_move(Database& db, const FileMoveNote& note) { return place_and_drop(db, note, true); }

Status put_back_file_move(Database& db, const FileMoveNote& note) { return place_and_drop(db, note, false); }

Status drop_file_move(Database& db, std::string_view track_id) {
  TRY(db.writer.execute("DELETE FROM file_moves WHERE track_id = ?1", track_id));
  return {};
}

Result<std::vector<FileMoveNote>> list_file_moves(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT track_id, from_path, to_path, from_cover, to_cover FROM file_moves ORDER BY rowid"));
  std::vector<FileMoveNote> out;
  while (TRY(st.step())) {
    out.push_back({.track_id = TRY(st.exact_text(0)),
                   .from_path = TRY(st.exact_text(1)),
                   .to_path = TRY(st.exact_text(2)),
                   .from_cover = TRY(st.opt_exact_text(3)),
                   .to_cover = TRY(st.opt_exact_text(4))});
  }
  return out;
}

SettledFileMoves settle_interrupted_file_moves(Database& db) {
  SettledFileMoves out;
  auto notes = list_file_moves(db);
  if (!notes) return out;
  for (const auto& note : *notes) {
    auto row = row_path(db, note.track_id);
    if (!row) continue;
    if (!*row) {
      // The track went meanwhile: its file stays wherever it is.
      (void)drop_file_move(db, note.track_id);
      continue;
    }
    const auto at_from = entry_at(note.from_path);
    const auto at_to = entry_at(note.to_path);
    const bool row_at_new = **row == note.to_path;
    bool to_new = false;
    if (at_to && !at_from) {
      to_new = true;
    } else if (at_to && at_from) {
      // A copy that reached its place while the source stayed: one of the two names goes, and only
      // when it holds the same bytes' size as the other; the row decides which.
      to_new = row_at_new;
      const std::string& extra = to_new ? note.from_path : note.to_path;
      if (same_size_files(*at_from, *at_to)) (void)::unlink(extra.c_str());
    } else if (!at_to && !at_from) {
      // Neither place holds it: nothing to follow; the repair pass marks it missing.
      (void)drop_file_move(db, note.track_id);
      continue;
    }
    if (!row_at_new && **row != note.from_path) {
      // The row was moved on by something else since: it is left as it is.
      (void)drop_file_move(db, note.track_id);
      continue;
    }
    if (!place_and_drop(db, note, to_new)) continue;
    ++(to_new ? out.finished : out.undone);
  }
  return out;
}

} // namespace vornix
