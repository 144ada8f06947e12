#pragma once

// Editing a track's title, artist, album, genre and year: the fields the user changed are written into
// the audio file's own tags in place (tag_rewrite.hpp), and the library's row follows the file once the
// file holds them. A file that cannot take the edit (read-only, a full disk, gone or changed meanwhile)
// keeps its tags and so does the row: the command answers why.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/tags/tag_rewrite.hpp"

namespace vornix {

class FileOps;

// The answer's prefix when the file step fails: "no se pudo escribir en el archivo: <why>".
inline constexpr std::string_view kTagFileNotWritten = "no se pudo escribir en el archivo";

// The longest title, artist, album or genre an edit takes, in characters.
inline constexpr std::size_t kTagTextMaxChars = 1000;

struct TagEditOptions {
  // The file seam of the write (tests); nullptr: the real file system.
  const FileOps* ops = nullptr;
};

// The command's body: checks the id and the texts (a NUL is refused: "IPC: <field> inválido") and the
// year (a text longer than kTagTextMaxChars is refused: "<field> demasiado largo (máximo 1000
// caracteres)"), then, in the track's turn: writes the fields that differ from the row into the file, and
// stores the edit in the row once the file holds it (dropping the stored lyrics when the title or the
// artist changed, so that they are looked for again; a lyrics file beside the audio is the user's
// and stays). A track from TikTok and one whose file is gone have only their row changed; one whose
// format carries no tags TagLib can write is refused (kTagFileNotWritten with kTagFormatUnsupported). Errors: the id check's,
// "poisoned lock: another task failed inside", "Pista no encontrada", "año inválido (usa 1900–2100)", the database's, and
// kTagFileNotWritten with the file's reason. Blocks while the file is written.
[[nodiscard]] Result<Track> update_track_metadata(Guarded<Database>& db, std::string_view id, const TrackMetadataUpdate& fields,
                                                  const TagEditOptions& options = {});

// What a write's journal carries to finish an edit a kill cut short, and the finishing itself: the
// row gets the edit as the file got it (the caller holds the database lock).
[[nodiscard]] json::Value tag_edit_finish(std::string_view track_id, const TrackMetadataUpdate& fields);
[[nodiscard]] Status finish_tag_edit(Database& db, const json::Value& finish);

// Finishes a killed write's own step on the library (an edit's row), holding the lock for it.
[[nodiscard]] TagRewriteFinisher library_rewrite_finisher(Guarded<Database>& db);

// The registry's folder in the active data folder.
inline constexpr std::string_view kTagRewriteRegistryName = "tag-rewrites";

// At start, before the library's other users: lists the writes in flight in `registry` from now on, and
// finishes or undoes every write a kill cut short (the file and the row both end with the edit, or
// both without it), sweeping their work folders.
TagRewriteRecovery recover_interrupted_tag_writes(Guarded<Database>& db, const std::filesystem::path& registry);

} // namespace vornix

// The edit as the command takes it (the array form in this order) and as a journal keeps it.
template <>
struct vornix::json::Record<vornix::TrackMetadataUpdate> {
  static constexpr std::string_view name = "TrackMetadataUpdate";
  static constexpr auto fields = std::tuple{json::member("title", &TrackMetadataUpdate::title),
                                            json::member("artist", &TrackMetadataUpdate::artist),
                                            json::member("album", &TrackMetadataUpdate::album),
                                            json::member("genre", &TrackMetadataUpdate::genre),
                                            json::member("year", &TrackMetadataUpdate::year)};
};
