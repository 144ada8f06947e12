// The listening-insights commands through the dispatcher, on a real library and real brain and
// insights files in the profile's folder.

#include <gtest/gtest.h>

#include <chrono>

#include "command_fixture.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/testing/vault_stand_in.hpp"

namespace vornix {
namespace {

using testing::CommandFixture;
namespace fs = std::filesystem;

// Sends command names and JSON argument text through the fixture's run and compares the replies
// with rows the tests wrote beforehand. add_track and add_session fill the library through its
// locked writer, brain opens the second database in data_dir, and ok parses a reply into a value
// that num and ids_of take apart. Rows must be in place before the command that reads them.
// Artists hidden in the vault are state outside the fixture, which TearDown resets.
class InsightsCommands : public CommandFixture {
protected:
  void TearDown() override {
    // The filter is set through a free function and not held by the fixture, so without this an
    // artist hidden in one test could stay hidden in the next one of the same process.
    set_vault_filter_source({});
    CommandFixture::TearDown();
  }
  // A failed ASSERT here returns from this helper alone: the failure is recorded, but the calling
  // test runs on. The same holds for add_track and add_session.
  void exec_sql(std::string_view sql) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    auto r = (*db)->writer.execute_batch(sql);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Writes the row alone and creates no file: the path is just text, so "a" gets "/music/a.flac".
  // An empty genre, bpm or year is bound as an empty optional.
  void add_track(std::string_view id, std::string_view artist, std::optional<std::string> genre, std::optional<double> bpm,
                 double duration = 200, std::optional<int> year = std::nullopt) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    // ?1 is bound once and fills both id and title, so seven values serve eight of the columns.
    auto r = (*db)->writer.execute(
        "INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, genre, bpm, year) "
        "VALUES (?1, ?1, ?2, 'Album', ?3, ?4, '2024-01-01T00:00:00+00:00', ?5, ?6, ?7)",
        id, artist, duration, "/music/" + std::string(id) + ".flac", genre, bpm,
        year ? std::optional<std::int64_t>(*year) : std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Each row counts as completed; tests steer the counts through secs and started_at alone.
  void add_session(std::string_view track, std::string_view started_at, double secs) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    auto r = (*db)->writer.execute(
        "INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, ?3, 1)", track, started_at,
        secs);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Uses EXPECT, so a failed command is recorded and the test goes on with whatever JSON came
  // back, or with a default Value when the text does not parse.
  json::Value ok(std::string name, std::string args = "{}") {
    auto r = run(std::move(name), std::move(args));
    EXPECT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    EXPECT_TRUE(v) << r.json;
    return v ? *v : json::Value{};
  }
  // The caller owns the handle and may keep it open while commands run. Calling it and dropping
  // the result is enough to have the brain opened once.
  BrainDb brain() {
    auto b = open_brain_db(data_dir);
    EXPECT_TRUE(b) << b.error().to_string();
    return std::move(*b);
  }
};

// Any JSON number as a double.
double num(const json::Value* v) {
  // A missing member becomes -1, a number none of these tests expects, so the comparison fails
  // instead of the test reading through a null pointer.
  if (v == nullptr) return -1;
  if (v->kind == json::Value::Kind::Int) return static_cast<double>(v->integer);
  if (v->kind == json::Value::Kind::UInt) return static_cast<double>(v->uinteger);
  return v->number;
}

// Keeps the reply's order, so callers can check ranking as well as membership. Each item must have
// an id, because the result of find is read without a check.
std::vector<std::string> ids_of(const json::Value& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks.items) out.push_back(t.find("id")->text);
  return out;
}

// ---- biography ---------------------------------------------------------------------------------

TEST_F(InsightsCommands, BiographyIsComputedOnFirstReadAndAgainAfterNewListening) {
  add_track("a", "A", "Rock", 100);
  // 45000 seconds / 3600 = 12.5 hours, an exact fraction, so the text compared below has no
  // rounding in it.
  add_session("a", "2025-03-10T12:00:00+00:00", 45000);
  auto first = ok("get_music_biography_cmd");
  ASSERT_EQ(first.find("monthly_trends")->items.size(), 1u);
  const std::string text = json::to_text(first.find("monthly_trends")->items[0]);
  // Comparing text and not numbers also fixes the member order and the spelling of whole seconds
  // as 45000.0.
  EXPECT_NE(text.find(R"("total_seconds":45000.0,"total_hours":12.5,"session_count":1)"), std::string::npos) << text;
  EXPECT_TRUE(first.find("last_computed_at")->is_string());
  EXPECT_TRUE(fs::exists(data_dir / "vornix-insights.db"));

  // April is a second month, so a biography stored by the first read and merely returned again
  // would still show one trend and fail.
  add_session("a", "2025-04-10T12:00:00+00:00", 60);
  auto second = ok("get_music_biography_cmd");
  EXPECT_EQ(second.find("monthly_trends")->items.size(), 2u);
  // Nothing new: the refresh returns the same biography.
  EXPECT_EQ(json::to_text(ok("refresh_music_biography_cmd")), json::to_text(second));
}

// ---- statistics --------------------------------------------------------------------------------

TEST_F(InsightsCommands, StatisticsUseSnakeCaseAndLeaveHiddenTracksOut) {
  // The spaces around the genre are deliberate: the aggregate must show it as "Rock". 94.9 bpm
  // must fall in the "slow" bucket.
  add_track("a", "A", " Rock ", 94.9);
  add_track("b", "B", std::nullopt, 125);
  const std::string now = rfc3339(std::chrono::system_clock::now() - std::chrono::minutes(5));
  add_session("a", now, 120);
  add_session("b", now, 60);
  // At 29.9 seconds this session is too short to count as a listen but still counts as a session,
  // which separates the two totals below.
  add_session("b", now, 29.9);
  auto agg = ok("get_listen_aggregates");
  const std::string t = json::to_text(agg);
  EXPECT_NE(t.find(R"({"genre":"Rock","play_count":1,"total_secs":120.0})"), std::string::npos) << t;
  EXPECT_NE(t.find(R"({"bucket":"slow","play_count":1})"), std::string::npos) << t;
  // Neither track has a key, so both listens fall under "unknown"; the short session does not make
  // it 3.
  EXPECT_NE(t.find(R"("key_weights":[{"key":"unknown","play_count":2}])"), std::string::npos) << t;
  auto stats = ok("get_listen_stats");
  // The sessions of 120 and 60 seconds count, the one of 29.9 does not: 2 listens out of 3
  // sessions.
  EXPECT_EQ(num(stats.find("total_listens")), 2);
  EXPECT_EQ(num(stats.find("session_count")), 3);
  auto identity = ok("get_identity_stats");
  // Three sessions at the same moment make a streak of one day, not three.
  EXPECT_EQ(num(identity.find("streak_days")), 1);
  EXPECT_EQ(num(identity.find("library_tracks")), 2);

  // Hidden only after the first reads, with no new listening between, so the drop from 2 to 1
  // comes from the filter and would not show if the earlier answers were reused.
  testing::hide_artist_in_vault("B");
  EXPECT_EQ(num(ok("get_listen_stats").find("total_listens")), 1);
  EXPECT_EQ(num(ok("get_identity_stats").find("library_tracks")), 1);
}

// ---- decay feed and living library ---------------------------------------------------------------

TEST_F(InsightsCommands, DecayFeedScoresAndSkipsGoneOrHiddenTracks) {
  add_track("old", "A", "Rock", 100);
  add_track("fresh", "B", "Rock", 100);
  add_track("hidden", "C", "Rock", 100);
  const std::string long_ago = rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24 * 21));
  const std::string now = rfc3339(std::chrono::system_clock::now());
  for (int i = 0; i < 10; ++i) exec_sql("INSERT INTO play_history (track_id, played_at) VALUES ('old', '" + long_ago + "')");
  add_session("old", long_ago, 1800);
  exec_sql("INSERT INTO play_history (track_id, played_at) VALUES ('fresh', '" + now + "')");
  exec_sql("INSERT INTO play_history (track_id, played_at) VALUES ('hidden', '" + now + "')");
  // This id has no row in tracks: history can outlast a track, and the feed has to pass over such
  // entries.
  exec_sql("INSERT INTO play_history (track_id, played_at) VALUES ('deleted', '" + now + "')");
  testing::hide_artist_in_vault("C");

  auto feed = ok("get_decay_feed_cmd");
  // Four ids have history; "hidden" and "deleted" drop out, which leaves two.
  ASSERT_EQ(feed.items.size(), 2u);
  EXPECT_EQ(feed.items[0].find("track")->find("id")->text, "old");
  // Ten plays and 1800 listened seconds, all 21 days old, must score 30 within 0.05 and come
  // before the single play of just now.
  EXPECT_NEAR(num(feed.items[0].find("score")), 30.0, 0.05);
  EXPECT_EQ(feed.items[1].find("track")->find("id")->text, "fresh");
  EXPECT_TRUE(ok("get_decay_feed_cmd", R"({"limit":0})").items.empty());
}

TEST_F(InsightsCommands, LivingLibraryLimitsAndArtistChecks) {
  add_track("a", "A", "Rock", 100);
  add_session("a", rfc3339(std::chrono::system_clock::now()), 120);
  // Zero means an empty list here, unlike the crate queries further down, which raise it to 1.
  EXPECT_TRUE(ok("get_living_library_cmd", R"({"limit":0})").items.empty());
  EXPECT_EQ(ok("get_living_library_cmd").items.size(), 1u);
  EXPECT_EQ(ok("get_artist_living_stats_cmd", R"({"artist":"  A  "})").find("artist")->text, "A");
  // An artist without listening is answered with null and not with an empty set of figures.
  EXPECT_EQ(run("get_artist_living_stats_cmd", R"({"artist":"nadie"})").json, "null");
  const std::string long_artist(513, 'x');
  EXPECT_EQ(run("get_artist_living_stats_cmd", R"({"artist":")" + long_artist + R"("})").error(), "IPC: artist demasiado largo");
  EXPECT_EQ(run("get_artist_living_stats_cmd", R"({"artist":"a\u0000b"})").error(), "IPC: artist inválido");
}

// ---- smart crates ------------------------------------------------------------------------------

TEST_F(InsightsCommands, UpsertPreparesIdTimesAndShareHash) {
  // uuid tells that a new 36-character id is expected in place of the one sent; hash tells whether
  // the reply must have a shareHash at all, whatever its value.
  struct Case {
    std::string name;
    std::string crate;
    bool uuid;
    bool hash;
  };
  const std::vector<Case> cases = {
      {"blank id, harmonic only", R"({"id":"   ","name":"n","filter":{"harmonicMatch":true},"createdAt":"","updatedAt":"x"})",
       true, false},
      {"kept id, tempo", R"({"id":" k1 ","name":"n","filter":{"bpmMin":120},"createdAt":" ","updatedAt":"x"})", false, true},
      {"suggested gets none",
       R"({"id":"k2","name":"n","filter":{"bpmMin":120},"createdAt":"c","updatedAt":"x","suggested":true})", false, false},
      {"sent hash kept", R"({"id":"k3","name":"n","filter":{"bpmMin":120},"createdAt":"c","updatedAt":"x","shareHash":"abc"})",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ok("upsert_smart_crate_cmd", R"({"crateDef":)" + c.crate + "}");
    const std::string id = v.find("id")->text;
    if (c.uuid) {
      // 36 is the length of a UUID in text: 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(id.size(), 36u);
    } else EXPECT_TRUE(id.starts_with(" k1") || id.starts_with("k"));
    // All four cases send "x", so any other text shows that the command sets this time itself.
    EXPECT_NE(v.find("updatedAt")->text, "x");
    EXPECT_TRUE(v.find("updatedAt")->text.ends_with("+00:00"));
    EXPECT_EQ(v.find("shareHash") != nullptr, c.hash);
  }
  // A blank created time is kept; an empty one becomes now.
  auto list = ok("list_smart_crates_cmd");
  ASSERT_EQ(list.items.size(), 3u); // the suggestion is left out
  // Deleting an unknown id succeeds with false, while querying one below is an error.
  EXPECT_FALSE(ok("delete_smart_crate_cmd", R"({"id":"nada"})").boolean);
  // The id goes out with the same spaces as in the upsert, and must still reach that crate.
  EXPECT_TRUE(ok("delete_smart_crate_cmd", R"({"id":" k1 "})").boolean);
  EXPECT_EQ(run("query_smart_crate_by_id_cmd", R"({"id":"nada"})").error(), "Smart Crate no encontrado");
}

// Every matching track is ranked, so pages go on past the 4,000th match.
TEST_F(InsightsCommands, CratePagesReachEveryMatchingTrack) {
  // One recursive statement makes all 4,100 rows, far quicker than as many add_track calls. The
  // ids are padded with zeros, so their text order is also their number order.
  exec_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4100) "
           "INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, bpm) "
           "SELECT printf('t%05d', i), 'T', 'A', 'Album', 200, printf('/m/%d.flac', i), '2024-01-01T00:00:00+00:00', "
           "120 FROM n");
  (void)brain(); // a brain without affinities: database order
  // From offset 4050 there are 4100 - 4050 = 50 tracks left, so the page is shorter than its limit
  // of 100.
  auto page = ok("query_smart_crate_filter_cmd", R"({"filter":{"bpmMin":110,"bpmMax":130},"offset":4050,"limit":100})");
  EXPECT_EQ(num(page.find("total")), 4100);
  EXPECT_EQ(num(page.find("offset")), 4050);
  EXPECT_EQ(page.find("tracks")->items.size(), 50u);
  // An offset past the end is brought back to the total, 4100, and gives an empty page, not an
  // error.
  auto past = ok("query_smart_crate_filter_cmd", R"({"filter":{"bpmMin":110},"offset":9999})");
  EXPECT_EQ(num(past.find("offset")), 4100);
  EXPECT_TRUE(past.find("tracks")->items.empty());
  // The limit is held between 1 and 500: 0 becomes 1 here and 10000 becomes 500 below.
  EXPECT_EQ(num(ok("query_smart_crate_filter_cmd", R"({"filter":{},"limit":0})").find("limit")), 1);
  EXPECT_EQ(num(ok("query_smart_crate_filter_cmd", R"({"filter":{},"limit":10000})").find("limit")), 500);
}

TEST_F(InsightsCommands, CratePageRanksByAffinityAndHonoursHighSkip) {
  // The four tracks differ in nothing but id and title, so the affinity rows decide which come
  // first and last.
  for (auto id : {"a", "b", "c", "d"}) add_track(id, "A", "Rock", 120);
  auto b = brain();
  ASSERT_TRUE(upsert_track_affinity(b, "c", "A", 5, 0, 0, rfc3339(std::chrono::system_clock::now())));
  ASSERT_TRUE(upsert_track_affinity(b, "a", "A", -3, 0, 0, rfc3339(std::chrono::system_clock::now())));
  ASSERT_TRUE(upsert_track_affinity(b, "d", "A", 0, 0, 4, rfc3339(std::chrono::system_clock::now())));
  auto page = ok("query_smart_crate_filter_cmd", R"({"filter":{"bpmMin":100}})");
  const auto ids = ids_of(*page.find("tracks"));
  ASSERT_EQ(ids.size(), 4u);
  // "c" has 5 and "a" has -3; "b" without a row and "d" with 0 lie between them, in an order this
  // test leaves open.
  EXPECT_EQ(ids.front(), "c");
  EXPECT_EQ(ids.back(), "a");
  auto skipped = ok("query_smart_crate_filter_cmd", R"({"filter":{"highSkip":true}})");
  EXPECT_EQ(ids_of(*skipped.find("tracks")), std::vector<std::string>{"d"});
  auto kept = ok("query_smart_crate_filter_cmd", R"({"filter":{"excludeHighSkip":true}})");
  // Four tracks less "d" make 3: a track without an affinity row, such as "b", is kept.
  EXPECT_EQ(num(kept.find("total")), 3);

  ok("upsert_smart_crate_cmd",
     R"({"crateDef":{"id":"hs","name":"Saltadas","filter":{"highSkip":true},"createdAt":"","updatedAt":""}})");
  auto library = ok("list_smart_crates_library_cmd");
  ASSERT_EQ(library.items.size(), 1u);
  // The stored crate is counted with its own filter, so it finds "d" alone, as the direct query
  // did.
  EXPECT_EQ(num(library.items[0].find("trackCount")), 1);
  EXPECT_TRUE(library.items[0].find("originalAuthor")->is_null());
}

TEST_F(InsightsCommands, CratePagesLeaveVaultHiddenTracksOut) {
  add_track("a", "A", "Rock", 120);
  add_track("b", "Private", "Rock", 120);
  testing::hide_artist_in_vault("Private");
  auto page = ok("query_smart_crate_filter_cmd", R"({"filter":{"bpmMin":100}})");
  EXPECT_EQ(num(page.find("total")), 1);
  EXPECT_EQ(ids_of(*page.find("tracks")), std::vector<std::string>{"a"});
}

// ---- curation ----------------------------------------------------------------------------------

TEST_F(InsightsCommands, CurationFollowsTheKeywordsLimitsAndTarget) {
  add_track("slow1", "A", "Jazz", 80, 240);
  add_track("slow2", "B", "Ambient", 90, 240);
  add_track("slow3", "C", "Acoustic", 85, 240);
  add_track("slow4", "D", "Jazz", 70, 240);
  add_track("fast", "E", "Rock", 160, 240);
  // Same genre, tempo and length as slow1, so only the vault can be what keeps it out.
  add_track("private", "Private", "Jazz", 80, 240);
  testing::hide_artist_in_vault("Private");
  auto v = ok("curate_from_prompt_cmd", R"({"prompt":"Lluvia y algo suave","targetDurationSecs":600})");
  EXPECT_EQ(v.find("prompt")->text, "Lluvia y algo suave");
  const auto& picks = v.find("picks")->items;
  // Picks are added until the target is reached: 240, 480, then 720, which passes 600. slow4 is
  // left out although it fits too.
  ASSERT_EQ(picks.size(), 3u);
  EXPECT_DOUBLE_EQ(num(v.find("total_duration_secs")), 720);
  for (const auto& p : picks) {
    EXPECT_NE(p.find("track_id")->text, "private");
    EXPECT_NE(p.find("track_id")->text, "fast");
    EXPECT_TRUE(p.find("reason")->text.starts_with("Encaja con tu perfil calmado · "));
  }
  // A limit of 0 is raised to 1 instead of giving an empty list.
  EXPECT_EQ(ok("curate_from_prompt_cmd", R"({"prompt":"lluvia","limit":0})").find("picks")->items.size(), 1u);
  // Without a keyword and without patterns nothing scores.
  EXPECT_TRUE(ok("curate_from_prompt_cmd", R"({"prompt":"hola"})").find("picks")->items.empty());
}

TEST_F(InsightsCommands, CurationUsesThePatternsOfThisHour) {
  add_track("a", "A", "Pop", 100, 200, 2023);
  add_track("b", "B", "Pop", 100, 200, 2022);
  auto b = brain();
  const auto slot = local_slot(std::chrono::system_clock::now());
  // The pattern is stored for the present local weekday and hour, the slot the command has to look
  // up for itself.
  ASSERT_TRUE(bump_listening_pattern(b, slot.day_of_week, slot.hour_of_day, std::string("Pop"), "A",
                                     rfc3339(std::chrono::system_clock::now())));
  auto v = ok("curate_from_prompt_cmd", R"({"prompt":"hola"})");
  const auto& picks = v.find("picks")->items;
  // "b" shares the genre and may be picked as well; "a" must lead because the pattern also names
  // its artist.
  ASSERT_GE(picks.size(), 1u);
  EXPECT_EQ(picks[0].find("track_id")->text, "a");
  EXPECT_EQ(picks[0].find("reason")->text, "Curada desde tu vornix-brain · Pop");
  // The year in the prompt matches track "a", and the reason now names that year although the
  // pattern of this hour still applies.
  auto year = ok("curate_from_prompt_cmd", R"({"prompt":"mi 2023"})");
  EXPECT_EQ(year.find("picks")->items[0].find("reason")->text, "Resuena con tu época 2023 · Album");
}

} // namespace
} // namespace vornix
