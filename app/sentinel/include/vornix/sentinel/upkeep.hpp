#pragma once

// The library upkeep the sentinel's pass runs on small batches: semantic tags for untagged tracks,
// one missing or stale seek index, and integrity stamps of tracks that are due. Files are read and
// decoded without the library lock (a stored index is read back with the engine's load_track_seek_index): rows are read, the lock
// is let go, the file is decoded, and the lock is taken again for the write.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct Database;
class EventSink;

struct SemanticBackfillReport {
  std::uint32_t processed = 0; // tracks whose tags were stored this batch
  std::uint32_t tagged = 0;    // of those, tracks given at least one tag
  std::uint32_t pending = 0;   // present tracks still untagged afterwards
  friend bool operator==(const SemanticBackfillReport&, const SemanticBackfillReport&) = default;
};

// Tags at most `batch` of the oldest untagged tracks when at least `minimum` are untagged, seeding
// the brain of data_dir for each track that got a tag ("vornix-brain-updated" once when it did). Takes
// the library lock around each database call; the caller must not hold it. Errors: a poisoned lock or
// a failed read or store (what was stored before stays).
[[nodiscard]] Result<SemanticBackfillReport> backfill_semantic_tags(EventSink& events, const std::filesystem::path& data_dir,
                                                                    Guarded<Database>& db, std::uint64_t batch,
                                                                    std::uint32_t minimum);

// 10, 3 or 1 per tier 0, 1, 2 (and of the Chromaprint batch of the pass).
[[nodiscard]] std::uint32_t tier_batch_size(int tier);
// The backfill with the tier's batch and a minimum of 5.
[[nodiscard]] Result<SemanticBackfillReport> idle_semantic_backfill(EventSink& events, const std::filesystem::path& data_dir,
                                                                    Guarded<Database>& db, int tier);

// Seek-index candidates that failed or gave a single entry, by track id, file size and time: they are
// passed over until their file changes, so one file neither blocks the rest nor is decoded every pass.
class SeekIndexSkips {
public:
  [[nodiscard]] bool contains(const std::string& id, std::int64_t size, std::int64_t mtime) const;
  void add(const std::string& id, std::int64_t size, std::int64_t mtime);
  [[nodiscard]] std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::set<std::tuple<std::string, std::int64_t, std::int64_t>> skipped_;
};
[[nodiscard]] SeekIndexSkips& process_seek_index_skips();

// Builds the seek index of the first candidate not skipped (longest first); relative paths join the
// music root. Returns 1 when one was stored, else 0. Takes the lock itself; the caller must not hold it.
[[nodiscard]] std::uint32_t ensure_track_seek_index(Guarded<Database>& db, const std::filesystem::path& music_root,
                                                    SeekIndexSkips& skips = process_seek_index_skips());

// Whether a file decodes (the library's decode probe when empty).
using DecodeProbe = std::function<bool(const std::filesystem::path&)>;
[[nodiscard]] bool audio_file_decodes(const std::filesystem::path& file);

// At most 2 tracks due for a check: a present file that decodes is stamped checked and sound, one that
// does not is marked audio_corrupt, one that is gone stays as it is. Takes the lock itself.
void stamp_integrity_candidates(Guarded<Database>& db, const std::filesystem::path& music_root, const DecodeProbe& probe = {});

} // namespace vornix

template <>
struct vornix::json::Record<vornix::SemanticBackfillReport> {
  static constexpr std::string_view name = "SemanticBackfillReport";
  static constexpr auto fields = std::tuple{json::member("processed", &SemanticBackfillReport::processed),
                                            json::member("tagged", &SemanticBackfillReport::tagged),
                                            json::member("pending", &SemanticBackfillReport::pending)};
};
