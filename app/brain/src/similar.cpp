#include "vornix/brain/similar.hpp"

#include <algorithm>
#include <cmath>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/pipeline/feature_vector.hpp"

namespace vornix {
namespace {

constexpr std::int32_t kProfilePatterns = 8;

using StoredVectors = std::unordered_map<std::string, std::vector<float>>;

// The stored vector, else one computed from the track's fields (not written back).
std::vector<float> vector_of(const StoredVectors& stored, const Track& t) {
  if (auto it = stored.find(t.id); it != stored.end()) return it->second;
  const auto built = build_track_feature_vector(t);
  return {built.begin(), built.end()};
}

} // namespace

std::optional<float> feature_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  float dot = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  if (!(sa > 0) || !(sb > 0)) return std::nullopt;
  return std::clamp(dot / (std::sqrt(sb) * std::sqrt(sa)), -1.0f, 1.0f);
}

Result<std::vector<SimilarTrack>> rank_similar_tracks(Database& db, std::string_view track_id, std::uint64_t limit) {
  auto chosen = TRY(get_track_by_id(db, track_id));
  if (!chosen) return fail("pista no encontrada");
  // One read of every stored vector instead of a query per track.
  const StoredVectors stored = TRY(list_track_feature_vectors(db));
  const std::vector<float> a = vector_of(stored, *chosen);
  std::vector<SimilarTrack> kept;
  for (auto& t : TRY(list_library_tracks(db))) {
    if (t.id == track_id) continue;
    const auto score = feature_cosine(a, vector_of(stored, t));
    if (!score || !(*score > kSimilarityFloor)) continue;
    kept.push_back({std::move(t), *score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const SimilarTrack& x, const SimilarTrack& y) { return x.score > y.score; });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

std::string serialize_similar_tracks(const std::vector<SimilarTrack>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"track":)" + serialize_track(list[i].track) + R"(,"score":)" + json::format_f32(list[i].score) + "}";
  }
  return out + "]";
}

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
  for (auto& row : p.patterns)
    if (row.genre && row.genre->empty()) row.genre.reset();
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
