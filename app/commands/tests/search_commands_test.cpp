// The global search commands through the dispatcher on a real library file: arguments, limits and caps,
// language, the JSON and binary answers byte for byte, and the tracks the vault hides.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_fixture.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/testing/vault_stand_in.hpp"

namespace vornix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u(Bytes& b, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& b, std::string_view s) {
  put_u(b, s.size(), 8);
  b.insert(b.end(), s.begin(), s.end());
}

class SearchCommands : public CommandFixture {
protected:
  void TearDown() override {
    set_vault_filter_source({});
    CommandFixture::TearDown();
  }
  void add(std::string id, std::string title, std::string artist, std::string album) {
    Track t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.file_path = "/music/" + t.id + ".flac";
    t.created_at = "2024-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  json::Value ok(std::string name, std::string args) {
    auto r = run(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    auto v = json::parse(r.json);
    EXPECT_TRUE(v) << r.json;
    return v ? std::move(*v) : json::Value{};
  }
  Bytes bytes(std::string args) {
    const auto v = ok("global_search_bin_cmd", std::move(args));
    Bytes out;
    for (const auto& item : v.items) {
      EXPECT_TRUE(item.kind == json::Value::Kind::UInt || item.kind == json::Value::Kind::Int);
      out.push_back(static_cast<std::uint8_t>(item.kind == json::Value::Kind::UInt ? item.uinteger : item.integer));
    }
    return out;
  }
  static std::size_t count_kind(const json::Value& v, std::string_view kind) {
    return static_cast<std::size_t>(
        std::ranges::count_if(v.find("results")->items, [&](const json::Value& h) { return h.find("kind")->text == kind; }));
  }
};

TEST_F(SearchCommands, BlankQueryAnswersNothing) {
  auto r = run("global_search_cmd", R"({"query":"  \t "})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"results":[],"elapsedMs":0})");
  auto b = run("global_search_bin_cmd", R"({"query":""})");
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(b.json, "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
}

TEST_F(SearchCommands, RefusedArguments) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string long_query(501, 'a');
  const Case cases[] = {
      {R"({"query":"eq","limitSettings":0})", "IPC: limit debe ser ≥ 1"},
      {R"({"query":"eq","limitCommands":0,"limitSettings":3})", "IPC: limit debe ser ≥ 1"},
      {R"({"query":"eq","limitTracks":0})", "IPC: limit debe ser ≥ 1"},
      {R"({"query":"a\u0000b"})", "IPC: consulta inválida"},
      {R"({"query":")" + long_query + R"("})", "IPC: consulta demasiado larga"},
      {R"({"lang":"en"})",
       "invalid args `query` for command `global_search_cmd`: command global_search_cmd missing required key query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = run("global_search_cmd", c.args);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.error);
    auto b = run("global_search_bin_cmd", c.args);
    EXPECT_FALSE(b.ok);
  }
  for (const std::string args : {R"({"query":"eq","limitTracks":-1})", R"({"query":"eq","limitSettings":1.5})"}) {
    SCOPED_TRACE(args);
    auto r = run("global_search_cmd", args);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("invalid args `limit")) << r.error();
  }
  // A null limit is no limit given: the default applies.
  EXPECT_TRUE(run("global_search_cmd", R"({"query":"eq","limitSettings":null})").ok);
}

TEST_F(SearchCommands, LimitsAreCapped) {
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(seed_synthetic_tracks(**db, "cap", 60));
  }
  EXPECT_EQ(count_kind(ok("global_search_cmd", R"({"query":"track","limitTracks":1000})"), "track"), 40u);
  EXPECT_EQ(count_kind(ok("global_search_cmd", R"({"query":"track"})"), "track"), 6u);
  // "e" reaches more than twenty settings by their letters.
  EXPECT_EQ(count_kind(ok("global_search_cmd", R"({"query":"e","limitSettings":50})"), "setting"), 20u);
  EXPECT_EQ(count_kind(ok("global_search_cmd", R"({"query":"e"})"), "setting"), 4u);
  EXPECT_LE(count_kind(ok("global_search_cmd", R"({"query":"e"})"), "command"), 4u);
}

TEST_F(SearchCommands, JsonHitsInTheirLanguage) {
  auto first = [&](std::string args) {
    auto v = ok("global_search_cmd", std::move(args));
    return json::to_text(v.find("results")->items.at(0));
  };
  EXPECT_EQ(first(R"({"query":"eq","lang":"en"})"),
            R"({"kind":"setting","id":"eq","title":"Equalizer","subtitle":"Audiophile → EQ","section":"fidelity","score":950})");
  EXPECT_EQ(first(R"({"query":"eq"})"),
            R"({"kind":"setting","id":"eq","title":"Ecualizador","subtitle":"Audiófilo → EQ","section":"fidelity","score":900})");
  EXPECT_EQ(first(R"({"query":"mute","lang":"en-US"})"),
            R"({"kind":"command","id":"setVolume0","title":"Silenciar","subtitle":"Volumen a 0%","section":null,"score":900})");
}

TEST_F(SearchCommands, BinaryHitsByteForByte) {
  // A setting: kind 0 as four bytes, the texts with their lengths, the tagged hint and section, the score.
  Bytes setting;
  put_u(setting, 0, 4);
  put_text(setting, "eq");
  put_text(setting, "Equalizer");
  setting.push_back(1);
  put_text(setting, "Audiophile → EQ");
  setting.push_back(1);
  put_text(setting, "fidelity");
  put_u(setting, 950, 8);
  const Bytes eq = bytes(R"({"query":"eq","lang":"en","limitSettings":1})");
  ASSERT_GT(eq.size(), 8 + setting.size());
  EXPECT_EQ(Bytes(eq.begin() + 8, eq.begin() + 8 + static_cast<std::ptrdiff_t>(setting.size())), setting);
  EXPECT_EQ(std::vector<std::uint8_t>(setting.end() - 8, setting.end()), (Bytes{182, 3, 0, 0, 0, 0, 0, 0}));

  // A command: kind 1, the section's tag 0, and no track bytes.
  const Bytes mute = bytes(R"({"query":"mute","lang":"en","limitCommands":1})");
  Bytes command;
  put_u(command, 1, 8);
  put_u(command, 1, 4);
  put_text(command, "setVolume0");
  put_text(command, "Mute");
  command.push_back(1);
  put_text(command, "Volume to 0%");
  command.push_back(0);
  put_u(command, 950, 8);
  ASSERT_EQ(mute.size(), command.size() + 8);
  EXPECT_EQ(Bytes(mute.begin(), mute.end() - 8), command);
}

// The library keeps the missing and corrupt flags on every track, so a track hit ends with them.
TEST_F(SearchCommands, BinaryTrackWithoutOptionalValues) {
  add("only", "Zyxwv", "Qrst", "Plom");
  auto v = ok("global_search_cmd", R"({"query":"zyxwv"})");
  ASSERT_EQ(v.find("results")->items.size(), 1u);
  const auto& hit = v.find("results")->items[0];
  EXPECT_EQ(hit.find("kind")->text, "track");
  EXPECT_EQ(hit.find("subtitle")->text, "Qrst · Plom");
  EXPECT_EQ(hit.find("score")->integer, 400);
  EXPECT_EQ(hit.find("track")->find("bpm"), nullptr) << json::to_text(hit);

  Bytes want;
  put_u(want, 1, 8);
  put_u(want, 2, 4);
  put_text(want, "only");
  put_text(want, "Zyxwv");
  want.push_back(1);
  put_text(want, "Qrst · Plom");
  want.push_back(0);
  put_u(want, 400, 8);
  want.push_back(1); // the track follows
  put_text(want, "only");
  put_text(want, "Zyxwv");
  put_text(want, "Qrst");
  put_text(want, "Plom");
  want.push_back(0); // year
  want.push_back(0); // genre
  put_u(want, std::bit_cast<std::uint64_t>(0.0), 8);
  put_text(want, "/music/only.flac");
  want.push_back(0); // cover_path
  want.push_back(0); // bitrate
  want.push_back(0); // format
  put_text(want, "2024-01-01T00:00:00Z");
  // Fields 13 to 28 are absent and leave no byte; file_missing and audio_corrupt are false.
  want.insert(want.end(), {1, 0, 1, 0});
  const Bytes got = bytes(R"({"query":"zyxwv"})");
  ASSERT_EQ(got.size(), want.size() + 8);
  EXPECT_EQ(Bytes(got.begin(), got.end() - 8), want);
}

TEST_F(SearchCommands, TracksTheVaultHidesNeverLeave) {
  add("o1", "Moon One", "Open", "Day");
  add("s1", "Moon Two", "Secret", "Night");
  add("o2", "Moon Three", "Open", "Day");
  EXPECT_EQ(count_kind(ok("global_search_cmd", R"({"query":"moon"})"), "track"), 3u);
  hide_artist_in_vault("Secret");
  auto v = ok("global_search_cmd", R"({"query":"moon"})");
  std::vector<std::int64_t> scores;
  for (const auto& h : v.find("results")->items) {
    if (h.find("kind")->text != "track") continue;
    EXPECT_NE(h.find("id")->text, "s1");
    scores.push_back(h.find("score")->integer);
  }
  EXPECT_EQ(scores, (std::vector<std::int64_t>{400, 399}));
  // When the vault cannot answer, no track is shown.
  set_vault_filter_source([](AppState&, Database&) -> Result<std::shared_ptr<const TrackFilter>> { return fail("VAULT_BUSY"); });
  EXPECT_EQ(count_kind(ok("global_search_cmd", R"({"query":"moon"})"), "track"), 0u);
}

} // namespace
} // namespace vornix::testing
