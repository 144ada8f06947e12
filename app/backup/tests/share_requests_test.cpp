/*
 * Follows a share request from asking, through approval or refusal, to a link whose token opens
 * one download. Requests, tokens and ready links live in the share state, which runs on a manual
 * clock so that the tests can step past lifetimes without waiting. Events land in a recording
 * sink, and the vault and network answers come from hooks that are shared by the whole process.
 * Requests and tokens expire separately, after different times.
 */
#include <gtest/gtest.h>

#include "vornix/backup/share_requests.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/track.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

class ShareRequests : public ::testing::Test {
protected:
  // Declared before state because members are initialized in declaration order and state opens its
  // data under this directory.
  testing::TempDir dir;
  std::shared_ptr<AppState> state = testing::make_app_state(dir / "data");
  ManualClock clock;
  RecordingEventSink sink;

  void SetUp() override {
    // Swaps in a share state that reads the manual clock. This has to happen before a test makes a
    // request or fetches the share state.
    state->share_requests = std::make_shared<ShareState>(&clock);
    // The lock is held until SetUp returns, so it is released before the test body runs. A failed
    // assertion here skips that body, but TearDown still runs.
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    for (const char* id : {"pub", "vaulted", "private-list"})
      ASSERT_TRUE((*db)->writer.execute("INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at) "
                                        "VALUES (?1, 'Título ' || ?1, 'Artista', '', 1, '/music/' || ?1 || '.flac', 'x')",
                                        std::string(id)));
    // The vault stand-in: one track's file lies in a locked folder, another is only in a private playlist.
    set_share_hooks({.track_file_locked = [](AppState&, Database&, const Track& t) -> Result<bool> { return t.id == "vaulted"; },
                     .vault_refuses_track = [](AppState&, Database&, const Track& t) -> Result<bool> {
                       // The two hooks answer at different moments: the file lock is asked about
                       // when a request is made, and this one on approval. That is why
                       // "private-list" can be requested but not approved, while "vaulted" is
                       // already stopped at the request.
                       return t.id == "vaulted" || t.id == "private-list";
                     }});
  }
  // The hooks are not part of the app state, so without this reset they would carry over into the
  // next test.
  void TearDown() override { set_share_hooks({}); }

  // No track stands for nothing playing. Without a title the one stored in the database is used; a
  // given title takes precedence over it.
  Result<ShareRequestReply> ask(std::optional<std::string> track, std::optional<std::string> title = std::nullopt) {
    return create_share_request(sink, *state, ShareSnapshot{.track_id = std::move(track), .track_title = std::move(title)},
                                "Ana");
  }
};

TEST_F(ShareRequests, ARequestBecomesASingleUseLinkAndToken) {
  auto reply = ask("pub");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_TRUE(is_uuid(reply->request_id));
  EXPECT_EQ(json::to_text(*reply), R"({"ok":true,"request_id":")" + reply->request_id + R"(","pending":true})");
  ASSERT_EQ(sink.payloads("vornix-share-request").size(), 1u);
  // The event uses camel-case names, while the direct reply above uses request_id.
  EXPECT_EQ(sink.payloads("vornix-share-request")[0],
            R"({"requestId":")" + reply->request_id +
                R"(","trackId":"pub","trackTitle":"Título pub","trackArtist":"Artista","requester":"Ana"})");

  auto ready = approve_share_request(sink, *state, reply->request_id);
  ASSERT_TRUE(ready) << ready.error().to_string();
  // No party server: the default port; no LAN address hook: loopback.
  const std::string prefix = "http://127.0.0.1:28765/api/share/";
  ASSERT_EQ(ready->download_url.substr(0, prefix.size()), prefix);
  const std::string token = ready->download_url.substr(prefix.size());
  EXPECT_TRUE(is_uuid(token));
  // The event carries the same text as the returned value, so a listener and the caller get the
  // same link.
  EXPECT_EQ(sink.payloads("vornix-share-ready").at(0), json::to_text(*ready));
  EXPECT_EQ(json::to_text(*ready), R"({"requestId":")" + reply->request_id + R"(","downloadUrl":")" + ready->download_url +
                                       R"(","trackTitle":"Título pub"})");

  auto& shares = share_state(*state);
  clock.advance(901s); // the ready link outlives the token
  // Taking the ready link gives the bare token, not the address, and removes it, so the second
  // take finds nothing.
  EXPECT_EQ(shares.take_ready_share_link(reply->request_id), std::optional<std::string>(token));
  EXPECT_FALSE(shares.take_ready_share_link(reply->request_id));
  // Nobody has used this token yet; it is refused because 901 seconds have passed. The next test
  // shows it still works at 899.
  EXPECT_FALSE(shares.take_share_download_token(token));
  EXPECT_FALSE(approve_share_request(sink, *state, reply->request_id)); // already answered
}

TEST_F(ShareRequests, TokensOpenOneDownloadWithinTheirLifetime) {
  auto& shares = share_state(*state);
  const std::string token = shares.issue_share_download_token("pub", "Ana");
  clock.advance(899s);
  auto taken = shares.take_share_download_token(token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->track_id, "pub");
  // The clock has not moved since the first take, so this refusal comes from the token being used
  // up, not from its age.
  EXPECT_FALSE(shares.take_share_download_token(token));
}

TEST_F(ShareRequests, RefusalsAndExpiry) {
  auto nothing = ask(std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "No hay nada reproduciéndose");
  auto unknown = ask("ghost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Pista no encontrada");
  auto vaulted = ask("vaulted");
  ASSERT_FALSE(vaulted);
  EXPECT_EQ(vaulted.error().to_string(), "Esta pista está protegida por Vornix Vault");
  // The three refusals above happen before an event is sent, so the host is not prompted for them.
  EXPECT_TRUE(sink.payloads("vornix-share-request").empty());

  // Only in a private playlist: asked fine, refused on approval, and consumed by the refusal.
  auto private_only = ask("private-list", "Del snapshot");
  ASSERT_TRUE(private_only);
  EXPECT_NE(sink.payloads("vornix-share-request").at(0).find("\"trackTitle\":\"Del snapshot\""), std::string::npos);
  auto refused = approve_share_request(sink, *state, private_only->request_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Vault bloqueado — no se puede compartir esta pista");
  // A second approval no longer gives the vault message: the refused request is gone, and its id
  // is treated like an unknown one.
  auto again = approve_share_request(sink, *state, private_only->request_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Solicitud expirada o inexistente");
  EXPECT_TRUE(sink.payloads("vornix-share-ready").empty());

  // Two requests for one track are two requests; one expires at 120 s, one is declined.
  auto a = ask("pub");
  auto b = ask("pub");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  decline_share_request(*state, b->request_id);
  // Declining an id that was never issued does nothing and reports nothing.
  decline_share_request(*state, "never-made");
  EXPECT_FALSE(approve_share_request(sink, *state, b->request_id));
  // The limit is exclusive: at exactly 120 seconds the request has already expired. The message is
  // the same as for an unknown id.
  clock.advance(120s);
  auto late = approve_share_request(sink, *state, a->request_id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Solicitud expirada o inexistente");
}

TEST_F(ShareRequests, AtMost32RequestsWaitAndTheHooksNameTheLink) {
  // Requests for the same track each take a place, so the 33rd is refused.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ask("pub")) << i;
  auto over = ask("pub");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Demasiadas solicitudes pendientes");
  clock.advance(121s); // expired ones make room again
  auto reply = ask("pub");
  ASSERT_TRUE(reply);

  // Set after the request was made, yet the link uses them, so port and base address are looked up
  // on approval. The port from the first hook, 40000, is handed to the second.
  set_share_hooks({.party_server_port = [](AppState&) -> std::optional<std::uint16_t> { return 40000; },
                   .lan_base_url = [](std::uint16_t port) { return "http://192.168.1.20:" + std::to_string(port); }});
  auto ready = approve_share_request(sink, *state, reply->request_id);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->download_url.starts_with("http://192.168.1.20:40000/api/share/"));
}

} // namespace
} // namespace vornix
