/*
 * Checks the single local profile: creating it once, changing it field by field and refusing what
 * does not fit. Each database holds at most one profile, so reads and updates take no id. A field
 * left out of an update keeps its value, which is different from a field given as empty.
 */
#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "vornix/db/profile_store.hpp"

namespace vornix::stores_test {
namespace {

class Profile : public StoreTest {};

TEST_F(Profile, CreateOnceWithDefaults) {
  EXPECT_FALSE(get_local_profile(db()).value().has_value());
  auto p = create_local_profile(db(), {.display_name = "  Ana  "});
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->display_name, "Ana");
  EXPECT_EQ(p->accent_color, "#e91429");
  EXPECT_EQ(p->bio, std::nullopt);
  EXPECT_EQ(p->id.size(), 36u);

  // The second create is refused as a whole: neither its name nor its colour reaches the stored
  // profile.
  auto again = create_local_profile(db(), {.display_name = "Otra", .accent_color = "#000"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ya existe un perfil local");
  EXPECT_EQ(json::to_text(get_local_profile(db()).value().value()), json::to_text(*p));
}

TEST_F(Profile, BlankNameIsStoredOnCreateButNeverReplacesOnUpdate) {
  // The default colour is only for a colour left out; an empty one is stored as given. The blank
  // name is trimmed to an empty string and accepted.
  ASSERT_TRUE(create_local_profile(db(), {.display_name = "   ", .accent_color = ""}));
  EXPECT_EQ(text("SELECT display_name || '|' || accent_color FROM local_profile"), "|");
  ASSERT_TRUE(update_local_profile(db(), {.display_name = "Bea"}));
  // On update a blank name counts as not given, so "Bea" stays and the call still succeeds.
  auto kept = update_local_profile(db(), {.display_name = " \t "});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->display_name, "Bea");
}

TEST_F(Profile, UpdateChangesOnlyTheGivenFields) {
  auto created = create_local_profile(db(), {.display_name = "Ana", .accent_color = "#123456"});
  ASSERT_TRUE(created);
  auto p = update_local_profile(db(), {.avatar_path = "profile/avatar.png"});
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->avatar_path, "profile/avatar.png");
  EXPECT_EQ(p->display_name, "Ana");
  EXPECT_EQ(p->accent_color, "#123456");
  EXPECT_EQ(p->bio, std::nullopt);
  EXPECT_EQ(p->created_at, created->created_at);

  // An empty bio is a value: it is stored as an empty string and written to JSON as "", not as
  // null.
  ASSERT_TRUE(update_local_profile(db(), {.bio = ""}));
  EXPECT_EQ(get_local_profile(db()).value()->bio, std::optional<std::string>(""));
  EXPECT_NE(json::to_text(*get_local_profile(db()).value()).find(R"("bio":"",)"), std::string::npos);
}

TEST_F(Profile, UpdateWithoutAProfileIsRefused) {
  // Updating does not create a missing profile.
  auto r = update_local_profile(db(), {.display_name = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "perfil no encontrado");
}

} // namespace
} // namespace vornix::stores_test
