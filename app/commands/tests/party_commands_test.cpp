// The party's commands without a running party: the published state's argument, the sync hub's mode and
// packet, sealed frames, the credentials' refusals and the party password stored as a hash.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/config/config.hpp"

namespace vornix {
namespace {

using testing::CommandFixture;

class PartyCommands : public CommandFixture {};

TEST_F(PartyCommands, PublishedStateFeedsTheSyncHubInHostModeOnly) {
  const std::string snapshot =
      R"({"snapshot":{"track_id":"t1","track_title":"Uno","is_playing":true,"position_secs":3,"duration_secs":9,"volume":1,"queue":[]}})";
  EXPECT_TRUE(run("party_publish_state", snapshot).ok);
  EXPECT_EQ(run("get_party_sync_packet_cmd").json, "null");

  EXPECT_TRUE(run("set_party_sync_mode_cmd", R"({"mode":"host"})").ok);
  EXPECT_TRUE(run("party_publish_state", snapshot).ok);
  auto packet = run("get_party_sync_packet_cmd");
  ASSERT_TRUE(packet.ok);
  EXPECT_NE(packet.json.find(
                R"("trackId":"t1","trackTitle":"Uno","trackFingerprint":null,"positionSecs":3.0,"durationSecs":9.0)"),
            std::string::npos)
      << packet.json;
  EXPECT_NE(packet.json.find(R"("sequence":1,"clockOffsetMs":0,"queue":[]})"), std::string::npos) << packet.json;

  EXPECT_TRUE(run("publish_party_sync_cmd", R"({"trackId":null,"positionSecs":1,"isPlaying":false})").ok);
  packet = run("get_party_sync_packet_cmd");
  EXPECT_NE(packet.json.find(R"("sequence":2,"clockOffsetMs":0})"), std::string::npos) << packet.json;

  const auto bad = run("party_publish_state", R"({"snapshot":{"position_secs":1,"duration_secs":2}})");
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("snapshot"), std::string::npos);
  EXPECT_NE(bad.error().find("missing field `is_playing`"), std::string::npos) << bad.error();
}

TEST_F(PartyCommands, FramesAndCredentials) {
  const auto sealed = run("party_encrypt_frame_cmd", R"({"password":"p","json":"{\"a\":1}"})");
  ASSERT_TRUE(sealed.ok);
  EXPECT_NE(sealed.json, R"("{\"a\":1}")");
  const auto opened = run("party_decrypt_frame_cmd", fmt::format(R"({{"password":"p","frame":{}}})", sealed.json));
  EXPECT_EQ(opened.json, R"("{\"a\":1}")");
  EXPECT_EQ(run("party_encrypt_frame_cmd", R"({"json":"x"})").json, R"("x")");
  EXPECT_FALSE(run("party_encrypt_frame_cmd", R"({"password":"p"})").ok);

  for (const char* name : {"get_party_token_cmd", "regenerate_party_token_cmd", "get_party_pairing_pin_cmd",
                           "regenerate_party_pairing_pin_cmd", "get_party_pin_status_cmd"}) {
    const auto r = run(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error(), "Party no iniciado") << name;
  }
  EXPECT_EQ(run("get_party_info").json, R"({"running":false,"port":28765,"url":null,"ws_port":28767,"ws_url":null})");
}

TEST_F(PartyCommands, PasswordIsKeptAsAHashInTheBaseFolder) {
  EXPECT_EQ(run("get_party_password_cmd").json, R"({"configured":false})");
  ASSERT_TRUE(run("set_party_password_cmd", R"({"password":" Clave "})").ok);
  EXPECT_EQ(run("get_party_password_cmd").json, R"({"configured":true})");
  EXPECT_EQ(**state->party_password->lock(), " Clave ");
  const auto config = load_config(data_dir);
  ASSERT_TRUE(config.party.password_hash);
  EXPECT_TRUE(verify_party_password(*config.party.password_hash, " Clave "));
  EXPECT_EQ(config_to_text(config).find("Clave"), std::string::npos);

  ASSERT_TRUE(run("set_party_password_cmd", R"({"password":"   "})").ok);
  EXPECT_EQ(run("get_party_password_cmd").json, R"({"configured":false})");
  EXPECT_FALSE((*state->party_password->lock())->has_value());
}

} // namespace
} // namespace vornix
