/*
 * Fills in missing covers, tempo and genre from the audio files, then checks where the library's
 * files are. The work has two halves: a plan made from a copy of the rows, without the database,
 * and a short run of updates that applies it. The slow file reading so happens with the database
 * lock released. Tools passed in by the caller do the cover lookup, art extraction and tag
 * probing, and one left unset is skipped.
 */
#include "vornix/library/health_repair.hpp"

#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/health_files.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

const FileStatusProbe& files_of(const RepairTools& tools) {
  static const SystemFileStatus system;
  return tools.files != nullptr ? *tools.files : system;
}

bool file_present(const FileStatusProbe& files, const fs::path& p) { return !p.empty() && files.target(p).has_value(); }

// A shared folder image is taken only by a file whose stem leads "cover.jpg" (cover.mp3 takes it).
bool accepts_image(const fs::path& audio, const fs::path& image) {
  if (image.filename() != "cover.jpg") return true;
  return std::string_view("cover.jpg").starts_with(audio.stem().string());
}

// "/m/song.mp3" gives "/m/song.jpg", so tracks in one folder do not share extracted art unless
// their stems are equal.
fs::path art_output_for(const fs::path& audio) {
  const std::string stem = audio.stem().string();
  return audio.parent_path() / (stem.empty() ? std::string("cover.jpg") : stem + ".jpg");
}

// A tempo of 0 and a genre of nothing but spaces count as missing, so the file's tags may fill
// them.
bool has_tempo(const Track& t) { return t.bpm && *t.bpm > 0; }
bool has_genre(const Track& t) { return t.genre && !trim_white_space(t.genre->str()).empty(); }

} // namespace

Result<RepairCounts> apply_repair_updates(Database& db, const RepairPlan& plan) {
  RepairCounts c;
  for (const auto& u : plan.covers) {
    TRY(db.writer.execute("UPDATE tracks SET cover_path = ?1 WHERE id = ?2", u.cover_path, u.id));
    ++c.covers_updated;
  }
  for (const auto& f : plan.fixes) {
    auto write = [&]() -> Result<std::string> {
      // COALESCE keeps the stored value where the fix has none: a fix with only a tempo leaves
      // genre and key as they are.
      TRY(db.writer.execute("UPDATE tracks SET genre = COALESCE(?1, genre), bpm = COALESCE(?2, bpm), "
                            "musical_key = COALESCE(?3, musical_key) WHERE id = ?4",
                            f.genre, f.bpm, f.musical_key, f.id));
      return f.id;
    };
    // A new genre is searched for: it goes with the track's full-text row.
    if (f.genre) TRY(write_track_search_texts(db, write));
    else TRY(write());
    // A fix that brings only a musical key shows in neither count.
    if (f.bpm) ++c.bpm_updated;
    if (f.genre) ++c.genres_updated;
  }
  return c;
}

// Writes nothing to the database, but may create image files through extract_art. Tracks whose
// file is absent are passed over in both loops.
RepairPlan plan_library_repair(const std::vector<Track>& tracks, const RepairTools& tools) {
  const auto& files = files_of(tools);
  RepairPlan plan;

  for (const auto& t : tracks) {
    const fs::path audio(t.file_path);
    if (!file_present(files, audio)) continue;
    std::optional<fs::path> candidate;
    if (tools.find_cover_beside) {
      if (auto image = tools.find_cover_beside(audio); image && accepts_image(audio, *image)) candidate = *image;
    }
    if (!candidate && audio.has_parent_path()) {
      const fs::path output = art_output_for(audio);
      // An image already under that name is used as it is and not overwritten. Extraction reports
      // no result, so the file's presence is checked again afterwards.
      if (!file_present(files, output) && tools.extract_art) tools.extract_art(audio, output);
      if (file_present(files, output)) candidate = output;
    }
    // A cover path that is already right makes no update, so a second run over unchanged files
    // plans no covers.
    if (candidate && (!t.cover_path || *t.cover_path != candidate->string()))
      plan.covers.push_back({.id = t.id, .cover_path = candidate->string()});
  }

  for (const auto& t : tracks) {
    const fs::path audio(t.file_path);
    if (!file_present(files, audio)) continue;
    const bool tempo = has_tempo(t);
    const bool genre = has_genre(t);
    // The key alone is no reason to open a file: it comes along only when tempo or genre is
    // wanting.
    if (tempo && genre) continue;
    RepairTags tags;
    if (tools.probe_tags) tags = tools.probe_tags(audio);
    TrackMetadataFix fix{.id = t.id,
                         .bpm = tempo ? std::nullopt : tags.bpm,
                         .genre = genre ? std::nullopt : tags.genre,
                         .musical_key = tags.musical_key};
    if (fix.bpm || fix.genre || fix.musical_key) plan.fixes.push_back(std::move(fix));
  }
  return plan;
}

// Takes the database lock twice, to copy the rows and to write, and plans in between. Rows can
// change meanwhile; the updates go by track id, so one for a deleted row matches nothing.
Result<RepairReport> repair_library(AppState& state, const RepairTools& tools) {
  std::vector<Track> tracks;
  fs::path root;
  std::string organize_template;
  {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    tracks = TRY(list_library_tracks(**db));
    root = TRY(music_root(state));
    organize_template = load_organize_template(state.data_dir);
  }

  const RepairPlan plan = plan_library_repair(tracks, tools);

  auto db = lock_db(state.db);
  if (!db) return fail(std::string(kPoisonedLock));
  auto counts = TRY(apply_repair_updates(**db, plan));
  // Runs after the updates under the same lock, so no other holder of it comes between the two.
  auto verified = TRY(verify_library_files(**db, root, organize_placement(organize_template), tools.files));
  // Comes after the last write, so that caches are not refilled from rows about to change.
  invalidate_library_caches();
  return RepairReport{.covers_updated = counts.covers_updated,
                      .bpm_updated = counts.bpm_updated,
                      .genres_updated = counts.genres_updated,
                      .files_restored = verified.files_restored,
                      .files_still_missing = verified.files_still_missing,
                      .paths_remapped = verified.paths_remapped};
}

} // namespace vornix
