#include "vornix/governor/budget.hpp"

#include <gtest/gtest.h>

namespace vornix {
namespace {

class BudgetTest : public ::testing::Test {
protected:
  void TearDown() override {
    set_window_playback_active(false);
    set_engine_playing_source({});
    set_budget_override(std::nullopt);
  }
};

TEST_F(BudgetTest, EachClassCarriesItsPermissions) {
  struct Case {
    BudgetClass c;
    bool light, heavy;
  };
  for (const Case& c : {Case{BudgetClass::full_background, true, true}, Case{BudgetClass::light_background, true, false},
                        Case{BudgetClass::playback_protected, false, false}, Case{BudgetClass::kill_switch, false, false}}) {
    SCOPED_TRACE(budget_class_text(c.c));
    const TivBudget b = budget_of_class(c.c, false, "r");
    EXPECT_EQ(b.allows_p4_light, c.light);
    EXPECT_EQ(b.allows_p5_heavy, c.heavy);
  }
}

TEST_F(BudgetTest, PlaybackFromWindowOrEngineProtectsIt) {
  EXPECT_FALSE(is_audio_playing());
  EXPECT_EQ(background_budget().budget_class, BudgetClass::full_background);

  set_window_playback_active(true);
  EXPECT_TRUE(is_audio_playing());
  TivBudget b = background_budget();
  EXPECT_EQ(b.budget_class, BudgetClass::playback_protected);
  EXPECT_TRUE(b.playback_active);
  EXPECT_FALSE(b.allows_p4_light);
  set_window_playback_active(false);

  bool engine = true;
  set_engine_playing_source([&] { return engine; });
  EXPECT_EQ(background_budget().budget_class, BudgetClass::playback_protected);
  engine = false;
  EXPECT_EQ(background_budget().budget_class, BudgetClass::full_background);
  EXPECT_EQ(effective_tiv_tier(), 0);
}

TEST_F(BudgetTest, AnInjectedBudgetIsGivenAsItIs) {
  {
    ScopedBudgetOverride o(budget_of_class(BudgetClass::light_background, false, "test"));
    EXPECT_EQ(background_budget().budget_class, BudgetClass::light_background);
    EXPECT_EQ(json::to_text(background_budget()),
              R"({"class":"light_background","playbackActive":false,"cpuPercent":0.0,"ramAvailableGb":0.0,"userIdleSecs":0,)"
              R"("frameStressed":false,"onBattery":false,"allowsP4Light":true,"allowsP5Heavy":false,"allowsLyricsNetwork":false,)"
              R"("reason":"test"})");
  }
  EXPECT_EQ(background_budget().budget_class, BudgetClass::full_background);
}

} // namespace
} // namespace vornix
