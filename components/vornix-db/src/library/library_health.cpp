/*
 * Takes a census of the tracks table: how many files and covers are gone, and how many tracks lack
 * genre, tempo or loudness. One query loads just the columns needed, then each row is checked
 * against the file system through a probe that the caller may replace. The totals finally decide
 * whether the library looks moved and needs relinking.
 */
#include "vornix/db/library_health.hpp"

#include <algorithm>

#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// The share of missing files from which a library with its root in place counts as moved.
constexpr double kRelinkThreshold = 0.15;

// An empty path counts as absent without asking the probe.
bool exists(const FileStatusProbe& probe, const fs::path& p) { return !p.empty() && probe.target(p).has_value(); }

// Only the columns the census looks at, read as a track row reads them.
struct HealthRow {
  std::string file_path;
  std::optional<std::string> cover_path;
  std::optional<std::string> genre;
  std::optional<double> bpm;
  std::optional<double> replaygain_lufs;
  std::optional<bool> audio_corrupt;
  std::optional<bool> loudness_absent;
};
const sql::Row<HealthRow> kHealthRow{
    sql::col("file_path", &HealthRow::file_path, sql::exact_text),
    sql::col("cover_path", &HealthRow::cover_path, sql::exact_text),
    sql::col("genre", &HealthRow::genre, sql::display_text),
    sql::col("bpm", &HealthRow::bpm),
    sql::col("replaygain_lufs", &HealthRow::replaygain_lufs),
    sql::col("audio_corrupt", &HealthRow::audio_corrupt, sql::lenient),
    sql::col("loudness_absent", &HealthRow::loudness_absent, sql::lenient),
};

} // namespace

Result<LibraryHealthReport> compute_library_health(Database& db, const fs::path& root, const FileStatusProbe* probe_in) {
  static const SystemFileStatus system;
  // A null probe means the real file system; the static instance outlives the reference taken
  // here.
  const FileStatusProbe& probe = probe_in != nullptr ? *probe_in : system;
  static const std::string sql = "SELECT " + kHealthRow.select_list() + " FROM tracks";
  auto st = TRY(db.reader.prepare(sql));
  auto tracks = TRY_CTX("leer pistas", collect_rows(st, kHealthRow.reader()));
  LibraryHealthReport r;
  r.configured_root = utf8_lossy(root.native(), Utf8Replace::EachByte);
  r.root_exists = exists(probe, root);
  r.total_tracks = tracks.size();
  for (const auto& t : tracks) {
    if (!exists(probe, t.file_path)) ++r.missing_tracks;
    if (!t.cover_path || t.cover_path->empty() || !exists(probe, *t.cover_path)) ++r.missing_covers;
    if (!t.genre || trim_white_space(*t.genre).empty()) ++r.missing_genre;
    // Written as a negated "greater than" so that zero, negative and NaN tempos all count as
    // missing.
    if (!t.bpm || !(*t.bpm > 0)) ++r.missing_bpm;
    // Measured without a loudness (silence, under 0.4 s) is not missing one.
    if (!t.replaygain_lufs && !t.loudness_absent.value_or(false)) ++r.missing_loudness;
    if (t.audio_corrupt.value_or(false)) ++r.audio_corrupt;
  }
  r.accessible_tracks = r.total_tracks - std::min(r.missing_tracks, r.total_tracks);
  // A sum of findings, not of tracks: one track without cover, genre and tempo adds 3, so this can
  // exceed total_tracks. Missing files and missing loudness are left out of it.
  r.inconsistent_metadata = r.missing_covers + r.missing_genre + r.missing_bpm + r.audio_corrupt;
  // An empty library has nothing to relink, and leaving here keeps the division below from having
  // a zero divisor.
  if (r.total_tracks == 0) {
    r.needs_relink = false;
  } else if (r.root_exists) {
    // With the root in place a few lost files are tolerated: 2 missing of 20 is 0.10 and passes, 3
    // of 20 is 0.15 and asks for a relink.
    r.needs_relink = static_cast<double>(r.missing_tracks) / static_cast<double>(r.total_tracks) >= kRelinkThreshold;
  } else {
    // With the root gone, a single missing track is enough. If every file is still found, the
    // stored paths work without the root and no relink is asked for.
    r.needs_relink = r.missing_tracks > 0;
  }
  return r;
}

} // namespace vornix
