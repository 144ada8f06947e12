// Commands of the audio analysis: a track's audio-quality record, the suspicious and damaged lists,
// the library loudness scan, the suspicious-audio scan and the analysis of one track. ffmpeg runs
// between short holds of the library lock, never inside one.

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/analysis/high_band.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/replaygain.hpp"
#include "vornix/analysis/source_quality.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/precompute/precompute.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// force left out counts as false, which lets a stored record answer.
struct QualityArgs {
  std::string track_id;
  std::optional<bool> force;
};
struct AnalysisTrackArgs {
  std::string track_id;
};
struct LimitArgs {
  std::optional<std::uint64_t> limit;
};
// The scans take a 32-bit limit while the list commands take a 64-bit one, so a value too large
// for this field belongs to the lists alone.
struct ScanLimitArgs {
  std::optional<std::uint32_t> limit;
};

// The form in which a quality record goes to the page. The three measured figures are optional: an
// absent one means no value is known, which differs from zero.
struct TrackAudioQualityDto {
  std::string track_id;
  std::string source_quality;
  std::string dsp_profile;
  std::string codec_kind;
  bool is_lossless = false;
  std::int64_t engine_version = 0;
  std::optional<double> lufs;
  std::optional<double> true_peak_db;
  std::optional<double> dynamic_range_est;
  std::vector<std::string> notes;
  bool persisted = true;
};

// analyzed and skipped add up to scanned; remaining counts the candidates beyond the limit, which
// this run did not try.
struct LoudnessScanResult {
  std::uint32_t scanned = 0;
  std::uint32_t analyzed = 0;
  std::uint32_t skipped = 0;
  std::uint32_t remaining = 0;
  // One line for each file that did not take its gains: "<title>: solo en la biblioteca: <why>".
  std::vector<std::string> only_in_library;
};

} // namespace

template <>
struct json::Record<QualityArgs> {
  static constexpr std::string_view name = "QualityArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &QualityArgs::track_id),
                                            json::member("force", &QualityArgs::force)};
};
template <>
struct json::Record<AnalysisTrackArgs> {
  static constexpr std::string_view name = "AnalysisTrackArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &AnalysisTrackArgs::track_id)};
};
template <>
struct json::Record<LimitArgs> {
  static constexpr std::string_view name = "LimitArgs";
  static constexpr auto fields = std::tuple{json::member("limit", &LimitArgs::limit)};
};
template <>
struct json::Record<ScanLimitArgs> {
  static constexpr std::string_view name = "ScanLimitArgs";
  static constexpr auto fields = std::tuple{json::member("limit", &ScanLimitArgs::limit)};
};
template <>
struct json::Record<TrackAudioQualityDto> {
  static constexpr std::string_view name = "TrackAudioQualityDto";
  static constexpr auto fields = std::tuple{json::required("trackId", &TrackAudioQualityDto::track_id),
                                            json::required("sourceQuality", &TrackAudioQualityDto::source_quality),
                                            json::required("dspProfile", &TrackAudioQualityDto::dsp_profile),
                                            json::required("codecKind", &TrackAudioQualityDto::codec_kind),
                                            json::required("isLossless", &TrackAudioQualityDto::is_lossless),
                                            json::required("engineVersion", &TrackAudioQualityDto::engine_version),
                                            json::member("lufs", &TrackAudioQualityDto::lufs),
                                            json::member("truePeakDb", &TrackAudioQualityDto::true_peak_db),
                                            json::member("dynamicRangeEst", &TrackAudioQualityDto::dynamic_range_est),
                                            json::required("notes", &TrackAudioQualityDto::notes),
                                            json::required("persisted", &TrackAudioQualityDto::persisted)};
};
template <>
struct json::Record<LoudnessScanResult> {
  static constexpr std::string_view name = "LoudnessScanResult";
  static constexpr auto fields = std::tuple{json::required("scanned", &LoudnessScanResult::scanned),
                                            json::required("analyzed", &LoudnessScanResult::analyzed),
                                            json::required("skipped", &LoudnessScanResult::skipped),
                                            json::required("remaining", &LoudnessScanResult::remaining),
                                            json::required("onlyInLibrary", &LoudnessScanResult::only_in_library)};
};

namespace {

constexpr std::string_view kTrackNotFound = "Pista no encontrada";
constexpr std::string_view kTikTokRefused =
    "Las pistas de TikTok no se re-analizan: evita remux y etiquetas ReplayGain en el archivo.";
constexpr std::string_view kSuspiciousAudioReason = "Espectrograma / bitrate sugiere transcodificación lossy";
constexpr std::uint32_t kLoudnessScanDefault = 40;
constexpr std::uint32_t kLoudnessScanCap = 200;
constexpr std::uint32_t kSuspiciousScanDefault = 30;
constexpr std::uint64_t kListDefault = 50;

// A plain cast of a value above the signed maximum, such as 2^63, would turn negative; such values
// are held at the maximum.
std::int64_t as_sql_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// Missing notes and notes that do not parse as a string array both become an empty list, so a bad
// notes column does not fail the answer.
TrackAudioQualityDto to_dto(const TrackAudioQuality& q) {
  return TrackAudioQualityDto{.track_id = q.track_id,
                              .source_quality = q.source_quality,
                              .dsp_profile = q.dsp_profile,
                              .codec_kind = q.codec_kind,
                              .is_lossless = q.is_lossless,
                              .engine_version = q.engine_version,
                              .lufs = q.lufs,
                              .true_peak_db = q.true_peak_db,
                              .dynamic_range_est = q.dynamic_range_est,
                              .notes = q.notes_json ? parse_json_string_array(*q.notes_json).value_or(std::vector<std::string>{})
                                                    : std::vector<std::string>{},
                              .persisted = true};
}

// The music root for relative track paths; none (paths taken as stored) when it cannot be read.
fs::path root_of(AppState& state) {
  auto root = music_root(state);
  return root ? *root : fs::path();
}

// Asks whether stat succeeds, which follows symbolic links and does not open the file. It filters
// out missing files before ffmpeg is started on them.
bool file_facts_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The measurement stored under a short hold of the lock.
Status store_measurement(AppState& state, std::string_view id, const LoudnessAnalysis& m) {
  // The lock lasts for this function alone, so callers measure first and come here with the
  // figures ready. The row builder passed along is the one ensure_quality uses, which keeps both
  // ways of rating a track alike.
  auto db = TRY(lock_db(state.db));
  return store_track_analysis(*db, id, track_analysis_of(m), level_pair_of(m), &audio_quality_row);
}

Result<AlbumReplayGain> update_album(AppState& state, std::string_view artist, std::string_view album) {
  auto db = TRY(lock_db(state.db));
  return update_album_replaygain(*db, artist, album);
}

// The album's figures recomputed under the lock, then its files tagged without it. The album is measured
// whole: its tracks measured before their blocks were kept (or never) are measured first, each once.
Result<std::vector<ReplayGainFileWrite>> refresh_album(AppState& state, const fs::path& root, std::string_view artist,
                                                       std::string_view album) {
  // The first pass also tells which tracks lack a measurement. For an album of ten with two
  // unmeasured, those two are measured and stored, and a second pass then computes the gains over
  // the ten.
  AlbumReplayGain album_gain = TRY(update_album(state, artist, album));
  if (!album_gain.unmeasured.empty()) {
    std::vector<Track> rest;
    {
      // The rows are copied out in this block so that the lock is free again before any measuring
      // starts. Ids that no longer exist and TikTok tracks are left out.
      auto db = TRY(lock_db(state.db));
      for (const auto& id : album_gain.unmeasured)
        if (auto t = TRY(get_track_by_id(*db, id)); t && !is_tiktok_source(*t)) rest.push_back(std::move(*t));
    }
    bool measured = false;
    for (const auto& t : rest) {
      const fs::path file = resolve_track_file(root, t.file_path);
      // A missing file or a failed measurement passes over that track and does not stop the album;
      // a failed store does stop it.
      if (!file_facts_readable(file)) continue;
      const auto m = measure_loudness(file);
      if (!m.measured) continue;
      TRY(store_measurement(state, t.id, m));
      measured = true;
    }
    // Recomputed a single time, and just when something new was stored. Tracks that still cannot
    // be measured therefore cause no further rounds.
    if (measured) album_gain = TRY(update_album(state, artist, album));
  }
  // An album without tracks to tag returns an empty list, which callers read as nothing left
  // unwritten.
  if (album_gain.tracks.empty()) return std::vector<ReplayGainFileWrite>{};
  return write_album_replaygain_tags(root, album_gain, state.db, state.audio_file_ops);
}

// Returns a copy of the row, usable after the lock is gone. A missing track is an empty optional,
// a failed read an error.
Result<std::optional<Track>> read_track(AppState& state, std::string_view id) {
  auto db = TRY(lock_db(state.db));
  return get_track_by_id(*db, id);
}

// A negative stored bitrate counts as unknown; cast directly, -1 would become 4294967295.
std::optional<std::uint32_t> declared_bitrate(const Track& t) {
  if (!t.bitrate || *t.bitrate < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*t.bitrate);
}

// Holds the lock throughout, which stays short because the file is looked at with stat and not
// measured. The track is looked up first, so a stored record for a deleted track is not answered.
Result<TrackAudioQualityDto> ensure_quality(AppState& state, std::string_view id, bool force) {
  auto db = TRY(lock_db(state.db));
  auto track = TRY(get_track_by_id(*db, id));
  if (!track) return fail(std::string(kTrackNotFound));
  if (!force) {
    // A stored record of the current rating answers; a failed read only means it is rated again.
    auto stored = get_track_audio_quality(*db, id);
    // Records of engine version 1 or lower fall through and are rated again, just as if force were
    // set.
    if (stored && *stored && (*stored)->engine_version > 1) return to_dto(**stored);
  }
  TrackAudioQuality q = audio_quality_row(*track);
  struct stat st {};
  // If the file cannot be reached, the record is still stored and answered, without a size or time
  // taken from the disk.
  if (::stat(resolve_track_file(root_of(state), track->file_path).c_str(), &st) == 0) {
    q.file_size = static_cast<std::int64_t>(st.st_size);
    // A modification time before 1970 is negative and is left out.
    if (st.st_mtim.tv_sec >= 0) q.file_mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  }
  TRY(upsert_track_audio_quality(*db, q));
  return to_dto(q);
}

// Runs in phases: list the candidates, measure and store track by track, refresh the albums
// touched, then name the files that did not take their tags. An error in any phase replaces the
// whole answer, but measurements already stored stay in the library.
Result<LoudnessScanResult> scan_loudness(AppState& state, std::optional<std::uint32_t> requested) {
  // No request gives 40, a request of 500 gives 200, and 0 stays 0, which measures nothing and
  // reports the candidates as remaining.
  const std::uint32_t limit = requested ? std::min(*requested, kLoudnessScanCap) : kLoudnessScanDefault;
  const fs::path root = root_of(state);
  // The library is listed through connections of the scan's own and its files looked at without the lock: at
  // 100,000 tracks the list and the file checks take seconds.
  std::vector<Track> candidates;
  {
    LibraryReader reader(*state.db);
    for (auto& t : TRY(reader.read([](Database& db) { return list_library_tracks(db); }))) {
      // A track measured without a loudness has none to find: it is not measured again at every scan.
      if (t.replaygain_lufs || t.loudness_absent.value_or(false) || is_tiktok_source(t) ||
          !file_facts_readable(resolve_track_file(root, t.file_path)))
        continue;
      candidates.push_back(std::move(t));
    }
  }
  LoudnessScanResult result;
  // Must be worked out before the list is cut. With 130 candidates and a limit of 40, remaining is
  // 90; with 30 candidates the test prevents an unsigned subtraction from wrapping and gives 0.
  result.remaining = candidates.size() > limit ? static_cast<std::uint32_t>(candidates.size() - limit) : 0;
  if (candidates.size() > limit) candidates.resize(limit);

  // A set, so twelve measured tracks of one album lead to one refresh of it.
  std::set<std::pair<std::string, std::string>> albums;
  for (const auto& t : candidates) {
    const auto m = measure_loudness(resolve_track_file(root, t.file_path));
    // Nothing is stored for a failed measurement, so the track is not marked as having no loudness
    // and a later scan may try it again.
    if (!m.measured) {
      ++result.skipped;
      continue;
    }
    const auto stored = store_measurement(state, t.id, m);
    // Caches are dropped after each stored track and not once at the end, because a later error
    // returns early and the tracks stored until then must still show.
    if (stored) invalidate_library_caches();
    TRY(stored);
    albums.emplace(t.artist.str(), t.album.str());
    ++result.analyzed;
  }
  std::vector<ReplayGainFileWrite> unwritten;
  // Albums wait until the measuring loop is done, so their gains are computed from the new figures
  // together.
  for (const auto& [artist, album] : albums)
    for (auto& w : TRY(refresh_album(state, root, artist, album)))
      if (w.only_in_library()) unwritten.push_back(std::move(w));
  // The refresh changed album figures after the last drop in the loop, so the caches are dropped
  // again.
  if (!albums.empty()) invalidate_library_caches();
  if (!unwritten.empty()) {
    // The lock is taken after the tags are written, and just for looking up titles. A track that
    // cannot be read is named by its file name.
    auto db = TRY(lock_db(state.db));
    for (const auto& w : unwritten) {
      const auto t = get_track_by_id(*db, w.track_id);
      const std::string name = t && *t ? (*t)->title : fs::path(w.file_path).filename().string();
      result.only_in_library.push_back(fmt::format("{}: {}", name, w.note()));
    }
  }
  result.scanned = result.analyzed + result.skipped;
  return result;
}

// Flags lossless candidates whose spectrum looks lossy. The lock is held for the listing and again
// for each flag, and is free while ffmpeg measures.
Result<std::vector<SuspiciousTrack>> scan_suspicious(AppState& state, std::uint32_t limit) {
  std::vector<Track> candidates;
  {
    auto db = TRY(lock_db(state.db));
    // While the vault is locked its tracks are neither measured, flagged nor named.
    const auto vault = TRY(vault_filter_for(state, *db));
    // The filter goes into the query, so hidden tracks do not use up places within the limit.
    candidates = TRY(list_lossless_candidates(*db, limit, vault.get()));
  }
  const fs::path root = root_of(state);
  const auto lookup = SidecarLookup::for_this_process();
  std::vector<SuspiciousTrack> found;
  for (const auto& t : candidates) {
    const fs::path file = resolve_track_file(root, t.file_path);
    // A missing file is passed over without a flag; it says nothing about the audio.
    if (!file_facts_readable(file)) continue;
    // A result that tests false leaves the track's stored facts as they were.
    if (!measure_high_band_energy(file, t.format, declared_bitrate(t))) continue;
    found.push_back(SuspiciousTrack{.id = t.id,
                                    .title = t.title,
                                    .artist = t.artist.str(),
                                    .file_path = t.file_path,
                                    .format = t.format,
                                    .reason = std::string(kSuspiciousAudioReason)});
    auto db = TRY(lock_db(state.db));
    // One fact is named here and the others keep their defaults. An error ends the scan, though
    // tracks flagged before it keep their flags.
    TRY(update_track_ingest_facts(*db, t.id, TrackIngestFacts{.audio_suspicious = true}));
    invalidate_library_caches();
  }
  return found;
}

// Answers with the track as JSON text, either from figures already complete or after a new
// measurement and album refresh. TikTok tracks are refused before any write, since the refresh
// would tag files.
Result<std::string> analyze_one(AppState& state, const std::string& id) {
  const auto first = TRY(read_track(state, id));
  if (!first) return fail(std::string(kTrackNotFound));
  if (is_tiktok_source(*first)) return fail(std::string(kTikTokRefused));
  {
    auto db = TRY(lock_db(state.db));
    // Seeding comes before the test below, so that figures carried over from stored gains can
    // count and spare a measurement.
    TRY(seed_precompute_from_replaygain(*db, id));
    // A track whose file did not take its gains is measured and written again, and so is one measured before its
    // blocks were kept, so that its album can be measured whole: that is what the user asks for.
    if (!first->replaygain_file_note && TRY(track_loudness_blocks_current(*db, id)) && load_precomputed_track_peak(*db, id)) {
      // Read again because the seeding may have changed what is stored since the first read. If
      // the track is gone by now, control falls through to the measurement.
      auto again = TRY(get_track_by_id(*db, id));
      if (again) return serialize_track(*again);
    }
  }
  const fs::path root = root_of(state);
  const auto m = measure_loudness(resolve_track_file(root, first->file_path));
  // The outcome is kept and not passed to TRY at once, so that the caches are dropped even when
  // the store failed.
  const auto stored = store_measurement(state, id, m);
  invalidate_library_caches();
  TRY(stored);
  // Each file's outcome stays in its row: the answer's track says whether its own file holds its gains.
  TRY(refresh_album(state, root, first->artist.str(), first->album.str()));
  // Album figures were written after the previous drop, so caches filled in between would be out
  // of date.
  invalidate_library_caches();
  // The answer is built from a fresh read, which includes the new gains and the file note. A track
  // deleted during the measurement gives "not found".
  const auto last = TRY(read_track(state, id));
  if (!last) return fail(std::string(kTrackNotFound));
  return serialize_track(*last);
}

// A list of whole tracks read under the lock, `limit` (50 when absent) as given.
template <class F>
void answer_track_list(Invocation& in, F&& read) {
  // Shared by the suspicious and corrupt lists, which differ in the query they pass as read.
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<LimitArgs>();
  if (!args) return;
  // The inner function gives TRY a Result to return through, as the command itself returns void.
  // It also ends the lock before the tracks are serialised.
  auto list = [&]() -> Result<std::vector<Track>> {
    auto db = TRY(lock_db(state->db));
    // Without the tracks the locked vault hides.
    const auto vault = TRY(vault_filter_for(*state, *db));
    // The filter is lent as a bare pointer for the length of this call; read must not keep it.
    return read(*db, args->limit.value_or(kListDefault), vault.get());
  }();
  if (!list) return in.fail_text(list.error().to_string());
  in.ok_json(serialize_tracks(*list));
}

} // namespace

namespace cmd {

void ensure_track_audio_quality(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<QualityArgs>();
  if (!args) return;
  // The id is validated before it is used in a lookup, and the validated value is what the later
  // calls receive.
  auto id = validate_ipc_id("track_id", args->track_id);
  if (!id) return in.fail_text(id.error().to_string());
  // A hidden track is answered with the text for an unknown one, so the reply does not reveal that
  // it exists.
  if (answered_for_hidden_track(in, *id, kTrackNotFound)) return;
  answer(in, ensure_quality(*state, *id, args->force.value_or(false)));
}

void get_track_audio_quality(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<AnalysisTrackArgs>();
  if (!args) return;
  auto id = validate_ipc_id("track_id", args->track_id);
  if (!id) return in.fail_text(id.error().to_string());
  if (answered_for_hidden_track(in, *id)) return;
  // Reads without rating: a track that has no record answers null, and creating one is left to
  // ensure_track_audio_quality.
  auto read = [&]() -> Result<std::optional<TrackAudioQualityDto>> {
    auto db = TRY(lock_db(state->db));
    auto stored = TRY(get_track_audio_quality(*db, *id));
    if (!stored) return std::nullopt;
    return to_dto(*stored);
  };
  answer(in, read());
}

void get_suspicious_tracks(Invocation& in) {
  // This query takes a signed limit and needs the clamp; the corrupt list below takes the unsigned
  // value as it is.
  answer_track_list(in, [](Database& db, std::uint64_t limit, const TrackFilter* vault) {
    return list_suspicious_track_rows(db, as_sql_limit(limit), vault);
  });
}

void get_corrupt_tracks(Invocation& in) {
  answer_track_list(in, [](Database& db, std::uint64_t limit, const TrackFilter* vault) {
    return list_corrupt_tracks(db, limit, vault);
  });
}

void scan_library_loudness(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ScanLimitArgs>();
  if (!args) return;
  // The limit is passed on still optional, because scan_loudness applies both the default and the
  // cap.
  answer(in, scan_loudness(*state, args->limit));
}

void scan_suspicious_audio(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ScanLimitArgs>();
  if (!args) return;
  // The default of 30 is filled in here, and a given limit goes to the scan without an upper
  // bound.
  answer(in, scan_suspicious(*state, args->limit.value_or(kSuspiciousScanDefault)));
}

void analyze_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<AnalysisTrackArgs>();
  if (!args) return;
  // Checked before analyze_one, so a hidden track is neither measured nor has its file tagged
  // through this command.
  if (answered_for_hidden_track(in, args->track_id, kTrackNotFound)) return;
  auto track = analyze_one(*state, args->track_id);
  if (!track) return in.fail_text(track.error().to_string());
  // The track is already JSON text, so it is moved into the answer without being encoded a second
  // time.
  in.ok_json(std::move(*track));
}

} // namespace cmd
} // namespace vornix
