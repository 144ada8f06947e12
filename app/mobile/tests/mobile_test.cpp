#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/ingest_queue/global_queue.hpp"
#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/ingest_queue/queue.hpp"
#include "vornix/library/active_library.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/mobile/audit.hpp"
#include "vornix/mobile/links.hpp"
#include "vornix/mobile/mesh.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/mobile/pages.hpp"
#include "vornix/party/party.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/profile_transfer.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/testing/vault_stand_in.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using party::PartyRequest;

// Credentials as the party server would judge them: a request is let in when it carries the token.
class TokenAccess final : public party::PartyAccess {
public:
  bool password_required() const override { return false; }
  party::AccessDecision authorize(const PartyRequest& request) const override {
    if (request.access_token() == "good-token") return {.allowed = true};
    if (request.query("password")) return {.wait_secs = 42}; // a guesser in its wait
    return {};
  }
};
const TokenAccess kAccess;

PartyRequest request(std::string method, std::string target, std::string body = {}, bool authorized = true) {
  PartyRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  r.body = std::move(body);
  r.peer = "192.168.1.40";
  if (authorized) r.headers.emplace_back("Authorization", "Bearer good-token");
  r.access = &kAccess;
  return r;
}

json::Value body_of(const party::PartyResponse& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value{};
}

std::uint64_t count_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (m == nullptr) return ~0ull;
  return m->kind == json::Value::Kind::UInt ? m->uinteger : static_cast<std::uint64_t>(m->integer);
}

std::string text_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m != nullptr && m->kind == json::Value::Kind::String ? m->text : std::string("<none>");
}

Track track(std::string id, std::string artist, std::string album, std::string title,
            std::string created = "2026-01-01T00:00:00+00:00") {
  Track t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.duration_secs = 180;
  t.file_path = "/music/" + t.id + ".flac";
  t.created_at = std::move(created);
  return t;
}

// Hides the tracks whose title begins with "h" (the vault's private tracks, as far as the views see).
class HideTitlesStartingWithH final : public TrackFilter {
public:
  TrackFilterSql sql_for(std::string_view alias) const override {
    return {" AND " + std::string(alias) + ".title NOT LIKE 'h%'", {}};
  }
};

class MobileTest : public ::testing::Test {
protected:
  void SetUp() override {
    hub->add_sink(sink);
    state = testing::make_app_state(dir.path() / "data");
    app->manage(state);
    set_mobile_link_resolver([](const std::string& host) -> Result<bool> { return host == "intranet.example"; });
    reset_link_slots();
  }
  void TearDown() override {
    set_vault_filter_source({});
    set_mobile_link_resolver({});
  }
  void add(const Track& t) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  void activate_profile() {
    auto created = create_dual_profile(*state->profile_manager, "Ana", std::nullopt);
    ASSERT_TRUE(created);
    ASSERT_TRUE(activate_startup_profile(*state->profile_manager, created->entry.id));
  }
  MobileActionResult send(std::string url, std::string client = "192.168.1.40") {
    auto req = parse_mobile_action_request(R"({"action":"ingest_url","url":)" + json::quote(url) + "}");
    EXPECT_TRUE(req);
    return run_mobile_action(*app, *req, std::nullopt, client);
  }
  std::size_t job_rows() {
    auto db = lock_db(state->db);
    auto jobs = list_ingest_jobs(**db);
    return jobs ? jobs->size() : 0;
  }

  testing::TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<Application> app = std::make_shared<Application>(hub);
  std::shared_ptr<AppState> state;
};

TEST(MobileHealth, ScoreStartsFromRelinkAndLosesTheShares) {
  struct Case {
    std::uint64_t total;
    bool relink;
    std::uint64_t corrupt, missing, inconsistent;
    int score;
  };
  const Case cases[] = {
      {0, true, 5, 5, 5, 100}, {10, false, 0, 0, 0, 100}, {10, true, 0, 0, 0, 85}, {2, false, 1, 0, 0, 75},
      {4, false, 0, 1, 0, 75}, {10, false, 0, 0, 4, 88},  {1, true, 1, 1, 1, 0},   {3, false, 1, 1, 1, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << " " << c.relink << " " << c.corrupt << c.missing << c.inconsistent);
    EXPECT_EQ(mobile_health_score(c.total, c.relink, c.corrupt, c.missing, c.inconsistent), c.score);
  }
}

TEST(MobileLimit, ReadsAnUnsignedNumberOrFallsBackAndCaps) {
  struct Case {
    const char* target;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"/api/mobile/artists", 48},
      {"/api/mobile/artists?limit=abc", 48},
      {"/api/mobile/artists?limit=-1", 48},
      {"/api/mobile/artists?limit=", 48},
      {"/api/mobile/artists?limit=+5", 5},
      {"/api/mobile/artists?limit=1000", 128},
      {"/api/mobile/artists?limit=0", 0},
      {"/api/mobile/artists?limit=99999999999999999999999", 48},
      {"/api/mobile/artists?limit=7&limit=9", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(mobile_limit(request("GET", c.target), 48, 128), c.expected);
  }
}

TEST(MobileLinks, LabelsAndParts) {
  struct Case {
    std::string link;
    std::string label;
  };
  const std::string long_path = "https://example.com/" + std::string(60, 'a');
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=abc", "www.youtube.com/watch"},
      {"https://Example.com/", "example.com"},
      {"https://example.com", "example.com"},
      {long_path, "example.com"},
      {"https://user@host.example:8080/x#frag", "host.example/x"},
      {"no es un enlace y además es bastante más largo que cuarenta y ocho", "no es un enlace y además es bastante más largo q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(mobile_link_label(c.link), c.label);
  }
}

TEST_F(MobileTest, GuestLinksArePassedOnlyWhenTheyAreSafeHttpLinksElsewhere) {
  activate_profile();
  struct Case {
    std::string link;
    std::string error; // empty: accepted
  };
  const std::string at_limit = "https://example.com/" + std::string(2048 - 20, 'a');
  const Case cases[] = {
      {"   ", "Introduce un enlace válido (https://…)"},
      {at_limit + "b", "Enlace demasiado largo"},
      {"JavaScript:alert(1)", "Tipo de enlace no permitido"},
      {"ABOUT:blank", "Tipo de enlace no permitido"},
      {"file:///etc/passwd", "Tipo de enlace no permitido"},
      {"ftp://example.com/a", "Solo enlaces http:// o https://"},
      {"http:/example.com", "Solo enlaces http:// o https://"},
      {"https://example.com/a\nb", "Enlace malformado"},
      {"HTTPS://example.com/a", "Enlace no válido: URL inválida"},
      {"https://exa mple.com/", "Enlace no válido: URL inválida"},
      {"http://127.0.0.1:28765/api/state", "Enlace no permitido"},
      {"http://localhost/x", "Enlace no permitido"},
      {"http://192.168.1.1/admin", "Enlace no permitido"},
      {"http://10.1.2.3/", "Enlace no permitido"},
      {"http://172.20.0.1/", "Enlace no permitido"},
      {"http://169.254.169.254/latest", "Enlace no permitido"},
      {"http://0.0.0.0/", "Enlace no permitido"},
      {"http://[::1]/", "Enlace no permitido"},
      {"http://[fe80::1]/", "Enlace no permitido"},
      {"http://[::ffff:127.0.0.1]/", "Enlace no permitido"},
      {"http://router.local/", "Enlace no permitido"},
      {"http://intranet.example/video", "Enlace no permitido"},
      {"  https://videos.example/watch?v=1  ", ""},
      {at_limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 60));
    reset_link_slots();
    auto r = send(c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.error.value_or("");
      EXPECT_EQ(r.message, "Ingesta encolada en tu PC");
      EXPECT_EQ(r.error, std::nullopt);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.job_id, std::nullopt);
      EXPECT_EQ(r.message, std::nullopt);
    }
  }
  // The stored link is the trimmed one.
  auto db = lock_db(state->db);
  auto job = find_active_ingest_job_by_url(**db, "https://videos.example/watch?v=1");
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->title, "videos.example/watch");
  EXPECT_EQ((*job)->ingest_quality, "premium");
}

TEST_F(MobileTest, ASecondSendOfTheSameLinkReusesTheJobAndEachAnnouncesAHigherRevision) {
  activate_profile();
  auto first = send("https://videos.example/watch?v=2");
  auto second = send("https://videos.example/watch?v=2");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.job_id, second.job_id);
  EXPECT_EQ(job_rows(), 1u);
  const auto patches = sink->payloads(kMobileLibraryPatchEvent);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(sink->payloads(kMobileWsPatchEvent), patches);
  auto p1 = *json::parse(patches[0]);
  auto p2 = *json::parse(patches[1]);
  EXPECT_EQ(text_at(p1, "kind"), "ingest_started");
  EXPECT_EQ(text_at(p1, "jobId"), *first.job_id);
  EXPECT_LT(count_at(p1, "revision"), count_at(p2, "revision"));

  // The party's WebSocket forwards the latest patch once per revision.
  const std::uint64_t latest = count_at(p2, "revision");
  EXPECT_FALSE(latest_mobile_patch_since(*state, latest).has_value());
  auto newer = latest_mobile_patch_since(*state, latest - 1);
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->job_id, first.job_id);
}

// With two profiles a guest's link goes through the machine-wide queue; the phone's answer names its job
// also before the dispatcher's first pass (a few seconds after the start) and while downloads are paused.
TEST_F(MobileTest, InDualProfileModeTheLinkIsTheActiveProfilesJobWhenTheAnswerLeaves) {
  activate_profile();
  ASSERT_TRUE(mark_dual_profiles_enabled(*state->profile_manager));
  ASSERT_TRUE(is_dual_profile_mode(*state->profile_manager));
  struct Case {
    const char* what;
    bool queue_started;
  };
  const Case cases[] = {{"before the queue starts", false}, {"downloads paused", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_link_slots();
    if (c.queue_started) {
      install_ingest_queue(app);
      state->ingest_paused = true;
    }
    const std::string link = "https://videos.example/dual?v=" + std::to_string(++n);
    auto first = send(link);
    ASSERT_TRUE(first.ok) << first.error.value_or("");
    EXPECT_EQ(first.message, "Ingesta encolada en tu PC");
    {
      auto db = lock_db(state->db);
      auto job = find_active_ingest_job_by_url(**db, link);
      ASSERT_TRUE(job && *job);
      EXPECT_EQ((*job)->id, *first.job_id);
      EXPECT_EQ((*job)->status, IngestJobStatus::Pending);
    }
    EXPECT_TRUE(read_global_ingest_queue(state->data_dir).items.empty());
    auto again = send(link);
    ASSERT_TRUE(again.ok) << again.error.value_or("");
    EXPECT_EQ(again.job_id, first.job_id);
    EXPECT_EQ(job_rows(), static_cast<std::size_t>(n));
    install_ingest_queue(nullptr);
    state->ingest_paused = false;
  }
}

TEST_F(MobileTest, ALinkAlreadyInTheLibraryAndTheProfileRulesAreRefused) {
  Track t = track("t1", "A", "B", "C");
  t.source_url = "https://videos.example/watch?v=3";
  add(t);
  auto no_profile = send("https://videos.example/watch?v=4");
  EXPECT_FALSE(no_profile.ok);
  EXPECT_TRUE(no_profile.error->starts_with("PROFILE_INGEST_NO_SESSION")) << *no_profile.error;

  activate_profile();
  EXPECT_EQ(send("https://videos.example/watch?v=3").error, "Esta pista ya está en tu biblioteca");
  auto blank = parse_mobile_action_request(R"({"action":"ingest_url","url":"https://videos.example/x","profileId":"   "})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(run_mobile_action(*app, *blank, std::nullopt, "p").error, "ProfileID vacío en la solicitud de ingesta");
  EXPECT_EQ(job_rows(), 0u);
}

TEST_F(MobileTest, EachGuestSendsAtMostTenLinksAMinute) {
  activate_profile();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(send("https://videos.example/v" + std::to_string(i)).ok) << i;
  EXPECT_EQ(send("https://videos.example/v10").error, "Demasiados enlaces — espera un momento");
  EXPECT_TRUE(send("https://videos.example/v10", "192.168.1.41").ok);

  const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
  reset_link_slots();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(take_link_slot("c", t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(take_link_slot("c", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(take_link_slot("c", t0 + std::chrono::seconds(60)));
}

TEST_F(MobileTest, ViewsHideWhatTheVaultHidesAndCountAlbumsWhole) {
  add(track("r1", "Ana", "Uno", "a1", "2026-01-01T00:00:01+00:00"));
  for (int i = 0; i < 9; ++i)
    add(track("h" + std::to_string(i), "Ana", "Uno", "h" + std::to_string(i), "2026-01-01T00:00:02+00:00"));
  add(track("s1", "Bea", "Dos", "hidden", "2026-01-02T00:00:00+00:00"));
  add(track("v1", "Cid", "Tres", "visible", "2026-01-03T00:00:00+00:00"));
  auto filter = std::make_shared<const HideTitlesStartingWithH>();
  set_vault_filter_source([filter](AppState&, Database&) -> Result<std::shared_ptr<const TrackFilter>> { return filter; });

  auto tracks = mobile_recent_tracks(*state, 48);
  ASSERT_TRUE(tracks) << tracks.error().to_string();
  std::vector<std::string> ids;
  for (const auto& t : *tracks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "r1"}));
  EXPECT_EQ((*tracks)[0].cover_seed, "Cid::Tres::visible");
  EXPECT_EQ((*tracks)[0].cover_data_base64, std::nullopt);
  EXPECT_TRUE(mobile_recent_tracks(*state, 0)->empty());

  auto albums = mobile_recent_albums(*state, 32);
  ASSERT_TRUE(albums) << albums.error().to_string();
  std::vector<std::pair<std::string, std::uint64_t>> listed;
  for (const auto& a : *albums) listed.emplace_back(a.album, a.track_count);
  // Dos has only a hidden track; Uno shows and counts its one visible track of ten.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{{"Tres", 1}, {"Uno", 1}}));
  EXPECT_EQ((*albums)[0].cover_seed, "Cid::Tres::");
  EXPECT_EQ(mobile_recent_albums(*state, 0)->size(), 1u);

  // Without listening history the artists come from the desktop's artist page; Bea's only track is hidden.
  auto artists = mobile_artists(*state, 48);
  ASSERT_TRUE(artists) << artists.error().to_string();
  std::vector<std::string> names;
  for (const auto& a : *artists) names.push_back(a.artist);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Ana", "Cid"}));
  for (const auto& a : *artists) {
    EXPECT_EQ(a.total_plays, 0);
    EXPECT_EQ(a.total_hours, 0);
  }
  EXPECT_EQ(mobile_artists(*state, 0)->size(), 1u);
}

// The views keep their answers (covers and file checks made once), so each step checks the next call sees what
// changed: a commit to the library, what the vault hides; a file gone outside the library only once the kept
// answers have aged out.
TEST_F(MobileTest, KeptViewAnswersFollowTheLibraryAndTheVault) {
  ManualClock clock;
  set_library_cache_clock(&clock);
  struct ClockBack {
    ~ClockBack() { set_library_cache_clock(nullptr); }
  } clock_back;
  const fs::path music = dir.path() / "music";
  fs::create_directories(music);
  const auto with_file = [&](Track t) {
    t.file_path = (music / (t.id + ".flac")).string();
    std::ofstream(t.file_path).flush();
    return t;
  };
  add(with_file(track("p1", "Ana", "Uno", "a", "2026-01-01T00:00:01+00:00")));
  add(with_file(track("p2", "Bea", "Dos", "hola", "2026-01-02T00:00:00+00:00")));
  std::string playlist_id;
  const auto add_to_playlist = [&](std::string id) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(add_playlist_track(**db, playlist_id, id));
  };
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    auto p = insert_playlist(**db, CreatePlaylistInput{.name = "Fiesta"});
    ASSERT_TRUE(p);
    playlist_id = p->id;
  }
  add_to_playlist("p1");
  add_to_playlist("p2");
  const auto views = [&] {
    auto albums = mobile_recent_albums(*state, 12);
    auto artists = mobile_artists(*state, 48);
    auto tracks = mobile_playlist_tracks(*state, playlist_id);
    auto bootstrap = mobile_bootstrap(*state);
    if (!albums || !artists || !tracks || !bootstrap) return std::string("a view failed");
    std::string out = "albums";
    for (const auto& a : *albums) out += fmt::format(" {}:{}", a.album, a.track_count);
    out += " | artists";
    std::ranges::sort(*artists, {}, &MobileArtist::artist);
    for (const auto& a : *artists) out += fmt::format(" {}:{}", a.artist, a.track_count);
    out += " | playlist";
    for (const auto& t : *tracks) out += " " + t.id;
    return out + fmt::format(" | count {}", bootstrap->artist_count);
  };
  auto hide_h = std::make_shared<const HideTitlesStartingWithH>();
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string seen;
  };
  const Step steps[] = {
      {"first read", [] {}, "albums Dos:1 Uno:1 | artists Ana:1 Bea:1 | playlist p1 p2 | count 2"},
      {"kept as it was", [] {}, "albums Dos:1 Uno:1 | artists Ana:1 Bea:1 | playlist p1 p2 | count 2"},
      {"a new track, put in the playlist",
       [&] {
         add(with_file(track("p3", "Cid", "Tres", "c", "2026-01-03T00:00:00+00:00")));
         add_to_playlist("p3");
       },
       "albums Tres:1 Dos:1 Uno:1 | artists Ana:1 Bea:1 Cid:1 | playlist p1 p2 p3 | count 3"},
      {"an album renamed", [&] { add(with_file(track("p1", "Ana", "Once", "a", "2026-01-01T00:00:01+00:00"))); },
       "albums Tres:1 Dos:1 Once:1 | artists Ana:1 Bea:1 Cid:1 | playlist p1 p2 p3 | count 3"},
      {"the vault hides a track",
       [&] {
         set_vault_filter_source([hide_h](AppState&, Database&) -> Result<std::shared_ptr<const TrackFilter>> { return hide_h; });
       },
       "albums Tres:1 Once:1 | artists Ana:1 Cid:1 | playlist p1 p3 | count 2"},
      {"the vault shows it again", [] { set_vault_filter_source({}); },
       "albums Tres:1 Dos:1 Once:1 | artists Ana:1 Bea:1 Cid:1 | playlist p1 p2 p3 | count 3"},
      {"a file removed behind the library's back", [&] { fs::remove(music / "p3.flac"); },
       "albums Tres:1 Dos:1 Once:1 | artists Ana:1 Bea:1 Cid:1 | playlist p1 p2 p3 | count 3"},
      {"the kept answers aged out", [&] { clock.advance(kKeptLibraryAnswerTtl); },
       "albums Tres:1 Dos:1 Once:1 | artists Ana:1 Bea:1 Cid:1 | playlist p1 p2 | count 3"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(views(), step.seen);
  }
}

TEST_F(MobileTest, PlaylistsHealthBootstrapAndJobsThroughTheRoutes) {
  add(track("t1", "Ana", "Uno", "a"));
  std::string playlist_id;
  {
    auto db = lock_db(state->db);
    auto p = insert_playlist(**db, CreatePlaylistInput{.name = "Fiesta", .accent_color = std::string("#ff0000")});
    ASSERT_TRUE(p);
    playlist_id = p->id;
    ASSERT_TRUE(add_playlist_track(**db, playlist_id, "t1"));
    IngestJob ready{.id = "job-ready",
                    .url = "https://v.example/1",
                    .status = IngestJobStatus::Running,
                    .stage = IngestStage::Ready};
    IngestJob broken{.id = "job-broken",
                     .url = "https://v.example/2",
                     .status = IngestJobStatus::Error,
                     .stage = IngestStage::Downloading};
    ASSERT_TRUE(insert_ingest_job(**db, ready));
    ASSERT_TRUE(insert_ingest_job(**db, broken));
  }
  struct Case {
    const char* method;
    std::string target;
    unsigned status;
    std::string error; // for error answers
  };
  const Case cases[] = {
      {"GET", "/api/mobile/nothing", 404, "Ruta mobile desconocida"},
      {"GET", "/api/mobile/playlists//tracks", 404, "Ruta mobile desconocida"},
      {"GET", "/api/mobile/playlists/a/b/tracks", 404, "Ruta mobile desconocida"},
      {"GET", "/api/mobile/ingest/", 404, "Ruta mobile desconocida"},
      {"GET", "/api/mobile/ingest/nope", 404, "Trabajo de ingesta no encontrado"},
      {"PUT", "/api/mobile/bootstrap", 405, "Método no permitido"},
      {"HEAD", "/api/mobile/bootstrap", 405, "Método no permitido"},
      {"POST", "/api/mobile/bootstrap", 405, "Método no permitido"},
      {"POST", "/api/mobile/actions", 400, ""},
      {"GET", "/api/mobile/bootstrap", 200, ""},
      {"GET", "/api/mobile/playlists", 200, ""},
      {"GET", "/api/mobile/playlists/" + playlist_id + "/tracks", 200, ""},
      {"GET", "/api/mobile/library/health", 200, ""},
      {"GET", "/api/mobile/legal/eula", 200, ""},
      {"GET", "/api/mobile/recent-albums?limit=3", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = handle_mobile_request(app.get(), request(c.method, c.target, "{\"action\":\"delete_all\",\"url\":\"x\"}"));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    if (c.status == 400) {
      EXPECT_TRUE(text_at(body_of(r), "error").starts_with("JSON inválido: ")) << r.body;
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.body, R"({"error":)" + json::quote(c.error) + R"(,"ok":false})");
    }
  }

  auto playlists = body_of(handle_mobile_request(app.get(), request("GET", "/api/mobile/playlists")));
  ASSERT_EQ(playlists.items.size(), 1u);
  EXPECT_EQ(text_at(playlists.items[0], "name"), "Fiesta");
  EXPECT_EQ(count_at(playlists.items[0], "trackCount"), 1u);
  EXPECT_EQ(text_at(playlists.items[0], "accentColor"), "#ff0000");
  EXPECT_EQ(playlists.items[0].find("coverDataBase64")->kind, json::Value::Kind::Null);

  auto boot = handle_mobile_request(app.get(), request("GET", "/api/mobile/bootstrap"));
  EXPECT_TRUE(boot.body.starts_with(R"({"capabilities":{"readOnly":false,"ingestEnabled":true,"editEnabled":false,)"))
      << boot.body;
  EXPECT_TRUE(boot.body.ends_with(
      R"("playlistCount":1,"artistCount":1,"activeProfileId":null,"activeProfileName":null,"activeProfileSlug":null})"))
      << boot.body;

  auto eula = body_of(handle_mobile_request(app.get(), request("GET", "/api/mobile/legal/eula")));
  EXPECT_EQ(text_at(eula, "version"), "2.1");
  EXPECT_NE(text_at(eula, "text").find("VERSION 2.1 — JUNE 2026 / VERSIÓN 2.1 — JUNIO 2026"), std::string::npos);

  auto ready = body_of(handle_mobile_request(app.get(), request("GET", "/api/mobile/ingest/job-ready")));
  EXPECT_TRUE(ready.find("complete")->boolean);
  EXPECT_FALSE(ready.find("failed")->boolean);
  EXPECT_EQ(text_at(ready, "stage"), "ready");
  auto broken = body_of(handle_mobile_request(app.get(), request("GET", "/api/mobile/ingest/job-broken")));
  EXPECT_FALSE(broken.find("complete")->boolean);
  EXPECT_TRUE(broken.find("failed")->boolean);
}

TEST_F(MobileTest, EveryMobilePathNeedsTheGuestsCredentials) {
  struct Case {
    const char* method;
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "/api/mobile/bootstrap", "No autorizado"},
      {"GET", "/api/mobile/unknown", "No autorizado"},
      {"DELETE", "/api/mobile/bootstrap", "No autorizado"},
      {"GET", "/api/mobile/bootstrap?token=wrong", "No autorizado"},
      {"POST", "/api/mobile/actions", "No autorizado — empareja de nuevo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = handle_mobile_request(app.get(), request(c.method, c.target, "{}", /*authorized=*/false));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(text_at(body_of(r), "error"), c.error);
  }
  // A guesser that must wait is told how long, on every route.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = handle_mobile_request(app.get(),
                                   request(c.method,
                                           fmt::format("{}{}password=x", c.target,
                                                       std::string_view(c.target).find('?') == std::string_view::npos ? '?'
                                                                                                                      : '&'),
                                           "{}", false));
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(text_at(body_of(r), "error"), "Demasiados intentos \u2014 espera 42 s");
  }
  // The token in the query counts like the header's.
  EXPECT_EQ(handle_mobile_request(app.get(), request("GET", "/api/mobile/legal/eula?token=good-token", {}, false)).status, 200u);
  // Before the application state exists the server's plain not-found answers.
  auto early = handle_mobile_request(nullptr, request("GET", "/api/mobile/bootstrap"));
  EXPECT_EQ(early.status, 404u);
}

// ---- phone pages ----

TEST(PhonePages, PagesFilesAndTheirPolicy) {
  struct Case {
    const char* method;
    const char* path;
    const char* type; // nullptr: not a page
    const char* contains;
  };
  const Case cases[] = {
      {"GET", "/", "text/html; charset=utf-8", "<title>Vornix Mobile</title>\r\n"},
      {"GET", "/mobile", "text/html; charset=utf-8", "<title>Vornix Mobile</title>\r\n"},
      {"GET", "/mobile.html", "text/html; charset=utf-8", "<title>Vornix Mobile</title>\r\n"},
      {"GET", "/remote", "text/html; charset=utf-8", "<title>Vornix Remote</title>\n"},
      {"GET", "/remote.html", "text/html; charset=utf-8", "<title>Vornix Remote</title>\n"},
      {"GET", "/share", "text/html; charset=utf-8", "<title>Vornix Share Session</title>\r\n"},
      {"GET", "/share.html", "text/html; charset=utf-8", "<title>Vornix Share Session</title>\r\n"},
      {"GET", "/Mobile", nullptr, ""},
      {"GET", "/mobile/", nullptr, ""},
      {"HEAD", "/", "text/html; charset=utf-8", "lang=\"es\""},
      {"GET", "/manifest.webmanifest", "application/manifest+json", "\"short_name\":\"Vornix\""},
      {"GET", "/icons/icon-192.png", "image/png", "\x89PNG"},
      {"GET", "/party/mobile.js", "text/javascript; charset=utf-8", "/api/mobile/actions"},
      {"GET", "/party/style.css", "text/css; charset=utf-8", ":root"},
      {"POST", "/", nullptr, ""},
      {"GET", "/party/../index.html", nullptr, ""},
      {"GET", "/party/icons/icon-192.png", nullptr, ""},
      {"GET", "/party/missing.js", nullptr, ""},
      {"GET", "/party/listen-worklet.js", "text/javascript; charset=utf-8", "registerProcessor(\"vornix-listen\""},
      {"GET", "/party/stream.test.js", nullptr, ""}, // the pages' tests stay out of the program
      {"GET", "/api/state", nullptr, ""},
      {"GET", "/index.htm", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = request(c.method, c.path);
    r.headers.emplace_back("Host", "192.168.1.20:28765");
    auto page = phone_page(r, 28767);
    if (c.type == nullptr) {
      EXPECT_FALSE(page.has_value());
      continue;
    }
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->content_type, c.type);
    EXPECT_NE(page->body.find(c.contains), std::string::npos);
    bool csp = false;
    for (const auto& [name, value] : page->headers) {
      if (name == "Content-Security-Policy") {
        csp = true;
        EXPECT_NE(value.find("script-src 'self';"), std::string::npos) << value;
        EXPECT_NE(value.find("connect-src 'self' ws://192.168.1.20:28767;"), std::string::npos) << value;
      }
    }
    EXPECT_TRUE(csp);
  }
  auto manifest = phone_page(request("GET", "/manifest.webmanifest"), 1);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->body.size(), 525u);
  auto icon = phone_page(request("GET", "/icons/icon-512.png"), 1);
  ASSERT_TRUE(icon);
  // IHDR: 512 × 512, 8-bit RGBA.
  EXPECT_EQ(icon->body.substr(16, 10), std::string("\0\0\2\0\0\0\2\0\x08\x06", 10));

  EXPECT_EQ(phone_page_csp("[fe80::1]:28765", 28767).find("connect-src 'self' ws://[fe80::1]:28767;") != std::string::npos, true);
  // A Host value that would open the policy adds nothing to it.
  EXPECT_NE(phone_page_csp("evil; script-src *", 28767).find("connect-src 'self';"), std::string::npos);
}

TEST(PhonePages, ScriptsPutTextIntoThePageAsTextOnly) {
  for (const char* script : {"/party/common.js", "/party/mobile.js", "/party/remote.js", "/party/share.js", "/party/stream.js",
                             "/party/listen-worklet.js"}) {
    SCOPED_TRACE(script);
    auto page = phone_page(request("GET", script), 1);
    ASSERT_TRUE(page);
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function"}) {
      EXPECT_EQ(page->body.find(sink), std::string::npos) << sink;
    }
  }
  for (const char* html : {"/", "/remote", "/share"}) {
    auto page = phone_page(request("GET", html), 1);
    ASSERT_TRUE(page);
    // No inline script or handler: the policy allows only the party's own files.
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_EQ(page->body.find("onclick="), std::string::npos);
  }
}

// ---- audit log ----

std::vector<std::string> actions(const std::vector<PartyAuditEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.action);
  return out;
}

void write_file(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }

TEST(PartyAudit, AppendedLinesReadBackNewestFirstWithEveryKey) {
  testing::TempDir dir;
  EXPECT_TRUE(read_party_audit_log(dir.path(), 50).empty());
  append_party_audit(dir.path(), "192.168.1.9", "Next", "Canción \"uno\"", "Ana", "Mozilla/5.0");
  append_party_audit(dir.path(), "ws", "TogglePlay", std::nullopt, std::nullopt, "websocket");
  append_party_audit(dir.path(), "192.168.1.9", "PlayTrackId", std::nullopt, std::nullopt, std::nullopt);

  std::ifstream in(dir.path() / "party_audit.jsonl");
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(first.starts_with(R"({"at":")")) << first;
  EXPECT_TRUE(
      first.find(
          R"(+00:00","remoteAddr":"192.168.1.9","action":"Next","trackTitle":"Canción \"uno\"","trackArtist":"Ana","deviceHint":"Mozilla/5.0"})") !=
      std::string::npos)
      << first;
  EXPECT_EQ(fs::status(dir.path() / "party_audit.jsonl").permissions() & fs::perms::others_read, fs::perms::none);

  auto entries = read_party_audit_log(dir.path(), 50);
  EXPECT_EQ(actions(entries), (std::vector<std::string>{"PlayTrackId", "TogglePlay", "Next"}));
  EXPECT_EQ(entries[1].device_hint, "websocket");
  EXPECT_EQ(entries[0].track_title, std::nullopt);
  EXPECT_EQ(actions(read_party_audit_log(dir.path(), 2)), (std::vector<std::string>{"PlayTrackId", "TogglePlay"}));
  EXPECT_TRUE(write_party_audit_entry(entries[0]).ends_with(R"("trackTitle":null,"trackArtist":null,"deviceHint":null})"));
}

// A pipe in the log's place holds neither the writer (a guest's command) nor the reader: nothing goes
// in, nothing comes out, and both return.
TEST(PartyAudit, APipeInItsPlaceHoldsNoOne) {
  testing::TempDir dir;
  const auto file = dir.path() / "party_audit.jsonl";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    append_party_audit(dir.path(), "ws", "Next", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(read_party_audit_log(dir.path(), 50).empty());
    done = true;
  });
  const bool returned = testing::eventually([&] { return done.load(); }, std::chrono::seconds(10));
  // Were they held, the pipe's other end held open lets them go, so the test can end.
  const int other_end = returned ? -1 : ::open(file.c_str(), O_RDWR | O_NONBLOCK);
  worker.join();
  if (other_end >= 0) ::close(other_end);
  EXPECT_TRUE(returned);
}

TEST(PartyAudit, ReadingCountsBadLinesSkipsNonUtf8AndAcceptsBothForms) {
  struct Case {
    const char* name;
    std::string file;
    std::uint32_t limit;
    std::vector<std::string> expected;
  };
  const std::string a = R"({"at":"t","remoteAddr":"r","action":"A"})";
  const std::string b = R"({"at":"t","remoteAddr":"r","action":"B","trackTitle":null,"extra":1})";
  const Case cases[] = {
      {"malformed last line with limit 1", a + "\n{broken\n", 1, {}},
      {"malformed last line with a larger limit", a + "\n{broken\n", 5, {"A"}},
      {"empty line counts", a + "\n\n", 1, {}},
      {"missing action is left out", a + "\n" + R"({"at":"t","remoteAddr":"r"})" + "\n", 5, {"A"}},
      {"duplicate key fails the line", a + "\n" + R"({"at":"t","remoteAddr":"r","action":"X","action":"Y"})" + "\n", 5, {"A"}},
      {"array form",
       R"(["t","r","Arr",null,null,null])"
       "\n",
       5,
       {"Arr"}},
      {"carriage returns", a + "\r\n" + b + "\r\n", 5, {"B", "A"}},
      {"no final line feed", a + "\n" + b, 5, {"B", "A"}},
      {"not UTF-8: neither shown nor counted",
       a + "\n" + R"({"at":"t","remoteAddr":")" + "\xff\xfe" + R"(","action":"Z"})" + "\n",
       1,
       {"A"}},
      {"white space around", "  " + a + "  \n", 5, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir.path() / "party_audit.jsonl", c.file);
    EXPECT_EQ(actions(read_party_audit_log(dir.path(), c.limit)), c.expected);
  }
  struct LimitCase {
    std::optional<std::uint32_t> given;
    std::uint32_t limit;
  };
  for (const auto& c : {LimitCase{std::nullopt, 50}, LimitCase{0, 1}, LimitCase{10'000, 500}, LimitCase{7, 7}}) {
    EXPECT_EQ(party_audit_limit(c.given), c.limit);
  }
}

TEST(PartyAudit, LongTextsAreCutAtACharacterAndAFullFileMovesAside) {
  testing::TempDir dir;
  const std::string title = "a" + std::string(200, 'x') + std::string(40, '\0') + "ñññññññññññññññññññññ";
  append_party_audit(dir.path(), "r", "Next", title, std::nullopt, std::string(1000, 'u'));
  auto entries = read_party_audit_log(dir.path(), 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LE(entries[0].track_title->size(), kPartyAuditTextBytes);
  EXPECT_GE(entries[0].track_title->size(), kPartyAuditTextBytes - 1);
  EXPECT_EQ(entries[0].device_hint->size(), kPartyAuditTextBytes);

  // A file at the rotation size moves to ".1" and the next line starts a new one.
  fs::resize_file(dir.path() / "party_audit.jsonl", kPartyAuditRotateBytes);
  append_party_audit(dir.path(), "r", "Previous", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(fs::file_size(dir.path() / "party_audit.jsonl.1"), kPartyAuditRotateBytes);
  EXPECT_EQ(actions(read_party_audit_log(dir.path(), 50)), (std::vector<std::string>{"Previous"}));
}

// ---- mesh ----

TEST_F(MobileTest, MeshSessionsSwitchTheSyncHubAndKeepOneSession) {
  auto sync = party_sync_hub(*state);
  EXPECT_EQ(current_mesh_session(*state), std::nullopt);

  struct Case {
    std::string code;
    std::optional<std::string> kept; // none: refused
  };
  const Case cases[] = {{" 12 ", std::nullopt}, {"   ", std::nullopt}, {" 1234 ", "1234"}, {"ñññ", "ñññ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    sync->set_mode(PartySyncMode::Off);
    auto joined = join_mesh_session(*state, c.code);
    if (!c.kept) {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().message(), "Código inválido");
      EXPECT_EQ(sync->mode(), PartySyncMode::Off);
      continue;
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->join_code, *c.kept);
    EXPECT_EQ(joined->peer_count, 1u);
    EXPECT_EQ(joined->host_id, sync->host_id());
    EXPECT_EQ(sync->mode(), PartySyncMode::Follower);
  }

  auto first = create_mesh_session(*state);
  auto second = create_mesh_session(*state);
  EXPECT_NE(first.session_id, second.session_id);
  EXPECT_EQ(second.join_code.size(), 6u);
  EXPECT_EQ(second.peer_count, 0u);
  EXPECT_EQ(sync->mode(), PartySyncMode::Host);
  ASSERT_TRUE(current_mesh_session(*state).has_value());
  EXPECT_EQ(current_mesh_session(*state)->session_id, second.session_id);
  EXPECT_EQ(json::to_text(second).substr(0, 14), R"({"sessionId":")");

  end_mesh_session(*state);
  EXPECT_EQ(current_mesh_session(*state), std::nullopt);
  EXPECT_EQ(sync->mode(), PartySyncMode::Off);
  end_mesh_session(*state); // without a session it only turns syncing off
  EXPECT_EQ(sync->mode(), PartySyncMode::Off);
}

TEST(MeshCode, DigitsOnlyAndNotAlwaysTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto code = generate_mesh_join_code();
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9') << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 1u);
}

} // namespace
} // namespace vornix
