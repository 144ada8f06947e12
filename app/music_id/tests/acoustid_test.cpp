#include "vornix/music_id/acoustid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "music_id_fixture.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace vornix {
namespace {

using testing::HttpResponse;
using testing::HttpStandIn;

// Fills every field of a candidate; the "full recording" case below lists the values expected from
// it, and the lookup tests use it as their successful reply.
constexpr std::string_view kOkReply =
    R"({"status":"ok","results":[{"id":"aid","score":0.93,"recordings":[{"id":"mb-1","title":"Song","duration":201.5,)"
    R"("artists":[{"name":"Artist"}],"releasegroups":[{"title":"LP"}]}]}]})";

TEST(AcoustIdReply, CandidatesFromTheReply) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::vector<AcoustIdCandidate> want;
  };
  // Missing parts are not errors: a result without recordings still gives a candidate with only
  // its score, and a missing score counts as 0. Only the first artist is looked at, so a null name
  // there leaves the artist unset even if a second one has a name. In the sort case b and c tie at
  // 0.9 and must keep their order from the reply.
  const std::vector<Case> cases{
      {"no results key", R"({"status":"ok"})", {}},
      {"empty results", R"({"status":"ok","results":[]})", {}},
      {"result without recordings", R"({"status":"ok","results":[{"score":0.7}]})", {{.score = 0.7}}},
      {"result without score", R"({"status":"ok","results":[{"recordings":[{"id":"r"}]}]})", {{.id = "r", .score = 0}}},
      {"first artist only",
       R"({"status":"ok","results":[{"score":1,"recordings":[{"artists":[{"name":"A"},{"name":"B"}]}]}]})",
       {{.artist = "A", .score = 1}}},
      {"first artist without name",
       R"({"status":"ok","results":[{"score":1,"recordings":[{"artists":[{"name":null},{"name":"B"}],"releasegroups":[]}]}]})",
       {{.score = 1}}},
      {"stable sort by score",
       R"({"status":"ok","results":[{"score":0.5,"recordings":[{"id":"a"}]},{"score":0.9,"recordings":[{"id":"b"}]},)"
       R"({"score":0.9,"recordings":[{"id":"c"}]}],"extra":{"x":1}})",
       {{.id = "b", .score = 0.9}, {.id = "c", .score = 0.9}, {.id = "a", .score = 0.5}}},
      {"full recording",
       kOkReply,
       {{.duration = 201.5, .id = "mb-1", .title = "Song", .artist = "Artist", .album = "LP", .score = 0.93}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_acoustid_response(c.body);
    // Stops the test here, since the next line reads the value and an error holds none.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
}

// Two prefixes separate the causes: "AcoustID: " for a reply that parses but whose status isn't
// exactly "ok", and "AcoustID JSON: " for one that can't be read. Without a message the status
// itself is shown, so "OK" in capitals fails under its own name. Repeated keys and text after the
// object are rejected too.
TEST(AcoustIdReply, FailuresNameTheirCause) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view prefix;
  };
  for (const Case& c : {
           Case{"service error", R"({"status":"error","error":{"code":4,"message":"invalid API key"}})",
                "AcoustID: invalid API key"},
           Case{"status without message", R"({"status":"error"})", "AcoustID: error"},
           Case{"status in capitals", R"({"status":"OK","results":[]})", "AcoustID: OK"},
           Case{"not JSON", "<html>busy</html>", "AcoustID JSON: "},
           Case{"text after the object", R"({"status":"ok"} x)", "AcoustID JSON: "},
           Case{"key given twice", R"({"status":"ok","status":"ok"})", "AcoustID JSON: "},
           Case{"wrong type", R"({"status":"ok","results":[{"score":"high"}]})", "AcoustID JSON: "},
           Case{"empty body", "", "AcoustID JSON: "},
       }) {
    SCOPED_TRACE(c.name);
    auto r = parse_acoustid_response(c.body);
    ASSERT_FALSE(r);
    // Only the start is compared, because the parser's own wording may follow it.
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
  }
}

// GoogleTest builds a new fixture for each test, so each gets its own server with no routes and no
// requests from another test.
class AcoustIdLookupTest : public ::testing::Test {
protected:
  MusicIdSettings settings(std::optional<std::string> key = "testkey123") {
    return music_id_test::test_settings(server.url(""), key);
  }
  // A short pause keeps the tests that go through a second attempt fast.
  AcoustIdLookupOptions quick() { return {.retry_pause = std::chrono::milliseconds(10)}; }
  HttpStandIn server;
};

TEST_F(AcoustIdLookupTest, SendsTheFormTheServiceReads) {
  server.route("POST", "/v2/lookup", HttpResponse{.status = 200, .body = std::string(kOkReply)});
  // The key has blanks around it and one inside: the outer ones must be trimmed and the inner one
  // sent as "+". The "+" and "/" of the fingerprint must be escaped, or a form reader would take
  // the "+" for a blank.
  auto r = lookup_acoustid(settings("  key-With blanks  "), "AQAAB+/x", 215, quick());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "mb-1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The flags are separated by blanks written as "+", never as "%2B".
  EXPECT_EQ(requests[0].body,
            "client=key-With+blanks&meta=recordings+recordingids+releasegroups+compress&duration=215&fingerprint=AQAAB%2B%2Fx");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VornixMusic/0.1 (music-id; +tests@vornix.invalid)");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
}

// A zero duration or an empty fingerprint is a success with no candidates, while a missing or
// blank key is an error. The route would answer with a valid reply, so the final check on the
// request count is what shows that nothing went out.
TEST_F(AcoustIdLookupTest, NothingIsSentWithoutDurationFingerprintOrKey) {
  server.route("POST", "/v2/lookup", HttpResponse{.status = 200, .body = std::string(kOkReply)});
  auto zero = lookup_acoustid(settings(), "AQAA", 0, quick());
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto empty = lookup_acoustid(settings(), "", 10, quick());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>{"   "}}) {
    auto keyless = lookup_acoustid(settings(key), "AQAA", 10, quick());
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().to_string(), "AcoustID: sin clave de cliente");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AcoustIdLookupTest, AServerErrorIsTriedOnceMore) {
  // Atomic because the handler may run on a different thread from the test.
  std::atomic<int> calls{0};
  server.route("POST", "/v2/lookup", [&](const testing::HttpRequest&) {
    return ++calls == 1 ? HttpResponse{.status = 500, .body = "oops"}
                        : HttpResponse{.status = 200, .body = std::string(kOkReply)};
  });
  auto r = lookup_acoustid(settings(), "AQAA", 10, quick());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(AcoustIdLookupTest, TwoFailedAttemptsGiveTheSecondStatusAndBodyStart) {
  std::atomic<int> calls{0};
  server.route("POST", "/v2/lookup", [&](const testing::HttpRequest&) {
    const char fill = ++calls == 1 ? 'a' : 'b';
    // The fill letter tells the attempts apart: an error text with "a" would come from the first
    // reply. The two-byte "ñ" shows that the cut counts characters, since 120 bytes would leave
    // room for only 118 letters after it.
    std::string body = "ñ" + std::string(299, fill);
    return HttpResponse{.status = 503, .body = body};
  });
  auto r = lookup_acoustid(settings(), "AQAA", 10, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(calls.load(), 2);
  // 120 characters, the first of them two bytes long.
  EXPECT_EQ(r.error().to_string(), "AcoustID HTTP 503 Service Unavailable: ñ" + std::string(119, 'b'));
}

// Compares the request counts of two failures: a 400 reply leaves two requests on the server, a
// 200 reply whose body isn't JSON leaves one.
TEST_F(AcoustIdLookupTest, ARejectedKeyOrAnUnreadableReplyIsNotRetried) {
  server.route("POST", "/v2/lookup",
               HttpResponse{.status = 400, .body = R"({"status":"error","error":{"code":4,"message":"invalid API key"}})"});
  auto rejected = lookup_acoustid(settings(), "AQAA", 10, quick());
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().to_string().starts_with("AcoustID HTTP 400 Bad Request: {\"status\":\"error\""))
      << rejected.error().to_string();
  EXPECT_EQ(server.requests().size(), 2u);

  // A second server starts with an empty request list, so the count below belongs to this lookup
  // alone.
  HttpStandIn other;
  other.route("POST", "/v2/lookup", HttpResponse{.status = 200, .body = "Service busy"});
  auto s = music_id_test::test_settings(other.url(""));
  auto unreadable = lookup_acoustid(s, "AQAA", 10, quick());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().starts_with("AcoustID JSON: ")) << unreadable.error().to_string();
  EXPECT_EQ(other.requests().size(), 1u);
}

// The server echoes the whole form, key included, at the start of its 403 body, the part that an
// HTTP error text quotes. The key has no characters that form encoding changes, so a plain search
// would find it if it had leaked.
TEST_F(AcoustIdLookupTest, TheKeyNeverReachesAnErrorText) {
  server.route("POST", "/v2/lookup",
               [](const testing::HttpRequest& req) { return HttpResponse{.status = 403, .body = "refused: " + req.body}; });
  auto r = lookup_acoustid(settings("secret-key-42"), "AQAA", 10, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find("secret-key-42"), std::string::npos) << r.error().to_string();
}

TEST_F(AcoustIdLookupTest, ASlowReplyEndsAtTheLimit) {
  server.route("POST", "/v2/lookup", [](const testing::HttpRequest&) {
    // Four times the 150 ms limit set below, so that the lookup runs out of time well before the
    // reply is ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return HttpResponse{.status = 200, .body = std::string(kOkReply)};
  });
  AcoustIdLookupOptions o = quick();
  o.timeout = std::chrono::milliseconds(150);
  auto r = lookup_acoustid(settings(), "AQAA", 10, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "tiempo de espera agotado");
}

} // namespace
} // namespace vornix
