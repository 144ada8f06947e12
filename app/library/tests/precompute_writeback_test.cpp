/*
 * Checks how loudness, peak and level figures travel between the track row, the separate
 * precompute row and the audio quality row. Tracks go in through store(), which takes the database
 * lock for itself, so the tests call it before they take their own. With the lock held they seed,
 * write back or load the figures, then read the rows again and compare. The expected values follow
 * from a few fixed formulas, with clamps and floors at the ends of the range.
 */
#include "vornix/library/precompute.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tags_support.hpp"
#include "vornix/db/track_data.hpp"

namespace vornix {
namespace {

using testing::LibraryFolder;
using testing::write_file;

// Both values are empty when the track has no precompute row, and each may also be empty on its
// own.
struct Stored {
  std::optional<float> peak_db;
  std::optional<float> rms;
};

// The outer result tells a failed read, the inner optional a row that does not exist. A failed
// read fails the test as well, while a missing row quietly gives two empty values, so a test that
// must prove the row absent calls read_track_precompute_row itself.
Stored precompute_of(Database& db, std::string_view id) {
  auto row = read_track_precompute_row(db, id);
  EXPECT_TRUE(row);
  if (!row || !*row) return {};
  return {(*row)->audio_peak_db, (*row)->audio_rms};
}

// The track store keeps analysis columns out of an insert, so they are set as the analysis would.
void set_replaygain(LibraryFolder& lib, const Track& t) {
  auto db = lib.db->lock();
  ASSERT_TRUE(
      (*db)->writer.execute("UPDATE tracks SET replaygain_lufs = ?1, replaygain_track_peak = ?2, replaygain_album_lufs = ?3, "
                            "bpm = ?4, musical_key = ?5 WHERE id = ?6",
                            t.replaygain_lufs, t.replaygain_track_peak, t.replaygain_album_lufs, t.bpm, t.musical_key, t.id));
}

// The insert has to come first: the UPDATE in set_replaygain matches by id and would change
// nothing without a row.
void store(LibraryFolder& lib, const Track& t) {
  lib.store(t);
  set_replaygain(lib, t);
}

Track rg_track(std::string id, std::optional<double> lufs, std::optional<double> peak) {
  Track t;
  t.id = id;
  t.title = "T";
  t.artist = "A";
  t.album = "B";
  // No test relies on this path naming a file; the one that needs a file's size and time sets
  // file_path afterwards.
  t.file_path = "/nowhere/" + id + ".flac";
  t.created_at = "2026-01-01T00:00:00Z";
  t.replaygain_lufs = lufs;
  t.replaygain_track_peak = peak;
  return t;
}

TEST(PrecomputeSeed, FromReplayGainTags) {
  LibraryFolder lib;
  struct Case {
    std::string_view name;
    std::optional<double> lufs;
    std::optional<double> peak;
    std::optional<float> peak_db;
    std::optional<float> rms;
  };
  // The peak becomes 20 * log10(peak), so 0.5 gives -6.0206 dB and 0.25 gives -12.0412 dB; zero
  // has no logarithm and is stored as -80. The level is the loudness minus 18, held within -60 to
  // 0: -9 gives -27, 20 would give 2 and is cut to 0, -50 would give -68 and is raised to -60.
  // Without a loudness the level stays empty.
  const Case cases[] = {
      {"peak and loudness", -9.0, 0.5, -6.0206f, -27.0f},
      {"loud master clamps to 0", 20.0, 1.0, 0.0f, 0.0f},
      {"quiet track clamps to -60", -50.0, 0.25, -12.0412f, -60.0f},
      {"zero peak is -80 dB", {}, 0.0, -80.0f, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, since seeding leaves a track that already has a peak as it is.
    const auto id = "s" + std::to_string(n++);
    store(lib, rg_track(id, c.lufs, c.peak));
    auto db = lib.db->lock();
    ASSERT_TRUE(seed_precompute_from_replaygain(**db, id));
    const auto got = precompute_of(**db, id);
    ASSERT_TRUE(got.peak_db);
    EXPECT_NEAR(*got.peak_db, *c.peak_db, 1e-3);
    // Presence is compared first, so that a level stored where none is wanted fails too.
    EXPECT_EQ(got.rms.has_value(), c.rms.has_value());
    if (c.rms) {
      EXPECT_NEAR(*got.rms, *c.rms, 1e-3);
    }
  }

  // Three tracks for which seeding must succeed and yet write nothing: one without a peak, one
  // that already has a precompute peak, and an id that was never stored.
  store(lib, rg_track("nopeak", -9.0, std::nullopt));
  store(lib, rg_track("has", -9.0, 0.5));
  auto db = lib.db->lock();
  ASSERT_TRUE(save_track_precompute(**db, "has", std::nullopt, -1.0f, std::nullopt));
  ASSERT_TRUE(seed_precompute_from_replaygain(**db, "nopeak"));
  ASSERT_TRUE(seed_precompute_from_replaygain(**db, "has"));
  ASSERT_TRUE(seed_precompute_from_replaygain(**db, "missing-track"));
  EXPECT_FALSE(read_track_precompute_row(**db, "nopeak")->has_value());
  EXPECT_EQ(precompute_of(**db, "has").peak_db, -1.0f); // an existing peak is never replaced
  // The -9 LUFS would have given a level of -27, so the empty value shows that the whole row is
  // left alone, not just its peak.
  EXPECT_FALSE(precompute_of(**db, "has").rms);
}

// Passed as the rating callback. It copies the loudness of the track it is given, so finding -10
// in the quality row later proves that the callback saw the track with its new loudness, as the
// stored track began with none.
TrackAudioQuality fake_rating(const Track& t) {
  TrackAudioQuality q;
  q.source_quality = "good";
  q.dsp_profile = "enhanced";
  q.codec_kind = "flac";
  q.engine_version = 2;
  q.lufs = t.replaygain_lufs;
  q.file_size = 999; // replaced by the file's own
  return q;
}

TEST(PrecomputeStore, WritesBackLoudnessPeakLevelsAndQuality) {
  LibraryFolder lib;
  const auto file = lib.dir / "a.flac";
  // Ten bytes, the size the quality row must report in place of the callback's 999.
  write_file(file, "0123456789");
  auto base = rg_track("t1", std::nullopt, std::nullopt);
  base.file_path = file.string();
  base.bpm = 100;
  base.musical_key = "Am";
  // Set apart from the track loudness used below, so that a write to the wrong column would show.
  base.replaygain_album_lufs = -7.0;
  store(lib, base);
  auto db = lib.db->lock();

  // Loudness without a peak: full-scale peak, no precompute write.
  ASSERT_TRUE(store_track_analysis(**db, "t1", TrackAnalysis{.lufs = -10.0}, std::nullopt, fake_rating));
  auto t = *get_track_by_id(**db, "t1").value();
  EXPECT_EQ(t.replaygain_lufs, -10.0);
  EXPECT_EQ(t.replaygain_track_peak, 1.0);
  // The gain is -18 minus the loudness: -18 - (-10) = -8.
  EXPECT_EQ(t.replaygain_track_gain_db, -8.0);
  EXPECT_EQ(t.replaygain_album_lufs, -7.0);
  EXPECT_EQ(t.bpm, 100.0);
  EXPECT_EQ(t.musical_key, "Am");
  EXPECT_FALSE(read_track_precompute_row(**db, "t1")->has_value());
  auto q = get_track_audio_quality(**db, "t1");
  ASSERT_TRUE(q && *q);
  EXPECT_EQ((*q)->file_size, 10);
  EXPECT_TRUE((*q)->file_mtime);
  EXPECT_EQ((*q)->lufs, -10.0);

  // A peak alone: the precompute peak, and the loudness figures stay.
  ASSERT_TRUE(store_track_analysis(**db, "t1", TrackAnalysis{.peak = 0.5, .bpm = 128, .musical_key = "C"}, std::nullopt));
  t = *get_track_by_id(**db, "t1").value();
  // The analysis brought no loudness, so the 0.5 goes only to the precompute row and the track
  // keeps the 1.0 from the step before.
  EXPECT_EQ(t.replaygain_track_peak, 1.0);
  EXPECT_EQ(t.bpm, 128.0);
  EXPECT_EQ(t.musical_key, "C");
  EXPECT_NEAR(*precompute_of(**db, "t1").peak_db, -6.0206f, 1e-3);

  // Levels win over the peak for the precompute row; a tiny peak is floored.
  ASSERT_TRUE(store_track_analysis(**db, "t1", TrackAnalysis{.lufs = -20.0, .peak = 0.0}, LevelPair{-3.5, -21.25}));
  t = *get_track_by_id(**db, "t1").value();
  // A peak of 0.0 is replaced by kSmallestPeak and not stored as zero.
  EXPECT_EQ(t.replaygain_track_peak, kSmallestPeak);
  EXPECT_EQ(t.replaygain_track_gain_db, 2.0);
  const auto stored = precompute_of(**db, "t1");
  // The pair replaces the -6.0206 dB of the step before. Both numbers are exact in a float, so
  // they can be compared without a tolerance.
  EXPECT_EQ(stored.peak_db, -3.5f);
  EXPECT_EQ(stored.rms, -21.25f);

  auto loaded = load_precomputed_track_peak(**db, "t1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->lufs, -20.0);
  // The loudness comes from the track row but the peak from the precompute row, turned back from
  // decibels: 10^(-3.5 / 20) is about 0.668, far from the floored peak on the track row.
  EXPECT_NEAR(*loaded->peak, std::pow(10.0, -3.5 / 20.0), 1e-6);
  EXPECT_EQ(loaded->bpm, 128.0);
  EXPECT_TRUE(has_precomputed_peak(**db, "t1"));
}

// A file measured whole whose gate passed no block has no loudness and no gain: a stored floor (-70 LUFS, +52 dB)
// goes instead of staying, and the flag says the track was measured. A pass that did not read the file keeps all.
TEST(PrecomputeStore, AMeasuredFileWithoutLoudnessHasNoGain) {
  LibraryFolder lib;
  struct Case {
    std::string_view name;
    TrackAnalysis analysis;
    std::optional<double> lufs;
    std::optional<double> gain;
    std::optional<double> peak;
    // Album gain is dropped with the rest when a measured file has no loudness, but a new track
    // loudness leaves it at 52.
    std::optional<double> album_gain;
    std::optional<bool> absent;
  };
  const Case cases[] = {
      {"silence", TrackAnalysis{.measured = true}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"too short, with its peak", TrackAnalysis{.peak = 0.78, .measured = true}, std::nullopt, std::nullopt, 0.78, std::nullopt,
       true},
      {"not read: the stored figures stay", TrackAnalysis{}, -70.0, 52.0, 0.0001, 52.0, std::nullopt},
      {"a loudness clears the flag", TrackAnalysis{.lufs = -14.0, .peak = 0.9, .measured = true}, -14.0, -4.0, 0.9, 52.0,
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = "f" + std::to_string(n++);
    store(lib, rg_track(id, std::nullopt, std::nullopt));
    auto db = lib.db->lock();
    // What the ffmpeg floor left behind.
    ASSERT_TRUE((*db)->writer.execute("UPDATE tracks SET replaygain_lufs = -70.0, replaygain_track_gain_db = 52.0, "
                                      "replaygain_track_peak = 0.0001, replaygain_album_lufs = -70.0, "
                                      "replaygain_album_gain_db = 52.0, loudness_absent = 1 WHERE id = ?1",
                                      id));
    if (c.absent != true) {
      ASSERT_TRUE((*db)->writer.execute("UPDATE tracks SET loudness_absent = NULL WHERE id = ?1", id));
    }
    ASSERT_TRUE(store_track_analysis(**db, id, c.analysis, std::nullopt));
    const auto t = *get_track_by_id(**db, id).value();
    // An empty optional equals only another empty one, so these lines check that a figure was
    // removed as strictly as that it was kept. The gain again follows from -18 minus the loudness:
    // -14 gives -4.
    EXPECT_EQ(t.replaygain_lufs, c.lufs);
    EXPECT_EQ(t.replaygain_track_gain_db, c.gain);
    EXPECT_EQ(t.replaygain_track_peak, c.peak);
    EXPECT_EQ(t.replaygain_album_gain_db, c.album_gain);
    EXPECT_EQ(t.loudness_absent, c.absent);
  }
}

// Loading needs a loudness on the track and a peak in the precompute row together, while
// has_precomputed_peak asks for the peak alone; this is why "peak-only" passes the last check and
// is still refused by the load.
TEST(PrecomputeLoad, NeedsLoudnessAndAPeak) {
  LibraryFolder lib;
  store(lib, rg_track("loud-only", -9.0, std::nullopt));
  store(lib, rg_track("peak-only", std::nullopt, std::nullopt));
  auto db = lib.db->lock();
  ASSERT_TRUE(save_track_precompute(**db, "peak-only", std::nullopt, -2.0f, std::nullopt));
  EXPECT_FALSE(load_precomputed_track_peak(**db, "loud-only"));
  EXPECT_FALSE(load_precomputed_track_peak(**db, "peak-only"));
  EXPECT_FALSE(load_precomputed_track_peak(**db, "missing"));
  EXPECT_FALSE(has_precomputed_peak(**db, "loud-only"));
  EXPECT_TRUE(has_precomputed_peak(**db, "peak-only"));
}

} // namespace
} // namespace vornix
