// Album ReplayGain figures in a real database, and the tags written into real files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "analysis_support.hpp"
#include "vornix/analysis/replaygain.hpp"
#include "vornix/analysis/signal_meters.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/tag_reader.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::AnalysisLibrary;
using testing::FakeFfmpeg;
using testing::make_audio;
using testing::TempDir;

// Blocks of one level each: a track of `count` blocks at `lufs`.
std::vector<double> blocks_at(double lufs, std::size_t count) {
  // Inverts the BS.1770 formula, loudness = -0.691 + 10·log10(energy), so a block's mean energy
  // comes from its level: -10 LUFS gives 10^(-0.9309), about 0.1172.
  return std::vector<double>(count, std::pow(10.0, (lufs + 0.691) / 10.0));
}

// Each case stores tracks with synthetic blocks, runs the album update once, then compares both
// the returned figures and the rows with values worked out by hand.
TEST(AlbumReplayGain, TheAlbumIsItsTracksBlocksPooled) {
  struct Track {
    std::string id;
    std::vector<double> blocks;
    std::optional<double> peak;
    double stored_peak; // what the row holds after
  };
  struct Case {
    std::string_view name;
    std::vector<Track> tracks;
    double album_lufs;
    double album_peak;
  };
  // Pooled with ten blocks at -12, the ungated mean is about -12.5 LUFS, so the relative gate sits
  // near -22.5. The five blocks at -30 drop out and the other fifteen average to about -11.23
  // LUFS.
  std::vector<double> mixed = blocks_at(-10.0, 5);
  for (double z : blocks_at(-30.0, 5)) mixed.push_back(z);
  // The quiet tracks stand on either side of the relative gate, 10 LU below the ungated mean. With
  // -10 and -20 the mean is about -12.6 and the gate -22.6, so -20 still counts; with -10 and -25
  // the gate is about -22.9 and -25 is dropped.
  const Case cases[] = {
      {"one track", {{"a", blocks_at(-14.2, 20), 0.95, 0.95}}, -14.2, 0.95},
      // Pooled, not the loudest: half the blocks at -10 and half at -20 LUFS sit at -10 + 10·log10(0.55).
      {"two tracks pool their blocks",
       {{"a", blocks_at(-10.0, 10), 0.5, 0.5}, {"b", blocks_at(-20.0, 10), 0.25, 0.25}},
       -10.0 + 10 * std::log10(0.55),
       0.5},
      // The relative gate is the album's: a quiet track's blocks fall below it and count for nothing.
      {"the gate is the album's", {{"a", blocks_at(-10.0, 10), 0.5, 0.5}, {"b", blocks_at(-25.0, 10), 0.1, 0.1}}, -10.0, 0.5},
      // A track's own quiet blocks are gated by the album's threshold too.
      {"within a track",
       {{"a", mixed, 0.5, 0.5}, {"b", blocks_at(-12.0, 10), 0.6, 0.6}},
       10 * std::log10((5 * std::pow(10.0, -0.9309) + 10 * std::pow(10.0, -1.1309)) / 15) - 0.691,
       0.6},
      {"missing peak reads as full scale",
       {{"a", blocks_at(-12.0, 4), std::nullopt, 1.0}, {"b", blocks_at(-12.0, 4), 0.4, 0.4}},
       -12.0,
       1.0},
      {"tiny peak raised", {{"a", blocks_at(-15.0, 4), 0.00001, 0.0001}}, -15.0, 0.0001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh library for each case, because the cases reuse the ids "a" and "b" and the same
    // album name, and leftover rows would join the pool.
    AnalysisLibrary lib;
    for (const auto& t : c.tracks) {
      lib.add(t.id, "Artista", "Disco", lib.dir / (t.id + ".flac"));
      lib.measure(t.id, t.blocks, t.peak);
    }
    // A decoy with the same album title under another artist. It is louder than the case's tracks,
    // so grouping by title alone would pull the album loudness up towards -5 LUFS.
    lib.add("other", "Otro", "Disco", lib.dir / "other.flac");
    lib.measure("other", blocks_at(-5.0, 4), 1.0);

    // The lambda limits how long the database stays locked: the lock is gone before the rows are
    // read back below.
    auto r = [&] {
      auto locked = lib.db->lock();
      return update_album_replaygain(**locked, "Artista", "Disco");
    }();
    ASSERT_TRUE(r) << r.error().to_string();
    // Asserted, not expected, because the optionals are dereferenced right after.
    ASSERT_TRUE(r->whole && r->album_lufs && r->album_peak && r->album_gain_db);
    EXPECT_TRUE(r->unmeasured.empty());
    EXPECT_NEAR(*r->album_lufs, c.album_lufs, 0.003); // the stored blocks' own step
    // The album peak is the highest of the track peaks after the missing and tiny ones have been
    // adjusted, so it matches the largest stored_peak of the case.
    EXPECT_NEAR(*r->album_peak, c.album_peak, 1e-9);
    // Gains aim at -18 LUFS: an album at -14.2 gets -18 + 14.2 = -3.8 dB.
    EXPECT_NEAR(*r->album_gain_db, -18.0 - *r->album_lufs, 1e-9);
    ASSERT_EQ(r->tracks.size(), c.tracks.size());
    for (const auto& t : c.tracks) {
      const auto row = lib.get(t.id);
      EXPECT_NEAR(*row.replaygain_track_peak, t.stored_peak, 1e-12);
      EXPECT_NEAR(*row.replaygain_track_gain_db, -18.0 - *row.replaygain_lufs, 1e-9);
      // The album figures are repeated on the row of each track, so a single row is enough to know
      // them.
      EXPECT_NEAR(*row.replaygain_album_lufs, *r->album_lufs, 1e-9);
      EXPECT_NEAR(*row.replaygain_album_peak, c.album_peak, 1e-9);
      EXPECT_NEAR(*row.replaygain_album_gain_db, *r->album_gain_db, 1e-9);
      // Looked up by path, so the check does not depend on the order in which the update lists the
      // tracks.
      const auto listed = std::ranges::find(r->tracks, row.file_path, &AlbumTrackGain::file_path);
      ASSERT_NE(listed, r->tracks.end());
      // An absent gain becomes NAN, which is near nothing, so the expectation fails instead of
      // reading an empty optional.
      EXPECT_NEAR(listed->gain_db.value_or(NAN), -18.0 - *row.replaygain_lufs, 1e-9);
      EXPECT_NEAR(listed->peak.value_or(NAN), t.stored_peak, 1e-12);
    }
    // The decoy's row must stay without album figures, as it belongs to another artist's album.
    EXPECT_FALSE(lib.get("other").replaygain_album_lufs);
  }
}

// Some tracks of an album are no album: the album gain measured over all of it (here another tagger's, read
// from the files) stays until every track has its blocks, and the tracks' own figures are written meanwhile.
TEST(AlbumReplayGain, APartOfTheAlbumNeverReplacesTheWholeAlbumsGain) {
  AnalysisLibrary lib;
  for (std::string id : {"a", "b", "c"}) lib.add(id, "Artista", "Disco", lib.dir / (id + ".flac"));
  {
    auto locked = lib.db->lock();
    // No WHERE clause, so all three rows get the same gain, peak and loudness. That leaves "b" and
    // "c" with a loudness but no blocks, the state of a track that has figures of its own yet
    // cannot be pooled.
    ASSERT_TRUE((*locked)->writer.execute(
        "UPDATE tracks SET replaygain_album_gain_db = -6.5, replaygain_album_peak = 0.98, replaygain_lufs = -12.0"));
  }
  // One new measurement, and one track measured before its blocks were kept.
  lib.measure("a", blocks_at(-9.0, 10), 0.9);
  const auto update = [&] {
    auto locked = lib.db->lock();
    return update_album_replaygain(**locked, "Artista", "Disco");
  };
  auto r = update();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->whole);
  EXPECT_FALSE(r->album_gain_db);
  // The comparison covers the order too: "b" comes before "c".
  EXPECT_EQ(r->unmeasured, (std::vector<std::string>{"b", "c"}));
  // Tracks without blocks are still listed, since the loudness in their rows is enough for a track
  // gain; they only keep the album from being whole.
  EXPECT_EQ(r->tracks.size(), 3u);
  for (std::string id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(lib.get(id).replaygain_album_gain_db, -6.5);
    EXPECT_EQ(lib.get(id).replaygain_album_peak, 0.98);
  }
  // The new blocks replace the seeded -12 LUFS: -18 + 9 = -9 dB. The tolerance is there for the
  // rounding of stored blocks.
  EXPECT_NEAR(*lib.get("a").replaygain_track_gain_db, -9.0, 0.003);

  // A measurement older than the loudness the row holds now is another file's: the track counts as unmeasured.
  lib.measure("b", blocks_at(-9.0, 10), 0.9);
  // The order matters: measure() stores blocks for -9 LUFS and this then moves the row to -11, so
  // the two no longer agree.
  lib.set_loudness("b", -11.0, 0.9);
  lib.measure("c", blocks_at(-9.0, 10), 0.9);
  r = update();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unmeasured, std::vector<std::string>{"b"});
  // "c" has its blocks by now, but one unmeasured track is enough to hold the album gain back on
  // all rows.
  EXPECT_EQ(lib.get("c").replaygain_album_gain_db, -6.5);

  // Measuring again brings blocks and loudness back into agreement. The peak is now 0.95 against
  // 0.9 for the others, which shows below that the album takes the highest.
  lib.measure("b", blocks_at(-9.0, 10), 0.95);
  r = update();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->whole);
  EXPECT_NEAR(*r->album_gain_db, -9.0, 0.003);
  for (std::string id : {"a", "b", "c"}) EXPECT_NEAR(*lib.get(id).replaygain_album_gain_db, -9.0, 0.003);
  EXPECT_EQ(lib.get("a").replaygain_album_peak, 0.95);
}

// Checks the stored form of the blocks on its own: its size, its precision, and its answer to
// bytes it cannot read.
TEST(AlbumReplayGain, StoredBlocksReadBackWithinTheirStep) {
  std::vector<double> blocks;
  // A ramp of 3000 levels from -69.309 dB, which is -70 LUFS, up to about -28.2 dB in steps of
  // 0.0137, so many different roundings are met.
  for (int i = 0; i < 3000; ++i) blocks.push_back(std::pow(10.0, (-69.309 + 0.0137 * i) / 10.0));
  blocks.push_back(std::pow(10.0, (-70.0 + 0.691) / 10.0)); // on the gate
  const auto bytes = encode_loudness_blocks(blocks);
  // About one byte a block plus a small fixed allowance: 3001 blocks must fit in fewer than 3065
  // bytes, where raw doubles would take 24008.
  EXPECT_LT(bytes.size(), blocks.size() + 64);
  const auto back = decode_loudness_blocks(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), blocks.size());
  // Decoding returns the blocks sorted by level, not in the order they were given. Pooling and
  // gating do not depend on order, so the originals are sorted before being compared one by one.
  auto sorted = blocks;
  std::ranges::sort(sorted);
  // The ratio is taken in dB, so the tolerance means the same for quiet blocks as for loud ones.
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_NEAR(10 * std::log10((*back)[i] / sorted[i]), 0.0, 0.0026);
  EXPECT_EQ(gated_loudness(*back).has_value(), true);
  // If no block is off by more than 0.0026 dB, the mean cannot be off by more either, provided the
  // gates keep the same blocks; hence the 0.003 used for album figures in these tests.
  EXPECT_NEAR(*gated_loudness(*back), *gated_loudness(blocks), 0.003);
  // Bytes that cannot be decoded, no bytes at all included, give nullopt and not an empty or
  // partial list.
  EXPECT_EQ(decode_loudness_blocks(std::vector<std::uint8_t>{}), std::nullopt);
  EXPECT_EQ(decode_loudness_blocks(std::vector<std::uint8_t>{1, 0x80}), std::nullopt);
  EXPECT_EQ(decode_loudness_blocks(std::vector<std::uint8_t>{9, 1}), std::nullopt);
}

// The track has neither blocks nor a loudness. The update still succeeds, with nothing in it, so
// callers must look at the optionals and not just at the result.
TEST(AlbumReplayGain, NoAnalysedTrackWritesNothing) {
  AnalysisLibrary lib;
  lib.add("a", "Artista", "Disco", lib.dir / "a.flac");
  auto locked = lib.db->lock();
  auto r = update_album_replaygain(**locked, "Artista", "Disco");
  ASSERT_TRUE(r);
  // No figure stands in for the missing ones.
  EXPECT_FALSE(r->album_lufs);
  EXPECT_FALSE(r->album_peak);
  EXPECT_FALSE(r->album_gain_db);
  // Unlike a track that has a loudness but no blocks, one without a loudness is left out of the
  // list, so there is nothing to write into its file.
  EXPECT_TRUE(r->tracks.empty());
}

TEST(ReplayGainTags, Formats) {
  EXPECT_EQ(format_replaygain_gain(2.0), "+2.00 dB");
  EXPECT_EQ(format_replaygain_gain(-4.3), "-4.30 dB");
  EXPECT_EQ(format_replaygain_gain(0.0), "+0.00 dB");
  // A value that rounds to zero takes the plus sign, so "-0.00 dB" does not appear.
  EXPECT_EQ(format_replaygain_gain(-0.001), "+0.00 dB");
  EXPECT_EQ(format_replaygain_peak(0.0001), "0.000100");
  EXPECT_EQ(format_replaygain_peak(0.987654321), "0.987654");
}

// The decoded audio of a file, to show a rewrite kept every sample.
std::string audio_digest(const fs::path& file) {
  // Mapping just the audio streams and hashing the decoded samples leaves tags and covers out of
  // the digest, so it stays equal when only metadata changes.
  return testing::program_output(
             {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-map", "0:a", "-f", "md5", "-"})
      .value_or("failed");
}

// Directory iteration has no defined order, so the names are sorted. Comparing the full listing
// also reveals temporary files left behind by a write.
std::vector<fs::path> folder_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

TEST(ReplayGainTags, WrittenIntoRealFilesKeepingTheAudio) {
  TempDir music;
  const auto lookup = SidecarLookup::for_this_process();
  const std::string source = "sine=frequency=440:sample_rate=44100:duration=2";
  const auto flac = make_audio(music / "a.flac", source, {"-metadata", "title=Uno"});
  const auto mp3 = make_audio(music / "b.mp3", source, {"-metadata", "title=Dos"});
  const auto ogg = make_audio(music / "c.ogg", source);
  const std::string before[] = {audio_digest(flac), audio_digest(mp3), audio_digest(ogg)};

  // The first path is relative and is resolved against the music folder, the others are absolute,
  // and the last names a file that does not exist.
  const std::vector<AlbumTrackGain> tracks = {{"a.flac", -14.2, 0.95, -3.8},
                                              {mp3.string(), -20.0, 0.5, 2.0},
                                              {ogg.string(), -18.0, 0.00001, 0.0},
                                              {(music / "gone.flac").string(), -10.0, 1.0, -8.0}};
  // After the tracks come the album's loudness, peak and gain, in that order; all are plain
  // numbers, so swapped arguments would still compile.
  const auto outcome = write_replaygain_tags(lookup, music.path(), tracks, -14.2, 0.95, -3.8);
  // Outcomes come back in the order of the tracks given. A missing file is Skipped and does not
  // stop the others.
  EXPECT_EQ(outcomes_of(outcome), (std::vector{ReplayGainWrite::Written, ReplayGainWrite::Written, ReplayGainWrite::Written,
                                               ReplayGainWrite::Skipped}));

  struct Expect {
    fs::path file;
    std::string track_gain;
    std::string track_peak;
  };
  // The peak 0.00001 is written as it is, "0.000010": raising tiny peaks to 0.0001 belongs to the
  // album update, not to the tag writer.
  const Expect expected[] = {{flac, "-3.80 dB", "0.950000"}, {mp3, "+2.00 dB", "0.500000"}, {ogg, "+0.00 dB", "0.000010"}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.file.string());
    const auto tags = testing::probe_file_tags(e.file);
    EXPECT_EQ(tags.at("replaygain_track_gain"), e.track_gain);
    EXPECT_EQ(tags.at("replaygain_track_peak"), e.track_peak);
    EXPECT_EQ(tags.at("replaygain_album_gain"), "-3.80 dB");
    EXPECT_EQ(tags.at("replaygain_album_peak"), "0.950000");
    EXPECT_EQ(tags.at("replaygain_reference_loudness"), "-18.00 LUFS");
    EXPECT_EQ(audio_digest(e.file), before[i]);
  }
  // The rewrite must carry over tags that have nothing to do with ReplayGain.
  EXPECT_EQ(testing::probe_file_tags(flac).at("title"), "Uno");
  EXPECT_EQ(folder_entries(music.path()), (std::vector<fs::path>{"a.flac", "b.mp3", "c.ogg"}));
}

TEST(ReplayGainTags, AFileThatCannotTakeTheTagsKeepsThemAsTheyWere) {
  TempDir music;
  const auto flac = make_audio(music / "a.flac", "sine=frequency=440:sample_rate=44100:duration=1");
  // A hash of the whole file, tags included, because here not one byte may change.
  const auto bytes = sha256_hex(testing::read_file(flac));
  // The folder stays writable, so a new file could still be put in this one's place; the file's
  // own read-only mode has to be respected all the same.
  fs::permissions(flac, fs::perms::owner_read | fs::perms::group_read);
  const auto outcome = write_replaygain_tags({}, music.path(), {{flac.string(), -14.0, 0.9, -4.0}}, -14.0, 0.9, -4.0);
  fs::permissions(flac, fs::perms::owner_read | fs::perms::owner_write);
  // Failed means the file is there but could not be written, as opposed to Skipped for a file that
  // is gone.
  EXPECT_EQ(outcomes_of(outcome), std::vector{ReplayGainWrite::Failed});
  EXPECT_EQ(sha256_hex(testing::read_file(flac)), bytes);
  EXPECT_EQ(folder_entries(music.path()), std::vector<fs::path>{"a.flac"});
}

// Files as other taggers left them: the gains players read are replaced where they read them, once each.
TEST(ReplayGainTags, OldGainsAreReplacedWherePlayersReadThemNeverDoubled) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string dialect;
    std::vector<std::string> encode;
    std::map<std::string, std::string> expected; // mutagen's names, comments lower-cased
  };
  // For Opus the expected number follows from the loudness: -23 + 14 = -9 dB, times 256 is -2304.
  // The other formats hold the -18 LUFS gain as text, -4.00 dB.
  const Case cases[] = {
      {"vorbis with its own track gain",
       "a.ogg",
       "vorbis",
       {"-c:a", "libvorbis"},
       {{"replaygain_track_gain", "-4.00 dB"}, {"replaygain_track_peak", "0.900000"}, {"replaygain_album_gain", "-4.00 dB"}}},
      // R128 in Q7.8 against -23 LUFS, the header's output gain left as it was, the cover kept.
      {"opus with a cover", "b.opus", "opus", {"-c:a", "libopus"}, {{"r128_track_gain", "-2304"}, {"r128_album_gain", "-2304"}}},
      {"mp3 with lower-case TXXX", "c.mp3", "mp3-v23", {"-c:a", "libmp3lame"}, {{"TXXX:replaygain_track_gain", "-4.00 dB"}}},
      {"m4a with freeform atoms",
       "d.m4a",
       "m4a",
       {"-c:a", "aac"},
       {{"----:com.apple.iTunes:replaygain_track_gain", "-4.00 dB"},
        {"----:com.apple.iTunes:replaygain_album_peak", "0.900000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir music;
    const auto file = make_audio(music / c.file, "sine=frequency=440:sample_rate=44100:duration=2", c.encode);
    testing::tag_like_other_taggers(file, c.dialect);
    // Taken after the foreign tags are added and before the write, so the pictures and the Opus
    // header gain can be compared with what was really there.
    const json::Value before = testing::mutagen_dump(file);
    const auto digest = audio_digest(file);
    const auto outcome = write_replaygain_tags({}, music.path(), {{file.string(), -14.0, 0.9, -4.0}}, -14.0, 0.9, -4.0);
    EXPECT_EQ(outcomes_of(outcome), std::vector{ReplayGainWrite::Written});
    const json::Value after = testing::mutagen_dump(file);
    const json::Value& tags = *after.find("tags");
    for (const auto& [key, text] : c.expected) {
      // Counts keys that differ only in case. A new upper-case tag beside an old lower-case one
      // would give 2, and a player could read either.
      std::size_t spellings = 0;
      for (const auto& m : tags.members)
        if (ascii_lower(m.key) == ascii_lower(key)) {
          ++spellings;
          EXPECT_NE(json::to_text(m.value).find(text), std::string::npos) << key << " = " << json::to_text(m.value);
          // One key can also hold several values, so a list must have exactly one item; a second
          // would be the old gain kept beside the new.
          if (m.value.is_array()) {
            EXPECT_EQ(m.value.items.size(), 1u) << key;
          }
        }
      EXPECT_EQ(spellings, 1u) << key;
    }
    EXPECT_EQ(*after.find("pictures"), *before.find("pictures"));
    // Compared just where the dump has this entry. Changing the header's output gain would alter
    // playback in addition to the R128 tags.
    if (const json::Value* gain = before.find("opus_output_gain")) {
      EXPECT_EQ(*after.find("opus_output_gain"), *gain);
    }
    EXPECT_EQ(audio_digest(file), digest);
  }
}

TEST(ReplayGainTags, TwoWritersOfOneFileTakeTurns) {
  TempDir music;
  const auto lookup = SidecarLookup::for_this_process();
  const auto flac = make_audio(music / "a.flac", "sine=frequency=440:sample_rate=44100:duration=2");
  const auto digest = audio_digest(flac);
  // Each thread fills its own vector, and both are read after the joins, so the results themselves
  // need no lock.
  std::vector<ReplayGainFileWrite> first, second;
  std::thread a([&] {
    first = write_replaygain_tags(lookup, music.path(), {{flac.string(), -14.0, 0.9, -4.0}}, -14.0, 0.9, -4.0);
  });
  std::thread b([&] {
    second = write_replaygain_tags(lookup, music.path(), {{flac.string(), -20.0, 0.5, 2.0}}, -20.0, 0.5, 2.0);
  });
  a.join();
  b.join();
  // Both writers must succeed: the later one waits or follows on, and does not give up because the
  // file is in use.
  EXPECT_EQ(outcomes_of(first), std::vector{ReplayGainWrite::Written});
  EXPECT_EQ(outcomes_of(second), std::vector{ReplayGainWrite::Written});
  EXPECT_EQ(audio_digest(flac), digest);
  const auto gain = testing::probe_file_tags(flac).at("replaygain_track_gain");
  // Either thread may come last, so both gains are valid, but the tag must be one of the two in
  // full.
  EXPECT_TRUE(gain == "-4.00 dB" || gain == "+2.00 dB") << gain;
  EXPECT_EQ(folder_entries(music.path()), std::vector<fs::path>{"a.flac"});
}

TEST(ReplayGainTags, ALinkedFileIsWrittenThroughKeepsItsModeAndLeftoversGo) {
  TempDir music;
  const auto lookup = SidecarLookup::for_this_process();
  const auto real = make_audio(music / "store" / "song.flac", "sine=frequency=440:sample_rate=44100:duration=1");
  // An explicit mode, so that a replacement file created with default permissions would show up in
  // the stat below.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_directories(music / "album");
  fs::create_symlink(real, music / "album" / "song.flac");
  // What two killed writes left: beside the real file, and beside the link as an older version wrote.
  const auto left_real = music / "store" / (".song.rg-" + uuid_v4() + ".flac");
  const auto left_link = music / "album" / (".song.rg-" + uuid_v4() + ".flac");
  testing::write_file(left_real, "half");
  testing::write_file(left_link, "half");
  const auto digest = audio_digest(real);

  const auto outcome = write_replaygain_tags(lookup, music.path(), {{(music / "album" / "song.flac").string(), -14.0, 0.9, -4.0}},
                                             -14.0, 0.9, -4.0);
  EXPECT_EQ(outcomes_of(outcome), std::vector{ReplayGainWrite::Written});
  // Renaming a new file over the link would turn it into a regular file and leave the stored song
  // untagged, so the link and its target are both checked.
  EXPECT_TRUE(fs::is_symlink(music / "album" / "song.flac"));
  EXPECT_EQ(fs::read_symlink(music / "album" / "song.flac"), real);
  EXPECT_EQ(testing::probe_file_tags(real).at("replaygain_track_gain"), "-4.00 dB");
  EXPECT_EQ(audio_digest(real), digest);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(folder_entries(music / "store"), std::vector<fs::path>{"song.flac"});
  EXPECT_EQ(folder_entries(music / "album"), std::vector<fs::path>{"song.flac"});
}

TEST(ReplayGainTags, AFileTheOrganiserMovedIsWrittenWhereItIsNow) {
  AnalysisLibrary lib;
  const auto lookup = SidecarLookup::for_this_process();
  const auto old_place = lib.dir / "music" / "a.flac";
  make_audio(old_place, "sine=frequency=440:sample_rate=44100:duration=1");
  lib.add("a", "Artista", "Disco", old_place);
  // A loudness without blocks is enough here, because the check at the end is on the track's own
  // gain: -18 + 14 = -4.00 dB.
  lib.set_loudness("a", -14.0, 0.9);
  const auto gain = [&] {
    auto locked = lib.db->lock();
    return update_album_replaygain(**locked, "Artista", "Disco");
  }();
  ASSERT_TRUE(gain) << gain.error().to_string();
  ASSERT_EQ(gain->tracks.size(), 1u);
  // The id ties the figures to the row, which is how the file can still be found once its path has
  // changed.
  EXPECT_EQ(gain->tracks[0].track_id, "a");

  // Moved (and its row updated) after the figures were read, before the write.
  const auto new_place = lib.dir / "music" / "Artista" / "a.flac";
  fs::create_directories(new_place.parent_path());
  fs::rename(old_place, new_place);
  {
    // The inner block releases the database before the tag write, which is handed the same
    // database.
    auto locked = lib.db->lock();
    ASSERT_TRUE(update_track_file_path(**locked, "a", new_place.native(), std::nullopt));
  }
  // The track list still holds the old path. Passing the database lets the writer look up where
  // the track is now; the other tests leave it out and go by the path alone.
  const auto outcome = write_replaygain_tags(lookup, lib.dir / "music", gain->tracks, gain->album_lufs, gain->album_peak,
                                             gain->album_gain_db, lib.db);
  EXPECT_EQ(outcomes_of(outcome), std::vector{ReplayGainWrite::Written});
  // Nothing may be created again at the old path.
  EXPECT_FALSE(fs::exists(old_place));
  EXPECT_EQ(testing::probe_file_tags(new_place).at("replaygain_track_gain"), "-4.00 dB");
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// An absent value is never written as a stand-in: the file's old tag for it goes.
TEST(ReplayGainTags, AnAbsentValueTakesItsTagAway) {
  // Absent values stay absent in the tag set: no gain is computed from the peak, and the peaks are
  // passed on unchanged.
  const auto tags = replaygain_file_tags(AlbumTrackGain{.file_path = "in.flac", .peak = 0.5}, std::nullopt, 0.75);
  EXPECT_EQ(tags.gains,
            (GainTags{.track_gain_db = std::nullopt, .track_peak = 0.5, .album_gain_db = std::nullopt, .album_peak = 0.75}));
  EXPECT_TRUE(tags.file_has_none);
  TempDir music;
  const auto file = make_audio(music / "a.ogg", "sine=frequency=440:sample_rate=44100:duration=1", {"-c:a", "libvorbis"});
  testing::tag_like_other_taggers(file, "vorbis"); // carries a track gain and a track peak of its own
  // Both the album loudness and the album gain are absent, while the two peaks are given, so one
  // write has to remove some tags and replace others.
  ASSERT_EQ(outcomes_of(write_replaygain_tags({}, music.path(), {AlbumTrackGain{.file_path = file.string(), .peak = 0.5}},
                                              std::nullopt, 0.75, std::nullopt)),
            std::vector{ReplayGainWrite::Written});
  // The dump is a temporary and find() returns a pointer into it, so the value is copied before
  // the statement ends.
  const json::Value tags_after = *testing::mutagen_dump(file).find("tags");
  EXPECT_EQ(tags_after.find("replaygain_track_gain"), nullptr);
  EXPECT_EQ(tags_after.find("replaygain_album_gain"), nullptr);
  // The file had a track peak of its own, so this shows it replaced by the new one, while the
  // track gain beside it was removed.
  EXPECT_NE(json::to_text(*tags_after.find("replaygain_track_peak")).find("0.500000"), std::string::npos);
  EXPECT_NE(json::to_text(*tags_after.find("replaygain_album_peak")).find("0.750000"), std::string::npos);
}

} // namespace
} // namespace vornix
