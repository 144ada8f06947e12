// Album ReplayGain figures in a real database, and the tags written into real files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "analysis_support.hpp"
#include "vornix/analysis/replaygain.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/tag_reader.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::AnalysisLibrary;
using testing::FakeFfmpeg;
using testing::make_audio;
using testing::TempDir;

TEST(AlbumReplayGain, FiguresWrittenAndListed) {
  struct Track {
    std::string id;
    std::optional<double> lufs;
    std::optional<double> peak;
    double stored_peak; // what the row holds after
    double gain;
  };
  struct Case {
    std::string_view name;
    std::vector<Track> tracks;
    double album_lufs;
    double album_peak;
    double album_gain;
  };
  const Case cases[] = {
      {"one track", {{"a", -14.2, 0.95, 0.95, -3.8}}, -14.2, 0.95, -3.8},
      {"loudest sets the album", {{"a", -10.0, 0.5, 0.5, -8.0}, {"b", -20.0, 0.25, 0.25, 2.0}}, -10.0, 0.5, -8.0},
      {"missing peak reads as full scale",
       {{"a", -12.0, std::nullopt, 1.0, -6.0}, {"b", -13.0, 0.4, 0.4, -5.0}},
       -12.0,
       1.0,
       -6.0},
      {"tiny peak raised", {{"a", -15.0, 0.00001, 0.0001, -3.0}}, -15.0, 0.0001, -3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisLibrary lib;
    for (const auto& t : c.tracks) {
      lib.add(t.id, "Artista", "Disco", lib.dir / (t.id + ".flac"));
      lib.set_loudness(t.id, t.lufs, t.peak);
    }
    lib.add("other", "Otro", "Disco", lib.dir / "other.flac");
    lib.set_loudness("other", -5.0, 1.0);
    lib.add("unmeasured", "Artista", "Disco", lib.dir / "u.flac");

    auto r = [&] {
      auto locked = lib.db->lock();
      return update_album_replaygain(**locked, "Artista", "Disco");
    }();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->album_lufs && r->album_peak && r->album_gain_db);
    EXPECT_NEAR(*r->album_lufs, c.album_lufs, 1e-9);
    EXPECT_NEAR(*r->album_peak, c.album_peak, 1e-9);
    EXPECT_NEAR(*r->album_gain_db, c.album_gain, 1e-9);
    ASSERT_EQ(r->tracks.size(), c.tracks.size());
    for (const auto& t : c.tracks) {
      const auto row = lib.get(t.id);
      EXPECT_NEAR(*row.replaygain_track_peak, t.stored_peak, 1e-12);
      EXPECT_NEAR(*row.replaygain_track_gain_db, t.gain, 1e-9);
      EXPECT_NEAR(*row.replaygain_album_lufs, c.album_lufs, 1e-9);
      EXPECT_NEAR(*row.replaygain_album_peak, c.album_peak, 1e-9);
      EXPECT_NEAR(*row.replaygain_album_gain_db, c.album_gain, 1e-9);
      const auto listed = std::ranges::find(r->tracks, row.file_path, &AlbumTrackGain::file_path);
      ASSERT_NE(listed, r->tracks.end());
      EXPECT_NEAR(listed->gain_db.value_or(NAN), t.gain, 1e-9);
      EXPECT_NEAR(listed->peak.value_or(NAN), t.stored_peak, 1e-12);
    }
    EXPECT_FALSE(lib.get("other").replaygain_album_lufs);
    EXPECT_FALSE(lib.get("unmeasured").replaygain_album_lufs);
  }
}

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
  EXPECT_TRUE(r->tracks.empty());
}

TEST(ReplayGainTags, Formats) {
  EXPECT_EQ(format_replaygain_gain(2.0), "+2.00 dB");
  EXPECT_EQ(format_replaygain_gain(-4.3), "-4.30 dB");
  EXPECT_EQ(format_replaygain_gain(0.0), "+0.00 dB");
  EXPECT_EQ(format_replaygain_gain(-0.001), "+0.00 dB");
  EXPECT_EQ(format_replaygain_peak(0.0001), "0.000100");
  EXPECT_EQ(format_replaygain_peak(0.987654321), "0.987654");
}

// The decoded audio of a file, to show a rewrite kept every sample.
std::string audio_digest(const fs::path& file) {
  return testing::program_output(
             {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-map", "0:a", "-f", "md5", "-"})
      .value_or("failed");
}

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

  const std::vector<AlbumTrackGain> tracks = {{"a.flac", -14.2, 0.95, -3.8},
                                              {mp3.string(), -20.0, 0.5, 2.0},
                                              {ogg.string(), -18.0, 0.00001, 0.0},
                                              {(music / "gone.flac").string(), -10.0, 1.0, -8.0}};
  const auto outcome = write_replaygain_tags(lookup, music.path(), tracks, -14.2, 0.95, -3.8);
  EXPECT_EQ(outcome, (std::vector{ReplayGainWrite::Written, ReplayGainWrite::Written, ReplayGainWrite::Written,
                                  ReplayGainWrite::Skipped}));

  struct Expect {
    fs::path file;
    std::string track_gain;
    std::string track_peak;
  };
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
  EXPECT_EQ(testing::probe_file_tags(flac).at("title"), "Uno");
  EXPECT_EQ(folder_entries(music.path()), (std::vector<fs::path>{"a.flac", "b.mp3", "c.ogg"}));
}

TEST(ReplayGainTags, AFileThatCannotTakeTheTagsKeepsThemAsTheyWere) {
  TempDir music;
  const auto flac = make_audio(music / "a.flac", "sine=frequency=440:sample_rate=44100:duration=1");
  const auto bytes = sha256_hex(testing::read_file(flac));
  fs::permissions(flac, fs::perms::owner_read | fs::perms::group_read);
  const auto outcome = write_replaygain_tags({}, music.path(), {{flac.string(), -14.0, 0.9, -4.0}}, -14.0, 0.9, -4.0);
  fs::permissions(flac, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(outcome, std::vector{ReplayGainWrite::Failed});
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
    const json::Value before = testing::mutagen_dump(file);
    const auto digest = audio_digest(file);
    const auto outcome = write_replaygain_tags({}, music.path(), {{file.string(), -14.0, 0.9, -4.0}}, -14.0, 0.9, -4.0);
    EXPECT_EQ(outcome, std::vector{ReplayGainWrite::Written});
    const json::Value after = testing::mutagen_dump(file);
    const json::Value& tags = *after.find("tags");
    for (const auto& [key, text] : c.expected) {
      std::size_t spellings = 0;
      for (const auto& m : tags.members)
        if (ascii_lower(m.key) == ascii_lower(key)) {
          ++spellings;
          EXPECT_NE(json::to_text(m.value).find(text), std::string::npos) << key << " = " << json::to_text(m.value);
          if (m.value.is_array()) {
            EXPECT_EQ(m.value.items.size(), 1u) << key;
          }
        }
      EXPECT_EQ(spellings, 1u) << key;
    }
    EXPECT_EQ(*after.find("pictures"), *before.find("pictures"));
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
  std::vector<ReplayGainWrite> first, second;
  std::thread a([&] {
    first = write_replaygain_tags(lookup, music.path(), {{flac.string(), -14.0, 0.9, -4.0}}, -14.0, 0.9, -4.0);
  });
  std::thread b([&] {
    second = write_replaygain_tags(lookup, music.path(), {{flac.string(), -20.0, 0.5, 2.0}}, -20.0, 0.5, 2.0);
  });
  a.join();
  b.join();
  EXPECT_EQ(first, std::vector{ReplayGainWrite::Written});
  EXPECT_EQ(second, std::vector{ReplayGainWrite::Written});
  EXPECT_EQ(audio_digest(flac), digest);
  const auto gain = testing::probe_file_tags(flac).at("replaygain_track_gain");
  EXPECT_TRUE(gain == "-4.00 dB" || gain == "+2.00 dB") << gain;
  EXPECT_EQ(folder_entries(music.path()), std::vector<fs::path>{"a.flac"});
}

TEST(ReplayGainTags, ALinkedFileIsWrittenThroughKeepsItsModeAndLeftoversGo) {
  TempDir music;
  const auto lookup = SidecarLookup::for_this_process();
  const auto real = make_audio(music / "store" / "song.flac", "sine=frequency=440:sample_rate=44100:duration=1");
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
  EXPECT_EQ(outcome, std::vector{ReplayGainWrite::Written});
  EXPECT_TRUE(fs::is_symlink(music / "album" / "song.flac"));
  EXPECT_EQ(fs::read_symlink(music / "album" / "song.flac"), real);
  EXPECT_EQ(testing::probe_file_tags(real).at("replaygain_track_gain"), "-4.00 dB");
  EXPECT_EQ(audio_digest(real), digest);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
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
  lib.set_loudness("a", -14.0, 0.9);
  const auto gain = [&] {
    auto locked = lib.db->lock();
    return update_album_replaygain(**locked, "Artista", "Disco");
  }();
  ASSERT_TRUE(gain) << gain.error().to_string();
  ASSERT_EQ(gain->tracks.size(), 1u);
  EXPECT_EQ(gain->tracks[0].track_id, "a");

  // Moved (and its row updated) after the figures were read, before the write.
  const auto new_place = lib.dir / "music" / "Artista" / "a.flac";
  fs::create_directories(new_place.parent_path());
  fs::rename(old_place, new_place);
  {
    auto locked = lib.db->lock();
    ASSERT_TRUE(update_track_file_path(**locked, "a", new_place.native(), std::nullopt));
  }
  const auto outcome = write_replaygain_tags(lookup, lib.dir / "music", gain->tracks, gain->album_lufs, gain->album_peak,
                                             gain->album_gain_db, lib.db);
  EXPECT_EQ(outcome, std::vector{ReplayGainWrite::Written});
  EXPECT_FALSE(fs::exists(old_place));
  EXPECT_EQ(testing::probe_file_tags(new_place).at("replaygain_track_gain"), "-4.00 dB");
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// An absent value is never written as a stand-in: the file's old tag for it goes.
TEST(ReplayGainTags, AnAbsentValueTakesItsTagAway) {
  const auto tags = replaygain_file_tags(AlbumTrackGain{.file_path = "in.flac", .peak = 0.5}, std::nullopt, 0.75);
  EXPECT_EQ(tags.gains,
            (GainTags{.track_gain_db = std::nullopt, .track_peak = 0.5, .album_gain_db = std::nullopt, .album_peak = 0.75}));
  EXPECT_TRUE(tags.file_has_none);
  TempDir music;
  const auto file = make_audio(music / "a.ogg", "sine=frequency=440:sample_rate=44100:duration=1", {"-c:a", "libvorbis"});
  testing::tag_like_other_taggers(file, "vorbis"); // carries a track gain and a track peak of its own
  ASSERT_EQ(write_replaygain_tags({}, music.path(), {AlbumTrackGain{.file_path = file.string(), .peak = 0.5}}, std::nullopt, 0.75,
                                  std::nullopt),
            std::vector{ReplayGainWrite::Written});
  const json::Value tags_after = *testing::mutagen_dump(file).find("tags");
  EXPECT_EQ(tags_after.find("replaygain_track_gain"), nullptr);
  EXPECT_EQ(tags_after.find("replaygain_album_gain"), nullptr);
  EXPECT_NE(json::to_text(*tags_after.find("replaygain_track_peak")).find("0.500000"), std::string::npos);
  EXPECT_NE(json::to_text(*tags_after.find("replaygain_album_peak")).find("0.750000"), std::string::npos);
}

} // namespace
} // namespace vornix
