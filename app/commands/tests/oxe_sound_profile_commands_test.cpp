// The sound profile as the page sends it, through the dispatcher: every key required and strictly typed, ten band
// gains, a known limiter word; null or absent for no processing; values out of range held to their bounds.

#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/oxe_engine/commands.hpp"

namespace vornix::oxe_sound_commands_test {
namespace {

using testing::CommandFixture;

class OxeSoundProfileCommands : public CommandFixture {};

// The arguments are raw JSON pieces pasted in unquoted, so a caller can send a wrong type on
// purpose: "2" becomes a number and R"("3")" a string. The remaining keys are fixed at valid
// values, which leaves the replaced piece as the sole cause of a refusal.
std::string profile_json(std::string_view eq = "[0,0,0,0,0,6,0,-6,0,0]", std::string_view limiter = R"("standard")",
                         std::string_view preamp = "-1.5") {
  return R"({"preampDb":)" + std::string(preamp) + R"(,"eqGainsDb":)" + std::string(eq) + R"(,"bassBoostDb":4,"limiter":)" +
         std::string(limiter) + R"(,"ceilingDb":-1,"volumeBoost":1.2})";
}

TEST_F(OxeSoundProfileCommands, ArgumentsAreCheckedWithClearErrorsAndNullMeansNoProcessing) {
  struct Case {
    const char* name;
    std::string args;
    std::string error; // empty: accepted
  };
  const std::string length = std::string(kEqGainsLengthError);
  const std::string limiter = "IPC: soundProfile.limiter debe ser off, light o standard";
  // Nine, eleven and zero bands surround the required ten and share one error. The limiter word is
  // matched with its case, so "Light" is as unknown as "brickwall". Whole numbers pass where
  // fractions are allowed.
  const Case cases[] = {
      {"a whole profile", R"({"soundProfile":)" + profile_json() + "}", ""},
      {"null", R"({"soundProfile":null})", ""},
      {"absent", "{}", ""},
      {"integers for numbers", R"({"soundProfile":)" + profile_json("[1,2,3,4,5,6,7,8,9,10]", R"("off")", "2") + "}", ""},
      {"nine bands", R"({"soundProfile":)" + profile_json("[0,0,0,0,0,0,0,0,0]") + "}", length},
      {"eleven bands", R"({"soundProfile":)" + profile_json("[0,0,0,0,0,0,0,0,0,0,0]") + "}", length},
      {"no bands", R"({"soundProfile":)" + profile_json("[]") + "}", length},
      {"unknown limiter word", R"({"soundProfile":)" + profile_json("[0,0,0,0,0,0,0,0,0,0]", R"("brickwall")") + "}", limiter},
      {"limiter word in capitals", R"({"soundProfile":)" + profile_json("[0,0,0,0,0,0,0,0,0,0]", R"("Light")") + "}", limiter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("oxe_set_sound_profile_cmd", c.args);
    // A command that never replied would also look like a failure, so the reply itself is required
    // before its result is judged.
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.ok, c.error.empty()) << r.json;
    if (c.error.empty()) EXPECT_EQ(r.json, "null");
    else EXPECT_EQ(r.error(), c.error);
  }
  // Wrong types and a missing key are refused by the argument reader, naming the key.
  struct Refused {
    const char* name;
    std::string args;
    std::string_view names;
  };
  const Refused refused[] = {
      {"preamp as text", R"({"soundProfile":)" + profile_json("[0,0,0,0,0,0,0,0,0,0]", R"("off")", R"("3")") + "}", "f64"},
      {"a band as text", R"({"soundProfile":)" + profile_json(R"([0,0,0,"6",0,0,0,0,0,0])") + "}", "f64"},
      {"limiter as number", R"({"soundProfile":)" + profile_json("[0,0,0,0,0,0,0,0,0,0]", "2") + "}", "string"},
      {"profile as text", R"({"soundProfile":"flat"})", "SoundProfileArgs"},
      {"a key missing",
       R"({"soundProfile":{"preampDb":0,"eqGainsDb":[0,0,0,0,0,0,0,0,0,0],"bassBoostDb":0,"limiter":"off","ceilingDb":0}})",
       "volumeBoost"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = run("oxe_set_sound_profile_cmd", c.args);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error().find("soundProfile"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
  }
}

TEST_F(OxeSoundProfileCommands, TheTrackCommandsCheckTheProfileBeforeLookingForTheTrack) {
  // A fragment without its closing brace, so that each command can put its own keys in front of
  // it.
  const std::string bad = R"("soundProfile":)" + profile_json("[0,0,0,0,0,0,0,0,0,0]", R"("loud")");
  const std::string limiter = "IPC: soundProfile.limiter debe ser off, light o standard";
  // Both the track and the limiter are wrong in these calls. Getting the limiter's error rather
  // than the track's shows which check comes first.
  for (const auto& [command, args] : {std::pair{"oxe_play_track_cmd", R"({"trackId":"nope",)" + bad + "}"},
                                      std::pair{"oxe_crossfade_track_cmd", R"({"trackId":"nope","fadeMs":300,)" + bad + "}"},
                                      std::pair{"oxe_queue_next_track_cmd", R"({"trackId":"nope",)" + bad + "}"}}) {
    SCOPED_TRACE(command);
    auto r = run(command, args);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), limiter);
  }
  // A good profile gets as far as the track.
  auto r = run("oxe_play_track_cmd", R"({"trackId":"nope","soundProfile":)" + profile_json() + "}");
  // With the profile valid, the same unknown id now produces the track error.
  EXPECT_EQ(r.error(), std::string(kTrackNotFound));
}

// The result has two layers: the outer one says whether the arguments were accepted, the inner one
// whether there is a profile at all. No arguments gives an accepted result with nothing inside,
// and that is why the later checks test both before dereferencing twice.
TEST(OxeSoundProfileArgs, ValuesOutOfRangeAreHeldToTheirBoundsAndNoneStaysNone) {
  auto none = sound_profile_from_args(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Most values lie outside their range, mainly to reach the lower bounds: a gain of -40 becomes
  // -12, bass -3 becomes 0, the ceiling -9 becomes -3 and a boost of 0.5 becomes 1. The preamp
  // goes over the top, from 20 to 6, as does the gain of 13, held to 12. The 11.5 is within range
  // and must come through unrounded.
  const SoundProfileArgs wild{.preamp_db = 20,
                              .eq_gains_db = {-40, 13, 0, 0, 0, 0, 0, 0, 0, 11.5},
                              .bass_boost_db = -3,
                              .limiter = "light",
                              .ceiling_db = -9,
                              .volume_boost = 0.5};
  auto held = sound_profile_from_args(wild);
  ASSERT_TRUE(held && *held);
  const SoundProfile& p = **held;
  EXPECT_EQ(p.preamp_db, 6);
  EXPECT_EQ(p.eq_gains_db[0], -12);
  EXPECT_EQ(p.eq_gains_db[1], 12);
  EXPECT_EQ(p.eq_gains_db[9], 11.5);
  EXPECT_EQ(p.bass_boost_db, 0);
  EXPECT_EQ(p.limiter, LimiterMode::Light);
  EXPECT_EQ(p.ceiling_db, -3);
  EXPECT_EQ(p.volume_boost, 1);
  // The copy pushes three values past their upper bounds instead: ceiling 4 is held to 0, bass 9
  // to 8, and a boost of 1e300, huge but still finite, to 3.
  SoundProfileArgs big = wild;
  big.ceiling_db = 4;
  big.volume_boost = 1e300;
  big.bass_boost_db = 9;
  auto top = sound_profile_from_args(big);
  ASSERT_TRUE(top && *top);
  EXPECT_EQ((*top)->ceiling_db, 0);
  EXPECT_EQ((*top)->volume_boost, 3);
  EXPECT_EQ((*top)->bass_boost_db, 8);
}

} // namespace
} // namespace vornix::oxe_sound_commands_test
