// Commands of the listening brain: event intake, prefetch registration, crossfade lengths, shuffle
// affinities, similar tracks, the listening profile and the suggested crates. Every command works on
// the brain of the profile active at the call and opens its own connection for it.

#include <chrono>

#include "handlers.hpp"
#include "vornix/analysis/semantic_tags.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/crates.hpp"
#include "vornix/brain/crossfade.hpp"
#include "vornix/brain/event.hpp"
#include "vornix/brain/processor.hpp"
#include "vornix/brain/similar.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/analytics_queries.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace {

// Rows of similar tracks read per hold of the library lock.
constexpr std::size_t kSimilarRowsPerTurn = 200;

struct EmitEventArgs {
  BrainEvent event;
};
struct PrefetchArgs {
  std::vector<std::string> track_ids;
  std::optional<std::int32_t> priority;
};
struct CrossfadeArgs {
  std::string from_track_id;
  std::string to_track_id;
  std::uint32_t fallback_ms = 0;
};
struct BumpArgs {
  std::string track_id;
  double delta = 0;
};
struct AffinityScoreEntry {
  std::string id;
  double score = 0;
};
struct LegacyAffinityImport {
  std::vector<AffinityScoreEntry> track_affinity;
  std::vector<AffinityScoreEntry> artist_affinity;
};
struct ImportArgs {
  LegacyAffinityImport payload;
};
struct SimilarArgs {
  std::string track_id;
  std::optional<std::uint64_t> limit;
};
struct CrateIdArgs {
  std::string id;
};

} // namespace

namespace {

// The tracks the player names in one call (a crate loads into it 500 at a time).
constexpr std::size_t kMaxPrefetchIds = 500;
// An old page's affinity map, one entry per track or artist it ever scored: more than a large library.
constexpr std::size_t kMaxLegacyAffinities = 100'000;

} // namespace

template <>
struct json::Record<EmitEventArgs> {
  static constexpr std::string_view name = "EmitEventArgs";
  static constexpr auto fields = std::tuple{json::required("event", &EmitEventArgs::event)};
};
template <>
struct json::Record<PrefetchArgs> {
  static constexpr std::string_view name = "PrefetchArgs";
  static constexpr auto fields = std::tuple{json::required("trackIds", &PrefetchArgs::track_ids,
                                                           json::at_most(kMaxPrefetchIds).each_text(kMaxIdBytes)),
                                            json::member("priority", &PrefetchArgs::priority)};
};
template <>
struct json::Record<CrossfadeArgs> {
  static constexpr std::string_view name = "CrossfadeArgs";
  static constexpr auto fields =
      std::tuple{json::required("fromTrackId", &CrossfadeArgs::from_track_id, json::text_at_most(kMaxIdBytes)),
                 json::required("toTrackId", &CrossfadeArgs::to_track_id, json::text_at_most(kMaxIdBytes)),
                 json::required("fallbackMs", &CrossfadeArgs::fallback_ms)};
};
template <>
struct json::Record<BumpArgs> {
  static constexpr std::string_view name = "BumpArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &BumpArgs::track_id, json::text_at_most(kMaxIdBytes)),
                                            json::required("delta", &BumpArgs::delta)};
};
template <>
struct json::Record<AffinityScoreEntry> {
  static constexpr std::string_view name = "AffinityScoreEntry";
  static constexpr auto fields = std::tuple{json::required("id", &AffinityScoreEntry::id, json::text_at_most(kMaxNameBytes)),
                                            json::required("score", &AffinityScoreEntry::score)};
};
template <>
struct json::Record<LegacyAffinityImport> {
  static constexpr std::string_view name = "LegacyAffinityImport";
  static constexpr auto fields =
      std::tuple{json::required("trackAffinity", &LegacyAffinityImport::track_affinity, json::at_most(kMaxLegacyAffinities)),
                 json::required("artistAffinity", &LegacyAffinityImport::artist_affinity, json::at_most(kMaxLegacyAffinities))};
};
template <>
struct json::Record<ImportArgs> {
  static constexpr std::string_view name = "ImportArgs";
  static constexpr auto fields = std::tuple{json::required("payload", &ImportArgs::payload)};
};
template <>
struct json::Record<SimilarArgs> {
  static constexpr std::string_view name = "SimilarArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &SimilarArgs::track_id),
                                            json::member("limit", &SimilarArgs::limit)};
};
template <>
struct json::Record<CrateIdArgs> {
  static constexpr std::string_view name = "CrateIdArgs";
  static constexpr auto fields = std::tuple{json::required("id", &CrateIdArgs::id)};
};

namespace {

constexpr std::int32_t kDefaultPrefetchPriority = 5;
constexpr std::int32_t kShuffleTop = 50;

SysTime now() { return std::chrono::system_clock::now(); }

// The brain of the profile active now.
Result<BrainDb> active_brain(AppState& state) { return open_brain_db(active_data_dir(state)); }

Status register_prefetch(AppState& state, const PrefetchArgs& args) {
  auto brain = TRY(active_brain(state));
  auto db = TRY(lock_db(state.db));
  const std::string stamp = rfc3339_local(now());
  const std::int32_t priority = args.priority.value_or(kDefaultPrefetchPriority);
  for (const auto& id : args.track_ids) {
    auto track = get_track_by_id(*db, id);
    if (!track || !*track) continue;
    TRY(upsert_prefetch_entry(brain, id, (*track)->file_path, priority, stamp));
  }
  return {};
}

Result<std::string> crossfade_plan(AppState& state, const CrossfadeArgs& args) {
  auto brain = TRY(active_brain(state));
  // A track the locked vault hides has no analysis to tell of: the plan is made as for a track never analysed.
  const std::vector<std::string> ids{args.from_track_id, args.to_track_id};
  const auto hidden = TRY(hidden_track_ids(state, ids));
  const auto analysis_of = [&](const std::string& id) -> Result<std::optional<CrossfadeAnalysisRow>> {
    if (hidden.contains(id)) return std::nullopt;
    return get_crossfade_analysis(brain, id);
  };
  const auto from = TRY(analysis_of(args.from_track_id));
  const auto to = TRY(analysis_of(args.to_track_id));
  const std::optional<float> tail = from ? from->tail_rms : std::nullopt;
  const std::optional<float> attack = to ? to->attack_rms : std::nullopt;
  json::Writer w;
  w.begin_object();
  w.key("duration_ms");
  w.uinteger(crossfade_duration_ms(tail, attack, args.fallback_ms));
  w.key("tail_rms");
  json::Codec<std::optional<float>>::write(w, tail);
  w.key("attack_rms");
  json::Codec<std::optional<float>>::write(w, attack);
  w.end_object();
  return w.take();
}

std::string score_list(const std::vector<std::pair<std::string, double>>& rows) {
  std::vector<AffinityScoreEntry> entries;
  for (const auto& [id, score] : rows) entries.push_back({id, score});
  return json::to_text(entries);
}

// Drops the entries whose key is hidden; true when what is left fills `limit` or the source had no more rows.
bool keep_visible(std::vector<std::pair<std::string, double>>& rows, const std::unordered_set<std::string>& hidden,
                  std::size_t limit, std::size_t asked) {
  const bool exhausted = rows.size() < asked;
  std::erase_if(rows, [&](const auto& row) { return hidden.contains(row.first); });
  if (rows.size() > limit) rows.resize(limit);
  return exhausted || rows.size() == limit;
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, double>>& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.first);
  return keys;
}

Result<std::string> shuffle_summary(AppState& state) {
  auto brain = TRY(active_brain(state));
  // The vault's tracks, and the artists known only from them, stay out while it is locked; the top lists reach
  // further down until they are full again or there is nothing more.
  const std::size_t limit = static_cast<std::size_t>(kShuffleTop);
  TopAffinities top;
  for (std::int32_t asked = kShuffleTop;; asked *= 4) {
    top = TRY(top_affinities(brain, asked));
    const auto tracks_hidden = TRY(hidden_track_ids(state, keys_of(top.tracks)));
    const auto artists_hidden = TRY(hidden_artists(state, keys_of(top.artists)));
    const bool tracks_full = keep_visible(top.tracks, tracks_hidden, limit, static_cast<std::size_t>(asked));
    const bool artists_full = keep_visible(top.artists, artists_hidden, limit, static_cast<std::size_t>(asked));
    if ((tracks_full && artists_full) || asked > (1 << 20)) break;
  }
  return R"({"tracks":)" + score_list(top.tracks) + R"(,"artists":)" + score_list(top.artists) + "}";
}

Status bump_shuffle(AppState& state, const BumpArgs& args) {
  auto brain = TRY(active_brain(state));
  auto db = TRY(lock_db(state.db));
  auto tags = TRY(get_track_artist_genre_tags(db->writer, args.track_id));
  if (!tags) return {};
  const double completion = args.delta > 0 ? 0.5 : 0.0;
  const double penalty = args.delta < 0 ? 1.0 : 0.0;
  return bump_track_affinity(brain, args.track_id, tags->artist, args.delta, completion, penalty,
                             build_track_context_json(tags->genre, tags->semantic_tags), rfc3339(now()));
}

Result<std::uint32_t> import_shuffle(AppState& state, const LegacyAffinityImport& payload) {
  auto brain = TRY(active_brain(state));
  auto db = TRY(lock_db(state.db));
  if (TRY(get_brain_meta(brain, kAffinityMigratedKey)) == std::optional<std::string>("1")) return 0u;
  const std::string stamp = rfc3339(now());
  std::uint32_t count = 0;
  for (const auto& e : payload.track_affinity) {
    auto tags = TRY(get_track_artist_genre_tags(db->writer, e.id));
    TRY(raise_affinity_score(brain, e.id, tags ? tags->artist : std::string("unknown"), e.score, stamp));
    ++count;
  }
  TRY(set_brain_meta(brain, kAffinityMigratedKey, "1"));
  return count;
}

// The ranking runs on vectors kept beside the library, without its lock; the lock is taken twice, briefly: to
// learn which library and whether the locked vault hides the track asked about, then for the vault's verdict on
// the best candidates and their rows. While the vault is locked its tracks are neither asked about nor offered:
// the ranking reaches past as many places as it hides, so the list keeps its length.
Result<std::string> similar(AppState& state, const SimilarArgs& args) {
  const std::uint64_t limit = args.limit.value_or(kSimilarDefaultLimit);
  std::filesystem::path library;
  {
    auto db = TRY(lock_db(state.db));
    library = db->path;
    if (const auto vault = TRY(vault_filter_for(state, *db))) {
      const std::string asked(args.track_id);
      if (!TRY(list_hidden_among(*db, *vault, std::span(&asked, 1))).empty()) return serialize_similar_tracks({});
    }
  }
  std::vector<SimilarTrack> kept;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX / 4));
  for (std::size_t seen = 0;;) {
    const auto best = TRY(best_similar_tracks(library, args.track_id, want));
    std::size_t hidden_count = 0;
    for (std::size_t from = seen; from < best.size() && kept.size() < limit; from += kSimilarRowsPerTurn) {
      const std::span<const SimilarScore> part(best.data() + from, std::min(kSimilarRowsPerTurn, best.size() - from));
      std::vector<std::string> ids;
      for (const auto& s : part) ids.push_back(s.id);
      auto db = TRY(lock_db(state.db));
      if (const auto vault = TRY(vault_filter_for(state, *db))) {
        const auto hidden = TRY(list_hidden_among(*db, *vault, ids));
        hidden_count += hidden.size();
        std::erase_if(ids, [&](const std::string& id) { return hidden.contains(id); });
      }
      auto tracks = TRY(get_tracks_by_id_list(*db, ids));
      // In the ranking's order; a row gone since the vectors were read is left out.
      for (std::size_t i = 0, t = 0; i < part.size() && t < tracks.size() && kept.size() < limit; ++i)
        if (tracks[t].id == part[i].id) kept.push_back({std::move(tracks[t++]), part[i].score});
    }
    if (kept.size() >= limit || best.size() < want) break;
    seen = best.size();
    want = want * 2 + hidden_count;
  }
  return serialize_similar_tracks(kept);
}

Result<std::string> profile(AppState& state) {
  auto brain = TRY(active_brain(state));
  return serialize_listening_profile(TRY(read_listening_profile(brain, now())));
}

Result<AutoCratesPassResult> auto_crates(AppState& state) {
  const auto dir = active_data_dir(state);
  auto brain = TRY(open_brain_db(dir));
  return run_auto_crates_pass(state.db, brain, dir, now());
}

Result<std::string> accept_crate(AppState& state, const std::string& id) {
  auto db = TRY(lock_db(state.db));
  auto kept = TRY(accept_suggested_smart_crate(*db, id));
  if (!kept) return fail("Sugerencia no encontrada o ya guardada");
  return serialize_smart_crate(*kept);
}

template <class F>
void answer_text(Invocation& in, F&& body) {
  auto r = body();
  if (!r) return in.fail_text(r.error().to_string());
  in.ok_json(std::move(*r));
}

} // namespace

namespace cmd {

void emit_brain_event(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<EmitEventArgs>();
  if (!args) return;
  (void)vornix::emit_brain_event(std::move(args->event), active_data_dir(*state));
  in.ok_null();
}

void register_brain_prefetch_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PrefetchArgs>();
  if (!args) return;
  answer(in, register_prefetch(*state, *args));
}

void get_crossfade_dj_duration(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CrossfadeArgs>();
  if (!args) return;
  answer_text(in, [&] { return crossfade_plan(*state, *args); });
}

void get_shuffle_affinity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_text(in, [&] { return shuffle_summary(*state); });
}

void bump_shuffle_affinity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<BumpArgs>();
  if (!args) return;
  answer(in, bump_shuffle(*state, *args));
}

void import_shuffle_affinity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ImportArgs>();
  if (!args) return;
  answer(in, import_shuffle(*state, args->payload));
}

void get_similar_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SimilarArgs>();
  if (!args) return;
  answer_text(in, [&] { return similar(*state, *args); });
}

void get_listening_profile(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_text(in, [&] { return profile(*state); });
}

void run_auto_crates_pass(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, auto_crates(*state));
}

void list_suggested_smart_crates(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto vault = current_vault_filter(*state);
  if (!vault) return in.fail_text(vault.error().to_string());
  answer(in, list_suggested_crate_summaries(state->db, active_data_dir(*state), vault->get()));
}

void accept_smart_crate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CrateIdArgs>();
  if (!args) return;
  answer_text(in, [&] { return accept_crate(*state, args->id); });
}

} // namespace cmd
} // namespace vornix
