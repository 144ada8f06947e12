// Curation from a prompt: the keyword table, the score of a track and the pick walk.

#include "vornix/curator/curation.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/curator/listening.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"

namespace vornix {
namespace {

// Turns a free-text prompt into a scored playlist. The prompt is lowercased and searched for word
// fragments, which become tempo limits, genre words and a year. Each library track that is not
// hidden is scored against those criteria and against the listening patterns read once from the
// brain. Tracks scoring above zero are sorted and then taken from the top until the count cap or
// the target duration is reached. A brain that cannot be opened only removes the pattern part of
// the score, while a failed library read ends the whole call.
bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The first matching case wins, so a prompt that is both calm and energetic gets the calm text.
// The reason follows the prompt's criteria, not the parts of the score that this track earned.
std::string reason_for(const Track& t, const PromptCriteria& c) {
  if (c.calm) return fmt::format("Encaja con tu perfil calmado · {}", t.artist.str());
  if (c.energetic) return fmt::format("Energía alineada con tu historial · {}", t.artist.str());
  if (c.year) return fmt::format("Resuena con tu época {} · {}", *c.year, t.album.str());
  return fmt::format("Curada desde tu vornix-brain · {}", t.genre ? std::string(t.genre->str()) : std::string("mix"));
}

} // namespace

// The rules run in order and a later one overwrites the fields it shares with an earlier one:
// "techno party" sets min_bpm to 110 and then 120, and a prompt naming both years keeps 2024.
// Genre words add up instead. Fragments such as "energ" match several endings and both languages.
PromptCriteria prompt_criteria(std::string_view prompt) {
  const std::string text = unicode_lower(prompt);
  PromptCriteria c;
  if (has_any(text, {"lluvia", "rain", "calm", "tranquil"})) {
    c.calm = true;
    c.max_bpm = 95;
    for (auto w : {"ambient", "jazz", "acoustic"}) c.genre_words.emplace_back(w);
  }
  if (has_any(text, {"energ", "fiest", "party", "correr"})) {
    c.energetic = true;
    c.min_bpm = 110;
  }
  if (has_any(text, {"rock"})) c.genre_words.emplace_back("rock");
  if (has_any(text, {"electro", "dance", "techno"})) {
    c.genre_words.emplace_back("electronic");
    c.min_bpm = 120;
  }
  if (has_any(text, {"2023"})) {
    c.year = 2023;
    c.year_named = true;
  }
  if (has_any(text, {"2024"})) {
    c.year = 2024;
    c.year_named = true;
  }
  if (has_any(text, {"suave", "soft", "lent"})) {
    c.calm = true;
    c.max_bpm = 100;
  }
  if (has_any(text, {"intens", "sube", "cresc"})) c.energetic = true;
  return c;
}

// The first pattern that matches by artist or genre ends the search, so the order of the patterns
// matters. An artist match gives the full weight and a genre match 60 %: weight 5 gives 5 or 3.
double score_track_for_prompt(const Track& t, std::span<const ListeningPatternRow> patterns, const PromptCriteria& c) {
  double score = 0;
  const std::string_view artist = t.artist.str();
  for (const auto& p : patterns) {
    if (ascii_iequal(p.artist, artist)) {
      score = p.weight;
      break;
    }
    if (t.genre && p.genre && ascii_iequal(*p.genre, t.genre->str())) {
      score = p.weight * 0.6;
      break;
    }
  }
  // A track without a BPM gets neither the bonus nor the penalty.
  if (t.bpm) {
    if (c.max_bpm) score += *t.bpm <= *c.max_bpm ? 2.0 : -1.5;
    if (c.min_bpm) score += *t.bpm >= *c.min_bpm ? 2.0 : -1.0;
  }
  if (t.genre) {
    const std::string genre = unicode_lower(t.genre->str());
    // Each word found adds 3, so "acoustic jazz" gains 6 from a calm prompt.
    for (const auto& w : c.genre_words)
      if (genre.find(w) != std::string::npos) score += 3.0;
  }
  if (c.year && t.year && *t.year == *c.year) score += 4.0;
  // Added to every track alike, so it leaves the order as it is but lifts a track over the zero
  // cut: for the prompt "2023" with no pattern match, a track of that year scores 4.5 and another
  // 0.5.
  if (c.year_named) score += 0.5;
  if (t.audio_suspicious.value_or(false)) score -= 2.0;
  return score;
}

Result<CuratedPlaylist> curate_from_prompt(Database& library, const std::filesystem::path& data_dir, std::string_view prompt,
                                           std::uint32_t limit, std::optional<double> target, const TrackFilter* hidden) {
  const PromptCriteria criteria = prompt_criteria(prompt);
  auto tracks = TRY(list_library_tracks(library));
  if (hidden != nullptr) {
    const auto ids = TRY(list_hidden_track_ids(library, *hidden));
    std::erase_if(tracks, [&](const Track& t) { return ids.contains(t.id); });
  }
  // The patterns depend on the hour alone: one read serves every track.
  std::vector<ListeningPatternRow> patterns;
  if (auto brain = open_brain_db(data_dir)) patterns = current_listening_patterns(*brain);

  // The pointers refer to elements of `tracks`, which must not be changed or resized from here on.
  std::vector<std::pair<double, const Track*>> kept;
  for (const auto& t : tracks) {
    const double s = score_track_for_prompt(t, patterns, criteria);
    if (s > 0) kept.emplace_back(s, &t);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  const std::uint32_t cap = std::clamp<std::uint32_t>(limit, 1, kCurationMaxLimit);
  CuratedPlaylist out{.prompt = std::string(prompt)};
  for (const auto& [s, t] : kept) {
    if (out.picks.size() >= cap) break;
    // Checked before a track is added, so the last pick may pass the target: with a target of 600
    // and tracks of 250 seconds, three are taken, 750 in total.
    if (target && out.total_duration_secs >= *target) break;
    out.total_duration_secs += t->duration_secs;
    out.picks.push_back({.track_id = t->id,
                         .title = t->title,
                         .artist = std::string(t->artist.str()),
                         .score = static_cast<float>(s),
                         .reason = reason_for(*t, criteria)});
  }
  out.generated_at = rfc3339_local(std::chrono::system_clock::now());
  return out;
}

} // namespace vornix
