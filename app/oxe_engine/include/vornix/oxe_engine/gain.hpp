#pragma once

// What the track commands prepare before a play: the linear gain (from the caller or the track's
// ReplayGain values) and the track's seek index, loaded into a process-wide cache keyed by path.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track.hpp"
#include "vornix/oxe/decoder.hpp"

namespace vornix {

inline constexpr double kReferenceLoudnessLufs = -18.0;

// A linear gain as it travels between commands and the engine: non-finite gives 1.0, else 0..4.
[[nodiscard]] float sanitize_gain(double gain);

// Pure. The caller's gain when given (sanitised); otherwise from the first of album loudness, track
// loudness, album gain, track gain, limited by 1/peak (album peak first; 1.0 without a peak); 1.0
// when the row has none of the four. Always within 0..4.
[[nodiscard]] float compute_playback_gain(const Track& track, std::optional<float> caller_gain);

// The track's stored seek index: nothing for no row, a database error or text that does not parse.
[[nodiscard]] std::optional<SeekIndex> load_track_seek_index(Database& db, std::string_view track_id);

// Seek indexes by file path, compared by path components ("a//b" and "a/./b" are "a/b").
// No size limit and no expiry; a decoder keeps its own reference, so clearing never takes an index
// away from one that uses it.
class SeekIndexCache {
public:
  // Any thread. Locks the database, then the cache. On any failure nothing is cached.
  void cache_track(Guarded<Database>& db, std::string_view track_id, const std::filesystem::path& file_path);
  void put(const std::filesystem::path& file_path, std::shared_ptr<const SeekIndex> index);
  [[nodiscard]] std::shared_ptr<const SeekIndex> get(const std::filesystem::path& file_path);
  void clear();
  [[nodiscard]] std::size_t size();

  // The key of a path: its components without empty and "." ones, joined by "/".
  [[nodiscard]] static std::string key_of(const std::filesystem::path& p);

private:
  Guarded<std::map<std::string, std::shared_ptr<const SeekIndex>>> entries_;
};

// ---- the process-wide cache ----
[[nodiscard]] SeekIndexCache& process_seek_index_cache();
void cache_track_seek_index(Guarded<Database>& db, std::string_view track_id, const std::filesystem::path& file_path);
[[nodiscard]] std::shared_ptr<const SeekIndex> cached_seek_index(const std::filesystem::path& file_path);
// Empties the cache (memory release on backgrounding, optimizer profiles, idle recovery).
void clear_oxe_preload_cache();

} // namespace vornix
