// Decay feed, context multiplier, brain ordering, affinity seeding and crate ranking.

#include "vornix/curator/listening.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "vornix/analysis/semantic_tags.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"

namespace vornix {
namespace {

// One pattern's multiplier, from 1.0 up to 1.45. Weights below 1 are raised to 1 first, so the
// logarithm never goes negative and a weak pattern cannot lower the result. An artist match (1.0)
// with weight 1 gives 1 + 0.12 + 0 = 1.12.
double offer(double match, double weight) { return 1.0 + std::min(0.45, match * 0.12 + std::log(std::max(weight, 1.0)) * 0.07); }

} // namespace

// Ninety seconds of listening count as one point and a play as four, and the sum halves every 21
// days. For example, 900 seconds and 5 plays give 10 + 20 = 30, which is 7.5 after 42 days.
double decay_score(const TrackDecayStat& s) {
  return (s.total_secs / 90.0 + static_cast<double>(s.plays) * 4.0) * std::exp2(-s.days_since / 21.0);
}

// Stats whose track is hidden or no longer in the library are dropped before the cut, so they take
// no place in `limit`.
std::vector<DecayFeedItem> build_decay_feed(const std::vector<TrackDecayStat>& stats, const std::vector<Track>& library,
                                            const std::unordered_set<std::string>& hidden, std::uint64_t limit) {
  // The keys view the ids inside `library` and the values point at its elements, so `library` must
  // not change while the map is in use. With duplicate ids, emplace keeps the first track.
  std::unordered_map<std::string_view, const Track*> by_id;
  for (const auto& t : library) by_id.emplace(t.id, &t);
  std::vector<DecayFeedItem> items;
  for (const auto& s : stats) {
    auto it = by_id.find(s.track_id);
    if (it == by_id.end() || hidden.contains(s.track_id)) continue;
    items.push_back({.track = *it->second, .score = decay_score(s)});
  }
  // Sorting comes before the cut, so the cut removes the lowest scores; equal scores keep the
  // order of `stats`.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (items.size() > limit) items.resize(limit);
  return items;
}

std::string serialize_decay_feed(const std::vector<DecayFeedItem>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.key("track");
    write_track(w, item.track);
    w.key("score");
    w.f64(item.score);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// The strongest single pattern decides; matches in several patterns are not added up. The result
// is never below 1.0, which is also the answer when nothing matches.
double context_multiplier(const std::optional<std::string>& genre, std::string_view artist_in,
                          std::span<const ListeningPatternRow> patterns) {
  const std::string_view artist = trim_white_space(artist_in);
  double best = 1.0;
  if (genre) {
    const std::string_view g = trim_white_space(*genre);
    for (const auto& p : patterns) {
      double match = 0;
      // A blank artist must not match a pattern whose artist is empty, hence the check before the
      // comparison.
      if (!artist.empty() && ascii_iequal(p.artist, artist)) match += 1.0;
      // A genre match adds to an artist match in the same pattern, giving 1.55; alone it gives
      // 0.55, which at weight 1 yields 1.066.
      if (p.genre && !g.empty() && ascii_iequal(trim_white_space(*p.genre), g)) match += 0.55;
      if (match > 0) best = std::max(best, offer(match, p.weight));
    }
    return best;
  }
  if (artist.empty()) return 1.0;
  for (const auto& p : patterns)
    if (ascii_iequal(p.artist, artist)) best = std::max(best, offer(1.0, p.weight));
  return best;
}

// Depends on the current local weekday and hour, so two calls can differ. A failed query gives an
// empty list, with which context_multiplier returns 1.0 for every track.
std::vector<ListeningPatternRow> current_listening_patterns(BrainDb& brain) {
  const LocalSlot slot = local_slot(std::chrono::system_clock::now());
  return top_listening_patterns(brain, slot.day_of_week, slot.hour_of_day, 12).value_or(std::vector<ListeningPatternRow>{});
}

// Sorts by affinity times context multiplier, highest first. If the scores cannot be read, every
// track counts as 0 and the tempo rule alone decides the order.
void rank_tracks_by_brain(BrainDb& brain, std::vector<Track>& tracks) {
  if (tracks.size() < 2) return;
  std::vector<std::string> ids;
  ids.reserve(tracks.size());
  for (const auto& t : tracks) ids.push_back(t.id);
  const auto scores = get_affinity_scores(brain, ids).value_or(std::map<std::string, double>{});
  // Read once for the whole list, so that all tracks are weighed against the same hour.
  const auto patterns = current_listening_patterns(brain);
  // Scores sit beside the position, not keyed by views of the ids: the sort moves the tracks (and short ids
  // with them) under such keys.
  std::vector<std::pair<double, std::size_t>> keyed;
  keyed.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    auto it = scores.find(t.id);
    const double affinity = it == scores.end() ? 0.0 : it->second;
    std::optional<std::string> genre;
    if (t.genre) genre = t.genre->str();
    keyed.emplace_back(affinity * context_multiplier(genre, t.artist.str(), patterns), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& ka, const auto& kb) {
    if (ka.first != kb.first) return ka.first > kb.first;
    const Track& a = tracks[ka.second];
    const Track& b = tracks[kb.second];
    // On equal scores, tracks without a tempo come first and the rest go from slow to fast. Two
    // tracks without a tempo compare as equal, so the stable sort keeps their order.
    if (a.bpm.has_value() != b.bpm.has_value()) return !a.bpm.has_value();
    return a.bpm && *a.bpm < *b.bpm;
  });
  std::vector<Track> ordered;
  ordered.reserve(tracks.size());
  // The tracks may be moved out only now, because the comparison above reads them through their
  // positions. Each position occurs once in `keyed`, so no track is moved twice.
  for (const auto& k : keyed) ordered.push_back(std::move(tracks[k.second]));
  tracks = std::move(ordered);
}

Status seed_track_affinity(BrainDb& brain, std::string_view track_id, std::string_view artist,
                           const std::optional<std::string>& genre, const std::vector<std::string>& tags) {
  const auto context = build_track_context_json(genre, tags);
  return upsert_track_context(brain, track_id, artist, context, rfc3339(std::chrono::system_clock::now()));
}

// Opens the brain database just for this one write; a failure to open it is returned with the
// context "brain" and nothing is seeded.
Status seed_new_track_affinity(const std::filesystem::path& data_dir, const Track& track, const std::vector<std::string>& tags) {
  auto brain = TRY_CTX("brain", open_brain_db(data_dir));
  std::optional<std::string> genre;
  if (track.genre) genre = track.genre->str();
  return seed_track_affinity(brain, track.id, track.artist.str(), genre, tags);
}

// Gives all the rows or none: an error while stepping discards what was already read, so a ranking
// never works from part of the scores. Zero scores can be left out because rank_crate_candidates
// treats a missing id as 0.
std::unordered_map<std::string, double> nonzero_affinity_scores(BrainDb& brain) {
  std::unordered_map<std::string, double> out;
  auto st = brain.conn.prepare("SELECT track_id, affinity_score FROM track_affinities WHERE affinity_score != 0");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row) return {};
    // A successful step without a row marks the end of the result, unlike the failed step above.
    if (!*row) return out;
    auto id = st->text(0);
    auto score = st->real(1);
    if (id && score) out.emplace(std::move(*id), *score);
  }
}

// Positive products come first, then candidates without an affinity, then negative ones. There is
// no tempo rule here: equal candidates keep the order they came in.
void rank_crate_candidates(std::vector<CrateCandidate>& candidates, const std::unordered_map<std::string, double>& scores,
                           std::span<const ListeningPatternRow> patterns) {
  if (candidates.size() < 2) return;
  std::vector<std::pair<double, std::size_t>> keyed;
  keyed.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto it = scores.find(candidates[i].id);
    // Without an affinity the product is 0 whatever the multiplier, so the patterns are not consulted.
    const double s = it == scores.end() || it->second == 0
                         ? 0.0
                         : it->second * context_multiplier(candidates[i].genre, candidates[i].artist, patterns);
    keyed.emplace_back(s, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<CrateCandidate> out;
  out.reserve(candidates.size());
  for (const auto& [s, i] : keyed) out.push_back(std::move(candidates[i]));
  candidates = std::move(out);
}

} // namespace vornix
