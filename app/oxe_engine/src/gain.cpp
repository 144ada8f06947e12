/*
 * Turns a track's loudness and peak data into a linear volume factor, and keeps deserialized seek
 * indexes in a path-keyed cache shared across the process. Gains end up between 0 and 4, with 1 as
 * the fallback. An index travels from database text through deserialization into the cache.
 * Readers receive shared ownership, so an index they hold outlives its replacement or a clear. A
 * failed cache lock looks like an empty cache to readers.
 */
#include "vornix/oxe_engine/gain.hpp"

#include <algorithm>
#include <cmath>

#include "vornix/db/track_data.hpp"

namespace vornix {

float sanitize_gain(double gain) {
  // Infinity also becomes 1 here, not the upper bound of 4.
  if (!std::isfinite(gain)) return 1.0f;
  return static_cast<float>(std::clamp(gain, 0.0, 4.0));
}

float compute_playback_gain(const Track& track, std::optional<float> caller_gain) {
  if (caller_gain) return sanitize_gain(*caller_gain);
  std::optional<double> db;
  // Measured loudness wins over stored gain values, and within each pair the album value wins. A
  // measurement 6 below the reference gives +6 dB, about 1.995 linear.
  if (track.replaygain_album_lufs) {
    db = kReferenceLoudnessLufs - *track.replaygain_album_lufs;
  } else if (track.replaygain_lufs) {
    db = kReferenceLoudnessLufs - *track.replaygain_lufs;
  } else if (track.replaygain_album_gain_db) {
    db = *track.replaygain_album_gain_db;
  } else if (track.replaygain_track_gain_db) {
    db = *track.replaygain_track_gain_db;
  }
  if (!db) return 1.0f;
  const double linear = std::pow(10.0, *db / 20.0);
  const std::optional<double> peak = track.replaygain_album_peak ? track.replaygain_album_peak : track.replaygain_track_peak;
  // With no peak known, the gain can only attenuate. A peak of 0.5 allows up to 2.0, so +12 dB
  // (about 3.98) is cut to 2.0.
  double limit = 1.0;
  if (peak) {
    // fmax returns the other operand for NaN, so a NaN peak gives the largest limit too.
    limit = 1.0 / std::fmax(*peak, 0.0001);
  }
  const float g = static_cast<float>(std::fmin(linear, limit));
  if (!std::isfinite(g)) return 1.0f;
  return std::clamp(g, 0.0f, 4.0f);
}

std::optional<SeekIndex> load_track_seek_index(Database& db, std::string_view track_id) {
  auto text = get_seek_index_json(db, track_id);
  // Both the lookup result and the text inside it must be present before the double dereference.
  if (!text || !*text) return std::nullopt;
  auto index = deserialize_seek_index(**text);
  if (!index) return std::nullopt;
  return std::move(*index);
}

// Works on the text alone: "/music//a/./b" becomes "/music/a/b", while ".." and symlinks stay
// unresolved. Storing and looking up must both use it to meet on one key.
std::string SeekIndexCache::key_of(const std::filesystem::path& p) {
  std::string key(p.has_root_directory() ? 1 : 0, '/');
  for (const auto& part : p.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key.append(s);
  }
  return key;
}

void SeekIndexCache::cache_track(Guarded<Database>& db, std::string_view track_id, const std::filesystem::path& file_path) {
  // Held through put, so the lock order is database first, then cache. If nothing loads, an
  // earlier entry for the path stays.
  auto guard = lock_db(db);
  if (!guard) return;
  auto index = load_track_seek_index(**guard, track_id);
  if (index) put(file_path, std::make_shared<const SeekIndex>(std::move(*index)));
  // the database lock is released after the cache lock
}

void SeekIndexCache::put(const std::filesystem::path& file_path, std::shared_ptr<const SeekIndex> index) {
  // Declared outside the locked block so that a replaced index is released after the lock is gone.
  std::shared_ptr<const SeekIndex> old;
  {
    auto locked = entries_.lock();
    if (!locked) return;
    auto& slot = (**locked)[key_of(file_path)];
    old = std::exchange(slot, std::move(index));
  }
}

std::shared_ptr<const SeekIndex> SeekIndexCache::get(const std::filesystem::path& file_path) {
  auto locked = entries_.lock();
  if (!locked) return nullptr;
  auto it = (**locked).find(key_of(file_path));
  return it == (**locked).end() ? nullptr : it->second;
}

void SeekIndexCache::clear() {
  // Declared before the lock and therefore destroyed after it, so freeing the old indexes does not
  // keep other callers waiting.
  std::map<std::string, std::shared_ptr<const SeekIndex>> dropped;
  auto locked = entries_.lock();
  if (!locked) return;
  dropped.swap(**locked);
}

std::size_t SeekIndexCache::size() {
  auto locked = entries_.lock();
  return locked ? (**locked).size() : 0;
}

SeekIndexCache& process_seek_index_cache() {
  static SeekIndexCache cache;
  return cache;
}

void cache_track_seek_index(Guarded<Database>& db, std::string_view track_id, const std::filesystem::path& file_path) {
  process_seek_index_cache().cache_track(db, track_id, file_path);
}

std::shared_ptr<const SeekIndex> cached_seek_index(const std::filesystem::path& file_path) {
  return process_seek_index_cache().get(file_path);
}

void clear_oxe_preload_cache() { process_seek_index_cache().clear(); }

} // namespace vornix
