#include "vornix/library/tag_editing.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/tags/tag_rewrite.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFinishKind = "track_tags";

// The field whose text holds a NUL, which a tag would silently cut.
std::optional<std::string_view> field_with_nul(const TrackMetadataUpdate& f) {
  const auto has_nul = [](const std::optional<std::string>& v) { return v && v->find('\0') != std::string::npos; };
  if (has_nul(f.title)) return "title";
  if (has_nul(f.artist)) return "artist";
  if (has_nul(f.album)) return "album";
  if (has_nul(f.genre)) return "genre";
  return std::nullopt;
}

// The field longer than a tag text may be: every tagger and player shows far shorter ones, and a longer
// one (a paste gone wrong) would be stored and written into the file whole.
std::optional<std::string_view> field_too_long(const TrackMetadataUpdate& f) {
  const auto too_long = [](const std::optional<std::string>& v) {
    if (!v) return false;
    std::size_t chars = 0;
    for (unsigned char c : *v) chars += (c & 0xc0) != 0x80;
    return chars > kTagTextMaxChars;
  };
  if (too_long(f.title)) return "title";
  if (too_long(f.artist)) return "artist";
  if (too_long(f.album)) return "album";
  if (too_long(f.genre)) return "genre";
  return std::nullopt;
}

// What of the edit the file gets: the fields given that differ from the row. The rest of the row (an
// artist or album the import guessed from the folders) never reaches the file.
TagFieldEdit file_edit(const TrackMetadataUpdate& f, const Track& row) {
  TagFieldEdit out;
  const auto changed = [](const std::optional<std::string>& want, std::string_view have) {
    return want && *want != have ? want : std::nullopt;
  };
  out.title = changed(f.title, row.title);
  out.artist = changed(f.artist, row.artist.str());
  out.album = changed(f.album, row.album.str());
  out.genre = changed(f.genre, row.genre ? row.genre->str() : std::string());
  if (f.year && f.year != row.year) out.year = f.year;
  return out;
}

// The row takes the edit; stored lyrics found for the old title or artist go, to be looked for again.
Result<Track> store_edit(Database& db, std::string_view id, const TrackMetadataUpdate& fields) {
  auto before = TRY(get_track_by_id(db, id));
  if (!before) return fail("Pista no encontrada");
  Track updated = TRY(update_track_tags(db, id, fields));
  if (updated.title != before->title || updated.artist != before->artist) (void)delete_track_lyrics(db, id);
  (void)stamp_track_file(db, updated.file_path);
  return updated;
}

Result<Track> store_edit(Guarded<Database>& db, std::string_view id, const TrackMetadataUpdate& fields) {
  auto locked = TRY(db.lock());
  return store_edit(*locked, id, fields);
}

} // namespace

json::Value tag_edit_finish(std::string_view track_id, const TrackMetadataUpdate& fields) {
  json::Value v = json::Value::object();
  v.set("kind", std::string(kFinishKind));
  v.set("track", std::string(track_id));
  v.set("fields", json::to_value(fields));
  return v;
}

Status finish_tag_edit(Database& db, const json::Value& finish) {
  const json::Value* kind = finish.find("kind");
  if (kind == nullptr || kind->text != kFinishKind) return {};
  const json::Value* track = finish.find("track");
  const json::Value* fields = finish.find("fields");
  if (track == nullptr || !track->is_string() || fields == nullptr) return fail("registro de edición incompleto");
  const TrackMetadataUpdate edit = TRY(json::read<TrackMetadataUpdate>(*fields));
  TRY(store_edit(db, track->text, edit));
  return {};
}

TagRewriteFinisher library_rewrite_finisher(Guarded<Database>& db) {
  return [&db](const json::Value& finish) {
    if (auto locked = db.lock()) (void)finish_tag_edit(**locked, finish);
  };
}

TagRewriteRecovery recover_interrupted_tag_writes(Guarded<Database>& db, const fs::path& registry) {
  set_tag_rewrite_registry(registry);
  return recover_tag_rewrites(library_rewrite_finisher(db));
}

Result<Track> update_track_metadata(Guarded<Database>& db, std::string_view raw_id, const TrackMetadataUpdate& fields,
                                    const TagEditOptions& options) {
  const std::string id(TRY(validate_ipc_id("id", raw_id)));
  if (const auto field = field_with_nul(fields)) return fail("IPC: " + std::string(*field) + " inválido");
  if (const auto field = field_too_long(fields))
    return fail(std::string(*field) + " demasiado largo (máximo " + std::to_string(kTagTextMaxChars) + " caracteres)");
  if (fields.year && (*fields.year < 1900 || *fields.year > 2100)) return fail("año inválido (usa 1900–2100)");
  // The file step works where the file is now, with the row as it is now: the track's turn keeps the
  // organiser and the other rewrites away until the row follows the file.
  const TrackTurn turn = take_track_turn(id);
  Track row;
  {
    auto locked = TRY(db.lock());
    auto found = TRY(get_track_by_id(*locked, id));
    if (!found) return fail("Pista no encontrada");
    row = std::move(*found);
  }
  const TagFieldEdit edit = file_edit(fields, row);
  // A track from TikTok, or one the edit makes one (its album "TikTok"), keeps its file untouched.
  Track after = row;
  if (fields.album) after.album = *fields.album;
  std::error_code ec;
  const bool untouched = edit.empty() || is_tiktok_source(row) || is_tiktok_source(after);
  const auto target = untouched ? std::nullopt : rewrite_target(fs::absolute(row.file_path, ec));
  if (!target) return store_edit(db, id, fields); // nothing for the file, or no file to write

  std::optional<Result<Track>> stored;
  auto wrote = write_file_tags(*target, TagChanges{.fields = edit},
                               TagWriteOptions{.finish = tag_edit_finish(id, fields),
                                               .written = [&] { stored = store_edit(db, id, fields); },
                                               .ops = options.ops,
                                               .finish_leftovers = library_rewrite_finisher(db)});
  // A format TagLib writes no tags into (raw AAC, a damaged file) refuses too, the row unchanged: the
  // answer never says the tags were saved while the file holds none of them.
  if (!wrote) return fail(wrote.error().context(std::string(kTagFileNotWritten)));
  if (!stored) stored = store_edit(db, id, fields); // the file already said so
  return std::move(*stored);
}

} // namespace vornix
