/*
 * Finds tracks whose Chromaprint fingerprints are close enough to count as the same recording,
 * keeps them as duplicate groups and ranks the copies in each group. A group comes either from
 * checking one track against the rows of its bucket when its fingerprint is stored, or from a full
 * scan that compares the pairs inside every bucket it accepts. Both ways normalize the ids and end
 * in the same upsert. The forms that take the shared library hold it only to read and to write,
 * and compare fingerprints between those turns. Loading scores each copy to suggest a keeper, and
 * resolving by keeper only marks groups, so no track is changed.
 */
#include "vornix/library_intel/chromaprint_duplicates.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include <fmt/format.h>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {
namespace {

// The threshold itself passes. A pair that has no similarity at all never does.
bool passes(std::optional<float> similarity) { return similarity && *similarity >= kDuplicateSimilarityThreshold; }

struct ScannedRow {
  std::string id;
  ChromaprintWords words;
};

// Disjoint sets over the positions of one bucket; the root of the earlier row takes the later one's.
class DisjointSets {
public:
  explicit DisjointSets(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }
  // Walks up to the root, then points every position it passed straight at it: with 2 under 1
  // under 0, find(2) leaves both 2 and 1 directly under 0.
  std::size_t find(std::size_t i) {
    std::size_t root = i;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[i] != root) i = std::exchange(parent_[i], root);
    return root;
  }
  void join(std::size_t i, std::size_t j) {
    const std::size_t ri = find(i), rj = find(j);
    if (ri != rj) parent_[rj] = ri;
  }

private:
  std::vector<std::size_t> parent_;
};

// The similarity is the lowest of any pair in the group, and the fingerprint is that of its first
// row.
struct FoundGroup {
  std::vector<std::string> ids;
  float similarity = 1.0f;
  std::string fingerprint;
};

// The groups of one bucket of 2 to 256 rows, compared without any lock.
std::vector<FoundGroup> group_bucket(std::span<const ScannedRow* const> rows) {
  const std::size_t n = rows.size();
  // Row-major, and only cells with i < j are filled, so a lookup must put the smaller position
  // first.
  std::vector<float> sim(n * n, 0.0f); // a pair without similarity counts as 0
  DisjointSets sets(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto s = chromaprint_similarity(rows[i]->words, rows[j]->words);
      if (s) sim[i * n + j] = *s;
      // One match is enough to join, so rows can share a group through a chain without matching
      // each other directly.
      if (passes(s)) sets.join(i, j);
    }
  }
  std::vector<std::vector<std::size_t>> members(n);
  // Positions are added in ascending order, so each list starts with its earliest row whichever
  // position became the root.
  for (std::size_t i = 0; i < n; ++i) members[sets.find(i)].push_back(i);
  std::vector<FoundGroup> out;
  for (const auto& m : members) {
    if (m.size() < 2) continue;
    FoundGroup g;
    for (std::size_t a = 0; a < m.size(); ++a) {
      g.ids.push_back(rows[m[a]]->id);
      // Covers the pairs that were only chained too, so the score can lie below the threshold: A–B
      // and B–C at 0.97 with A–C at 0.94 give 0.94.
      for (std::size_t b = a + 1; b < m.size(); ++b) g.similarity = std::min(g.similarity, sim[m[a] * n + m[b]]);
    }
    g.fingerprint = format_chromaprint_text(rows[m.front()]->words);
    out.push_back(std::move(g));
  }
  return out;
}

// A count that cannot be read is reported as 0 and is no error.
std::uint32_t pending_count(Database& db) {
  auto n = count_unresolved_duplicates(db);
  return n ? static_cast<std::uint32_t>(std::max<std::int64_t>(*n, 0)) : 0;
}

Result<std::uint32_t> pending_count(Guarded<Database>& shared) {
  auto db = TRY(shared.lock());
  return pending_count(*db);
}

// Whole numbers, so "> 319" means 320 and up; a bitrate of exactly 256 earns 60 and 255 earns 50.
int general_rung(std::int64_t b) {
  if (b > 319) return 70;
  if (b > 255) return 60;
  if (b > 191) return 50;
  if (b > 127) return 35;
  return 10;
}

// For formats whose top rung the caller has already handled: 255 and below land here, so 255 gives
// 50 and 127 gives 10.
int lower_rungs(std::int64_t b) {
  if (b > 191) return 50;
  if (b > 127) return 35;
  return 10;
}

bool non_blank(std::string_view s) { return !trim_white_space(s).empty(); }

// A list of one id means that nothing matched. The lowest similarity is measured against the track
// alone; the candidates are not compared with each other, unlike in the full scan.
struct BucketMatches {
  std::vector<std::string> ids; // the track first
  float lowest = 1.0f;
};

// Needs no database, so it can run while the library is free. Candidates without a fingerprint, or
// with a text that does not parse into words, are passed over.
BucketMatches match_bucket(const Track& track, const ChromaprintWords& words, std::span<const Track> candidates) {
  BucketMatches out{.ids = {track.id}};
  for (const auto& candidate : candidates) {
    if (!candidate.acoustic_fingerprint) continue;
    const auto other = parse_chromaprint_text(*candidate.acoustic_fingerprint);
    if (!other) continue;
    const auto s = chromaprint_similarity(words, *other);
    if (!passes(s)) continue;
    out.ids.push_back(candidate.id);
    out.lowest = std::min(out.lowest, *s);
  }
  return out;
}

} // namespace

// Runs wholly under the caller's lock. The text is stored even when it does not parse; the check
// then yields no event.
Result<std::optional<SentinelSyncEvent>> store_track_fingerprint(Database& db, const Track& track, std::string_view fingerprint) {
  TRY(set_track_acoustic_fingerprint(db, track.id, fingerprint));
  return check_track_duplicates(db, track, fingerprint);
}

Result<std::optional<SentinelSyncEvent>> check_track_duplicates(Database& db, const Track& track, std::string_view fingerprint) {
  const auto words = parse_chromaprint_text(fingerprint);
  if (!words) return std::nullopt;
  const auto candidates = TRY(find_fp_bucket_candidates(db, chromaprint_bucket_key(*words), track.id, kDuplicateCandidateLimit));
  const auto found = match_bucket(track, *words, candidates);
  // Without a match the list holds only the track itself, and record_duplicate_group turns that
  // into no event.
  return record_duplicate_group(db, fingerprint, found.ids, found.lowest, track.file_path);
}

// Two turns of the library with the comparison between them: the first stores the text and fetches
// the candidates, the second records the group.
Result<std::optional<SentinelSyncEvent>> store_track_fingerprint(Guarded<Database>& db, const Track& track,
                                                                 std::string_view fingerprint) {
  const auto words = parse_chromaprint_text(fingerprint);
  // The inner TRY unwraps the turn itself, the outer one the result of the work done in it.
  const auto candidates = TRY(TRY(library_turn(db, [&](Database& d) -> Result<std::vector<Track>> {
    TRY(set_track_acoustic_fingerprint(d, track.id, fingerprint));
    if (!words) return std::vector<Track>{};
    return find_fp_bucket_candidates(d, chromaprint_bucket_key(*words), track.id, kDuplicateCandidateLimit);
  })));
  if (!words) return std::nullopt;
  const auto found = match_bucket(track, *words, candidates);
  // Nothing to record, so the second turn is not taken.
  if (found.ids.size() < 2) return std::nullopt;
  return TRY(library_turn(db, [&](Database& d) {
    return record_duplicate_group(d, fingerprint, found.ids, found.lowest, track.file_path);
  }));
}

namespace {

void log_duplicate_group(std::int64_t group_id, std::size_t tracks, double similarity) {
  fmt::print(stderr, "[chromaprint] duplicate group #{}: {} tracks @ {:.1f}%\n", group_id, tracks, similarity * 100.0);
}

} // namespace

Result<std::optional<SentinelSyncEvent>> record_duplicate_group(Database& db, std::string_view fingerprint,
                                                                std::span<const std::string> track_ids, double similarity,
                                                                std::string_view path) {
  const auto ids = normalize_duplicate_ids(track_ids);
  // One id twice is no group.
  if (ids.size() < 2) return std::nullopt;
  const auto group_id = TRY(upsert_library_duplicate_group(db, fingerprint, ids, similarity));
  log_duplicate_group(group_id, ids.size(), similarity);
  // The ids are in normalized order here: z, y, z has become y, z, and the event names y.
  return SentinelSyncEvent{.kind = std::string(kDuplicateDetectedKind), .path = std::string(path), .track_id = ids.front()};
}

Result<DuplicateScanReport> scan_fingerprint_duplicates(Guarded<Database>& shared) {
  std::filesystem::path file;
  {
    // The lock is held just long enough to copy the path; the long read below does not need it.
    auto db = TRY(shared.lock());
    file = db->path;
  }
  // The rows, read through a connection of our own; only the parsed words are kept.
  std::vector<ScannedRow> rows;
  std::uint32_t listed = 0;
  {
    auto reader = TRY(open_database_for_reading(file));
    TRY(for_each_chromaprint_fingerprint(reader, [&](std::string_view id, std::string_view text) -> Status {
      // Counts every row read, also those whose text does not parse, so the processed total can
      // exceed the rows compared.
      ++listed;
      if (auto words = parse_chromaprint_text(text)) rows.push_back({.id = std::string(id), .words = std::move(*words)});
      return {};
    }));
  }
  DuplicateScanReport report{.processed = listed};
  // One row cannot form a pair, but groups recorded earlier are still counted.
  if (listed < 2) {
    report.pending_groups = pending_count(shared).value_or(0);
    return report;
  }
  // One bucket for each value of the first word's upper 16 bits: 0x0007ABCD goes to bucket 7. The
  // buckets point into rows, which must not grow from here on.
  std::vector<std::vector<const ScannedRow*>> buckets(65536);
  for (const auto& row : rows) buckets[row.words.front() >> 16].push_back(&row);
  for (const auto& bucket : buckets) {
    if (bucket.size() < 2) continue;
    // The work grows with the square of the size: 256 rows already make 32,640 pairs. A larger
    // bucket is passed over whole, though its rows stay in the processed total.
    if (bucket.size() > kDuplicateBucketCap) {
      fmt::print(stderr, "[chromaprint-batch] bucket size {} skipped (cap {})\n", bucket.size(), kDuplicateBucketCap);
      continue;
    }
    // One short turn of the library per group, its line written after it: the groups of one bucket come
    // back to back, and a page waiting meanwhile gets the library between two of them.
    for (const auto& group : group_bucket(bucket)) {
      const auto ids = normalize_duplicate_ids(group.ids);
      if (ids.size() < 2) continue;
      const auto group_id = TRY(TRY(library_turn(shared, [&](Database& db) {
        return upsert_library_duplicate_group(db, group.fingerprint, ids, group.similarity);
      })));
      log_duplicate_group(group_id, ids.size(), group.similarity);
      // Counts groups written, including ones that an earlier scan had already recorded.
      ++report.duplicates_found;
    }
  }
  report.pending_groups = pending_count(shared).value_or(0);
  return report;
}

Result<std::vector<DuplicateGroup>> load_duplicate_groups(Database& db) {
  auto records = TRY(list_unresolved_duplicate_groups(db));
  std::vector<DuplicateGroup> out;
  out.reserve(records.size());
  for (auto& record : records) {
    std::vector<Track> tracks;
    for (const auto& id : record.track_ids) {
      // A track that is gone or cannot be read is left out of the entries, while its id stays in
      // the group's track_ids.
      auto track = get_track_by_id(db, id);
      if (track && *track) tracks.push_back(std::move(**track));
    }
    // The record's parts are moved out only now, after the loop above has read its ids. The keeper
    // must be known before the entries below can be flagged.
    DuplicateGroup group{.id = record.id,
                         .fingerprint = std::move(record.fingerprint),
                         .track_ids = std::move(record.track_ids),
                         .tracks = {},
                         .similarity_score = record.similarity_score,
                         .suggested_keeper_id = choose_suggested_keeper(tracks),
                         .created_at = std::move(record.created_at)};
    for (const auto& t : tracks) {
      group.tracks.push_back(DuplicateTrackEntry{
          .id = t.id,
          .title = t.title,
          .artist = t.artist.str(),
          .format = t.format,
          .bitrate = t.bitrate,
          .duration_secs = t.duration_secs,
          .created_at = t.created_at,
          .quality_score = format_bitrate_score(t) + metadata_completeness_score(t),
          .is_suggested_keeper = group.suggested_keeper_id == t.id,
      });
    }
    out.push_back(std::move(group));
  }
  return out;
}

int format_bitrate_score(const Track& track) {
  const std::string format = track.format ? ascii_lower(*track.format) : std::string();
  // A missing bitrate counts as 0 and so falls to the lowest rung of its format: an mp3 without
  // one scores 25.
  const std::int64_t b = track.bitrate.value_or(0);
  if (format.empty() && !track.bitrate) return 10;
  if (format == "flac") return 100;
  if (format == "alac") return 98;
  if (format == "wav") return 92;
  if (format == "m4a") return b > 255 ? 90 : lower_rungs(b);
  if (format == "aac") return b > 255 ? 88 : lower_rungs(b);
  if (format == "mp3" || format == "mpeg") {
    if (b > 319) return 75;
    if (b > 255) return 65;
    if (b > 191) return 55;
    if (b > 127) return 40;
    return 25;
  }
  // There is no rung between 128 and 192, so 191 scores 35 and 192 scores 85.
  if (format == "opus") {
    if (b > 191) return 85;
    if (b > 127) return 35;
    return 10;
  }
  return general_rung(b);
}

// Text fields must be more than white space; the optional ones count as soon as they are set. All
// of them together make exactly 15.
int metadata_completeness_score(const Track& track) {
  int points = 0;
  // The prefix test is case-sensitive: "Track 1" earns nothing, "track 1" earns 2.
  if (non_blank(track.title) && !track.title.starts_with("Track ")) points += 2;
  if (non_blank(track.artist)) points += 2;
  if (non_blank(track.album)) points += 2;
  if (track.genre) points += 1;
  if (track.year) points += 1;
  if (track.bpm) points += 1;
  if (track.musical_key) points += 1;
  if (track.cover_path) points += 2;
  if (track.replaygain_lufs) points += 1;
  if (track.musicbrainz_id) points += 2;
  return std::min(points, 15);
}

std::optional<std::string> choose_suggested_keeper(std::span<const Track> tracks) {
  const Track* best = nullptr;
  // Each rule decides only when all those before it tie. The dates are compared as text, which
  // follows time only while they share one year-first format.
  const auto better = [](const Track& a, const Track& b) {
    if (const int x = format_bitrate_score(a), y = format_bitrate_score(b); x != y) return x > y;
    if (const int x = metadata_completeness_score(a), y = metadata_completeness_score(b); x != y) return x > y;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    if (const auto x = a.bitrate.value_or(0), y = b.bitrate.value_or(0); x != y) return x > y;
    // An unmeasured loudness counts as -999, so a measured copy wins over it.
    return a.replaygain_lufs.value_or(-999.0) > b.replaygain_lufs.value_or(-999.0);
  };
  for (const auto& t : tracks) {
    // Only a strictly better track replaces the best one, so full ties keep the earliest in the
    // list.
    if (!best || better(t, *best)) best = &t;
  }
  if (!best) return std::nullopt;
  return best->id;
}

// An id with no row updates nothing and still succeeds. Passing false opens a group again.
Status set_duplicate_group_resolved(Database& db, std::int64_t group_id, bool resolved) {
  TRY(db.writer.execute("UPDATE library_duplicates SET is_resolved = ?1 WHERE id = ?2", std::int64_t{resolved ? 1 : 0},
                        group_id));
  return {};
}

Result<KeeperResolution> resolve_duplicates_by_keeper(Database& db) {
  const auto groups = TRY(load_duplicate_groups(db));
  KeeperResolution out;
  for (const auto& group : groups) {
    // None of the group's tracks could be loaded, so there is nothing to keep and the group stays
    // open.
    if (!group.suggested_keeper_id) continue;
    TRY(set_duplicate_group_resolved(db, group.id, true));
    out.kept_track_ids.push_back(*group.suggested_keeper_id);
    ++out.resolved_groups;
  }
  return out;
}

} // namespace vornix
