// Writing a batch of probed audio files into the library in one transaction.

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_set>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/import.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUnknownFolderArtist = "Desconocido";
constexpr std::string_view kSingles = "Singles";

// Names shown to the user. The stored path itself keeps its exact bytes, so a Latin-1 file name still
// names its file.
std::string shown_name(const fs::path& p) { return name_from_path(p); }

// The tag's text trimmed, when anything is left.
std::optional<std::string> tag_text(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  const std::string_view t = trim_white_space(*tag);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The named components of a path (no root, no empty trailing one).
std::vector<fs::path> named_parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p.relative_path())
    if (!part.empty()) out.push_back(part);
  return out;
}

// The file's folder relative to the root, by whole components; nothing when it lies elsewhere.
std::optional<std::vector<fs::path>> folder_under(const fs::path& file, const fs::path& root) {
  if (file.root_path() != root.root_path()) return std::nullopt;
  const auto f = named_parts(file), r = named_parts(root);
  if (f.size() <= r.size() || !std::equal(r.begin(), r.end(), f.begin())) return std::nullopt;
  return std::vector<fs::path>(f.begin() + static_cast<std::ptrdiff_t>(r.size()), f.end() - 1);
}

} // namespace

std::string name_from_path(const fs::path& part) {
  const std::string text = utf8_lossy(part.native());
  std::string out;
  out.reserve(text.size());
  bool after_control = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = utf8_decode(std::string_view(text).substr(at));
    const std::size_t length = std::max<std::size_t>(c.size, 1);
    // C0, DEL and C1 (with the spaces around them, one space): a line break in a file name is no part of a title.
    if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      after_control = true;
    } else if (!(after_control && c.code_point == ' ')) {
      out.append(text, at, length);
      after_control = false;
    }
    at += length;
  }
  return std::string(trim_white_space(out));
}

TrackNames derive_track_names(const fs::path& file, const EmbeddedTags& tags, const std::optional<fs::path>& root) {
  TrackNames out;
  if (auto title = tag_text(tags.title)) out.title = std::move(*title);
  else if (file.has_filename()) out.title = shown_name(file.stem());
  if (out.title.empty()) out.title = "Sin título";

  const auto under = root ? folder_under(file, *root) : std::nullopt;
  if (under && !under->empty()) {
    const std::string first = shown_name((*under)[0]);
    out.artist = first.empty() ? std::string(kUnknownFolderArtist) : first;
    const std::string second = under->size() > 1 ? shown_name((*under)[1]) : std::string();
    out.album = second.empty() ? std::string(kSingles) : second;
  } else {
    const fs::path folder = file.parent_path();
    const std::string album = shown_name(folder.filename());
    out.album = album.empty() ? std::string(kSingles) : album;
    const std::string artist = folder.has_relative_path() ? shown_name(folder.parent_path().filename()) : std::string();
    out.artist = artist.empty() ? std::string(kUnknownFolderArtist) : artist;
  }
  if (auto artist = tag_text(tags.artist)) out.artist = std::move(*artist);
  if (auto album = tag_text(tags.album)) out.album = std::move(*album);
  return out;
}

TrackRelease release_of(const EmbeddedTags& tags) {
  return {.numbers = {.disc = tags.disc_number, .track = tags.track_number},
          .album_artist = tags.album_artist,
          .compilation = tags.compilation.value_or(false)};
}

std::vector<std::size_t> import_write_order(std::span<const ProbedAudio> items, const std::optional<fs::path>& root) {
  struct Key {
    std::string artist, album;
    std::int32_t disc = 0, track = 0;
    const std::string* path = nullptr;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const ProbedAudio& item : items) {
    TrackNames names = derive_track_names(item.path, item.tags, root);
    // The album as it is filed: a compilation's tracks stay together whoever performs each.
    keys.push_back(
        {.artist = unicode_lower(album_credit(names.artist, item.tags.album_artist, item.tags.compilation.value_or(false))),
         .album = unicode_lower(names.album),
         .disc = item.tags.disc_number.value_or(0),
         .track = item.tags.track_number.value_or(0),
         .path = &item.path.native()});
  }
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    // Descending: the first of an album is written last and so shows first.
    return std::tie(y.artist, y.album, y.disc, y.track, *y.path) < std::tie(x.artist, x.album, x.disc, x.track, *x.path);
  });
  return order;
}

Track track_from_probe(const ProbedAudio& item, const std::optional<fs::path>& root, const fs::path* embedded_cover,
                       FolderLookups* lookups) {
  TrackNames names = derive_track_names(item.path, item.tags, root);
  Track track;
  track.id = uuid_v4();
  track.title = std::move(names.title);
  track.artist = std::move(names.artist);
  track.album = std::move(names.album);
  track.year = item.tags.year;
  if (auto genre = tag_text(item.tags.genre)) track.genre = SharedText(std::move(*genre));
  track.duration_secs = item.tags.duration_secs.value_or(0) > 0 ? *item.tags.duration_secs : 0.0;
  track.file_path = item.path.native();
  if (auto cover = lookups != nullptr ? lookups->cover_beside(item.path) : find_cover_beside_file(item.path))
    track.cover_path = cover->native();
  else if (embedded_cover != nullptr) track.cover_path = embedded_cover->native();
  if (std::string ext = item.path.extension().string(); ext.size() > 1) track.format = ascii_lower(ext.substr(1));
  track.created_at = rfc3339(std::chrono::system_clock::now());
  track.bpm = item.tags.bpm;
  track.musical_key = tag_text(item.tags.musical_key);
  return track;
}

namespace {

// The tags' facts of a row, whether the row is new or was there before the file was read again.
Status store_tag_facts(Database& db, std::string_view file_path, const EmbeddedTags& t) {
  TRY(set_track_release(db, file_path, release_of(t)));
  // Where the tags say nothing of these the stored ones stay: blank ids are none.
  return set_track_tag_facts(db, file_path,
                             {.track_gain_db = t.replaygain.track_gain_db,
                              .track_peak = t.replaygain.track_peak,
                              .album_gain_db = t.replaygain.album_gain_db,
                              .album_peak = t.replaygain.album_peak,
                              .musicbrainz_id = tag_text(t.musicbrainz_track_id)});
}

} // namespace

Status store_probed_tags(Database& db, const Track& track, const ProbedAudio& item) {
  const EmbeddedTags& t = item.tags;
  if (item.tags_read) TRY(store_tag_facts(db, track.file_path, t));
  // Timed lyrics where the file has them, its plain ones otherwise.
  const std::optional<std::string>& lyrics = t.synced_lyrics && !trim_white_space(*t.synced_lyrics).empty() ? t.synced_lyrics
                                                                                                            : t.lyrics;
  if (lyrics && !trim_white_space(*lyrics).empty()) TRY(upsert_track_lyrics(db, normalize_lyrics_text(track.id, *lyrics)));
  return {};
}

Result<bool> reread_track_file(Database& db, std::string_view track_id, const ProbedAudio& item) {
  if (!item.tags_read) return false;
  const EmbeddedTags& t = item.tags;
  const std::string& file_path = item.path.native();
  auto before = TRY(get_track_by_id(db, track_id));
  if (!before) return false;
  TrackMetadataUpdate names{.title = tag_text(t.title),
                            .artist = tag_text(t.artist),
                            .album = tag_text(t.album),
                            .genre = tag_text(t.genre),
                            .year = t.year && *t.year >= 1900 && *t.year <= 2100 ? t.year : std::nullopt};
  TRY(update_track_tags(db, track_id, names));
  if ((names.title && *names.title != before->title) || (names.artist && *names.artist != before->artist.str()))
    TRY(delete_track_lyrics(db, track_id));
  if (t.duration_secs.value_or(0) >= 1) TRY(set_track_duration(db, track_id, *t.duration_secs));
  Track stored = std::move(*before);
  stored.file_path = file_path;
  TRY(store_probed_tags(db, stored, item));
  TRY(stamp_track_file(db, file_path));
  return true;
}

Result<LibraryImportSummary> import_audio_file(Database& db, std::span<const ProbedAudio> items,
                                               const ImportBatchOptions& options) {
  // Rolls back on every early return, a failed COMMIT included.
  auto tx = TRY_CTX("BEGIN IMMEDIATE", sql::Transaction::begin(db.writer, sql::TxMode::Immediate));
  LibraryImportSummary summary;
  // Paths whose stored facts were already used: a path named twice is looked up the second time.
  std::unordered_set<std::string> taken;
  std::unordered_set<std::string> present;
  FolderLookups lookups;
  for (const ProbedAudio& item : items) {
    if (item.refusal) {
      ++summary.skipped;
      if (summary.skipped_files.size() < kSkippedFilesListed)
        summary.skipped_files.push_back({.path = utf8_lossy(item.path.native()), .reason = std::string(*item.refusal)});
      continue;
    }
    const std::string& file_path = item.path.native();
    const double duration = item.tags.duration_secs.value_or(0) > 0 ? *item.tags.duration_secs : 0.0;
    bool stored_nowhere = false;
    if (options.scan_mode) {
      const FileStamp stamp = item.stamp ? *item.stamp : read_file_stamp(item.path);
      if (stamp.size) present.insert(file_path);
      const bool first = options.known != nullptr && taken.insert(file_path).second;
      const TrackFileStats* stored = nullptr;
      if (first)
        if (auto it = options.known->find(file_path); it != options.known->end()) stored = &it->second;
      stored_nowhere = first && stored == nullptr;
      if (stored != nullptr) {
        // A file changed since it was last read is read again, through the row it has.
        if (file_changed_since(*stored, stamp) && item.tags_read) {
          const auto held = TRY(find_track_file_by_path(db, file_path));
          if (held && TRY(reread_track_file(db, held->id, item))) ++summary.updated;
          continue;
        }
        if (!(stored->duration_secs < 1 && duration >= 1)) continue;
      }
    }

    // A file read again brings what its tags say of its album to the row it already has; one changed
    // since the library last read it brings all its tags.
    if (!stored_nowhere) {
      if (auto existing = TRY(find_track_file_by_path(db, file_path))) {
        if (file_changed_since(existing->stats, read_file_stamp(item.path))) {
          if (TRY(reread_track_file(db, existing->id, item))) ++summary.updated;
          continue;
        }
        if (item.tags_read) TRY(store_tag_facts(db, file_path, item.tags));
        if (existing->stats.duration_secs < 1 && duration >= 1) {
          TRY(set_track_duration(db, existing->id, duration));
          ++summary.updated;
        }
        continue;
      }
    }

    // A file the library holds under its real path, reached here through a link, is that track: not a second one.
    if (auto real = lookups.real_path_if_other(item.path))
      if (TRY(find_track_file_by_path(db, real->native()))) continue;

    const fs::path* embedded = nullptr;
    if (options.embedded_covers != nullptr)
      if (auto it = options.embedded_covers->find(file_path); it != options.embedded_covers->end()) embedded = &it->second;
    const Track track = track_from_probe(item, options.root, embedded, &lookups);
    // Looked up above under both its paths: the file is not in the library.
    TRY(insert_new_track(db, track));
    TRY(store_probed_tags(db, track, item));
    TRY(stamp_track_file(db, file_path));
    ++summary.added;
  }
  if (options.scan_mode) {
    RemoveMissingOptions removal = options.removal;
    // Files just found need no second look, unless the caller looks at the file system its own way.
    if (removal.present == nullptr && removal.probe == nullptr) removal.present = &present;
    const RemoveMissingOutcome gone = TRY(remove_tracks_without_files(db, removal));
    summary.removed = gone.removed;
  }
  TRY_CTX("COMMIT", tx.commit());
  return summary;
}

} // namespace vornix
