// Albums through the real engine into the File backend: each next track handed ahead, as the player
// does, and the capture compared sample for sample with the tracks' own decodes laid end to end.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine_test_rig.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe_engine/play.hpp"
#include "vornix/oxe_engine/source_crossfade.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix::album_test {
namespace {

using oxetest::EngineRig;
using oxetest::RigOptions;

// A sweep with a shape of its own at every point, 48 kHz stereo.
const std::string kSweep = "aevalsrc=exprs='0.4*sin(2*PI*(300*t+900*t*t))|0.4*cos(2*PI*(250*t+800*t*t))':s=48000:d=2";

std::vector<float> decode(const std::filesystem::path& p) {
  auto d = open_audio_decoder(p);
  EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
  if (!d) return {};
  std::vector<float> all;
  for (;;) {
    auto n = read_samples(*d, 8192);
    if (!n || *n == 0) break;
    auto s = d->samples().first(*n);
    all.insert(all.end(), s.begin(), s.end());
    d->consume(*n);
  }
  return all;
}

struct Album {
  std::vector<std::filesystem::path> files;
  std::vector<std::vector<float>> decoded; // each track as the decoder gives it
};

// The sweep cut at frames no codec's frame size divides, each piece encoded with `args`.
Album make_album(EngineRig& rig, const std::string& extension, const std::vector<std::string>& args) {
  const std::size_t cuts[] = {0, 23'111, 47'903, 70'001, 96'000};
  Album a;
  for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
    // Each piece's own time starts at 0, as an album's files do.
    std::vector<std::string> out = {"-af",
                                    fmt::format("atrim=start_sample={}:end_sample={},asetpts=N/SR/TB", cuts[k], cuts[k + 1])};
    out.insert(out.end(), args.begin(), args.end());
    a.files.push_back(vornix::testing::make_audio(rig.dir / fmt::format("{}.{}", k + 1, extension), kSweep, out));
    a.decoded.push_back(decode(a.files.back()));
  }
  return a;
}

std::size_t frames_of(const std::vector<float>& v) { return v.size() / 2; }

// Plays the album: the first track with Play, each next one handed ahead while the one before plays.
// The output is pumped by hand up to a little before each join, so that the test, not the speed of
// the machine, decides when the engine hears of the next track.
std::vector<float> play_album(EngineRig& rig, const Album& a, std::uint32_t fade_ms) {
  auto played = oxe_play(*rig.engine, a.files[0], 0, 0.0, 1.0f, "1");
  EXPECT_TRUE(played) << (played ? "" : played.error().to_string());
  std::size_t pumped = 0;
  std::size_t track_end = frames_of(a.decoded[0]);
  const std::size_t overlap = fade_ms * 48'000 / 1000;
  for (std::size_t k = 1; k < a.files.size(); ++k) {
    const std::string tag = std::to_string(k + 1);
    auto queued = oxe_queue_next(*rig.engine,
                                 NextTrack{.path = a.files[k], .fade_ms = fade_ms, .tag = tag, .after_tag = std::to_string(k)});
    EXPECT_TRUE(queued) << (queued ? "" : queued.error().to_string());
    EXPECT_TRUE(rig.wait_for([&](const OxeStatus& s) { return s.next_tag == tag; }));
    const std::size_t before = track_end - overlap - 2000;
    if (before > pumped) rig.host->pump(before - pumped);
    rig.host->pump(4000);
    pumped = before + 4000;
    EXPECT_TRUE(rig.wait_for([&](const OxeStatus& s) { return s.current_tag == tag && s.active; }));
    track_end += frames_of(a.decoded[k]) - overlap;
  }
  rig.host->pump(track_end - pumped + 4800);
  EXPECT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.active; })) << "the album ends with its last track";
  return rig.close_and_capture();
}

TEST(OxeEngineAlbum, EveryJoinIsSampleContinuousForEveryCodec) {
  struct Case {
    std::string_view name;
    std::string extension;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"flac", "flac", {"-c:a", "flac"}},
      {"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"m4a", "m4a", {"-c:a", "aac", "-b:a", "192k", "-movie_timescale", "48000"}},
      {"opus", "opus", {"-c:a", "libopus", "-b:a", "160k"}},
      {"vorbis", "ogg", {"-c:a", "libvorbis", "-q:a", "6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{.pumping_clock = false});
    const Album a = make_album(rig, c.extension, c.args);
    std::vector<float> expected;
    for (const auto& t : a.decoded) expected.insert(expected.end(), t.begin(), t.end());
    // The tracks hold exactly the samples they were cut from.
    EXPECT_EQ(frames_of(expected), 96'000u);
    const auto captured = play_album(rig, a, 0);
    ASSERT_GE(captured.size(), expected.size());
    // Every sample of every track, once, in order: nothing lost, doubled or shifted at a join.
    std::size_t first_wrong = expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (std::fabs(captured[i] - expected[i]) > 1e-6f) {
        first_wrong = i;
        break;
      }
    }
    EXPECT_EQ(first_wrong, expected.size()) << "frame " << first_wrong / 2 << " reads " << captured[first_wrong] << " for "
                                            << expected[first_wrong];
    const auto tail = std::vector<float>(captured.begin() + static_cast<std::ptrdiff_t>(expected.size()), captured.end());
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](float x) { return x == 0.0f; })) << "silence after the album";
  }
}

// A crossfade at the end overlaps: the track before plays to its last sample under the fade, the next
// one starts at its first, and the album is shorter by the fade's length only.
TEST(OxeEngineAlbum, ACrossfadeOverlapsTheEndOfTheTrackBeforeByItsLength) {
  EngineRig rig(RigOptions{.pumping_clock = false});
  const Album a = make_album(rig, "flac", {"-c:a", "flac"});
  constexpr std::uint32_t kFadeMs = 200;
  constexpr std::size_t kOverlap = 9600;
  const auto captured = play_album(rig, a, kFadeMs);
  std::size_t start = 0; // where the current track's first sample is in the capture
  for (std::size_t k = 0; k < a.decoded.size(); ++k) {
    SCOPED_TRACE(k + 1);
    const auto& t = a.decoded[k];
    const std::size_t n = frames_of(t);
    const std::size_t fade_in = k == 0 ? 0 : kOverlap;
    const std::size_t fade_out = k + 1 == a.decoded.size() ? 0 : kOverlap;
    // Alone between its fades.
    for (std::size_t f : {fade_in, (fade_in + n - fade_out) / 2, n - fade_out - 1})
      EXPECT_FLOAT_EQ(captured[2 * (start + f)], t[2 * f]) << f;
    // Under the fade into the next track: its own last samples, weighted down to nothing.
    if (fade_out > 0) {
      const auto& next = a.decoded[k + 1];
      for (std::size_t j : {std::size_t{0}, kOverlap / 2, kOverlap - 1}) {
        const auto w = equal_power_weights((j + 1) * 2, kOverlap * 2);
        const double want = t[2 * (n - kOverlap + j)] * w.out + next[2 * j] * w.in;
        EXPECT_NEAR(captured[2 * (start + n - kOverlap + j)], want, 1e-5) << j;
      }
    }
    start += n - fade_out;
  }
  EXPECT_EQ(start, 96'000u - 3 * kOverlap);
  EXPECT_GE(frames_of(captured), start);
}

// What the player hands ahead can change until the join: the engine plays what it was last told.
TEST(OxeEngineAlbum, AReplacedOrWithdrawnHandAheadIsWhatPlays) {
  struct Case {
    std::string_view name;
    bool withdraw;
    bool stale; // meant to follow another track than the one playing
  };
  const Case cases[] = {{"replaced", false, false}, {"withdrawn", true, false}, {"meant for another track", false, true}};
  {
    // A crossfade asked for now (a skip with a fade) replaces the track handed ahead.
    EngineRig rig(RigOptions{.pumping_clock = false});
    const Album a = make_album(rig, "flac", {"-c:a", "flac"});
    ASSERT_TRUE(oxe_play(*rig.engine, a.files[0], 0, 0.0, 1.0f, "1"));
    ASSERT_TRUE(oxe_queue_next(*rig.engine, NextTrack{.path = a.files[1], .tag = "2", .after_tag = "1"}));
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.next_tag == "2"; }));
    rig.host->pump(4800);
    ASSERT_TRUE(oxe_crossfade(*rig.engine, a.files[2], 0, 0.0, 100, 1.0f, "3"));
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.current_tag == "3" && !s.next_tag; }));
    rig.host->pump(9600); // the fade and a little of the track alone
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.crossfading && s.current_tag == "3"; }));
    EXPECT_TRUE(rig.engine->snapshot().active);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{.pumping_clock = false});
    const Album a = make_album(rig, "flac", {"-c:a", "flac"});
    ASSERT_TRUE(oxe_play(*rig.engine, a.files[0], 0, 0.0, 1.0f, "1"));
    ASSERT_TRUE(oxe_queue_next(*rig.engine, NextTrack{.path = a.files[1], .tag = "2", .after_tag = "1"}));
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.next_tag == "2"; }));
    if (c.withdraw) {
      ASSERT_TRUE(oxe_clear_next(*rig.engine));
      ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.next_tag; }));
    } else if (c.stale) {
      ASSERT_TRUE(oxe_queue_next(*rig.engine, NextTrack{.path = a.files[3], .tag = "4", .after_tag = "3"}));
      // Messages are handled in order: once the gain after it shows, the stale one has been dropped.
      rig.send(OxeCommand::SetGain{.gain_linear = 0.5f});
      ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.gain_linear == 0.5f; }));
      EXPECT_EQ(rig.engine->snapshot().next_tag, "2");
    } else {
      ASSERT_TRUE(oxe_queue_next(*rig.engine, NextTrack{.path = a.files[3], .tag = "4", .after_tag = "1"}));
      ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.next_tag == "4"; }));
    }
    rig.host->pump(frames_of(a.decoded[0]) + 4800);
    if (c.withdraw) {
      ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.active; }));
      EXPECT_EQ(rig.engine->snapshot().current_tag, "1");
    } else {
      const std::string tag = c.stale ? "2" : "4";
      ASSERT_TRUE(rig.wait_for([&](const OxeStatus& s) { return s.current_tag == tag && s.active; }));
      const auto& next = a.decoded[c.stale ? 1 : 3];
      const auto captured = rig.close_and_capture();
      const std::size_t join = frames_of(a.decoded[0]);
      EXPECT_FLOAT_EQ(captured[2 * join], next[0]);
      EXPECT_FLOAT_EQ(captured[2 * (join + 100)], next[200]);
    }
  }
}

} // namespace
} // namespace vornix::album_test
