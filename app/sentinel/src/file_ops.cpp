// The watcher's library operations on single paths: missing, moved and new files.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/import.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/sentinel/file_ops.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/setup.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

// Temporary names of a file being written or set aside while it is replaced.
constexpr std::array<std::string_view, 2> kSwapMarkers = {".vornix-new.", ".vornix-bak."};

// Names shown to the user; a path stored or looked up keeps its exact bytes (a Latin-1 file name names its file).
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

std::optional<Track> track_at(Database& db, std::string_view stored) {
  auto found = get_track_by_file_path(db, stored);
  if (!found) return std::nullopt;
  return std::move(*found);
}

bool registered(Database& db, std::string_view text) {
  auto n = count_tracks_with_file_path(db, text);
  return n && *n > 0;
}

// Artist and album from the first two folders of the file's place below the root (or of its whole
// path when it lies elsewhere).
std::pair<std::string, std::string> artist_and_album(const fs::path& file, const fs::path& root) {
  fs::path rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") rel = file;
  std::vector<std::string> parts;
  for (const auto& part : rel.parent_path()) {
    if (parts.size() == 2) break;
    if (!part.empty()) parts.push_back(name_from_path(part));
  }
  const auto named = [&](std::size_t i, std::string_view otherwise) {
    return parts.size() > i && !parts[i].empty() ? parts[i] : std::string(otherwise);
  };
  return {named(0, "Desconocido"), named(1, "Singles")};
}

bool is_file_change(std::string_view kind) {
  return kind == "added" || kind == "missing" || kind == "renamed" || kind == "updated" || kind == "fingerprint_remap";
}

// The deepest folder holding every path (the root when they share nothing).
fs::path shared_folder(const fs::path& acc, const fs::path& path) {
  fs::path out;
  for (auto a = acc.begin(), b = path.begin(); a != acc.end() && b != path.end() && *a == *b; ++a, ++b) out /= *a;
  return out;
}

} // namespace

void emit_sentinel_sync_events(EventSink& sink, std::span<const SentinelSyncEvent> events) {
  const auto changes = std::ranges::count_if(events, [](const SentinelSyncEvent& e) { return is_file_change(e.kind); });
  if (static_cast<std::size_t>(changes) <= kSyncEventsOneByOne) {
    for (const auto& e : events) (void)emit_sentinel_sync(sink, e);
    return;
  }
  std::vector<SentinelSyncEvent> out;
  std::vector<fs::path> folders; // beside `out`, for the kinds told once
  for (const auto& e : events) {
    if (!is_file_change(e.kind)) {
      out.push_back(e);
      folders.emplace_back();
      continue;
    }
    const fs::path folder = fs::path(e.path).parent_path();
    auto told = std::ranges::find_if(out, [&](const SentinelSyncEvent& o) { return o.kind == e.kind && !o.track_id; });
    if (told == out.end()) {
      out.push_back({.kind = e.kind, .path = {}, .track_id = std::nullopt});
      folders.push_back(folder);
    } else {
      fs::path& shared = folders[static_cast<std::size_t>(told - out.begin())];
      shared = shared_folder(shared, folder);
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (is_file_change(out[i].kind) && !out[i].track_id) out[i].path = path_text(folders[i]);
    (void)emit_sentinel_sync(sink, out[i]);
  }
}

// The folder import's own test: a file it takes in ("SONG.MP3") is one the watcher takes in too.
bool has_library_audio_extension(const fs::path& path) { return is_audio_file_path(path); }

std::string sentinel_path_key(const fs::path& path) {
  std::string key = ascii_lower(path.native());
  std::ranges::replace(key, '/', '\\');
  return key;
}

std::optional<std::string> find_library_path_by_key(Database& db, const fs::path& path) {
  auto stored = list_track_paths_by_key(db, sentinel_path_key(path));
  if (!stored) return std::nullopt;
  for (auto& p : *stored) {
    std::error_code ec;
    if (!fs::exists(fs::path(p), ec) && !ec) return std::move(p);
  }
  return std::nullopt;
}

std::optional<SentinelSyncEvent> mark_track_missing(Database& db, const fs::path& path) {
  const std::string& text = path.native();
  auto track = track_at(db, text);
  if (!track) {
    if (auto stored = find_library_path_by_key(db, path)) track = track_at(db, *stored);
  }
  if (!track) return std::nullopt;
  if (auto busy = count_active_ingest_jobs_for_track(db, track->id); busy && *busy) return std::nullopt;
  const std::string lowered = ascii_lower(text);
  for (auto marker : kSwapMarkers)
    if (lowered.find(marker) != std::string::npos) return std::nullopt;
  if (auto marked = set_track_file_missing(db, track->id, true); !marked) {
    record_breadcrumb("sentinel_missing", "track=" + track->id + " not marked: " + marked.error().to_string());
    return std::nullopt;
  }
  record_breadcrumb("sentinel_missing", "track=" + track->id + " path=" + text);
  return SentinelSyncEvent{.kind = "missing", .path = text, .track_id = track->id};
}

SameFileVerdict judge_same_file(const FileIdentity& stored, const FileIdentity& found, bool stored_has_print) {
  const bool durations_known = stored.duration_secs > 0 && found.duration_secs > 0;
  const bool durations_agree = durations_known &&
                               std::abs(stored.duration_secs - found.duration_secs) <= kSameFileDurationSlackSecs;
  if (stored.size && found.size && *stored.size == *found.size && (!durations_known || durations_agree))
    return SameFileVerdict::Same;
  if (stored_has_print) return SameFileVerdict::AskTheSound;
  return !stored.size && durations_agree ? SameFileVerdict::Same : SameFileVerdict::Different;
}

bool prints_match(std::string_view stored, std::string_view candidate) {
  if (stored.starts_with(kChromaprintPrefix)) {
    auto a = parse_chromaprint_text(stored);
    auto b = parse_chromaprint_text(candidate);
    if (!a || !b) return false;
    auto sim = chromaprint_similarity(*a, *b);
    return sim && *sim >= kRelinkSimilarity;
  }
  return stored == candidate;
}

bool is_same_track_file(Database& db, const Track& track, const fs::path& file, const MoveCheck& check) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FileIdentity stored{.duration_secs = track.duration_secs};
  if (auto facts = track_file_stats(db, track.id); facts && *facts && (*facts)->file_size.value_or(0) > 0)
    stored.size = (*facts)->file_size;
  FileIdentity found{.size = static_cast<std::int64_t>(st.st_size)};
  if (check.probe != nullptr && check.probe->verdict == ProbeVerdict::Audio)
    found.duration_secs = check.probe->tags.duration_secs.value_or(0);
  const bool has_print = track.acoustic_fingerprint && !track.acoustic_fingerprint->empty();
  switch (judge_same_file(stored, found, has_print)) {
  case SameFileVerdict::Same: return true;
  case SameFileVerdict::Different: return false;
  case SameFileVerdict::AskTheSound:
    if (check.print != nullptr) return prints_match(*track.acoustic_fingerprint, *check.print);
    // No sound taken: what size and duration say alone.
    return judge_same_file(stored, found, false) == SameFileVerdict::Same;
  }
  return false;
}

std::optional<SentinelSyncEvent> remap_moved_track(Database& db, const fs::path& from, const fs::path& to,
                                                   const MoveCheck& check) {
  if (!has_library_audio_extension(to) || is_track_work_path(to)) return mark_track_missing(db, from);
  const std::string& to_text = to.native();
  auto track = track_at(db, from.native());
  if (!track) return import_watched_file(db, to, std::nullopt);
  // A file of the same name elsewhere is only this track's file when it is the same file.
  if (check.proof == MoveProof::SameName && from != to && !is_same_track_file(db, *track, to, check)) return std::nullopt;
  std::optional<std::string> cover;
  if (auto found = find_cover_beside_file(to)) cover = found->native();
  // The row follows the file, or nothing says it moved: the next pass finds it again.
  if (auto moved = update_track_file_path(db, track->id, to_text, cover); !moved) {
    record_breadcrumb("sentinel_remap", "track=" + track->id + " not moved: " + moved.error().to_string());
    return std::nullopt;
  }
  // A file retagged on its way (proved by its sound) brings its new tags; an unread one is read at the next scan.
  if (check.probe != nullptr && check.probe->verdict == ProbeVerdict::Audio)
    if (auto facts = track_file_stats(db, track->id); facts && *facts && file_changed_since(**facts, read_file_stamp(to)))
      (void)reread_track_file(db, track->id, ProbedAudio{.path = to, .tags = check.probe->tags, .tags_read = true});
  record_sentinel_remap();
  return SentinelSyncEvent{.kind = "renamed", .path = to_text, .track_id = track->id};
}

std::optional<SentinelSyncEvent> import_watched_file(Database& db, const fs::path& path, const std::optional<fs::path>& root,
                                                     const ProbeReport* probe, const fs::path* embedded_cover) {
  if (!is_regular_file_no_follow(path) || !has_library_audio_extension(path) || is_track_work_path(path)) return std::nullopt;
  const std::string& text = path.native();
  const bool sound = probe != nullptr && probe->verdict == ProbeVerdict::Audio;
  if (registered(db, text)) {
    auto held = track_at(db, text);
    if (!sound || !held) return std::nullopt;
    // Flagged damaged while it was still being written: now that it has sound, it is a track again.
    if (held->audio_corrupt.value_or(false)) {
      (void)mark_track_integrity_ok(db, held->id);
      if (held->duration_secs < 1 && probe->tags.duration_secs.value_or(0) >= 1)
        (void)set_track_duration(db, held->id, *probe->tags.duration_secs);
    }
    // Written by another program since the library last read it: read again.
    auto facts = track_file_stats(db, held->id);
    if (!facts || !*facts || !file_changed_since(**facts, read_file_stamp(path))) return std::nullopt;
    const ProbedAudio item{.path = path, .tags = probe->tags, .tags_read = true};
    auto reread = reread_track_file(db, held->id, item);
    if (!reread || !*reread) return std::nullopt;
    return SentinelSyncEvent{.kind = "updated", .path = text, .track_id = held->id};
  }
  if (!is_audio_file_path(path) || !is_regular_file_no_follow(path)) return std::nullopt;
  if (probe != nullptr && probe->verdict == ProbeVerdict::NotAFile) return std::nullopt;
  auto again = count_tracks_with_file_path(db, text);
  if (!again) return std::nullopt;
  // The file the library holds under its real path, seen through a linked folder, is no second track.
  if (auto real = real_path_if_other(path); *again == 0 && real && registered(db, real->native())) return std::nullopt;
  if (*again == 0) {
    // Read as the folder import reads a file: what its tags say first, the folders only where they say nothing.
    ProbedAudio item{.path = path, .tags = sound ? probe->tags : EmbeddedTags{}, .tags_read = sound};
    Track t = track_from_probe(item, root, embedded_cover);
    auto [artist, album] = artist_and_album(path, root.value_or(path.parent_path()));
    if (trim_white_space(item.tags.artist.value_or("")).empty()) t.artist = std::move(artist);
    if (trim_white_space(item.tags.album.value_or("")).empty()) t.album = std::move(album);
    if (path.has_extension()) t.format = path_text(path.extension()).substr(1);
    if (!sound) t.duration_secs = 0;
    if (!upsert_track(db, t)) return std::nullopt;
    (void)store_probed_tags(db, t, item);
    (void)stamp_track_file(db, text);
    // Read, and no sound in it: listed among the damaged files, never a silent track.
    const bool damaged = probe != nullptr &&
                         (probe->verdict == ProbeVerdict::NoAudio || probe->verdict == ProbeVerdict::Unreadable);
    if (damaged) (void)mark_track_audio_corrupt(db, t.id);
  }
  auto stored = track_at(db, text);
  if (!stored) return std::nullopt;
  return SentinelSyncEvent{.kind = "added", .path = text, .track_id = stored->id};
}

} // namespace vornix
