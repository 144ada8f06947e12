// Commands of acoustic fingerprints and duplicates (fpcalc check, fingerprint probe, scan, list,
// resolve, dismiss, optimise) and of the library intelligence report and cold-storage archive.

#include <algorithm>

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library_intel/chromaprint_duplicates.hpp"
#include "vornix/library_intel/library_intel.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

struct AcousticTrackArgs {
  std::string track_id;
};
struct ResolveDuplicateArgs {
  std::int64_t group_id = 0;
  std::optional<std::string> keep_track_id;
};
struct DuplicateGroupArgs {
  std::int64_t group_id = 0;
};
struct OptimizeDuplicatesResult {
  std::uint32_t resolved_groups = 0;
  std::vector<std::string> kept_tracks;
};
struct IntelArgs {
  std::optional<std::uint32_t> stale_days;
  std::optional<std::uint32_t> limit;
};
// cold_path is required, the rest may be absent; track_ids left out stays distinct from an empty
// list all the way into the archive request.
struct ArchiveArgs {
  std::string cold_path;
  std::optional<std::uint32_t> stale_days;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<std::string>> track_ids;
};

constexpr std::string_view kGroupNotFound = "Grupo de duplicados no encontrado";
constexpr std::string_view kNoKeeper = "No hay pista a conservar";
constexpr std::string_view kKeeperNotInGroup = "La pista a conservar no pertenece al grupo";

} // namespace

template <>
struct json::Record<AcousticTrackArgs> {
  static constexpr std::string_view name = "AcousticTrackArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &AcousticTrackArgs::track_id)};
};
template <>
struct json::Record<ResolveDuplicateArgs> {
  static constexpr std::string_view name = "ResolveDuplicateArgs";
  static constexpr auto fields = std::tuple{json::required("groupId", &ResolveDuplicateArgs::group_id),
                                            json::member("keepTrackId", &ResolveDuplicateArgs::keep_track_id)};
};
template <>
struct json::Record<DuplicateGroupArgs> {
  static constexpr std::string_view name = "DuplicateGroupArgs";
  static constexpr auto fields = std::tuple{json::required("groupId", &DuplicateGroupArgs::group_id)};
};
template <>
struct json::Record<OptimizeDuplicatesResult> {
  static constexpr std::string_view name = "OptimizeDuplicatesResult";
  static constexpr auto fields = std::tuple{json::required("resolvedGroups", &OptimizeDuplicatesResult::resolved_groups),
                                            json::required("keptTracks", &OptimizeDuplicatesResult::kept_tracks)};
};
template <>
struct json::Record<IntelArgs> {
  static constexpr std::string_view name = "IntelArgs";
  static constexpr auto fields = std::tuple{json::member("staleDays", &IntelArgs::stale_days),
                                            json::member("limit", &IntelArgs::limit)};
};
template <>
struct json::Record<ArchiveArgs> {
  static constexpr std::string_view name = "ArchiveArgs";
  // Both the length of the id list and the bytes of an id are bounded while the arguments are
  // decoded, before the command body sees them.
  static constexpr auto fields = std::tuple{json::required("coldPath", &ArchiveArgs::cold_path),
                                            json::member("staleDays", &ArchiveArgs::stale_days),
                                            json::member("limit", &ArchiveArgs::limit),
                                            json::member("trackIds", &ArchiveArgs::track_ids,
                                                         json::at_most(kMaxStaleTracks).each_text(kMaxIdBytes))};
};

namespace cmd {

void fpcalc_available(Invocation& in) { in.ok(locate_fpcalc(SidecarLookup::for_this_process()).has_value()); }

// Works in three steps: read the track under the lock, run the fingerprint program without it,
// then take the lock again to store the result. An unknown track and a file that yields no
// fingerprint both answer null, not an error.
void probe_track_acoustic_fingerprint(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<AcousticTrackArgs>();
  // When either test holds, the answer has already been given, so the command returns without
  // adding one.
  if (!args || answered_for_hidden_track(in, args->track_id)) return;
  std::optional<Track> track;
  {
    // The track is moved out to the outer variable, because the lock ends with this block and the
    // row is needed long after it.
    auto db = state->db->lock();
    if (!db) return in.fail_text(kPoisonedLock);
    auto read = get_track_by_id(**db, args->track_id);
    if (!read) return in.fail_text(read.error().to_string());
    track = std::move(*read);
  }
  if (!track) return in.ok_null();
  auto root = canonical_music_root(*state);
  if (!root) return in.fail_text(root.error().to_string());
  // No lock while the programs run.
  auto fingerprint = fingerprint_audio_file(SidecarLookup::for_this_process(), resolve_track_file(*root, track->file_path));
  if (!fingerprint) return in.ok_null();
  {
    // This is a second hold of the lock, so the library may have changed since the track was read;
    // the write goes by id and touches no other copied field.
    auto db = state->db->lock();
    if (!db) return in.fail_text(kPoisonedLock);
    if (auto stored = set_track_acoustic_fingerprint(**db, track->id, *fingerprint); !stored)
      return in.fail_text(stored.error().to_string());
  }
  // Runs once the fingerprint is stored and the lock released, so the next library read does not
  // come from a cache built before it.
  invalidate_library_caches();
  in.ok(*fingerprint);
}

void scan_library_duplicates(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // The guarded database is passed unlocked: the scan is given the guard itself, not a connection
  // already held by this command.
  answer(in, scan_fingerprint_duplicates(*state->db));
}

namespace {

// The open groups as the page may see them: without the tracks the locked vault hides, and without a group left
// with fewer than two tracks; a hidden suggested keeper gives way to the first visible track.
Result<std::vector<DuplicateGroup>> visible_duplicate_groups(AppState& state, Database& db) {
  // TRY hands an error straight back to the caller, so a failed vault check yields no groups at
  // all, never an unfiltered list.
  auto groups = TRY(load_duplicate_groups(db));
  const auto vault = TRY(vault_filter_for(state, db));
  // No filter means there is nothing to hide, and the loaded groups go out untouched.
  if (!vault) return groups;
  // The ids of the loaded groups are gathered first, so that one query settles which are hidden,
  // not one query per group.
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.insert(ids.end(), g.track_ids.begin(), g.track_ids.end());
  const auto hidden = TRY(list_hidden_among(db, *vault, ids));
  if (hidden.empty()) return groups;
  // A group names its tracks twice, as ids and as entries; both lists are pruned by the same set,
  // or a hidden track would still show in one of them.
  for (auto& g : groups) {
    std::erase_if(g.track_ids, [&](const std::string& id) { return hidden.contains(id); });
    std::erase_if(g.tracks, [&](const DuplicateTrackEntry& t) { return hidden.contains(t.id); });
    // With tracks A, B and C and a hidden keeper A, the keeper becomes B, and the flags are set
    // again so that B alone carries it. If no entry is left, the keeper is emptied.
    if (g.suggested_keeper_id && hidden.contains(*g.suggested_keeper_id)) {
      g.suggested_keeper_id = g.tracks.empty() ? std::nullopt : std::optional(g.tracks.front().id);
      for (auto& t : g.tracks) t.is_suggested_keeper = g.suggested_keeper_id == t.id;
    }
  }
  // This comes after the pruning: a pair with one hidden track is down to one id and is dropped,
  // while a group of three with one hidden stays with two.
  std::erase_if(groups, [](const DuplicateGroup& g) { return g.track_ids.size() < 2; });
  return groups;
}

} // namespace

// The lock is held from loading the groups to filtering them, so both steps see the same library
// state.
void get_library_duplicates(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto db = state->db->lock();
  if (!db) return in.fail_text(kPoisonedLock);
  answer(in, visible_duplicate_groups(*state, **db));
}

// Closes one group and answers with it. The chosen keeper is checked and put into the answer; the
// database call receives the group id and the flag.
void resolve_library_duplicate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ResolveDuplicateArgs>();
  if (!args) return;
  auto db = state->db->lock();
  if (!db) return in.fail_text(kPoisonedLock);
  // The group is looked up among those the page may see, under the same lock hold as the update. A
  // group hidden by the vault therefore gets the same "not found" text as an id that does not
  // exist.
  auto groups = visible_duplicate_groups(*state, **db);
  if (!groups) return in.fail_text(groups.error().to_string());
  auto group = std::find_if(groups->begin(), groups->end(), [&](const DuplicateGroup& g) { return g.id == args->group_id; });
  if (group == groups->end()) return in.fail_text(kGroupNotFound);
  // A keeper named by the page wins over the suggested one; with neither, the command fails before
  // anything is changed.
  const auto keeper = args->keep_track_id ? args->keep_track_id : group->suggested_keeper_id;
  if (!keeper) return in.fail_text(kNoKeeper);
  // Membership is tested on the pruned ids, so naming a hidden track fails just like naming a
  // track from another group.
  if (std::find(group->track_ids.begin(), group->track_ids.end(), *keeper) == group->track_ids.end())
    return in.fail_text(kKeeperNotInGroup);
  if (auto closed = set_duplicate_group_resolved(**db, group->id, true); !closed) return in.fail_text(closed.error().to_string());
  // Changes the local copy that is about to be sent, which is why it follows the update: a failed
  // update answers with its error instead.
  group->suggested_keeper_id = keeper;
  in.ok(*group);
}

// Sets the same resolved flag as resolving does, but goes directly by id and asks for no keeper.
void dismiss_library_duplicate(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<DuplicateGroupArgs>();
  if (!args) return;
  auto db = state->db->lock();
  if (!db) return in.fail_text(kPoisonedLock);
  answer(in, set_duplicate_group_resolved(**db, args->group_id, true));
}

void optimize_library_duplicates(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto db = state->db->lock();
  if (!db) return in.fail_text(kPoisonedLock);
  // The groups the page is shown, each with the keeper it is shown: while the vault is locked a group is resolved
  // only for its visible tracks, and one that holds a single visible track is left as it is.
  auto groups = visible_duplicate_groups(*state, **db);
  if (!groups) return in.fail_text(groups.error().to_string());
  OptimizeDuplicatesResult result;
  for (const auto& group : *groups) {
    // A group without a suggested keeper stays open and is not counted.
    if (!group.suggested_keeper_id) continue;
    // The first failure ends the command with its text, and the counts gathered so far are not
    // sent.
    if (auto closed = set_duplicate_group_resolved(**db, group.id, true); !closed)
      return in.fail_text(closed.error().to_string());
    // One id is added for one closed group, so resolved_groups equals the length of kept_tracks.
    result.kept_tracks.push_back(*group.suggested_keeper_id);
    ++result.resolved_groups;
  }
  in.ok(result);
}

void analyze_library_intel(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<IntelArgs>();
  if (!args) return;
  auto db = state->db->lock();
  if (!db) return in.fail_text(kPoisonedLock);
  // The holder stays in this scope until the report is made, since the report receives a bare
  // pointer to the filter.
  auto vault = vault_filter_for(*state, **db);
  if (!vault) return in.fail_text(vault.error().to_string());
  // The namespace is spelled out because the command has the same name and would hide the library
  // function here; the archive call below needs it too.
  answer(in, vornix::analyze_library_intel(**db, intel_bounds(args->stale_days, args->limit), vault->get()));
}

void archive_stale_tracks(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ArchiveArgs>();
  if (!args) return;
  // cold_path and track_ids are moved out of args, so from here on they are read through request.
  ArchiveRequest request{.cold_path = std::move(args->cold_path),
                         .bounds = intel_bounds(args->stale_days, args->limit),
                         .track_ids = std::move(args->track_ids),
                         .music_root = {},
                         .data_dir = state->data_dir};
  // A blank destination skips the folder check and the music root, and reaches the archive
  // function as it came with an empty music_root.
  if (!trim_white_space(request.cold_path).empty()) {
    // Files move there: only a folder the user chose in the folder dialog, never a path a script names.
    auto cold = page_path(*state, request.cold_path, assets::PageUse::Folder);
    if (!cold) return in.fail_text(cold.error());
    // The checked path replaces the text the page sent, so the move works on what was admitted.
    request.cold_path = path_to_text(*cold);
    auto root = music_root(*state);
    if (!root) return in.fail_text(root.error().to_string());
    request.music_root = std::move(*root);
  }
  // While the vault is locked its tracks are neither moved nor named in the answer.
  auto vault = current_vault_filter(*state);
  if (!vault) return in.fail_text(vault.error().to_string());
  // request.hidden borrows from vault, so vault must outlive the archive call below.
  request.hidden = vault->get();
  auto result = vornix::archive_stale_tracks(*state->db, request);
  // Caches are dropped when at least one track was archived; a run that moved nothing keeps them.
  if (result && result->archived > 0) invalidate_library_caches();
  answer(in, result);
}

} // namespace cmd
} // namespace vornix
