#pragma once

// Moves of a track's file that a kill never leaves half done. The move is written down in the library
// (table file_moves, committed) before the file is touched; the row then takes the new place and the
// note goes in one transaction. A note found at the next start is settled by where the file is: at
// its new place only, the row is brought there; at its old place only, the row is put back there; at
// both (a copy across file systems that reached its new place while the source stayed), the copy goes
// unless the row already named it, in which case the source goes. Either way the row and the file
// end alike, and nothing but a second copy of the same bytes is ever removed.
//
// The handle is locked by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;

struct FileMoveNote {
  std::string track_id;
  std::string from_path;
  std::string to_path;
  std::optional<std::string> from_cover; // the row's cover before the move
  std::optional<std::string> to_cover;   // the cover the row takes with the new place; none keeps it
};

inline constexpr std::string_view kFileMoveInTransaction = "un traslado de archivo no se anota dentro de una transacción";

// Written down and committed: must not run inside an open transaction (it would not be on disk yet).
[[nodiscard]] Status note_file_move(Database& db, const FileMoveNote& note);
// The row names the new place (and the new cover when there is one; missing and damaged flags
// cleared) and the note goes, in one transaction.
[[nodiscard]] Status record_file_move(Database& db, const FileMoveNote& note);
// The row names the old place and cover again and the note goes, in one transaction.
[[nodiscard]] Status put_back_file_move(Database& db, const FileMoveNote& note);
// The note goes; the row is left as it is.
[[nodiscard]] Status drop_file_move(Database& db, std::string_view track_id);
[[nodiscard]] Result<std::vector<FileMoveNote>> list_file_moves(Database& db);

struct SettledFileMoves {
  std::size_t finished = 0; // row brought to where the file is now
  std::size_t undone = 0;   // row (and file) back at the old place
};
// At start, before anything reads the library: every note a kill left settled as above. A note that
// cannot be settled now (a database failure) stays for the next start.
[[nodiscard]] SettledFileMoves settle_interrupted_file_moves(Database& db);

} // namespace vornix
