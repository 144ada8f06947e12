/*
 * Turns fixed templates into suggested smart crates that expire after a week, and removes
 * suggestions that no longer qualify. A full pass purges expired ones, scores the listening
 * templates from recent sessions and affinities unless that was done within six hours, and then
 * refreshes the hygiene crates. The two pass functions share one mutex per data folder, so passes
 * on a folder run one after another. Within a pass, counting goes through a LibraryReader and the
 * shared library lock is held just for the short purges, writes and deletions.
 */
#include "vornix/brain/crates.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/analytics_queries.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/profiles/cross_db_journal.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// 604,800 s is seven days. A suggestion written again by a later pass gets a new expiry counted
// from that pass.
constexpr std::chrono::seconds kSuggestionLife{604'800};
// 21,600 s is six hours.
constexpr std::chrono::seconds kFullPassGap{21'600};
constexpr std::int32_t kSignalDays = 30;
constexpr double kAffinityFloor = 0.5;
constexpr std::uint64_t kListeningMinTracks = 8;
constexpr std::uint64_t kHygieneMinTracks = 5;
constexpr std::uint32_t kSignalMin = 4;
constexpr std::size_t kMaxSuggestions = 5;
// Room for a full result: at most five listening suggestions plus three hygiene ones.
constexpr std::uint32_t kSuggestionListLimit = 8;

// The views point at string literals, so copies stay valid. The id ends up in the stored crate id
// and template_id: after a rename, drop_suggestions no longer reaches rows stored under the old
// id.
struct Template {
  std::string_view id;
  std::string_view name;
  std::string_view reason;
  SmartCrateFilter filter;
};

SmartCrateFilter filter(std::optional<double> bpm_min, std::optional<double> bpm_max, std::vector<std::string> tags,
                        std::optional<double> lufs_min = {}, std::optional<double> lufs_max = {},
                        std::vector<std::string> formats = {}, bool harmonic = false, bool exclude_high_skip = false) {
  SmartCrateFilter f;
  f.bpm_min = bpm_min;
  f.bpm_max = bpm_max;
  f.semantic_tags = std::move(tags);
  f.lufs_min = lufs_min;
  f.lufs_max = lufs_max;
  f.format_tags = std::move(formats);
  f.harmonic_match = harmonic;
  f.exclude_high_skip = exclude_high_skip;
  return f;
}

// run_auto_crates_pass picks these by index, 0 to 5, so a new order here would tie the wrong
// signal to a template. The static vector is built once and never changed, which keeps the
// Candidate pointers and the id views into it valid.
const std::vector<Template>& listening_templates() {
  static const std::vector<Template> t = {
      {"focus", "Focus fuerte", "Muchas escuchas de concentracion en los ultimos 30 dias",
       filter(70, 115, {"focus", "lofi", "work"})},
      {"chill_night", "Chill nocturno", "Escuchas calmadas despues de las 22:00", filter({}, 100, {"chill", "lofi", "ambient"})},
      {"energy", "Energia alta", "Sesiones intensas con BPM alto y tag energy", filter(120, {}, {"energy"})},
      {"endurance", "Resistencia estable", "Misma banda LUFS y pulso ritmico para sesiones largas de trabajo o ciclismo",
       filter(88, 128, {"work", "focus", "energy"}, -20, -12)},
      {"deep_focus", "Concentracion profunda", "BPM bajo, lossless y sin saltos frecuentes para trabajo sostenido",
       filter(68, 102, {"focus", "lofi", "work"}, -18, -10, {"flac", "wav", "alac"}, true, true)},
      {"cycling_120", "Fondo de ciclismo 120 km", "Cadencia estable y loudness homogeneo para una salida larga",
       filter(84, 102, {"energy", "focus", "work"}, -16, -10, {}, true, true)},
  };
  return t;
}

const std::vector<Template>& hygiene_templates() {
  static const std::vector<Template> t = [] {
    SmartCrateFilter rg, meta, skips;
    rg.missing_replaygain = true;
    meta.incomplete_metadata = true;
    skips.high_skip = true;
    return std::vector<Template>{
        {"hygiene_replaygain", "Sin ReplayGain", "Pistas sin loudness calculado — listo para higiene de biblioteca", rg},
        {"hygiene_metadata", "Metadatos incompletos", "Titulo, artista, album o genero vacios", meta},
        {"hygiene_skips", "Saltos frecuentes", "Pistas con muchos skips tempranos o penalizacion alta", skips},
    };
  }();
  return t;
}

// One pass at a time per data folder.
std::mutex& folder_mutex(const fs::path& data_dir) {
  // The guard covers just the lookup. Entries are never erased, so the returned reference outlives
  // it. The key is normalized as text, without asking the disk: "a/./b" and "a/b" share a mutex,
  // but a symbolic link to the folder gets its own.
  static std::mutex guard;
  static std::map<fs::path, std::unique_ptr<std::mutex>> per_folder;
  std::lock_guard lock(guard);
  auto& m = per_folder[data_dir.lexically_normal()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The library lock is held until f returns, so f must stay short and must not lock the same
// library again. A failed lock is returned in f's own result type.
template <class F>
auto with_library(const SharedDatabase& library, F&& f) -> decltype(f(std::declval<Database&>())) {
  auto db = TRY(lock_db(library));
  return f(*db);
}

Result<std::uint64_t> count_tracks(LibraryReader& reader, const SmartCrateFilter& f, const SkipIds& skip = std::nullopt) {
  return reader.read([&](Database& db) { return count_smart_crate_tracks(db, f, skip); });
}

// Writes the suggestion unless a kept crate holds its id; true when written.
Result<bool> write_suggestion(const SharedDatabase& library, const Template& t, std::string_view stamp,
                              std::string_view expires) {
  return with_library(library, [&](Database& db) -> Result<bool> {
    const std::string id = std::string(kSuggestedIdPrefix) + std::string(t.id);
    // Check and write sit under one lock, so no other holder of it can turn the suggestion into a
    // kept crate in between.
    if (auto existing = TRY(get_smart_crate(db, id)); existing && !existing->suggested) return false;
    SmartCrate c;
    // The same template gives the same id in every pass, so the upsert targets the earlier
    // suggestion instead of adding a second one.
    c.id = id;
    c.name = t.name;
    c.filter = t.filter;
    c.position = -1;
    c.created_at = std::string(stamp);
    c.updated_at = std::string(stamp);
    c.suggested = true;
    c.expires_at = std::string(expires);
    c.template_id = std::string(t.id);
    c.reason = std::string(t.reason);
    TRY(upsert_smart_crate(db, c));
    return true;
  });
}

// Best effort: a failed deletion is ignored, and the pass goes on to the other templates.
void drop_suggestions(const SharedDatabase& library, std::string_view template_id) {
  (void)with_library(library, [&](Database& db) -> Status {
    TRY(delete_suggested_crates_by_template(db, template_id));
    return {};
  });
}

Result<std::uint32_t> purge_expired(const SharedDatabase& library) {
  return with_library(library, [](Database& db) -> Result<std::uint32_t> {
    return static_cast<std::uint32_t>(TRY(delete_expired_suggested_crates(db)));
  });
}

// A missing, unreadable or malformed stamp counts as not recent, so in doubt the full pass runs.
// The limit itself is outside: a stamp exactly six hours old lets the pass run.
bool recent_full_pass(BrainDb& brain, SysTime now) {
  auto stamp = get_brain_meta(brain, kAutoCratesLastPassKey);
  if (!stamp || !*stamp) return false;
  auto at = parse_rfc3339(**stamp);
  if (!at) return false;
  return now - *at < kFullPassGap; // a time in the future is recent too
}

struct Signals {
  std::uint32_t focus = 0, chill = 0, energy = 0;
};

// The two sources fail differently: an affinity count that cannot be read becomes 0, while a
// failed session query ends the whole pass with its error.
Result<Signals> read_signals(LibraryReader& reader, BrainDb& brain) {
  auto affinity = [&](std::string_view word) {
    return count_context_affinities(brain, word, kAffinityFloor, kSignalDays).value_or(0);
  };
  auto lib = [&](auto&& q) { return reader.read([&](Database& db) { return q(db.writer); }); };
  Signals s;
  const auto focus_aff = affinity("focus");
  const auto focus_sessions = TRY(
      lib([](sql::Connection& c) { return count_tagged_sessions_in_window(c, "focus", kSignalDays); }));
  const auto night_chill = TRY(lib([](sql::Connection& c) { return count_night_chill_sessions(c, kSignalDays); }));
  const auto chill_aff = affinity("chill");
  const auto high_bpm = TRY(lib([](sql::Connection& c) { return count_sessions_in_window(c, kSignalDays, 120.0); }));
  const auto energy_aff = affinity("energy");
  s.focus = focus_aff + focus_sessions;
  // Integer division, so chill affinities weigh half and round down: 5 affinities and 2 night
  // sessions give 2 + 2 = 4, just enough for kSignalMin.
  s.chill = chill_aff / 2 + night_chill;
  s.energy = energy_aff + high_bpm;
  return s;
}

struct Candidate {
  const Template* t = nullptr;
  std::uint32_t score = 0;
};

} // namespace

// Does not take the folder mutex itself. Both callers here already hold it, and it is not
// recursive, so locking it again inside would be an error.
Status refresh_hygiene_crates(const SharedDatabase& library, BrainDb& brain, const fs::path& data_dir, SysTime now,
                              AutoCratesPassResult& counters) {
  // Marks the step as begun. The matching entry and the removal come at the very end, so an error
  // return in between leaves this one in the journal.
  append_cross_db_journal_entry(data_dir, {CrossDbJournalKind::HygieneCrate, std::nullopt, std::nullopt, false});
  // Reads through connections of its own: the shared lock is taken only to write.
  LibraryReader reader(*library);
  const std::string stamp = rfc3339(now);
  const std::string expires = rfc3339(now + kSuggestionLife);
  // A failed read becomes an empty list, so the other hygiene templates are still refreshed.
  auto skip_ids = query_high_skip_track_ids(brain, kHighSkipThreshold).value_or(std::vector<std::string>{});
  std::vector<std::string_view> written;
  for (const auto& t : hygiene_templates()) {
    const SkipIds skip = t.filter.high_skip ? SkipIds(skip_ids) : SkipIds(std::nullopt);
    const auto n = TRY(count_tracks(reader, t.filter, skip));
    // Four matching tracks remove the suggestion, five write it.
    if (n < kHygieneMinTracks) {
      drop_suggestions(library, t.id);
      continue;
    }
    if (TRY(write_suggestion(library, t, stamp, expires))) {
      written.push_back(t.id);
      ++counters.generated;
    }
  }
  // Also covers a template whose id belongs to a kept crate: write_suggestion returned false for
  // it, so it is not in the written list.
  for (const auto& t : hygiene_templates())
    if (std::find(written.begin(), written.end(), t.id) == written.end()) drop_suggestions(library, t.id);
  append_cross_db_journal_entry(data_dir, {CrossDbJournalKind::HygieneCrate, std::nullopt, std::nullopt, true});
  remove_cross_db_journal(data_dir, CrossDbJournalKind::HygieneCrate);
  return {};
}

// Leaves the last-pass stamp alone, so running this does not delay the next full pass.
Result<AutoCratesPassResult> run_hygiene_only(const SharedDatabase& library, BrainDb& brain, const fs::path& data_dir,
                                              SysTime now) {
  std::lock_guard one_pass(folder_mutex(data_dir));
  AutoCratesPassResult counters;
  counters.expired_purged = TRY(purge_expired(library));
  TRY(refresh_hygiene_crates(library, brain, data_dir, now, counters));
  return counters;
}

Result<AutoCratesPassResult> run_auto_crates_pass(const SharedDatabase& library, BrainDb& brain, const fs::path& data_dir,
                                                  SysTime now) {
  std::lock_guard one_pass(folder_mutex(data_dir));
  // Read after taking the mutex: a call that waited for another full pass sees the stamp that pass
  // stored and skips the listening part.
  const bool recent = recent_full_pass(brain, now);
  AutoCratesPassResult counters;
  counters.expired_purged = TRY(purge_expired(library));
  if (!recent) {
    LibraryReader reader(*library);
    const Signals s = TRY(read_signals(reader, brain));
    const auto& tpl = listening_templates();
    // A failed count reads as too few tracks here and just leaves the template out, unlike the
    // count before writing, which ends the pass.
    auto tracks_at_least = [&](const Template& t, std::uint64_t n) {
      auto c = count_tracks(reader, t.filter);
      return c && *c >= n;
    };
    std::vector<Candidate> candidates;
    if (s.focus >= kSignalMin) candidates.push_back({&tpl[0], s.focus});
    if (s.chill >= kSignalMin) candidates.push_back({&tpl[1], s.chill});
    if (s.energy >= kSignalMin) candidates.push_back({&tpl[2], s.energy});
    // Needs no listening signal, just enough tracks: with focus and energy both 0 it still scores
    // 4. With focus 6 and energy 5 it scores 11 / 2 + 4 = 9, rounded down.
    if (tracks_at_least(tpl[3], kListeningMinTracks)) candidates.push_back({&tpl[3], (s.focus + s.energy) / 2 + 4});
    // The extra 2 ranks this above the plain focus template on the same signal: focus 5 gives 7
    // here and 5 there.
    if (s.focus >= kSignalMin && tracks_at_least(tpl[4], kListeningMinTracks)) candidates.push_back({&tpl[4], s.focus + 2});
    if (s.energy >= kSignalMin && tracks_at_least(tpl[5], kListeningMinTracks)) candidates.push_back({&tpl[5], s.energy + 2});
    // Stable, so ties keep template order. Focus 4, chill 0 and energy 4 with enough tracks give
    // scores 4, 4, 8, 6, 6 for templates 0, 2, 3, 4, 5, hence the order 3, 4, 5, 0, 2.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    // Six templates can qualify, so the lowest one may be cut. The cut comes before the count
    // below, so a candidate found too small there is not replaced.
    if (candidates.size() > kMaxSuggestions) candidates.resize(kMaxSuggestions);

    const std::string stamp = rfc3339_local(now);
    const std::string expires = rfc3339_local(now + kSuggestionLife);
    std::vector<std::string_view> written;
    for (const auto& c : candidates) {
      // The first three templates became candidates on their signal alone, so this is their first
      // track count.
      const auto n = TRY(count_tracks(reader, c.t->filter));
      if (n < kListeningMinTracks) {
        ++counters.skipped_empty;
        drop_suggestions(library, c.t->id);
        continue;
      }
      if (TRY(write_suggestion(library, *c.t, stamp, expires))) {
        written.push_back(c.t->id);
        ++counters.generated;
      }
    }
    // Removes leftovers from earlier passes: templates that did not qualify this time, were cut by
    // the limit or were not written.
    for (const auto& t : tpl)
      if (std::find(written.begin(), written.end(), t.id) == written.end()) drop_suggestions(library, t.id);
    // Stored last, so a pass that failed earlier leaves the old stamp and the next call tries the
    // listening part again.
    TRY(set_brain_meta(brain, kAutoCratesLastPassKey, rfc3339_local(now)));
  }
  // Runs even when the listening part was skipped as recent.
  TRY(refresh_hygiene_crates(library, brain, data_dir, now, counters));
  return counters;
}

// No value means that neither flag asked for the ids or that the brain did not open; an empty list
// means that no track qualified or the query failed. The flags are tested first because opening
// the brain can create or replace its file.
std::optional<std::vector<std::string>> load_high_skip_track_ids(const fs::path& data_dir, bool high_skip,
                                                                 bool exclude_high_skip) {
  if (!high_skip && !exclude_high_skip) return std::nullopt;
  auto brain = open_brain_db(data_dir);
  if (!brain) return std::nullopt;
  return query_high_skip_track_ids(*brain, kHighSkipThreshold).value_or(std::vector<std::string>{});
}

Result<std::vector<SuggestedCrateSummary>> list_suggested_crate_summaries(const SharedDatabase& library, const fs::path& data_dir,
                                                                          const TrackFilter* hidden) {
  auto crates = TRY(with_library(library, [](Database& db) { return list_suggested_smart_crates(db, kSuggestionListLimit); }));
  // A brain that does not open is tolerated: the crates are still listed, and those that filter on
  // skips are counted without the ids.
  auto brain = open_brain_db(data_dir);
  std::vector<SuggestedCrateSummary> out;
  for (auto& c : crates) {
    SkipIds skip;
    if (brain && (c.filter.high_skip || c.filter.exclude_high_skip))
      skip = query_high_skip_track_ids(*brain, kHighSkipThreshold).value_or(std::vector<std::string>{});
    // The lock is taken anew for each crate, so others can use the library in between and the
    // counts need not come from one moment. This must stay before the push_back, which moves the
    // filter out of the crate.
    const auto n = TRY(with_library(library, [&](Database& db) { return count_smart_crate_tracks(db, c.filter, skip, hidden); }));
    out.push_back(SuggestedCrateSummary{.id = std::move(c.id),
                                        .name = std::move(c.name),
                                        .filter = std::move(c.filter),
                                        .reason = std::move(c.reason),
                                        .track_count = n,
                                        .expires_at = std::move(c.expires_at),
                                        .template_id = std::move(c.template_id)});
  }
  return out;
}

} // namespace vornix
