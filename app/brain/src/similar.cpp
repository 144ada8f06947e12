/*
 * Ranks the tracks of a library by how alike their feature vectors are, and sums up a listener's
 * habits for one hour of the week as a mood. Vectors sit in numbered slots, and a ranking compares
 * the chosen track with the other live slots and keeps the best k. One path reads the vectors anew
 * and returns whole tracks; the other keeps them in one process-wide store behind a mutex,
 * refreshes it before ranking and returns ids with scores. Positions must be read after rows are
 * put, since storing a row forgets its manual place.
 */
#include "vornix/brain/similar.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_writes.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/pipeline/feature_vector.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Upper bound on the pattern rows a profile carries; only the first of them picks the mood.
constexpr std::int32_t kProfilePatterns = 8;
// Floats kept in place per track: the vectors the library writes.
constexpr std::size_t kStride = kFeatureVectorSize;
// Rows read by id at a time, well below SQLite's limit of bound values.
constexpr std::size_t kIdsPerRead = 500;

// feature_cosine over views of kept vectors.
std::optional<float> cosine(std::span<const float> a, std::span<const float> b) {
  // Vectors of different lengths have no common space, so there is no score rather than a score of
  // 0.
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  float dot = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // Written as a negated comparison so that a NaN sum is refused along with an all-zero vector,
  // which has no direction.
  if (!(sa > 0) || !(sb > 0)) return std::nullopt;
  // For (3,4) and (4,3) this is 24 / (5 * 5) = 0.96. Taking each root first avoids the product of
  // the two sums, which could overflow a float, and the clamp removes rounding just past 1.
  return std::clamp(dot / (std::sqrt(sb) * std::sqrt(sa)), -1.0f, 1.0f);
}

} // namespace

std::optional<float> feature_cosine(const std::vector<float>& a, const std::vector<float>& b) { return cosine(a, b); }

Result<LibraryVectors> LibraryVectors::read(Database& db) {
  LibraryVectors v;
  auto rows = TRY(list_track_feature_rows(db));
  v.slots_.reserve(rows.size());
  v.values_.reserve(rows.size() * kStride);
  v.by_rowid_.reserve(rows.size());
  TRY(v.put(db, std::move(rows)));
  TRY(v.read_positions(db));
  return v;
}

// Each row id is either read again and stored, or, when the table no longer has it, dropped. Ids
// that were never kept are harmless here, since drop ignores them.
Status LibraryVectors::update(Database& db, std::span<const std::int64_t> rowids, bool order_changed) {
  auto rows = TRY(get_track_feature_rows(db, rowids));
  std::unordered_set<std::int64_t> found;
  for (const auto& r : rows) found.insert(r.rowid);
  for (const std::int64_t rowid : rowids)
    if (!found.contains(rowid)) drop(rowid);
  // Noted before the rows are moved away. Stored rows lose their position in put, so a library in
  // manual order has to read the positions again even when the order itself did not change.
  const bool came = !rows.empty();
  TRY(put(db, std::move(rows)));
  if (order_changed || (manual_ && came)) TRY(read_positions(db));
  return {};
}

Status LibraryVectors::put(Database& db, std::vector<TrackFeatureRow> rows) {
  // A vector not stored is computed from the track's fields, read as every track list reads them.
  std::unordered_map<std::string, TrackFeatureVector> computed;
  std::vector<std::string> ids;
  for (const auto& r : rows)
    if (!r.stored) ids.push_back(r.id);
  // With 1200 ids this reads 500, 500 and then 200; the min keeps the last part inside the list.
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerRead) {
    const std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                        ids.begin() + static_cast<std::ptrdiff_t>(std::min(from + kIdsPerRead, ids.size())));
    for (const auto& t : TRY(get_tracks_by_id_list(db, part))) computed.emplace(t.id, build_track_feature_vector(t));
  }
  for (auto& r : rows) {
    // Only a view: it points into the row or into the computed map, and both outlive the copy made
    // at the end of this pass.
    std::span<const float> v;
    if (r.stored) v = *r.stored;
    else if (auto it = computed.find(r.id); it != computed.end()) v = it->second;
    else {
      // Gone between the two reads.
      drop(r.rowid);
      continue;
    }
    std::uint32_t slot = 0;
    // A known row keeps its slot, a new one takes a slot freed by drop, and only then do the slot
    // list and the float block grow, together, so that slot n starts at float n * kStride.
    if (auto it = by_rowid_.find(r.rowid); it != by_rowid_.end()) {
      slot = it->second;
    } else if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
      values_.resize(values_.size() + kStride, 0.0f);
    }
    Slot& s = slots_[slot];
    // Counted only when the slot was not in use; replacing a row that is already kept must leave
    // the count alone, because the refresh compares it with the table's row count.
    if (!s.live) ++live_;
    s = Slot{.rowid = r.rowid,
             .id = std::move(r.id),
             .created_at = std::move(r.created_at),
             .title = std::move(r.title),
             .position = std::numeric_limits<double>::max(),
             .length = static_cast<std::uint32_t>(v.size()),
             .live = true};
    by_rowid_[r.rowid] = slot;
    if (v.size() <= kStride) {
      // The row may have had an oversized vector before; without this its old floats would stay
      // behind. A vector shorter than kStride leaves earlier floats after its end, which the
      // stored length hides.
      long_.erase(slot);
      std::copy(v.begin(), v.end(), values_.begin() + static_cast<std::ptrdiff_t>(slot * kStride));
    } else {
      long_[slot].assign(v.begin(), v.end());
    }
  }
  return {};
}

Status LibraryVectors::read_positions(Database& db) {
  const auto positions = TRY(list_section_positions(db, kLibrarySection));
  // One placed track is enough to put the whole library in manual order; the others get the
  // largest position and so sort last.
  manual_ = !positions.empty();
  for (auto& s : slots_) {
    if (!s.live) continue;
    const auto it = positions.find(s.id);
    s.position = it == positions.end() ? std::numeric_limits<double>::max() : it->second;
  }
  return {};
}

void LibraryVectors::drop(std::int64_t rowid) {
  const auto it = by_rowid_.find(rowid);
  if (it == by_rowid_.end()) return;
  const std::uint32_t slot = it->second;
  by_rowid_.erase(it);
  // An empty slot is not live, so scans skip it until put hands it out again. Slots are never
  // moved, which keeps the numbers held in by_rowid_ and long_ valid.
  slots_[slot] = Slot{};
  long_.erase(slot);
  free_.push_back(slot);
  --live_;
}

// The length alone tells where the floats are, so put has to keep it in step with the place it
// wrote to. The view is good only until the next put or drop.
std::span<const float> LibraryVectors::vector_of(std::uint32_t slot) const {
  const std::uint32_t n = slots_[slot].length;
  if (n > kStride) return long_.at(slot);
  return {values_.data() + static_cast<std::size_t>(slot) * kStride, n};
}

// The library's order: the manual positions (unplaced last), then the title, when the library has a manual
// order; newest first, the later row first at the same time.
bool LibraryVectors::before(const Slot& a, const Slot& b) const {
  // Unplaced tracks all share the largest position, so among them the title decides, and equal
  // titles fall through to the dates.
  if (manual_) {
    if (a.position != b.position) return a.position < b.position;
    if (a.title != b.title) return a.title < b.title;
  }
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  // Row ids are unique, so two tracks never tie and equal scores come out in the same order each
  // time.
  return a.rowid > b.rowid;
}

// Gives nothing when the track is not kept, and an empty list when it is kept but has no match or
// k is 0; callers turn only the first into an error.
std::optional<std::vector<SimilarScore>> LibraryVectors::best(std::string_view track_id, std::size_t k) const {
  std::optional<std::uint32_t> chosen;
  for (std::uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].live && slots_[i].id == track_id) {
      chosen = i;
      break;
    }
  if (!chosen) return std::nullopt;
  std::vector<SimilarScore> out;
  if (k == 0) return out;
  const auto a = vector_of(*chosen);
  std::vector<std::pair<float, std::uint32_t>> kept;
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].live || slots_[i].id == track_id) continue;
    const auto score = cosine(a, vector_of(i));
    // The score must lie strictly above the floor. The negated form also drops a NaN, which would
    // break the ordering the sort relies on.
    if (!score || !(*score > kSimilarityFloor)) continue;
    kept.emplace_back(*score, i);
  }
  const auto first = std::min(k, kept.size());
  // Only the first k places are put in order, which is cheaper than sorting the whole library for
  // a short list. Equal scores follow the library's own order.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end(),
                    [&](const auto& x, const auto& y) {
                      if (x.first != y.first) return x.first > y.first;
                      return before(slots_[x.second], slots_[y.second]);
                    });
  out.reserve(first);
  for (std::size_t i = 0; i < first; ++i) out.push_back({slots_[kept[i].second].id, kept[i].first});
  return out;
}

Result<std::vector<SimilarTrack>> rank_similar_tracks(Database& db, std::string_view track_id, std::uint64_t limit) {
  const auto vectors = TRY(LibraryVectors::read(db));
  // The limit is 64 bits wide and is capped first, so that it cannot wrap to a small number where
  // size_t is narrower.
  auto best = vectors.best(track_id, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  if (!best) return fail("pista no encontrada");
  std::vector<SimilarTrack> out;
  out.reserve(best->size());
  for (std::size_t from = 0; from < best->size(); from += kIdsPerRead) {
    const std::size_t to = std::min(from + kIdsPerRead, best->size());
    std::vector<std::string> ids;
    for (std::size_t i = from; i < to; ++i) ids.push_back((*best)[i].id);
    // The result is walked beside the ids, and t moves on only at a match: for ids A, B, C and
    // tracks A, C, B is passed over and C still gets its own score.
    auto tracks = TRY(get_tracks_by_id_list(db, ids));
    // In the order asked for; a row gone since the vectors were read is left out.
    for (std::size_t i = from, t = 0; i < to && t < tracks.size(); ++i)
      if (tracks[t].id == (*best)[i].id) out.push_back({std::move(tracks[t++]), (*best)[i].score});
  }
  return out;
}

namespace {

// The vectors of the library asked about last, and which state of its file they are.
struct KeptVectors {
  // Held for the refresh and the ranking together, so callers take turns and no ranking sees
  // half-updated vectors.
  std::mutex mutex;
  fs::path library;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t version = 0;
  std::optional<LibraryVectors> vectors;
  std::function<void()> hook;
};

KeptVectors& kept_vectors() {
  static KeptVectors kept;
  return kept;
}

// One read-only pass brings the kept vectors to the library as it stands: everything read again for a new
// library, a replaced file or a log that no longer reaches back; otherwise only the rows written since.
Status bring_up_to_date(KeptVectors& kept, const fs::path& library) {
  struct stat st {};
  const bool found = ::stat(library.c_str(), &st) == 0;
  // The path alone is not enough: a file replaced under the same name has another inode, and the
  // row changes noted so far would not describe it.
  const bool same_file = kept.vectors && found && kept.library == library && kept.device == st.st_dev && kept.inode == st.st_ino;
  if (same_file) {
    auto changes = library_rows_changed_since(kept.version);
    if (changes.complete) {
      // Nothing was written since, so the database is not even opened.
      if (changes.track_rowids.empty() && !changes.order_changed) {
        kept.version = changes.version;
        return {};
      }
      auto reader = TRY(open_database_for_reading(library));
      // One snapshot for the rows and the count that checks them.
      auto tx = TRY(sql::Transaction::begin(reader.reader));
      TRY(kept.vectors->update(reader, changes.track_rowids, changes.order_changed));
      const auto count = TRY(reader.reader.query_int64("SELECT COUNT(*) FROM tracks"));
      // Nothing was written; the rollback just ends the read snapshot.
      tx.rollback();
      // A different count means the kept rows have drifted from the table, and control falls
      // through to the full read.
      if (static_cast<std::size_t>(count) == kept.vectors->size()) {
        kept.version = changes.version;
        return {};
      }
    }
  }
  // Cleared first, so a failure below leaves nothing kept and the next call reads everything
  // again.
  kept.vectors.reset();
  // Read before the rows: a commit after it comes with a later one.
  const std::uint64_t version = library_rows_version();
  auto reader = TRY(open_database_for_reading(library));
  auto tx = TRY(sql::Transaction::begin(reader.reader));
  auto vectors = TRY(LibraryVectors::read(reader));
  tx.rollback();
  kept.vectors = std::move(vectors);
  kept.library = library;
  kept.device = found ? st.st_dev : 0;
  kept.inode = found ? st.st_ino : 0;
  kept.version = version;
  return {};
}

} // namespace

Result<std::vector<SimilarScore>> best_similar_tracks(const fs::path& library, std::string_view track_id, std::size_t k) {
  auto& kept = kept_vectors();
  std::lock_guard lock(kept.mutex);
  if (auto fresh = bring_up_to_date(kept, library); !fresh) {
    // An update that failed halfway may have changed some slots while the version stayed old, so
    // the vectors are thrown away.
    kept.vectors.reset();
    return fail(fresh.error());
  }
  // Runs with the mutex held: a hook that calls best_similar_tracks or set_similar_ranking_hook
  // would lock it a second time.
  if (kept.hook) kept.hook();
  auto best = kept.vectors->best(track_id, k);
  if (!best) return fail("pista no encontrada");
  return std::move(*best);
}

void set_similar_ranking_hook(std::function<void()> hook) {
  auto& kept = kept_vectors();
  std::lock_guard lock(kept.mutex);
  kept.hook = std::move(hook);
}

// Tracks and scores are already JSON text when joined, so nothing is escaped here; an empty list
// gives [].
std::string serialize_similar_tracks(const std::vector<SimilarTrack>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"track":)" + serialize_track(list[i].track) + R"(,"score":)" + json::format_f32(list[i].score) + "}";
  }
  return out + "]";
}

// Genre words are tried before the hour and match anywhere in the lowercased genre, so "Deep
// House" at 9 gives the night pulse, not the soft morning. The first group wins: "jazz rock" is
// calm. Without a match the hour decides, and 22 to 4 falls to the last line.
MoodTexts mood_for(std::string_view genre, std::int32_t hour) {
  const std::string g = unicode_lower(genre);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return g.find(w) != std::string::npos; });
  };
  if (any({"ambient", "jazz", "classical"})) return {"Calma profunda", "Deep calm", "música tranquila para relajarme"};
  if (any({"rock", "metal", "punk"})) return {"Energía cruda", "Raw energy", "rock con actitud para esta hora"};
  if (any({"electronic", "dance", "house"})) return {"Pulso nocturno", "Night pulse", "electrónica con ritmo para moverme"};
  if (hour >= 5 && hour <= 10) return {"Mañana suave", "Soft morning", "música suave para empezar el día"};
  if (hour >= 11 && hour <= 16) return {"Flow de mediodía", "Midday flow", "algo equilibrado para esta hora"};
  if (hour >= 17 && hour <= 21) return {"Golden hour", "Golden hour", "energía moderada para la tarde"};
  return {"Modo nocturno", "Night mode", "música íntima para la noche"};
}

Result<ListeningProfile> read_listening_profile(BrainDb& brain, SysTime now) {
  ListeningProfile p;
  p.slot = local_slot(now);
  p.patterns = TRY(top_listening_patterns(brain, p.slot.day_of_week, p.slot.hour_of_day, kProfilePatterns));
  // An absent genre is stored as empty text, so it is turned back into no value here and becomes
  // null in the JSON.
  for (auto& row : p.patterns)
    if (row.genre && row.genre->empty()) row.genre.reset();
  // The rows come heaviest first. When the first has no genre, the hour sets the mood, even if a
  // later row has one.
  const std::string genre = p.patterns.empty() ? std::string() : p.patterns.front().genre.value_or("");
  p.mood = mood_for(genre, p.slot.hour_of_day);
  return p;
}

std::string serialize_listening_profile(const ListeningProfile& p) {
  json::Writer w;
  w.begin_object();
  w.key("dayOfWeek");
  w.integer(p.slot.day_of_week);
  w.key("hourOfDay");
  w.integer(p.slot.hour_of_day);
  w.key("patterns");
  w.begin_array();
  for (const auto& row : p.patterns) {
    w.begin_object();
    w.key("genre");
    // The key is written in both cases, so readers find a genre field in each pattern.
    if (row.genre) w.string(*row.genre);
    else w.null();
    w.key("artist");
    w.string(row.artist);
    w.key("weight");
    w.f64(row.weight);
    w.end_object();
  }
  w.end_array();
  w.key("moodLabelEs");
  w.string(p.mood.label_es);
  w.key("moodLabelEn");
  w.string(p.mood.label_en);
  w.key("stationPrompt");
  w.string(p.mood.station_prompt);
  w.end_object();
  return w.take();
}

} // namespace vornix
