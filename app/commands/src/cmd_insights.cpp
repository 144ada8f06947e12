// Commands of the listening insights: the music biography, the listening statistics, the decay feed
// and living library, the smart crates with their brain-ranked pages, and curation from a prompt.
// The library lock is taken per step and never held while the brain or the insights file is read.

#include <algorithm>
#include <chrono>

#include "handlers.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/curator/curation.hpp"
#include "vornix/curator/insights.hpp"
#include "vornix/curator/listening.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// Shared by the decay feed and the living library. Both use kFeedDefault when limit is absent, but
// the living library also caps it at kLivingMax.
struct InsightsLimitArgs {
  std::optional<std::uint64_t> limit;
};
struct InsightsArtistArgs {
  std::string artist;
};
struct InsightsCrateArgs {
  std::string id;
};
// An absent offset means 0 and an absent limit kCratePageDefault; query_smart_crate_page then
// brings both into range.
struct CratePageArgs {
  std::string id;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
// The same paging as CratePageArgs, but with the filter sent along instead of the id of a saved
// crate.
struct CrateFilterArgs {
  SmartCrateFilter filter;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
struct UpsertCrateArgs {
  SmartCrate crate_def;
};
struct CurateArgs {
  std::string prompt;
  std::optional<std::uint32_t> limit;
  std::optional<double> target_duration_secs;
};

// One row of the crate library: fields taken from a SmartCrate plus track_count, which
// crate_library computes for each request and which therefore depends on whether the vault is
// locked.
struct CrateLibraryEntry {
  std::string id;
  std::string name;
  SmartCrateFilter filter;
  std::uint64_t track_count = 0;
  std::string updated_at;
  std::int32_t position = 0;
  std::optional<std::string> original_author;
};

} // namespace

// As these are specializations of a template outside the unnamed namespace, that namespace is
// closed before them and opened again afterwards for the helpers.
template <>
struct json::Record<InsightsLimitArgs> {
  static constexpr std::string_view name = "InsightsLimitArgs";
  static constexpr auto fields = std::tuple{json::member("limit", &InsightsLimitArgs::limit)};
};
template <>
struct json::Record<InsightsArtistArgs> {
  static constexpr std::string_view name = "InsightsArtistArgs";
  static constexpr auto fields = std::tuple{json::required("artist", &InsightsArtistArgs::artist, json::handler_refuses_nul())};
};
template <>
struct json::Record<InsightsCrateArgs> {
  static constexpr std::string_view name = "InsightsCrateArgs";
  static constexpr auto fields = std::tuple{json::required("id", &InsightsCrateArgs::id)};
};
template <>
struct json::Record<CratePageArgs> {
  static constexpr std::string_view name = "CratePageArgs";
  static constexpr auto fields = std::tuple{json::required("id", &CratePageArgs::id),
                                            json::member("offset", &CratePageArgs::offset),
                                            json::member("limit", &CratePageArgs::limit)};
};
template <>
struct json::Record<CrateFilterArgs> {
  static constexpr std::string_view name = "CrateFilterArgs";
  static constexpr auto fields = std::tuple{json::required("filter", &CrateFilterArgs::filter),
                                            json::member("offset", &CrateFilterArgs::offset),
                                            json::member("limit", &CrateFilterArgs::limit)};
};
template <>
struct json::Record<UpsertCrateArgs> {
  static constexpr std::string_view name = "UpsertCrateArgs";
  static constexpr auto fields = std::tuple{json::required("crateDef", &UpsertCrateArgs::crate_def)};
};
template <>
struct json::Record<CurateArgs> {
  static constexpr std::string_view name = "CurateArgs";
  static constexpr auto fields = std::tuple{json::required("prompt", &CurateArgs::prompt),
                                            json::member("limit", &CurateArgs::limit),
                                            json::member("targetDurationSecs", &CurateArgs::target_duration_secs)};
};
// The listening weights under the statistics view's key names.
template <>
struct json::Record<GenreWeight> {
  static constexpr std::string_view name = "GenreWeight";
  static constexpr auto fields = std::tuple{json::required("genre", &GenreWeight::genre),
                                            json::required("play_count", &GenreWeight::play_count),
                                            json::required("total_secs", &GenreWeight::total_secs)};
};
template <>
struct json::Record<BucketWeight> {
  // The record name differs from the C++ type name here, as it does for ListenWeights and
  // CrateLibraryEntry below; renaming the type does not call for a change of this text.
  static constexpr std::string_view name = "BpmBucketWeight";
  static constexpr auto fields = std::tuple{json::required("bucket", &BucketWeight::bucket),
                                            json::required("play_count", &BucketWeight::play_count)};
};
template <>
struct json::Record<KeyWeight> {
  static constexpr std::string_view name = "KeyWeight";
  static constexpr auto fields = std::tuple{json::required("key", &KeyWeight::key),
                                            json::required("play_count", &KeyWeight::play_count)};
};
template <>
struct json::Record<ListenWeights> {
  static constexpr std::string_view name = "ListenAggregates";
  // The member names and the keys differ: tempos goes out as bpm_weights. The keys are what the
  // page sees, so rename a member freely but not its key.
  static constexpr auto fields = std::tuple{json::required("genre_weights", &ListenWeights::genres),
                                            json::required("bpm_weights", &ListenWeights::tempos),
                                            json::required("key_weights", &ListenWeights::keys)};
};
template <>
struct json::Record<CrateLibraryEntry> {
  static constexpr std::string_view name = "SmartCrateLibraryEntry";
  static constexpr auto fields = std::tuple{json::required("id", &CrateLibraryEntry::id),
                                            json::required("name", &CrateLibraryEntry::name),
                                            json::required("filter", &CrateLibraryEntry::filter),
                                            json::required("trackCount", &CrateLibraryEntry::track_count),
                                            json::required("updatedAt", &CrateLibraryEntry::updated_at),
                                            json::required("position", &CrateLibraryEntry::position),
                                            json::member("originalAuthor", &CrateLibraryEntry::original_author)};
};

namespace {

// Default length for both the decay feed and the living library.
constexpr std::uint64_t kFeedDefault = 24;
constexpr std::uint64_t kLivingMax = 200;
constexpr std::uint64_t kCratePageDefault = 100;
constexpr std::uint64_t kCratePageMax = 500;
// Compared with std::string_view::size, so it counts bytes, not letters: in UTF-8 an "é" uses two
// of the 512.
constexpr std::size_t kArtistMaxBytes = 512;
constexpr std::string_view kCrateNotFound = "Smart Crate no encontrado";

// The library handle locked, or the poisoned-lock text the front-end reads.
Result<DbGuard> lock_library(AppState& state) {
  // The error of lock_db is replaced by one fixed text, so callers of lock_library report the same
  // words whatever made the lock fail.
  auto db = lock_db(state.db);
  if (!db) return fail(std::string(kPoisonedLock));
  return db;
}

// Expects *r to be finished JSON text and sends it unchanged. Values that still need serializing
// go through in.ok instead.
template <class T>
void insights_answer_text(Invocation& in, const Result<T>& r) {
  if (!r) return in.fail_text(r.error().to_string());
  in.ok_json(*r);
}

// ---- biography ----

Result<MusicBiography> stored_or_recomputed_biography(const fs::path& dir) {
  // Works from the directory alone: the insights file is opened here and the library gets its own
  // read-only connection below, so the shared handle in AppState is not locked.
  auto db = TRY(open_insights_db(dir));
  auto bio = TRY(read_music_biography(db));
  // A biography counts as missing when it was never computed, or when it has neither trends nor
  // moments. One of the two lists being filled is enough to keep it for the fingerprint test.
  bool recompute = !bio.last_computed_at || (bio.monthly_trends.empty() && bio.anchor_moments.empty());
  const fs::path library = dir / "vornix.db";
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link named vornix.db is not a regular file
  // here. In that case, or when the file is absent or its status cannot be read, the fingerprint
  // is not compared and the stored biography is served.
  if (!recompute && fs::symlink_status(library, ec).type() == fs::file_type::regular) {
    auto conn = TRY(open_library_db_read_only(library));
    const auto fingerprint = TRY(listening_source_fingerprint(conn));
    const auto stored = TRY(get_insight_meta(db, "source_fingerprint"));
    // No stored fingerprint counts as changed, so data saved without one is recomputed. Equal
    // fingerprints mean that the listening source is the one the stored biography was made from.
    recompute = !stored || *stored != fingerprint;
  }
  if (recompute) return recompute_monthly_insights(dir);
  auto again = TRY(open_insights_db(dir));
  return read_music_biography(again);
}

// The biography as the page may see it while the vault is locked: a month keeps its figures but not a top artist
// known only from hidden tracks, nor a hidden track as its artist's; a moment that names either is left out.
Result<MusicBiography> visible_biography(AppState& state, MusicBiography bio) {
  std::vector<std::string> ids;
  std::vector<std::string> artists;
  for (const auto& m : bio.monthly_trends) {
    // The ids and names are gathered first, so that two lookups cover the whole biography instead
    // of one for each month and moment.
    if (m.top_artist_id) ids.push_back(*m.top_artist_id);
    if (m.top_artist) artists.push_back(*m.top_artist);
  }
  for (const auto& a : bio.anchor_moments) {
    // target_id is treated as a track id for this event type alone; other moments are judged by
    // their label. The same condition has to stand in the erase_if below, or ids would be
    // collected and not used, or tested without having been looked up.
    if (a.event_type == "artist_discovery") ids.push_back(a.target_id);
    if (a.target_label) artists.push_back(*a.target_label);
  }
  const auto hidden_ids = TRY(hidden_track_ids(state, ids));
  const auto hidden_names = TRY(hidden_artists(state, artists));
  // With nothing hidden the biography goes back untouched, so the clean-up of ids in the loop
  // below does not happen either.
  if (hidden_ids.empty() && hidden_names.empty()) return bio;
  for (auto& m : bio.monthly_trends) {
    // The name is cleared before the id is looked at, because the next line drops the id of a
    // month without a name. A hidden name with a visible id t1 loses both; a visible name with a
    // hidden id t2 keeps the name and loses the id.
    if (m.top_artist && hidden_names.contains(*m.top_artist)) m.top_artist.reset();
    if (!m.top_artist || (m.top_artist_id && hidden_ids.contains(*m.top_artist_id))) m.top_artist_id.reset();
  }
  // Either reason is enough. An artist_discovery moment with a visible target still goes when its
  // label is a hidden artist, and a moment without a label is judged by its target alone.
  std::erase_if(bio.anchor_moments, [&](const AnchorMoment& a) {
    return (a.event_type == "artist_discovery" && hidden_ids.contains(a.target_id)) ||
           (a.target_label && hidden_names.contains(*a.target_label));
  });
  return bio;
}

// ---- statistics ----

template <class F>
void answer_stats(Invocation& in, F&& compute) {
  AppState* state = in.state();
  if (!state) return;
  // Unlike vault_filter_for, this takes no database handle, so it runs before the lock below. The
  // filter lives in the outer function and outlasts the raw pointer given to compute.
  auto vault = current_vault_filter(*state);
  if (!vault) return in.fail_text(vault.error().to_string());
  auto result = [&]() -> Result<std::string> {
    auto db = TRY(lock_db(state->db));
    // The result is turned into text inside the lambda, while the guard is still held.
    return json::to_text(TRY(compute(*db, vault->get())));
  }();
  insights_answer_text(in, result);
}

// ---- smart crates ----

// The often-skipped ids when the filter asks for them: none without a brain, empty when the read fails.
SkipIds load_high_skip_track_ids(const fs::path& dir, const SmartCrateFilter& filter) {
  // A filter that does not mention skips, such as a plain tempo range, returns here without
  // opening the brain.
  if (!filter.high_skip && !filter.exclude_high_skip) return std::nullopt;
  auto brain = open_brain_db(dir);
  if (!brain) return std::nullopt;
  return query_high_skip_track_ids(*brain, kHighSkipThreshold).value_or(std::vector<std::string>{});
}

// Every matching track is ranked, so every offset below the total pages into tracks.
Result<SmartCrateTracksPage> query_smart_crate_page(AppState& state, const SmartCrateFilter& filter, std::uint64_t offset,
                                                    std::uint64_t limit) {
  // The order alternates on purpose between the two stores: skip ids from the brain, candidates
  // from the library under lock, scores from the brain, then the tracks of the page under a second
  // lock.
  const fs::path dir = active_data_dir(state);
  const SkipIds skip = load_high_skip_track_ids(dir, filter);
  SmartCrateTracksPage page;
  // A limit of 0 becomes 1 and 9000 becomes 500, so a page has room for at least one track.
  page.limit = std::clamp<std::uint64_t>(limit, 1, kCratePageMax);
  CrateCandidates candidates;
  {
    // This block ends the guard before the brain is opened for ranking. The candidates are
    // declared outside it because they are needed afterwards.
    auto db = TRY(lock_library(state));
    auto vault = TRY(vault_filter_for(state, *db));
    // The vault filter works here, on the candidates. The later fetch by id gets no filter, so
    // hidden tracks have to be left out at this point, and total then does not count them.
    candidates = TRY(list_crate_candidates(*db, filter, skip, vault.get()));
  }
  if (!candidates.rows.empty()) {
    // Without a brain the ranking is skipped and the rows keep the order in which
    // list_crate_candidates returned them.
    if (auto brain = open_brain_db(dir)) {
      const auto scores = nonzero_affinity_scores(*brain);
      const auto patterns = current_listening_patterns(*brain);
      rank_crate_candidates(candidates.rows, scores, patterns);
    }
  }
  page.total = candidates.total;
  // An offset past the end is pulled back to total and gives an empty page, not an error.
  page.offset = std::min(offset, page.total);
  page.expanded_keys = std::move(candidates.expanded_keys);
  std::vector<std::string> ids;
  // Stops at the end of the rows or at a full page, whichever comes first. With 230 rows, offset
  // 200 and limit 100, ids gets rows 200 to 229, thirty in all.
  for (std::uint64_t i = page.offset; i < candidates.rows.size() && ids.size() < page.limit; ++i)
    ids.push_back(candidates.rows[i].id);
  // Locked again for the full track records. The library may have changed since the first lock,
  // while total and the ids still describe the first read.
  auto db = TRY(lock_library(state));
  page.tracks = TRY(get_tracks_by_id_list(*db, ids));
  return page;
}

// Takes the Result itself, so that an error from the page query passes through TRY and callers can
// nest the two calls.
Result<std::string> page_text(Result<SmartCrateTracksPage> page) {
  json::Writer w;
  write_smart_crate_tracks_page(w, TRY(std::move(page)));
  return w.take();
}

// Decides whether prepare_crate gives a crate a share hash. A new criterion in SmartCrateFilter
// has to be added here as well, or a crate that uses it alone would count as having none.
bool filter_has_criterion(const SmartCrateFilter& f) {
  return f.bpm_min || f.bpm_max || f.lufs_min || f.lufs_max || !f.keys.empty() || !f.semantic_tags.empty() ||
         !f.format_tags.empty() || f.missing_replaygain || f.incomplete_metadata || f.high_skip || f.exclude_high_skip;
}

// Completes a crate before it is saved: an id if it is blank, the times, and the share hash. The
// result is both stored and sent back by upsert_smart_crate.
SmartCrate prepare_crate(SmartCrate crate) {
  if (trim_white_space(crate.id).empty()) crate.id = uuid_v4();
  // The clock is read once, so a new crate has equal created_at and updated_at. A crate that
  // brings its created_at keeps it, and updated_at is replaced on every save.
  const std::string now = rfc3339(std::chrono::system_clock::now());
  if (crate.created_at.empty()) crate.created_at = now;
  crate.updated_at = now;
  // Suggested crates and crates without a criterion get no hash, and a hash already present is
  // kept. The digest covers the filter alone, so two crates with the same filter and different
  // names get the same one.
  if (!crate.suggested && !crate.share_hash && filter_has_criterion(crate.filter))
    crate.share_hash = sha256_hex(serialize_smart_crate_filter(crate.filter));
  return crate;
}

Result<std::vector<CrateLibraryEntry>> crate_library(AppState& state) {
  std::vector<SmartCrate> crates;
  {
    // The crates are copied out under a short lock of their own, which ends before the brain is
    // opened.
    auto db = TRY(lock_library(state));
    crates = TRY(list_smart_crates(*db));
  }
  // One brain handle serves all the crates of the listing. If it cannot be opened, skip stays
  // empty for them, as in load_high_skip_track_ids.
  auto brain = open_brain_db(active_data_dir(state));
  std::vector<CrateLibraryEntry> out;
  auto db = TRY(lock_library(state));
  // A crate counts the tracks it would show: none the locked vault hides.
  const auto vault = TRY(vault_filter_for(state, *db));
  for (auto& c : crates) {
    SkipIds skip;
    if (brain && (c.filter.high_skip || c.filter.exclude_high_skip))
      skip = query_high_skip_track_ids(*brain, kHighSkipThreshold).value_or(std::vector<std::string>{});
    // Must come before the push_back, which moves the filter out of the crate. One failed count
    // ends the whole listing with an error instead of leaving a crate out.
    const auto count = TRY(count_smart_crate_tracks(*db, c.filter, skip, vault.get()));
    out.push_back({.id = std::move(c.id),
                   .name = std::move(c.name),
                   .filter = std::move(c.filter),
                   .track_count = count,
                   .updated_at = std::move(c.updated_at),
                   .position = c.position,
                   .original_author = std::move(c.original_author)});
  }
  return out;
}

} // namespace

namespace cmd {

void get_music_biography(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto bio = stored_or_recomputed_biography(active_data_dir(*state));
  // The same variable takes the filtered result, so the single check below reports a failure of
  // either step.
  if (bio) bio = visible_biography(*state, std::move(*bio));
  if (!bio) return in.fail_text(bio.error().to_string());
  in.ok(*bio);
}

// Recomputes without looking at the stored data or its fingerprint; the result goes through the
// same vault filter as in get_music_biography.
void refresh_music_biography(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto bio = recompute_monthly_insights(active_data_dir(*state));
  if (bio) bio = visible_biography(*state, std::move(*bio));
  if (!bio) return in.fail_text(bio.error().to_string());
  in.ok(*bio);
}

// The names cross over in these three commands: this one returns the weights, get_listen_stats
// calls compute_listen_aggregates, and get_identity_stats calls compute_listen_stats. Check the
// call, not the name, before changing one.
void get_listen_aggregates(Invocation& in) {
  answer_stats(in, [](Database& db, const TrackFilter* f) { return list_listen_weights(db, f); });
}

void get_listen_stats(Invocation& in) {
  answer_stats(in, [](Database& db, const TrackFilter* f) { return compute_listen_aggregates(db, f); });
}

void get_identity_stats(Invocation& in) {
  answer_stats(in, [](Database& db, const TrackFilter* f) { return compute_listen_stats(db, f); });
}

void get_decay_feed(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<InsightsLimitArgs>();
  if (!args) return;
  auto result = [&]() -> Result<std::string> {
    auto db = TRY(lock_library(*state));
    auto vault = TRY(vault_filter_for(*state, *db));
    std::unordered_set<std::string> hidden;
    // Without a vault filter the set stays empty, and build_decay_feed has nothing to leave out.
    if (vault) hidden = TRY(list_hidden_track_ids(*db, *vault));
    // Tracks and decay figures are read under the same guard as the hidden ids, so the three
    // describe one state of the library.
    const auto tracks = TRY(list_library_tracks(*db));
    const auto stats = TRY(list_decay_stats(*db));
    return serialize_decay_feed(build_decay_feed(stats, tracks, hidden, args->limit.value_or(kFeedDefault)));
  }();
  insights_answer_text(in, result);
}

void get_living_library(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<InsightsLimitArgs>();
  if (!args) return;
  // An absent limit gives 24 and a limit of 1000 gives 200.
  const std::uint64_t limit = std::min(args->limit.value_or(kFeedDefault), kLivingMax);
  auto result = [&]() -> Result<std::string> {
    auto db = TRY(lock_library(*state));
    auto vault = TRY(vault_filter_for(*state, *db));
    // Zero is answered with an empty array without a query, but after the lock and the filter, so
    // their errors are still reported.
    if (limit == 0) return std::string("[]");
    return json::to_text(TRY(top_artist_profiles(*db, limit, vault.get())));
  }();
  insights_answer_text(in, result);
}

void get_artist_living_stats(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<InsightsArtistArgs>();
  if (!args) return;
  // A view into args->artist, which must outlive it. Trimming comes first, so spaces around the
  // name do not count towards the length limit.
  const std::string_view artist = trim_white_space(args->artist);
  if (artist.size() > kArtistMaxBytes) return in.fail_text("IPC: artist demasiado largo");
  // The Record of these arguments marks the field with handler_refuses_nul, and this is the check
  // that keeps that promise; the two belong together.
  if (artist.find('\0') != std::string_view::npos) return in.fail_text("IPC: artist inválido");
  auto result = [&]() -> Result<std::string> {
    auto db = TRY(lock_library(*state));
    auto vault = TRY(vault_filter_for(*state, *db));
    // An artist known only from tracks the locked vault hides has no stats to show.
    const std::string asked(artist);
    // A hidden artist gets the same "null" as one without stats, so the reply does not tell the
    // two apart. The span covers the single string asked, which has to stay alive for the call.
    if (vault && !TRY(list_hidden_artists_among(*db, *vault, std::span(&asked, 1))).empty()) return std::string("null");
    auto stats = TRY(get_artist_living_stats(*db, artist, vault.get()));
    return stats ? json::to_text(*stats) : std::string("null");
  }();
  insights_answer_text(in, result);
}

void list_smart_crates(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto result = [&]() -> Result<std::string> {
    auto db = TRY(lock_library(*state));
    const auto crates = TRY(list_smart_crates(*db));
    std::string out = "[";
    // The length of out tells whether an element is already there: it is 1 while only the bracket
    // is written. Two crates give [a,b] and none gives [].
    for (const auto& c : crates) out += (out.size() > 1 ? "," : "") + serialize_smart_crate(c);
    return out + "]";
  }();
  insights_answer_text(in, result);
}

// Differs from list_smart_crates in that the entries carry track counts, so this one also reads
// the brain and applies the vault filter.
void list_smart_crates_library(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto entries = crate_library(*state);
  if (!entries) return in.fail_text(entries.error().to_string());
  in.ok(*entries);
}

void query_smart_crate_by_id(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CratePageArgs>();
  if (!args) return;
  auto result = [&]() -> Result<std::string> {
    std::optional<SmartCrate> crate;
    {
      // The guard ends with this block, because query_smart_crate_page locks the library itself;
      // keeping it would ask for the same lock twice on one thread.
      auto db = TRY(lock_library(*state));
      crate = TRY(get_smart_crate(*db, args->id));
    }
    // An unknown id is an error here, whereas delete_smart_crate answers false for it.
    if (!crate) return fail(std::string(kCrateNotFound));
    return page_text(
        query_smart_crate_page(*state, crate->filter, args->offset.value_or(0), args->limit.value_or(kCratePageDefault)));
  }();
  insights_answer_text(in, result);
}

// Pages through a filter that need not belong to a saved crate. No lock is taken here, since
// query_smart_crate_page does its own locking.
void query_smart_crate_filter(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CrateFilterArgs>();
  if (!args) return;
  insights_answer_text(in, page_text(query_smart_crate_page(*state, args->filter, args->offset.value_or(0),
                                                            args->limit.value_or(kCratePageDefault))));
}

void upsert_smart_crate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<UpsertCrateArgs>();
  if (!args) return;
  // Done before the lock, as the id, the times and the hash need no database.
  const SmartCrate crate = prepare_crate(std::move(args->crate_def));
  auto result = [&]() -> Result<std::string> {
    auto db = TRY(lock_library(*state));
    TRY(upsert_smart_crate(*db, crate));
    // The saved crate is sent back whole, so the page learns the id, times and hash that were
    // filled in.
    return serialize_smart_crate(crate);
  }();
  insights_answer_text(in, result);
}

void delete_smart_crate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<InsightsCrateArgs>();
  if (!args) return;
  auto result = [&]() -> Result<std::string> {
    auto db = TRY(lock_library(*state));
    // The count of removed rows becomes the reply: deleting an id that does not exist is no error
    // and gives false, so a repeated delete does no harm.
    const auto n = TRY(db->writer.execute("DELETE FROM smart_crates WHERE id = ?1", args->id));
    return std::string(n > 0 ? "true" : "false");
  }();
  insights_answer_text(in, result);
}

void curate_from_prompt(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CurateArgs>();
  if (!args) return;
  const fs::path dir = active_data_dir(*state);
  auto result = [&]() -> Result<CuratedPlaylist> {
    auto db = TRY(lock_library(*state));
    auto vault = TRY(vault_filter_for(*state, *db));
    // The guard and the filter are locals of this lambda and are handed on by reference and raw
    // pointer, so both live until the curation returns. The target duration stays optional, while
    // an absent limit becomes kCurationDefaultLimit.
    return vornix::curate_from_prompt(*db, dir, args->prompt, args->limit.value_or(kCurationDefaultLimit),
                                      args->target_duration_secs, vault.get());
  }();
  if (!result) return in.fail_text(result.error().to_string());
  in.ok(*result);
}

} // namespace cmd
} // namespace vornix
